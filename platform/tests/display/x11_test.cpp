// ctest-label: peer
// The desktop on a real X server: Xvfb started for the test (-displayfd, stopped by pid), a
// painted window shown as an X window, the X screenshot against the off-screen composite, a
// click through XTest reaching the window's procedure, and a server that goes away.
#include "display/display.h"
#include "xvfb_support.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::atomic<int> g_clicks{0};
std::atomic<int> g_click_x{-1};

LRESULT CALLBACK shown_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        RECT r{10, 10, 70, 30};
        HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
        FillRect(dc, &r, red);
        DeleteObject(red);
        SetBkMode(dc, TRANSPARENT);
        RECT t{0, 30, 120, 60};
        DrawTextA(dc, "Aceptar", -1, &t, DT_SINGLELINE | DT_CENTER);
        EndPaint(h, &ps);
        return 0;
    }
    case WM_LBUTTONDOWN:
        g_click_x = static_cast<int>(l & 0xFFFF);
        ++g_clicks;
        return 0;
    default:
        return DefWindowProcA(h, msg, w, l);
    }
}

void pump(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&m);
        Sleep(10);
    }
}

TEST(DesktopX11, WindowShownClickedAndCaptured) {
    testsupport::TempRoot root;
    desktoptest::Xvfb x;
    if (x.display().empty())
        GTEST_SKIP() << "Xvfb did not start";
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("WINLAYER_DISPLAY", "x11", 1);
    ASSERT_TRUE(winlayer::x11_active());

    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = shown_proc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(COLOR_WINDOW + 1));
    wc.lpszClassName = "DesktopX11Class";
    RegisterClassExA(&wc);
    HWND w = CreateWindowExA(0, "DesktopX11Class", "Ventana", WS_POPUP | WS_VISIBLE, 200, 100, 120,
                             60, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    pump(300);

    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const std::string shot = root.path() + "/x.png";
    ASSERT_EQ(winlayer::take_screenshot(session, shot), 0u);
    winlayer::Screen on_x;
    ASSERT_TRUE(winlayer::read_png(shot, on_x));
    ASSERT_EQ(on_x.width, 1024);
    auto at = [&](const winlayer::Screen& s, int px, int py) {
        return s.argb[size_t(py) * s.width + px] & 0xFFFFFF;
    };
    EXPECT_EQ(at(on_x, 200 + 20, 100 + 20), 0xFF0000u); // the red box
    EXPECT_EQ(at(on_x, 200 + 2, 100 + 2), 0xFFFFFFu);   // the class brush

    // The X screen and the off-screen composite agree on the window's area.
    winlayer::Screen off = winlayer::composite_screen(session);
    winlayer::Screen a, b;
    a.width = b.width = 120;
    a.height = b.height = 60;
    for (int py = 0; py < 60; ++py)
        for (int px = 0; px < 120; ++px) {
            a.argb.push_back(at(on_x, 200 + px, 100 + py));
            b.argb.push_back(at(off, 200 + px, 100 + py));
        }
    RECT box;
    EXPECT_TRUE(winlayer::screens_match(a, b, 24, 0.99, box))
        << box.left << "," << box.top << " " << box.right << "," << box.bottom;

    // A click through XTest comes back from the server as WM_LBUTTONDOWN in client coordinates.
    INPUT in[2] = {};
    in[0].type = INPUT_MOUSE;
    in[0].mi.dx = (200 + 30) * 65536 / 1024;
    in[0].mi.dy = (100 + 15) * 65536 / 768 + 1;
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTDOWN;
    in[1].type = INPUT_MOUSE;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    EXPECT_EQ(SendInput(2, in, sizeof(INPUT)), 2u);
    for (int i = 0; i < 300 && g_clicks == 0; ++i)
        pump(10);
    EXPECT_EQ(g_clicks.load(), 1);
    EXPECT_NEAR(g_click_x.load(), 30, 1);

    // Hidden: the X window goes off the screen.
    ShowWindow(w, SW_HIDE);
    pump(100);
    ASSERT_EQ(winlayer::take_screenshot(session, shot), 0u);
    ASSERT_TRUE(winlayer::read_png(shot, on_x));
    EXPECT_NE(at(on_x, 200 + 20, 100 + 20), 0xFF0000u);

    // The server goes away: the program goes on off-screen.
    ShowWindow(w, SW_SHOW);
    x.stop();
    pump(500);
    InvalidateRect(w, nullptr, TRUE);
    pump(100);
    EXPECT_FALSE(winlayer::x11_active());
    EXPECT_EQ(winlayer::take_screenshot(session, shot), 0u); // the composite now
    ASSERT_TRUE(winlayer::read_png(shot, on_x));
    EXPECT_EQ(at(on_x, 200 + 20, 100 + 20), 0xFF0000u);
    EXPECT_TRUE(DestroyWindow(w));
}

} // namespace
