// Popup menus off-screen: TrackPopupMenu's modal loop driven by SendInput from a second thread
// (clicks on items, outside, on grayed items, keys, mnemonics, a submenu), what the popup shows
// on the screen, its placement near the screen's edges and the answers for bad arguments.
#include "display/display.h"
#include "input_support.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Ids are distinct and nonzero: with TPM_RETURNCMD the answer 0 means that nothing was chosen, so
// an item with id 0 would look like a cancel.
enum : UINT { kOpen = 10, kGrayed = 11, kChecked = 12, kQuit = 13, kInner = 20 };

// Filled by owner_proc on the thread that runs track(). Tests read it after track() returns, when
// the queue has been drained.
std::vector<UINT> g_commands;
int g_init_popups = 0;
bool g_nest = false; // WM_INITMENUPOPUP tries a second menu: its answer and error
// Starts at -1, which is neither TRUE nor FALSE, so the EXPECT_EQ against FALSE also fails if the
// nested call was never made.
BOOL g_nested_answer = -1;
DWORD g_nested_error = 0;

LRESULT CALLBACK owner_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_COMMAND)
        g_commands.push_back(static_cast<UINT>(w & 0xFFFF));
    // Arrives once for each popup about to open, submenus included, with the menu handle in
    // wParam.
    if (msg == WM_INITMENUPOPUP) {
        ++g_init_popups;
        if (g_nest) {
            // Runs inside the outer menu's loop on the same thread. The error is read straight
            // after the call, before another API call can replace it.
            g_nested_answer = TrackPopupMenu(reinterpret_cast<HMENU>(w), 0, 0, 0, 0, h, nullptr);
            g_nested_error = GetLastError();
        }
    }
    return DefWindowProcA(h, msg, w, l);
}

// Moves the pointer to a pixel of the 1024x768 screen; `buttons` 0 means a plain move. Absolute
// input runs over 65536 units, and the + 1 makes up for the truncated division. For y = 301 the
// division gives 25685, which scales back to 300.996 and would truncate to row 300; 25686 scales
// back to 301.008.
void mouse(int x, int y, DWORD buttons) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = x * 65536 / 1024 + 1;
    in.mi.dy = y * 65536 / 768 + 1;
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | buttons;
    SendInput(1, &in, sizeof in);
}
void click(int x, int y) {
    mouse(x, y, MOUSEEVENTF_LEFTDOWN);
    mouse(x, y, MOUSEEVENTF_LEFTUP);
}
// Press and release go in one SendInput call, so no other input can fall between them.
void key(WORD vk) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
}

// The n-th open menu popup (0: the first level), waited for up to 3 s.
HWND wait_popup(int n) {
    for (int waited = 0; waited < 3000; waited += 10) {
        HWND h = nullptr;
        std::vector<HWND> all;
        // Each hit is passed back as the window to search after, which walks all top-level windows
        // of the menu class "#32768". Hidden ones are not counted as open.
        while ((h = FindWindowExA(nullptr, h, "#32768", nullptr)))
            if (IsWindowVisible(h))
                all.push_back(h);
        if (static_cast<int>(all.size()) > n) {
            // The search returns windows in Z order, which says nothing about the menu level.
            // Sorting by left edge puts the first level at index 0, because a submenu opens to the
            // right of its parent.
            std::sort(all.begin(), all.end(), [](HWND a, HWND b) {
                RECT ra, rb;
                GetWindowRect(a, &ra);
                GetWindowRect(b, &rb);
                return ra.left < rb.left;
            });
            return all[static_cast<size_t>(n)];
        }
        Sleep(10);
    }
    return nullptr;
}

using desktoptest::rgb_of;
using desktoptest::screen_at;
// Painting happens on the menu's thread some time after the input was sent, so the pixel is polled
// for about 2 s instead of being read once.
bool wait_pixel(int x, int y, uint32_t want) {
    for (int waited = 0; waited < 2000; waited += 10) {
        if (screen_at(x, y) == want)
            return true;
        Sleep(10);
    }
    return false;
}

