// ctest-label: peer
// The tray host drawn: a program's icon on the taskbar under Xvfb (screenshot), a click on it
// reaching the program, and the work area shrunk by the taskbar at each of the four edges.
#include "display/display.h"
#include "svcsupport.h"
#include "xvfb_support.h"

#include <csignal>

namespace {

using svctest::winroot;

// Default handling is enough: the tests take messages off the queue with PeekMessageA and look at
// them directly instead of dispatching them.
LRESULT CALLBACK owner_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    return DefWindowProcA(h, msg, w, l);
}

// An invisible window of size 0 that exists to receive messages: the display change broadcast and
// the icon's callbacks.
HWND make_owner() {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = owner_proc;
    wc.lpszClassName = "TrayOwnerClass";
    RegisterClassExA(&wc);
    return CreateWindowExA(0, "TrayOwnerClass", "owner", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                           nullptr, nullptr);
}

void stop_tray() {
    HWND tray = FindWindowA("Shell_TrayWnd", nullptr);
    DWORD pid = 0;
    // The process that owns the taskbar window is the tray host. The check for pid 0 matters,
    // because kill(0, ...) would signal the test's own process group.
    if (tray && GetWindowThreadProcessId(tray, &pid) && pid)
        kill(static_cast<pid_t>(pid), SIGKILL);
    // Waits up to about 2 s for the window to vanish. With no taskbar found the handle is null and
    // the loop ends at once.
    for (int i = 0; i < 200 && IsWindow(tray); ++i)
        Sleep(10);
}

TEST(TrayDesktop, WorkAreaFollowsTheTaskbarEdge) {
    testsupport::TempRoot root;
    std::string out;
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    RECT screen{0, 0, 1024, 768};
    EXPECT_TRUE(EqualRect(&work, &screen)); // no taskbar
    ASSERT_EQ(winroot("tray start", out), 0) << out;
    // The bar takes 30 pixels along the top or bottom and 60 along a side: 768 - 30 = 738 and 1024
    // - 60 = 964.
    const struct {
        const char* edge;
        RECT work;
    } cases[] = {{"bottom", {0, 0, 1024, 738}},
                 {"left", {60, 0, 1024, 768}},
                 {"top", {0, 30, 1024, 768}},
                 {"right", {0, 0, 964, 768}}};
    for (const auto& c : cases) {
        ASSERT_EQ(winroot(std::string("tray edge ") + c.edge, out), 0) << out;
        ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
        EXPECT_TRUE(EqualRect(&work, &c.work)) << c.edge << ": " << work.left << "," << work.top
                                               << "," << work.right << "," << work.bottom;
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        POINT origin{0, 0};
        // The monitor's work area has to agree with SPI_GETWORKAREA, while the full monitor
        // rectangle ignores the taskbar.
        ASSERT_TRUE(GetMonitorInfoA(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &mi));
        EXPECT_TRUE(EqualRect(&mi.rcWork, &c.work)) << c.edge;
        EXPECT_TRUE(EqualRect(&mi.rcMonitor, &screen));
    }
    // An unknown edge is refused with exit code 2.
    EXPECT_EQ(winroot("tray edge middle", out), 2);
    stop_tray(); // the host gone: the whole screen again
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_TRUE(EqualRect(&work, &screen));
}

TEST(TrayDesktop, DisplayChangeResizesTheScreenAndTheTaskbarFollows) {
    testsupport::TempRoot root;
    std::string out;
    ASSERT_EQ(winroot("tray start", out), 0) << out;
    // Created before the display change, so it is there when the broadcast goes out.
    HWND mine = make_owner();
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(winroot("display 800x600", out), 0) << out;
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 800);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 600);
    MSG m{};
    bool told = false;
    // WM_DISPLAYCHANGE carries the width in the low word of lParam and the height in the high
    // word. Other messages are taken off the queue and ignored, for up to about 2 s.
    for (int i = 0; i < 200 && !told; ++i) {
        while (PeekMessageA(&m, mine, 0, 0, PM_REMOVE))
            told = told || (m.message == WM_DISPLAYCHANGE && m.lParam == ((600 << 16) | 800));
        Sleep(10);
    }
    EXPECT_TRUE(told) << "WM_DISPLAYCHANGE to the session's windows";
    // The new height less the 30 pixel bar: 600 - 30 = 570.
    RECT work{}, want{0, 0, 800, 570};
    for (int i = 0; i < 200; ++i) { // the host moves when its broadcast arrives
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
        if (EqualRect(&work, &want))
            break;
        Sleep(10);
    }
    // Read only for the failure text, to show where the bar was when the work area did not match.
    RECT bar{};
    GetWindowRect(FindWindowA("Shell_TrayWnd", nullptr), &bar);
    EXPECT_TRUE(EqualRect(&work, &want))
        << work.right << "x" << work.bottom << " taskbar " << bar.left << "," << bar.top << ","
        << bar.right << "," << bar.bottom;
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    // The composed picture of the session must take the new width too, not just the system
    // metrics.
    EXPECT_EQ(winlayer::composite_screen(session).width, 800);
    EXPECT_EQ(winroot("display 10x10", out), 2);
    stop_tray();
    DestroyWindow(mine);
}

