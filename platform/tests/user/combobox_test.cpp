// Combo boxes off-screen: items, the choice and the text through messages; the dropped list
// driven by SendInput (clicks on the field, on a row and outside, F4, the arrows, Enter and
// Escape) with the notifications the parent hears; the edit field of a drop-down.
#include "display/display.h"
#include "input_support.h"
#include "support/machine_root.h"

#include "platform/win32.h"
#include "platform/win32/combobox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Global because the window procedure fills it. SetUp empties it, and tests clear it before each
// step whose notifications they compare.
std::vector<int> g_notes; // the CBN_ codes the parent heard

LRESULT CALLBACK parent_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // 5 is the control id that make() gives the combo box. The high word holds the notification,
    // read as a signed short because CBN_ERRSPACE is negative.
    if (msg == WM_COMMAND && (w & 0xFFFF) == 5)
        g_notes.push_back(static_cast<short>(w >> 16));
    return DefWindowProcA(h, msg, w, l);
}

// Drains this thread's queue in three rounds with a short sleep between them, so that messages
// posted as a result of earlier ones are handled too. It must follow any simulated input before
// its effect is checked.
void pump() {
    MSG m;
    for (int round = 0; round < 3; ++round) { // focus changes post further messages
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&m);
        Sleep(1);
    }
}

using desktoptest::rgb_of;
using desktoptest::screen_at;

std::string text_of(HWND h) {
    char buf[64] = {};
    SendMessageA(h, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
    return buf;
}

// Each test gets a fresh root and a visible parent window, and makes its own combo box in it.
// Messages sent to the control act directly, while clicks and keys go through SendInput and need
// pump() before their result shows.
class ComboBoxes : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = parent_proc;
        wc.lpszClassName = "ComboParent";
        RegisterClassExA(&wc);
        // A popup without a border, so its client area starts at screen point (200, 100) and a
        // child at (20, 20) sits at (220, 120).
        parent = CreateWindowExA(0, "ComboParent", "", WS_POPUP | WS_VISIBLE, 200, 100, 400, 300,
                                 nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(parent, nullptr);
        // Simulated keys go to the foreground window's thread, so the parent must be in front.
        SetForegroundWindow(parent);
        g_notes.clear();
    }
    void TearDown() override { DestroyWindow(parent); }

    HWND make(UINT kind) {
        // The height of 200 is that of the combo box with its list dropped, not of the closed
        // field.
        HWND c = CreateWindowExA(0, "COMBOBOX", "", WS_CHILD | WS_VISIBLE | kind, 20, 20, 160, 200,
                                 parent, reinterpret_cast<HMENU>(5), nullptr, nullptr);
        EXPECT_NE(c, nullptr) << GetLastError();
        // Added out of order and in mixed case, so that CBS_SORT has something to do: the sorted
        // list is Kiwi, manzana, naranja, Pera, Uva.
        for (const char* fruit : {"Pera", "manzana", "Uva", "naranja", "Kiwi"})
            SendMessageA(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(fruit));
        return c;
    }
    // A click at a point of the combo box's client area (or of `other`'s).
    static void click(HWND h, int x, int y) {
        // click_at takes screen coordinates, so the client point is converted first.
        POINT p{x, y};
        ClientToScreen(h, &p);
        desktoptest::click_at(p.x, p.y);
        pump();
    }

    testsupport::TempRoot root;
    HWND parent = nullptr;
};