// Gives each test a foreground owner window and a six-row menu with a submenu. The test body runs
// in track(): the test thread sits in the modal loop while the script, on a second thread, waits
// for the popup and sends input to it.
class PopupMenu : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = owner_proc;
        wc.lpszClassName = "PopupMenuOwner";
        // The result is not looked at, since an earlier test in the same process may have
        // registered the class already. The assertion on the owner window covers a real failure.
        RegisterClassExA(&wc);
        owner = CreateWindowExA(0, "PopupMenuOwner", "owner", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                                nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(owner, nullptr);
        // Keys from SendInput go to the foreground window's thread, so the owner has to be in
        // front before a script sends any.
        SetForegroundWindow(owner);
        SetFocus(owner);
        sub = CreatePopupMenu();
        AppendMenuA(sub, MF_STRING, kInner, "Interior");
        // The order of these items fixes the indexes item_point() takes: 0 Abrir, 1 separator, 2
        // grayed, 3 checked, 4 submenu, 5 Salir. A change here must be matched in kTops and in the
        // tests.
        menu = CreatePopupMenu();
        AppendMenuA(menu, MF_STRING, kOpen, "&Abrir");
        AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuA(menu, MF_STRING | MF_GRAYED, kGrayed, "Desactivado");
        AppendMenuA(menu, MF_STRING | MF_CHECKED, kChecked, "Marcado");
        AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), "M\xE1s");
        // The text after the tab is the shortcut column, only shown; the mnemonic is the letter
        // after '&'.
        AppendMenuA(menu, MF_STRING, kQuit, "&Salir\tCtrl+Q");
        // These globals outlive the fixture, so what the previous test left is dropped here.
        g_commands.clear();
        g_init_popups = 0;
    }
    void TearDown() override {
        // Destroying the menu destroys its submenu with it, so `sub` needs no call of its own.
        DestroyMenu(menu);
        DestroyWindow(owner);
    }
    // Tracks the menu at (x, y) while `script` drives it from another thread.
    BOOL track(UINT flags, int x, int y, std::function<void()> script) {
        // The script thread has to start first, because TrackPopupMenu does not return until the
        // menu closes. The script must therefore end with something that closes it.
        std::thread driver(std::move(script));
        const BOOL answer = TrackPopupMenu(menu, flags, x, y, 0, owner, nullptr);
        // After the join, whatever the script wrote through its captures is complete and can be
        // read by the test.
        driver.join();
        MSG m;
        // Without TPM_RETURNCMD the choice is a posted WM_COMMAND, still in the queue at this
        // point. Dispatching it here is what fills g_commands.
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&m);
        return answer;
    }
    // The screen centre of item `index` of a popup: rows of 20 pixels (separators 8) after a
    // border of 3.
    static POINT item_point(HWND popup, int index) {
        RECT r;
        GetWindowRect(popup, &r);
        // Row tops from the popup's upper edge: 3, then 20 more for an item or 8 for the
        // separator. With the popup at (300, 200), index 5 gives (340, 301). The + 10 is half of a
        // full row, so for the separator it lands at 33, already inside the next item.
        static const int kTops[] = {3, 23, 31, 51, 71, 91};
        return POINT{r.left + 40, r.top + kTops[index] + 10};
    }
    // Constructed before SetUp and destroyed after TearDown, so the window and the menus live
    // entirely within it.
    testsupport::TempRoot root;
    HWND owner = nullptr;
    HMENU menu = nullptr, sub = nullptr;
};