TEST(TrayDesktop, IconDrawnOnTheTaskbarAndClickedUnderX) {
    testsupport::TempRoot root;
    desktoptest::Xvfb x;
    if (x.display().empty())
        GTEST_SKIP() << "Xvfb did not start";
    // Set before the tray is started, since a process receives its environment when it starts.
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("WINLAYER_DISPLAY", "x11", 1);
    std::string out;
    ASSERT_EQ(winroot("tray start", out), 0) << out;
    HWND mine = make_owner();
    ASSERT_NE(mine, nullptr);
    NOTIFYICONDATAA nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = mine;
    // The id and the callback message below come back with the click, as wParam and as the message
    // number.
    nid.uID = 4;
    nid.uFlags = NIF_MESSAGE | NIF_TIP | NIF_ICON;
    nid.uCallbackMessage = WM_USER + 9;
    nid.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    ASSERT_NE(nid.hIcon, nullptr);
    WL_PIXELS px{};
    ASSERT_TRUE(WlGetImagePixels(nid.hIcon, &px));
    // Pixel (16, 16) of the icon serves as its mark on the screen. The mask drops the alpha byte,
    // so only the colour is compared.
    const uint32_t colour = px.pixels[16 * px.width + 16] & 0xFFFFFF;
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &nid));

    // The first icon sits 8 + 24 pixels from the taskbar's right end, centred in its height.
    const int ix = 1024 - 8 - 24 + 8, iy = 768 - 30 + 7 + 8;
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const std::string shot = root.path() + "/tray.png";
    winlayer::Screen s;
    bool drawn = false;
    // The host paints in its own process, so a new screenshot is taken every 20 ms until the
    // colour shows, at most 100 times.
    for (int i = 0; i < 100 && !drawn; ++i) {
        Sleep(20);
        ASSERT_EQ(winlayer::take_screenshot(session, shot), 0u);
        ASSERT_TRUE(winlayer::read_png(shot, s));
        drawn = (s.argb[size_t(iy) * s.width + ix] & 0xFFFFFF) == colour;
    }
    EXPECT_TRUE(drawn) << std::hex << (s.argb[size_t(iy) * s.width + ix] & 0xFFFFFF) << " "
                       << colour;
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    // Point (20, 760) is inside the bar, near its left end. A COLORREF keeps red in the low byte
    // and the screen keeps blue there, so the colour is put together again in the screen's order.
    EXPECT_EQ(s.argb[size_t(760) * s.width + 20] & 0xFFFFFF,
              uint32_t(GetRValue(face)) << 16 | uint32_t(GetGValue(face)) << 8 | GetBValue(face))
        << "the taskbar along the bottom";

    INPUT in[2] = {};
    in[0].type = INPUT_MOUSE;
    in[0].mi.dx = ix * 65536 / 1024 + 1;
    in[0].mi.dy = iy * 65536 / 768 + 1;
    // One event moves and presses. The release after it has no move flag, so it happens at the
    // same place.
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTDOWN;
    in[1].type = INPUT_MOUSE;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ASSERT_EQ(SendInput(2, in, sizeof(INPUT)), 2u);
    MSG m{};
    bool clicked = false;
    for (int i = 0; i < 300 && !clicked; ++i) {
        // The callback's lParam is the mouse message itself. Only the button's release counts as
        // the click; other callbacks are passed over.
        while (PeekMessageA(&m, mine, 0, 0, PM_REMOVE))
            if (m.message == WM_USER + 9 && m.wParam == 4 && m.lParam == WM_LBUTTONUP)
                clicked = true;
        Sleep(10);
    }
    EXPECT_TRUE(clicked);
    // Removed while the host is still running to take the request.
    Shell_NotifyIconA(NIM_DELETE, &nid);
    stop_tray();
    DestroyWindow(mine);
}

} // namespace