TEST_F(ComboBoxes, ItemsChoiceAndTextByMessages) {
    HWND c = make(CBS_DROPDOWNLIST | CBS_SORT);
    ASSERT_NE(c, nullptr);
    RECT r;
    GetWindowRect(c, &r);
    EXPECT_LT(r.bottom - r.top, 40) << "closed, the field keeps the font's height";
    // Index -1 asks for the height of the field instead of that of a list row.
    EXPECT_EQ(r.bottom - r.top, SendMessageA(c, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0));
    RECT dropped{};
    SendMessageA(c, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
    EXPECT_EQ(dropped.bottom - dropped.top, 200) << "the height asked for is the dropped one";

    const char* sorted[] = {"Kiwi", "manzana", "naranja", "Pera", "Uva"};
    ASSERT_EQ(SendMessageA(c, CB_GETCOUNT, 0, 0), 5);
    for (int i = 0; i < 5; ++i) {
        char t[16] = {};
        // The result is the text's length without its terminating zero, 4 for "Kiwi".
        EXPECT_EQ(
            SendMessageA(c, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(t)),
            static_cast<LRESULT>(std::strlen(sorted[i])));
        EXPECT_STREQ(t, sorted[i]) << "sorted without case";
    }
    // A search begins after start and wraps round, so -1 begins at the first item. "na" finds
    // naranja at 2, because manzana only contains it. The exact search ignores case as well but
    // needs the whole text, so "Per" finds nothing.
    const struct {
        UINT msg;
        WPARAM start;
        const char* text;
        LRESULT found;
    } finds[] = {
        {CB_FINDSTRING, static_cast<WPARAM>(-1), "na", 2},
        {CB_FINDSTRING, 2, "", 3},  // after the start, any text
        {CB_FINDSTRING, 4, "k", 0}, // round to the beginning
        {CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), "PERA", 3},
        {CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), "Per", CB_ERR},
    };
    for (const auto& f : finds)
        EXPECT_EQ(SendMessageA(c, f.msg, f.start, reinterpret_cast<LPARAM>(f.text)), f.found)
            << f.text;
    // Index 9 is past the five items: each call must fail and leave the list as it was.
    EXPECT_EQ(SendMessageA(c, CB_GETLBTEXTLEN, 9, 0), CB_ERR);
    EXPECT_EQ(SendMessageA(c, CB_INSERTSTRING, 9, reinterpret_cast<LPARAM>("Lima")), CB_ERR);
    EXPECT_EQ(SendMessageA(c, CB_DELETESTRING, 9, 0), CB_ERR);
    EXPECT_EQ(SendMessageA(c, CB_SETITEMDATA, 1, 77), TRUE);
    EXPECT_EQ(SendMessageA(c, CB_GETITEMDATA, 1, 0), 77);

    EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(text_of(c), "");
    EXPECT_EQ(SendMessageA(c, CB_SETCURSEL, 3, 0), 3);
    EXPECT_EQ(text_of(c), "Pera") << "a drop-down list's text is its choice";
    char table[16] = {};
    GetWindowTextA(c, table, sizeof table);
    EXPECT_STREQ(table, "Pera");
    SendMessageA(c, CB_DELETESTRING, 0, 0); // before the choice: it moves up with its item
    // With Kiwi gone, Pera moves from 3 to 2 and is still the choice.
    EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(
        SendMessageA(c, CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("u")),
        3);
    EXPECT_EQ(text_of(c), "Uva");
    EXPECT_EQ(SendMessageA(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Limon")), CB_ERR)
        << "no such item";
    EXPECT_TRUE(SendMessageA(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("manzana")));
    // WM_SETTEXT on a drop-down list selects the item with that text, and manzana is now the
    // first.
    EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), 0);
    SendMessageA(c, CB_DELETESTRING, 0, 0); // the chosen item itself
    EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(text_of(c), "");
    EXPECT_EQ(SendMessageA(c, CB_SETCURSEL, 1, 0), 1);
    // Three items are left here (naranja, Pera, Uva), so 7 is out of range and the choice of Pera
    // is dropped.
    EXPECT_EQ(SendMessageA(c, CB_SETCURSEL, 7, 0), CB_ERR) << "out of range clears";
    EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), CB_ERR);
    SendMessageA(c, CB_RESETCONTENT, 0, 0);
    EXPECT_EQ(SendMessageA(c, CB_GETCOUNT, 0, 0), 0);
    EXPECT_TRUE(g_notes.empty()) << "the program's own changes are not told";
}