TEST_F(PopupMenu, ClickChoosesAndTheScreenShowsTheMenu) {
    std::atomic<bool> highlighted{false}, ticked{false};
    const BOOL answer = track(TPM_RETURNCMD, 300, 200, [&] {
        HWND p = wait_popup(0);
        if (!p)
            return;
        const POINT quit = item_point(p, 5);
        mouse(quit.x, quit.y, 0); // hovering paints the row in the highlight colour
        // Sampled 60 pixels to the right of the pointer in the same row, so the pointer itself is
        // not what gets read.
        highlighted = wait_pixel(quit.x + 60, quit.y, rgb_of(GetSysColor(COLOR_HIGHLIGHT)));
        RECT r;
        GetWindowRect(p, &r);
        // The tick of the checked item in its column: some pixel of the text colour.
        const uint32_t text = rgb_of(GetSysColor(COLOR_MENUTEXT));
        // Scans row 3, 51 to 71 pixels down, in the 20 columns after the border. The highlight is
        // on row 5 by now, so the checked row is painted in its normal colours.
        for (int y = r.top + 51; y < r.top + 71 && !ticked; ++y)
            for (int x = r.left + 3; x < r.left + 23; ++x)
                ticked = ticked || screen_at(x, y) == text;
        click(quit.x, quit.y);
    });
    // With TPM_RETURNCMD the answer is the chosen id itself, not a success flag.
    EXPECT_EQ(answer, static_cast<BOOL>(kQuit));
    EXPECT_TRUE(highlighted);
    EXPECT_TRUE(ticked);
    EXPECT_TRUE(g_commands.empty()) << "TPM_RETURNCMD posts nothing";
    EXPECT_EQ(g_init_popups, 1);
    EXPECT_EQ(FindWindowA("#32768", nullptr), nullptr) << "the popup goes with the loop";
    EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(PopupMenu, CancelsAndIgnoredClicks) {
    // A grayed item and a separator take no click; a click outside cancels.
    EXPECT_EQ(track(TPM_RETURNCMD, 300, 200,
                    [&] {
                        HWND p = wait_popup(0);
                        if (!p)
                            return;
                        const POINT grayed = item_point(p, 2);
                        click(grayed.x, grayed.y);
                        // item_point() gives 33 for the separator, so 6 less is 27, inside its
                        // rows 23 to 31.
                        click(grayed.x, item_point(p, 1).y - 6);
                        Sleep(100);
                        // The popup is 114 pixels high and starts at y = 200, so y = 700 is well
                        // below it.
                        click(900, 700);
                    }),
              0);
    // Escape cancels too; without TPM_RETURNCMD nothing is posted.
    EXPECT_EQ(track(0, 300, 200,
                    [&] {
                        if (wait_popup(0))
                            key(VK_ESCAPE);
                    }),
              0);
    EXPECT_TRUE(g_commands.empty());
}

TEST_F(PopupMenu, KeysMnemonicsAndTheCommandPosted) {
    // Down twice skips the separator to the grayed item, Enter there does nothing; down once
    // more and Enter chooses the checked item, posted as WM_COMMAND.
    EXPECT_EQ(track(0, 300, 200,
                    [&] {
                        if (!wait_popup(0))
                            return;
                        // With nothing selected, the first Down goes to item 0 and the second
                        // passes the separator to item 2. Enter must leave the menu open there, or
                        // the next Down and Enter would have no menu to act on.
                        key(VK_DOWN);
                        key(VK_DOWN);
                        key(VK_RETURN);
                        key(VK_DOWN);
                        key(VK_RETURN);
                    }),
              TRUE);
    EXPECT_EQ(g_commands, std::vector<UINT>{kChecked});
    // The letter after '&' chooses its item.
    EXPECT_EQ(track(TPM_RETURNCMD, 300, 200,
                    [&] {
                        if (!wait_popup(0))
                            return;
                        INPUT in{};
                        in.type = INPUT_KEYBOARD;
                        // A letter's virtual key code is its capital, so 'S' matches "&Salir".
                        // Only the press is sent: the item has to be chosen without waiting for
                        // the release.
                        in.ki.wVk = 'S';
                        SendInput(1, &in, sizeof in);
                    }),
              static_cast<BOOL>(kQuit));
}

TEST_F(PopupMenu, SubmenuOpensBesideItsItem) {
    RECT first{}, second{};
    EXPECT_EQ(track(TPM_RETURNCMD, 300, 200,
                    [&] {
                        HWND p = wait_popup(0);
                        if (!p)
                            return;
                        const POINT more = item_point(p, 4);
                        // Hovering alone has to open the submenu; no click is sent to its item.
                        mouse(more.x, more.y, 0);
                        HWND s = wait_popup(1);
                        if (!s)
                            return;
                        // Both rectangles are taken before the click, since choosing an item
                        // closes the two popups.
                        GetWindowRect(p, &first);
                        GetWindowRect(s, &second);
                        const POINT inner = item_point(s, 0);
                        click(inner.x, inner.y);
                    }),
              static_cast<BOOL>(kInner));
    // The submenu overlaps its parent by 3 pixels, the width of the border.
    EXPECT_EQ(second.left, first.right - 3);
    EXPECT_EQ(g_init_popups, 2) << "the submenu is announced too";
}

TEST_F(PopupMenu, PlacementKeepsTheMenuOnTheScreen) {
    struct Case {
        const char* what;
        UINT flags;
        int x, y;
        // True means the popup's left or top edge is at the given point, false that its right or
        // bottom edge is.
        bool right_of_point, below_point;
    } const cases[] = {
        {"plain", 0, 300, 200, true, true},
        {"right and bottom aligned", TPM_RIGHTALIGN | TPM_BOTTOMALIGN, 300, 200, false, false},
        {"the screen's corner", 0, 1020, 760, false, false},
    };
    for (const Case& c : cases) {
        // If no popup appears, the zeros stay and the edge checks below fail.
        RECT r{};
        track(TPM_RETURNCMD | c.flags, c.x, c.y, [&] {
            if (HWND p = wait_popup(0)) {
                GetWindowRect(p, &r);
                key(VK_ESCAPE);
            }
        });
        EXPECT_GE(r.left, 0) << c.what;
        EXPECT_LE(r.right, 1024) << c.what;
        EXPECT_LE(r.bottom, 768) << c.what;
        EXPECT_EQ(r.left == c.x, c.right_of_point) << c.what;
        EXPECT_EQ(r.right == c.x, !c.right_of_point) << c.what;
        EXPECT_EQ(r.top == c.y, c.below_point) << c.what;
        EXPECT_EQ(r.bottom == c.y, !c.below_point) << c.what;
    }
}

TEST_F(PopupMenu, BadArguments) {
    // Cleared so that the code read below can only come from the call under test.
    SetLastError(0);
    EXPECT_FALSE(TrackPopupMenu(reinterpret_cast<HMENU>(0x1234), 0, 0, 0, 0, owner, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
    EXPECT_FALSE(TrackPopupMenu(menu, 0, 0, 0, 0, reinterpret_cast<HWND>(0x777), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(TrackPopupMenu(menu, 0, 0, 0, 0, nullptr, nullptr));
    // One menu at a time on a thread.
    g_nest = true;
    track(0, 300, 200, [] {
        if (wait_popup(0))
            key(VK_ESCAPE);
    });
    // SetUp does not reset this flag, so it is turned off here for the tests that follow.
    g_nest = false;
    EXPECT_EQ(g_nested_answer, FALSE);
    EXPECT_EQ(g_nested_error, static_cast<DWORD>(ERROR_POPUP_ALREADY_ACTIVE));
}

} // namespace