TEST_F(ComboBoxes, DroppedListTakesClicksAndKeys) {
    HWND c = make(CBS_DROPDOWNLIST | CBS_SORT);
    ASSERT_NE(c, nullptr);
    SendMessageA(c, CB_SETCURSEL, 0, 0);
    RECT field;
    GetClientRect(c, &field);

    // A click on the field drops the list below it, the choice marked.
    click(c, 20, field.bottom / 2);
    ASSERT_TRUE(SendMessageA(c, CB_GETDROPPEDSTATE, 0, 0));
    EXPECT_EQ(GetFocus(), c);
    EXPECT_EQ(g_notes, (std::vector<int>{CBN_SETFOCUS, CBN_DROPDOWN}));
    // The row height is asked for rather than fixed, as it depends on the font. The points below
    // are computed from it.
    const int row = static_cast<int>(SendMessageA(c, CB_GETITEMHEIGHT, 0, 0));
    // The list must be painted before its pixels are read.
    UpdateWindow(c);
    pump();
    // The list starts under the field with a border of one pixel, so this is the middle of row 0,
    // the chosen one.
    POINT marked{40, field.bottom + 1 + row / 2};
    ClientToScreen(c, &marked);
    EXPECT_EQ(screen_at(marked.x, marked.y), rgb_of(GetSysColor(COLOR_HIGHLIGHT)));

    // A click on the third row takes it.
    g_notes.clear();
    // Skips two whole rows and half of the third: with rows of 16 pixels that is 40 below the
    // border, which hits index 2.
    click(c, 40, field.bottom + 1 + 2 * row + row / 2);
    EXPECT_FALSE(SendMessageA(c, CB_GETDROPPEDSTATE, 0, 0));
    EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(text_of(c), "naranja");
    // The order matters: the new choice is told first, then that it was accepted, then that the
    // list closed.
    EXPECT_EQ(g_notes, (std::vector<int>{CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP}));

    // Closed, the arrows move the choice; F4 drops, browsing leaves the choice until Enter.
    using desktoptest::press;
    // Each row goes on from the choice the last one left, beginning at 2. Down gives 3, Home 0,
    // and Up at the top changes nothing and so tells nothing. 0x73 is F4: after it, two Downs and
    // Escape leave 0 without a CBN_SELCHANGE, while End and Enter take 4 and send it only on
    // Enter.
    const struct {
        std::vector<WORD> keys;
        int choice;
        std::vector<int> notes;
    } rows[] = {
        {{VK_DOWN}, 3, {CBN_SELCHANGE}},
        {{VK_HOME}, 0, {CBN_SELCHANGE}},
        {{VK_UP}, 0, {}},
        {{0x73, VK_DOWN, VK_DOWN, VK_ESCAPE}, 0, {CBN_DROPDOWN, CBN_SELENDCANCEL, CBN_CLOSEUP}},
        {{0x73, VK_END, VK_RETURN}, 4, {CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP}},
    };
    for (const auto& r : rows) {
        g_notes.clear();
        for (WORD k : r.keys) {
            // Pumped after each key, so that one key has taken effect, such as dropping the list,
            // before the next arrives.
            press(k);
            pump();
        }
        EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), r.choice) << r.keys.size();
        EXPECT_EQ(g_notes, r.notes) << r.keys.size();
        EXPECT_FALSE(SendMessageA(c, CB_GETDROPPEDSTATE, 0, 0));
    }
    EXPECT_EQ(text_of(c), "Uva");

    // A click outside both the field and the list closes it and keeps the choice.
    SendMessageA(c, CB_SHOWDROPDOWN, TRUE, 0);
    ASSERT_TRUE(SendMessageA(c, CB_GETDROPPEDSTATE, 0, 0));
    g_notes.clear();
    // The combo box and its list cover x 20 to 180 and y 20 to 220 of the parent, so (350, 250) is
    // outside both.
    click(parent, 350, 250);
    EXPECT_FALSE(SendMessageA(c, CB_GETDROPPEDSTATE, 0, 0));
    EXPECT_EQ(g_notes, (std::vector<int>{CBN_SELENDCANCEL, CBN_CLOSEUP}));
    EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), 4);
    EXPECT_EQ(GetCapture(), nullptr) << "the mouse is given back";

    // Destroyed while dropped: the list goes with it.
    SendMessageA(c, CB_SHOWDROPDOWN, TRUE, 0);
    DestroyWindow(c);
    EXPECT_EQ(GetCapture(), nullptr);
    // The dropped list is a top-level window of its own, so FindWindowA would still find it if it
    // had outlived the combo box.
    EXPECT_EQ(FindWindowA("ListBox", nullptr), nullptr);
}

TEST_F(ComboBoxes, DropDownEditsItsText) {
    HWND c = make(CBS_DROPDOWN | CBS_SORT);
    ASSERT_NE(c, nullptr);
    HWND edit = GetDlgItem(c, 1001); // the field's id, as the system gives it
    ASSERT_NE(edit, nullptr);
    char cls[16] = {};
    GetClassNameA(edit, cls, sizeof cls);
    EXPECT_STREQ(cls, "Edit");

    click(edit, 5, 5);
    // The focus is on the inner edit field, yet the parent hears CBN_SETFOCUS from the combo box.
    EXPECT_EQ(GetFocus(), edit);
    EXPECT_EQ(g_notes, std::vector<int>{CBN_SETFOCUS});
    g_notes.clear();
    // The virtual keys of letters equal their capitals, and without Shift they type small letters.
    for (WORD k : {'L', 'I'}) {
        desktoptest::press(k);
        pump();
    }
    EXPECT_EQ(text_of(c), "li") << "typed into the field";
    // Each key gives an update and then a change, so two keys give four notifications.
    EXPECT_EQ(g_notes,
              (std::vector<int>{CBN_EDITUPDATE, CBN_EDITCHANGE, CBN_EDITUPDATE, CBN_EDITCHANGE}));
    // Typed text chooses no item.
    EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), CB_ERR);

    g_notes.clear();
    SendMessageA(c, CB_SETCURSEL, 1, 0);
    EXPECT_EQ(text_of(c), "manzana") << "the choice fills the field";
    desktoptest::press(VK_DOWN); // the field's arrows move the choice
    pump();
    EXPECT_EQ(SendMessageA(c, CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(text_of(edit), "naranja");
    // CB_SETCURSEL told the parent nothing, so the single notification comes from the arrow key.
    EXPECT_EQ(g_notes, std::vector<int>{CBN_SELCHANGE}) << "no edit change for a choice";

    EXPECT_TRUE(SendMessageA(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Limon")));
    EXPECT_EQ(text_of(c), "Limon") << "a drop-down takes any text";
    EXPECT_TRUE(SendMessageA(c, CB_LIMITTEXT, 3, 0));
    // The limit is passed on to the edit field, which enforces it.
    EXPECT_EQ(SendMessageA(edit, EM_GETLIMITTEXT, 0, 0), 3);

    // A click on the button drops the list; Escape in the field closes it.
    RECT r;
    GetClientRect(c, &r);
    // Five pixels in from the right edge is on the button, not in the edit field.
    click(c, r.right - 5, r.bottom / 2);
    EXPECT_TRUE(SendMessageA(c, CB_GETDROPPEDSTATE, 0, 0));
    // The key reaches the control through the edit field, which has the focus.
    desktoptest::press(VK_ESCAPE);
    pump();
    EXPECT_FALSE(SendMessageA(c, CB_GETDROPPEDSTATE, 0, 0));
}

} // namespace
