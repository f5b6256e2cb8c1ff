// Dialogs off-screen: templates read from a resource library (and refused when cut short), a
// modal dialog driven by SendInput from a second thread (typing, Tab, Space, the arrows in a
// radio group, a mnemonic, Enter and Escape), the owner disabled meanwhile, modeless dialogs
// and their item functions, the standard controls' own behaviour and what the screen shows.
#include "user/dlgtemplate.h"
#include "display/display.h"
#include "input_support.h"
#include "support/machine_root.h"

#include "platform/win32.h"
#include "platform/win32/combobox.h"
#include "platform/win32/commctrl.h"
#include "platform/win32/listbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The item ids of dialog template 100 in WlDlgTest.dll. login_proc and the scripts look controls
// up by them, so a number changed here without the template makes GetDlgItem return null.
enum : int {
    kName = 101,
    kPassword = 102,
    kRemember = 103,
    kFast = 104,
    kFull = 105,
    kDisabled = 106,
    kCount = 107,
    kLabel = 108
};

// Queues one key event. SendInput does not wait for the event to be handled, so the scripts poll
// for the effect of a key before they send one that depends on it.
void key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &in, sizeof in);
}
void press(WORD vk) {
    key(vk, false);
    key(vk, true);
}
// Sends characters as virtual keys. Letters and digits have their ASCII upper-case code as key
// code, so 'a' (0x61) has to go as 0x41; sent unchanged it would be VK_NUMPAD1. Shift is not
// pressed, so the edits receive lower case.
void type(const char* text) {
    for (const char* p = text; *p; ++p)
        press(static_cast<WORD>(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p));
}

// Waits up to 5 s for `cond`, polling.
bool wait_for(const std::function<bool()>& cond) {
    for (int waited = 0; waited < 5000; waited += 5) {
        if (cond())
            return true;
        Sleep(5);
    }
    // One more look after the last sleep, so a condition that comes true during it still counts.
    return cond();
}

// Polls for a top-level window of the system dialog class "#32770" until it is visible. A dialog
// is shown only after WM_INITDIALOG, so a script that gets past here finds the controls set up.
// The result is null when no dialog came up in time.
HWND wait_dialog() {
    HWND h = nullptr;
    wait_for([&] {
        h = FindWindowA("#32770", nullptr);
        return h && IsWindowVisible(h);
    });
    return h;
}

// Who calls this matters for password edits: on the edit's own thread the control gives its text,
// while another thread gets the copy in the window table. Several checks below depend on that
// difference. Text beyond 127 characters is cut.
std::string text_of(HWND h) {
    char buf[128] = {};
    GetWindowTextA(h, buf, sizeof buf);
    return buf;
}

// What the dialog procedure saw.
struct Seen {
    LPARAM init_param = 0;
    // -1 means WM_INITDIALOG found no owner or never came, which keeps that case apart from the 0
    // and 1 of IsWindowEnabled.
    int owner_enabled_in_init = -1;
    std::string name, password;
    // 9 is no BST_ value, so a field that still holds it shows that the IDOK branch never ran.
    UINT remember = 9, fast = 9, full = 9, count = 0;
    BOOL count_ok = FALSE;
    // Ids of the clicked buttons, in order. mode_proc puts 1000 plus the chosen index here
    // instead.
    std::vector<int> commands;
};
// Filled by the dialog procedures on the thread that runs the dialog, and read by the test after
// the dialog has ended. It outlives a test, so SetUp resets it, and so does a test that runs a
// second dialog.
Seen g_seen;

// Records the init parameter and the clicks, and reads the items while they still exist: IDOK
// copies them into g_seen before EndDialog, because a modal dialog's controls are gone once
// DialogBoxParamA returns.
INT_PTR CALLBACK login_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_INITDIALOG:
        g_seen.init_param = l;
        // The dialog is an owned popup, for which GetParent gives the owner. A modal dialog must
        // have disabled it by now, while a modeless one leaves it enabled.
        if (HWND owner = GetParent(h))
            g_seen.owner_enabled_in_init = IsWindowEnabled(owner) ? 1 : 0;
        // TRUE leaves the focus to the dialog manager, which gives it to the first tab stop, the
        // name edit. The scripts wait for exactly that.
        return TRUE;
    case WM_COMMAND: {
        const int id = static_cast<int>(w & 0xFFFF);
        // The high word is the notification code. This drops the edits' EN_CHANGE and the like,
        // while the IDOK and IDCANCEL made from Enter and Escape pass, since their high word is 0,
        // the same as BN_CLICKED.
        if ((w >> 16) != BN_CLICKED)
            return FALSE;
        g_seen.commands.push_back(id);
        if (id == IDOK) {
            char buf[64];
            GetDlgItemTextA(h, kName, buf, sizeof buf);
            g_seen.name = buf;
            GetDlgItemTextA(h, kPassword, buf, sizeof buf);
            g_seen.password = buf;
            g_seen.remember = IsDlgButtonChecked(h, kRemember);
            g_seen.fast = IsDlgButtonChecked(h, kFast);
            g_seen.full = IsDlgButtonChecked(h, kFull);
            g_seen.count = GetDlgItemInt(h, kCount, &g_seen.count_ok, FALSE);
            // 7 differs from IDOK (1), IDCANCEL (2) and the -1 of a failed call, so a result of 7
            // can only have come through here.
            EndDialog(h, 7);
            return TRUE;
        }
        if (id == IDCANCEL) {
            EndDialog(h, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

// Id of the combo box in template 400.
constexpr int kMode = 110;

// The combo box dialog: three modes, the first chosen; choices told, OK keeps the last.
INT_PTR CALLBACK mode_proc(HWND h, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_INITDIALOG) {
        for (const char* m : {"Ninguna", "Entrantes", "Salientes"})
            SendDlgItemMessageA(h, kMode, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(m));
        // CB_SETCURSEL sends no CBN_SELCHANGE, so the start value leaves no entry in commands and
        // the first one there comes from a key.
        SendDlgItemMessageA(h, kMode, CB_SETCURSEL, 0, 0);
        return TRUE;
    }
    if (msg != WM_COMMAND)
        return FALSE;
    // Stored as 1000 plus the index, so choosing the second mode gives 1001, which cannot be
    // mistaken for a button id such as IDOK.
    if ((w & 0xFFFF) == kMode && (w >> 16) == CBN_SELCHANGE)
        g_seen.commands.push_back(
            1000 + static_cast<int>(SendDlgItemMessageA(h, kMode, CB_GETCURSEL, 0, 0)));
    if ((w & 0xFFFF) == IDOK && (w >> 16) == BN_CLICKED) {
        g_seen.count = static_cast<UINT>(SendDlgItemMessageA(h, kMode, CB_GETCURSEL, 0, 0));
        EndDialog(h, 7);
    }
    return TRUE;
}

LRESULT CALLBACK owner_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    return DefWindowProcA(h, msg, w, l);
}

// Only the code from the high word of WM_COMMAND is kept, not the sender's id. Tests therefore
// clear the list just before the steps they count. The list box test uses it too.
std::vector<UINT> g_notes; // edit notifications the owner got

LRESULT CALLBACK notes_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_COMMAND)
        g_notes.push_back(static_cast<UINT>(w >> 16));
    return DefWindowProcA(h, msg, w, l);
}

using desktoptest::rgb_of;
using desktoptest::screen_at;

// Empties this thread's queue without blocking. There is no TranslateMessage, so a pressed key
// arrives as WM_KEYDOWN but makes no WM_CHAR; tests that need characters outside a dialog send
// WM_CHAR themselves.
void pump() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&m);
}

// Gives each test a temporary root with the resource library loaded from it, and a visible
// foreground owner window. The modal tests go through run(), which needs both.
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = root.host("C:\\Dlg");
        fs::create_directories(dir);
        // The library has to be in place under the root before LoadLibraryA looks for it by its C:
        // path.
        fs::copy_file(testsupport::tests_bin_dir() + "/testlibs/WlDlgTest.dll",
                      dir + "/WlDlgTest.dll");
        module = LoadLibraryA("C:\\Dlg\\WlDlgTest.dll");
        ASSERT_NE(module, nullptr);
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = owner_proc;
        wc.lpszClassName = "DialogOwner";
        RegisterClassExA(&wc);
        owner = CreateWindowExA(0, "DialogOwner", "owner", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200,
                                nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(owner, nullptr);
        // SendInput goes to the foreground window's input, so the owner, and then the dialog it
        // opens, must be in front for the scripts' keys to arrive.
        SetForegroundWindow(owner);
        g_seen = Seen{};
    }
    void TearDown() override {
        DestroyWindow(owner);
        FreeLibrary(module);
    }
    // DialogBoxParamA of template `id` while `script` drives it from another thread.
    INT_PTR run(int id, std::function<void()> script, DLGPROC proc = login_proc) {
        // The driver starts first because DialogBoxParamA returns only when the dialog has ended.
        // The script begins by polling for the window, so it does not matter which thread gets
        // ahead.
        std::thread driver([script = std::move(script)] {
            script();
            // A script that lost its way closes the dialog rather than leave the test waiting.
            if (!wait_for([] { return FindWindowA("#32770", nullptr) == nullptr; }))
                if (HWND d = FindWindowA("#32770", nullptr))
                    PostMessageA(d, WM_CLOSE, 0, 0);
        });
        // 1234 reaches the procedure as the lParam of WM_INITDIALOG, where login_proc stores it as
        // init_param.
        const INT_PTR r = DialogBoxParamA(reinterpret_cast<HINSTANCE>(module), MAKEINTRESOURCEA(id),
                                          owner, proc, 1234);
        // Scripts capture the test's locals by reference, so the thread must be finished before
        // those go out of scope and before the test reads what it wrote.
        driver.join();
        pump();
        return r;
    }
    testsupport::TempRoot root;
    HMODULE module = nullptr;
    HWND owner = nullptr;
};

TEST_F(Dialogs, TemplatesParseInBothFormsAndNotWhenCutShort) {
    const struct {
        // 100 is in the extended format with a font, 200 in the classic one without, so both
        // header layouts and the optional font part get parsed.
        int id;
        bool extended;
        size_t items;
        const char* title;
        bool font;
    } kCases[] = {{100, true, 10, "Conexi\xF3n", true}, {200, false, 2, "Classic", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id);
        HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(c.id), RT_DIALOG);
        ASSERT_NE(res, nullptr);
        const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module, res)));
        const size_t size = SizeofResource(module, res);
        winlayer::DialogTemplate t;
        ASSERT_TRUE(winlayer::parse_dialog_template(bytes, size, t));
        EXPECT_EQ(t.extended, c.extended);
        EXPECT_EQ(t.items.size(), c.items);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.has_font, c.font);
        if (c.font) {
            EXPECT_EQ(t.point_size, 8);
            EXPECT_EQ(t.face, "MS Shell Dlg");
        }
        // A class is either a name or an ordinal for a standard control. Only ordinals are checked
        // here, and each must map to a known class name.
        for (const auto& it : t.items)
            EXPECT_TRUE(!it.cls.is_ordinal ||
                        !winlayer::standard_class_name(it.cls.ordinal).empty());
        // Every shorter prefix is refused (the last item's bytes are needed).
        size_t accepted = 0;
        // Parses every length from 0 to size - 1 and keeps the longest one accepted. The parser
        // overwrites t, so the checks on the whole template have to come before this loop.
        for (size_t n = 0; n < size; ++n)
            if (winlayer::parse_dialog_template(bytes, n, t))
                accepted = std::max(accepted, n);
        EXPECT_LT(accepted, size);
        // Allows for up to three trailing bytes that the last item does not need. With a size of
        // 100, accepting 97 would pass, but accepting 96 would mean that real data was missing
        // unnoticed.
        EXPECT_TRUE(accepted == 0 || accepted + 4 > size) << "only the last padding may go";
    }
    // The first item of 100: "&Nombre:" as a Static by ordinal, id 108, at 7,9 40x8.
    HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(100), RT_DIALOG);
    winlayer::DialogTemplate t;
    ASSERT_TRUE(winlayer::parse_dialog_template(
        static_cast<const uint8_t*>(LockResource(LoadResource(module, res))),
        SizeofResource(module, res), t));
    EXPECT_EQ(winlayer::standard_class_name(t.items[0].cls.ordinal), "Static");
    EXPECT_EQ(t.items[0].title.text, "&Nombre:");
    EXPECT_EQ(t.items[0].id, 108u);
    EXPECT_EQ(t.items[0].x, 7);
    EXPECT_EQ(t.items[0].cx, 40);
    // An item count beyond the bytes, and a huge count.
    std::vector<uint8_t> lying(
        static_cast<const uint8_t*>(LockResource(LoadResource(module, res))),
        static_cast<const uint8_t*>(LockResource(LoadResource(module, res))) +
            SizeofResource(module, res));
    // The extended head has version and signature (2 bytes each), help id, extended style and
    // style (4 each), so the item count sits at offset 16. The template has 10 items; claiming 11
    // makes the parser look for one past the end. A copy is edited because resource memory is not
    // for writing.
    lying[16] = 11; // cDlgItems of the extended head
    EXPECT_FALSE(winlayer::parse_dialog_template(lying.data(), lying.size(), t));
    // Both bytes of the 16-bit count, making 65535 items.
    lying[16] = 0xFF, lying[17] = 0xFF;
    EXPECT_FALSE(winlayer::parse_dialog_template(lying.data(), lying.size(), t));
}

TEST_F(Dialogs, ComboBoxInADialogKeepsTheKeysWhileDropped) {
    // Atomic because the driver thread writes them while this thread is inside the dialog's loop.
    std::atomic<bool> dropped{false}, still_open{false};
    const INT_PTR r = run(
        400,
        [&] {
            HWND d = wait_dialog();
            HWND combo = d ? GetDlgItem(d, kMode) : nullptr;
            // Keys go to whichever window has the focus, so nothing is pressed until the combo box
            // has it.
            if (!combo || !wait_for([&] { return GetFocus() == combo; }))
                return;
            const auto choice = [&] { return SendMessageA(combo, CB_GETCURSEL, 0, 0); };
            // With the list closed the arrow still changes the choice, from 0 to 1, and mode_proc
            // records 1001.
            press(VK_DOWN); // the arrows are the combo box's, not the dialog's
            wait_for([&] { return choice() == 1; });
            press(0x73); // F4
            dropped = wait_for([&] { return SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0) != 0; });
            press(VK_DOWN);
            press(VK_RETURN); // takes the item: the dialog stays
            wait_for([&] { return SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0) == 0; });
            // Read once the list has closed: the choice must have moved from 1 to 2 and the dialog
            // must have survived the first Enter. Had the dialog taken that Enter for its default
            // button, the window would be going away.
            still_open = choice() == 2 && IsWindow(d);
            // With the list closed, Enter belongs to the dialog again. It presses the default
            // button, and mode_proc stores index 2 and ends with 7.
            press(VK_RETURN); // now the default button's
        },
        mode_proc);
    EXPECT_EQ(r, 7);
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(still_open) << "Enter with the list dropped was the combo box's";
    EXPECT_EQ(g_seen.count, 2u);
    // One notification for each choice: 1001 with the list closed, 1002 with it dropped. Opening
    // and closing the list must add none.
    EXPECT_EQ(g_seen.commands, (std::vector<int>{1001, 1002}));
}

// Walks through template 100 by keyboard alone. Each key is followed by a wait for its visible
// effect, because the next key goes to whatever has the focus when it is handled.
TEST_F(Dialogs, ModalDialogTakesKeysAndEndsWithEnter) {
    std::atomic<int> owner_disabled{-1};
    std::atomic<bool> table_hides_password{false}, own_process_reads_it{false};
    std::atomic<bool> reached_count{false};
    const INT_PTR r = run(100, [&] {
        HWND d = wait_dialog();
        if (!d)
            return;
        // Looked at from outside while the dialog is up; login_proc makes the same check from
        // inside during WM_INITDIALOG.
        owner_disabled = IsWindowEnabled(owner) ? 0 : 1;
        HWND name = GetDlgItem(d, kName), pwd = GetDlgItem(d, kPassword);
        if (!wait_for([&] { return GetFocus() == name; }))
            return;
        type("ana");
        wait_for([&] { return text_of(name) == "ana"; });
        press(VK_TAB);
        wait_for([&] { return GetFocus() == pwd; });
        type("xyz");
        wait_for([&] {
            char buf[16] = {};
            // WM_GETTEXT is answered by the edit itself, which gives the real characters. text_of
            // would not do for this wait, since on this thread it reads the table.
            SendMessageA(pwd, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
            return std::string(buf) == "xyz";
        });
        own_process_reads_it = true;
        // This runs on the driver thread, so text_of gets the table's copy, which must be empty
        // for a password edit.
        table_hides_password = text_of(pwd).empty();
        press(VK_TAB); // the check box
        wait_for([&] { return GetFocus() == GetDlgItem(d, kRemember); });
        press(VK_SPACE);
        wait_for([&] { return IsDlgButtonChecked(d, kRemember) == BST_CHECKED; });
        press(VK_TAB); // the radio group's first button
        wait_for([&] { return GetFocus() == GetDlgItem(d, kFast); });
        // An arrow in a radio group moves the focus and the check together, so kFast ends up
        // unchecked, as tested after the dialog closes.
        press(VK_RIGHT); // moves within the group and checks
        wait_for([&] { return IsDlgButtonChecked(d, kFull) == BST_CHECKED; });
        press(VK_TAB); // past the disabled button to the number edit
        reached_count = wait_for([&] { return GetFocus() == GetDlgItem(d, kCount); });
        // The edit takes digits only: 4 goes in, x is dropped and 2 follows, so the text is 42 and
        // GetDlgItemInt can convert it.
        type("4x2"); // the letter is refused
        wait_for([&] { return text_of(GetDlgItem(d, kCount)) == "42"; });
        press(VK_RETURN);
    });
    EXPECT_EQ(r, 7);
    EXPECT_EQ(g_seen.init_param, 1234);
    // The owner must already be disabled when WM_INITDIALOG arrives, not just once the dialog is
    // shown.
    EXPECT_EQ(g_seen.owner_enabled_in_init, 0);
    EXPECT_EQ(owner_disabled, 1);
    // It must be enabled again by the time DialogBoxParamA returns, or the program could not be
    // used after the dialog.
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_EQ(g_seen.name, "ana");
    EXPECT_TRUE(own_process_reads_it);
    EXPECT_TRUE(table_hides_password) << "the window table never holds a password";
    EXPECT_EQ(g_seen.password, "xyz");
    EXPECT_EQ(g_seen.remember, static_cast<UINT>(BST_CHECKED));
    EXPECT_EQ(g_seen.fast, static_cast<UINT>(BST_UNCHECKED));
    EXPECT_EQ(g_seen.full, static_cast<UINT>(BST_CHECKED));
    EXPECT_TRUE(reached_count);
    EXPECT_TRUE(g_seen.count_ok);
    EXPECT_EQ(g_seen.count, 42u);
    EXPECT_EQ(FindWindowA("#32770", nullptr), nullptr) << "the dialog goes with its loop";
}

TEST_F(Dialogs, MnemonicsEscapeAndTheCloseBox) {
    // A label's mnemonic moves to the control after it; Escape answers IDCANCEL.
    const INT_PTR r = run(100, [&] {
        HWND d = wait_dialog();
        if (!d)
            return;
        HWND name = GetDlgItem(d, kName);
        wait_for([&] { return GetFocus() == name; });
        // From the name through the password to the check box. A check box does not ask for
        // characters, so a plain letter pressed there can act as a mnemonic.
        press(VK_TAB);
        press(VK_TAB);
        wait_for([&] { return GetFocus() == GetDlgItem(d, kRemember); });
        press('N'); // "&Nombre:" -> the name edit
        wait_for([&] { return GetFocus() == name; });
        press('R'); // the edit wants characters: typed, not the check box's mnemonic
        // An exact match: it also shows that the N before it only moved the focus and left no
        // character in the edit.
        wait_for([&] { return text_of(name) == "r"; });
        press(VK_ESCAPE);
    });
    EXPECT_EQ(r, IDCANCEL);
    // Exactly one command. Had R worked as the check box's mnemonic, a click with kRemember would
    // stand before IDCANCEL.
    EXPECT_EQ(g_seen.commands, std::vector<int>{IDCANCEL});
    EXPECT_EQ(g_seen.remember, 9u) << "IDOK never came";

    // The close box (WM_CLOSE) answers IDCANCEL too; the classic template without a font.
    g_seen = Seen{};
    // WM_CLOSE is posted rather than sent, so the dialog's own message loop delivers it on the
    // thread that owns the window.
    const INT_PTR closed = run(200, [&] {
        if (HWND d = wait_dialog())
            PostMessageA(d, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(closed, IDCANCEL);
}

TEST_F(Dialogs, ModelessDialogAndItsItems) {
    HWND d = CreateDialogParamA(reinterpret_cast<HINSTANCE>(module), MAKEINTRESOURCEA(100), owner,
                                login_proc, 99);
    ASSERT_NE(d, nullptr);
    // WM_INITDIALOG is sent before CreateDialogParamA returns, so the parameter is there without
    // pumping messages.
    EXPECT_EQ(g_seen.init_param, 99);
    EXPECT_FALSE(IsWindowVisible(d)) << "the template has no WS_VISIBLE";
    EXPECT_EQ(GetParent(d), owner) << "owned, not a child";
    char cls[16];
    GetClassNameA(d, cls, sizeof cls);
    EXPECT_STREQ(cls, "#32770");

    // Sizes in dialog units of the 8-point font: the client area of 200x120 units.
    RECT units{0, 0, 200, 120}, client;
    // A horizontal dialog unit is a quarter of the font's average character width, a vertical one
    // an eighth of its height. Comparing with MapDialogRect keeps the checks free of pixel sizes
    // that depend on the font.
    ASSERT_TRUE(MapDialogRect(d, &units));
    GetClientRect(d, &client);
    EXPECT_EQ(client.right, units.right);
    EXPECT_EQ(client.bottom, units.bottom);
    EXPECT_GT(units.right, 200);
    RECT item;
    GetWindowRect(GetDlgItem(d, kName), &item);
    // Left, top, right and bottom of the name edit in units: 190 - 50 makes it 140 units wide.
    // Only the width is compared, since GetWindowRect gives the place on the screen.
    RECT name_units{50, 7, 190, 19};
    MapDialogRect(d, &name_units);
    EXPECT_EQ(item.right - item.left, name_units.right - name_units.left);

    // The low word is the default button's id, and the high word DC_HASDEFID says that there is
    // one.
    EXPECT_EQ(SendMessageA(d, DM_GETDEFID, 0, 0), static_cast<LRESULT>(IDOK | (DC_HASDEFID << 16)));
    EXPECT_EQ(GetDlgCtrlID(GetDlgItem(d, kCount)), kCount);
    EXPECT_EQ(GetDlgItem(d, 999), nullptr);
    // 1421 is the system's error for a control id that the dialog does not have.
    EXPECT_EQ(GetLastError(), 1421u);
    EXPECT_EQ(SetWindowLongPtrA(d, DWLP_USER, 55), 0);
    EXPECT_EQ(GetWindowLongPtrA(d, DWLP_USER), 55);
    EXPECT_EQ(GetWindowLongPtrA(d, DWLP_DLGPROC), reinterpret_cast<LONG_PTR>(login_proc));

    // Tab order: creation order, tab stops only, the disabled button skipped, both ways round.
    HWND first = GetNextDlgTabItem(d, nullptr, FALSE);
    EXPECT_EQ(first, GetDlgItem(d, kName));
    // kFull is left out because a radio group is one stop for Tab, and its other button is reached
    // with the arrows. The list ends with kName again to show the way round from IDCANCEL.
    const int order[] = {kName, kPassword, kRemember, kFast, kCount, IDOK, IDCANCEL, kName};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        EXPECT_EQ(GetNextDlgTabItem(d, GetDlgItem(d, order[i]), FALSE), GetDlgItem(d, order[i + 1]))
            << order[i];
    EXPECT_EQ(GetNextDlgTabItem(d, GetDlgItem(d, kName), TRUE), GetDlgItem(d, IDCANCEL));
    // The group holds just these two buttons, so the step after the last one leads back to the
    // first.
    EXPECT_EQ(GetNextDlgGroupItem(d, GetDlgItem(d, kFast), FALSE), GetDlgItem(d, kFull));
    EXPECT_EQ(GetNextDlgGroupItem(d, GetDlgItem(d, kFull), FALSE), GetDlgItem(d, kFast));

    // Numbers through the items.
    const struct {
        // The rows sit on the limits: 4294967295 is the largest unsigned value and one more fails;
        // signed, 2147483648 is one too many while -2147483648 still fits as 0x80000000. Leading
        // blanks are skipped, but a sign in an unsigned read, a trailing letter or an empty text
        // fails with value 0.
        const char* text;
        BOOL is_signed;
        BOOL ok;
        UINT value;
    } kInts[] = {{"12", FALSE, TRUE, 12},
                 {"  7", FALSE, TRUE, 7},
                 {"-5", TRUE, TRUE, UINT(-5)},
                 {"-5", FALSE, FALSE, 0},
                 {"12a", FALSE, FALSE, 0},
                 {"", FALSE, FALSE, 0},
                 {"4294967295", FALSE, TRUE, 4294967295u},
                 {"4294967296", FALSE, FALSE, 0},
                 {"2147483648", TRUE, FALSE, 0},
                 {"-2147483648", TRUE, TRUE, 0x80000000u}};
    for (const auto& c : kInts) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(SetDlgItemTextA(d, kName, c.text));
        // 7 is neither TRUE nor FALSE, so the comparison below also proves that the call wrote the
        // flag in both outcomes.
        BOOL ok = 7;
        EXPECT_EQ(GetDlgItemInt(d, kName, &ok, c.is_signed), c.value);
        EXPECT_EQ(ok, c.ok);
    }
    // Setting the text does not go through the filter for typed characters, so the minus sign
    // stays even in an edit that takes only digits.
    SetDlgItemInt(d, kCount, static_cast<UINT>(-3), TRUE);
    EXPECT_EQ(text_of(GetDlgItem(d, kCount)), "-3");

    // Check boxes and radio buttons by the item functions.
    EXPECT_TRUE(CheckDlgButton(d, kRemember, BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(d, kRemember), static_cast<UINT>(BST_CHECKED));
    // Clears the check on the buttons from kFast to kFull, then sets it on the last argument.
    EXPECT_TRUE(CheckRadioButton(d, kFast, kFull, kFull));
    EXPECT_EQ(IsDlgButtonChecked(d, kFast), 0u);
    EXPECT_EQ(IsDlgButtonChecked(d, kFull), 1u);
    SendDlgItemMessageA(d, kFast, BM_CLICK, 0, 0); // automatic: takes the group's check
    EXPECT_EQ(IsDlgButtonChecked(d, kFast), 1u);
    EXPECT_EQ(IsDlgButtonChecked(d, kFull), 0u);

    // EndDialog hides a modeless dialog; DestroyWindow is the program's.
    ShowWindow(d, SW_SHOW);
    EXPECT_TRUE(EndDialog(d, 3));
    // The dialog was shown just before, so being hidden now is the work of EndDialog and not its
    // state since creation.
    EXPECT_FALSE(IsWindowVisible(d));
    EXPECT_TRUE(IsWindow(d));
    EXPECT_TRUE(DestroyWindow(d));
    // The handle is dead now, which is a different failure from the live window that is no dialog,
    // tried next.
    EXPECT_FALSE(EndDialog(d, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(EndDialog(owner, 1)) << "not a dialog";
    pump();
}

TEST_F(Dialogs, BadTemplatesAndArguments) {
    // No such resource: -1 and the resource functions' error; the owner stays enabled.
    SetLastError(0);
    EXPECT_EQ(DialogBoxParamA(reinterpret_cast<HINSTANCE>(module), MAKEINTRESOURCEA(555), owner,
                              login_proc, 0),
              -1);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_TRUE(IsWindowEnabled(owner));
    // An item of a class nobody registered fails the whole dialog with 1407.
    EXPECT_EQ(DialogBoxParamA(reinterpret_cast<HINSTANCE>(module), MAKEINTRESOURCEA(300), owner,
                              login_proc, 0),
              -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    EXPECT_TRUE(IsWindowEnabled(owner));
    // The dialog window that was begun for the failed template must not stay behind.
    EXPECT_EQ(FindWindowA("#32770", nullptr), nullptr);
    // A template in memory that lies about its items.
    const DLGTEMPLATE lying{WS_POPUP, 0, 3, 0, 0, 10, 10};
    // The six zero bytes are three empty words: no menu, the default class and an empty title. The
    // head itself thus reads well, and the reader gets as far as the first item.
    std::vector<uint8_t> bytes(sizeof lying + 6, 0);
    std::memcpy(bytes.data(), &lying, sizeof lying);
    // The Indirect form has no size: the reader stays inside the 64 KiB a template may take,
    // so the buffer holds that much.
    bytes.resize(0x10000, 0xEE);
    // The 0xEE filling holds no zero word, so a string read from it has no end inside the buffer.
    // The reader must give up at its limit instead of running on.
    EXPECT_EQ(CreateDialogIndirectParamA(nullptr,
                                         reinterpret_cast<const DLGTEMPLATE*>(bytes.data()), owner,
                                         login_proc, 0),
              nullptr);
    // Template 100 is good, so only the owner handle, which names no window, can make this fail.
    EXPECT_EQ(DialogBoxParamA(reinterpret_cast<HINSTANCE>(module), MAKEINTRESOURCEA(100),
                              reinterpret_cast<HWND>(0x1234), login_proc, 0),
              -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(MapDialogRect(owner, nullptr));
}

TEST_F(Dialogs, ControlsOnTheirOwn) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = notes_proc;
    wc.lpszClassName = "NotesParent";
    RegisterClassExA(&wc);
    HWND parent = CreateWindowExA(0, "NotesParent", "", WS_POPUP | WS_VISIBLE, 400, 300, 300, 200,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent, nullptr);
    // The system classes are there without any dialog.
    HWND tri = CreateWindowExA(0, "BUTTON", "Tres", WS_CHILD | WS_VISIBLE | BS_AUTO3STATE, 0, 0, 80,
                               16, parent, reinterpret_cast<HMENU>(1), nullptr, nullptr);
    ASSERT_NE(tri, nullptr);
    // An automatic three-state box goes from unchecked to checked, indeterminate, unchecked and
    // round again; the fourth click shows that the cycle repeats.
    const UINT kCycle[] = {BST_CHECKED, BST_INDETERMINATE, BST_UNCHECKED, BST_CHECKED};
    for (UINT want : kCycle) {
        SendMessageA(tri, BM_CLICK, 0, 0);
        EXPECT_EQ(SendMessageA(tri, BM_GETCHECK, 0, 0), static_cast<LRESULT>(want));
    }
    HWND plain = CreateWindowExA(0, "Button", "Dos", WS_CHILD | BS_CHECKBOX, 0, 20, 80, 16, parent,
                                 reinterpret_cast<HMENU>(2), nullptr, nullptr);
    // A BS_CHECKBOX without AUTO only reports the click and leaves its own state alone.
    SendMessageA(plain, BM_CLICK, 0, 0);
    EXPECT_EQ(SendMessageA(plain, BM_GETCHECK, 0, 0), BST_UNCHECKED) << "the parent decides";
    SendMessageA(plain, BM_SETCHECK, BST_INDETERMINATE, 0);
    EXPECT_EQ(SendMessageA(plain, BM_GETCHECK, 0, 0), BST_CHECKED) << "two states only";

    // An edit: limit, EN_MAXTEXT, selection, replace, Backspace, Delete, EN_CHANGE.
    HWND e = CreateWindowExA(0, "Edit", "abc", WS_CHILD | WS_VISIBLE | WS_BORDER, 0, 40, 120, 20,
                             parent, reinterpret_cast<HMENU>(3), nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text_of(e), "abc");
    g_notes.clear();
    // Room for five characters with "abc" already there: d and e go in, f and g are refused. Hence
    // exactly two EN_CHANGE and at least one EN_MAXTEXT.
    SendMessageA(e, EM_LIMITTEXT, 5, 0);
    SendMessageA(e, EM_SETSEL, 3, 3);
    for (char c : std::string("defg"))
        SendMessageA(e, WM_CHAR, static_cast<WPARAM>(c), 1);
    EXPECT_EQ(text_of(e), "abcde");
    EXPECT_EQ(std::count(g_notes.begin(), g_notes.end(), EN_CHANGE), 2);
    EXPECT_GE(std::count(g_notes.begin(), g_notes.end(), EN_MAXTEXT), 1);
    // Selects "bc", the characters from 1 up to but not including 3. The replacement turns "abcde"
    // into "aXde" and leaves the caret behind the X.
    SendMessageA(e, EM_SETSEL, 1, 3);
    DWORD from = 0, to = 0;
    SendMessageA(e, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    EXPECT_EQ(from, 1u);
    EXPECT_EQ(to, 3u);
    SendMessageA(e, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("X"));
    EXPECT_EQ(text_of(e), "aXde");
    // The caret stands after the X, so Backspace removes that and gives "ade". Home and Delete
    // then take the a from the front.
    SendMessageA(e, WM_CHAR, '\b', 1);
    EXPECT_EQ(text_of(e), "ade");
    SendMessageA(e, WM_KEYDOWN, VK_HOME, 1);
    SendMessageA(e, WM_KEYDOWN, VK_DELETE, 1);
    EXPECT_EQ(text_of(e), "de");
    SendMessageA(e, EM_SETREADONLY, TRUE, 0);
    SendMessageA(e, WM_CHAR, 'z', 1);
    EXPECT_EQ(text_of(e), "de");
    // A password character set later hides the text from the table at once.
    SendMessageA(e, EM_SETPASSWORDCHAR, '#', 0);
    EXPECT_EQ(SendMessageA(e, EM_GETPASSWORDCHAR, 0, 0), '#');
    EXPECT_EQ(text_of(e), "de") << "the own thread still reads it";
    std::string seen_elsewhere = "?";
    // A thread that did not create the edit, joined at once, so seen_elsewhere needs no lock. The
    // same call on this thread still gets the text.
    std::thread([&] { seen_elsewhere = text_of(e); }).join();
    EXPECT_EQ(seen_elsewhere, "") << "another thread reads the table";
    // Without a password character the text must be back in the table, as the next thread checks.
    SendMessageA(e, EM_SETPASSWORDCHAR, 0, 0);
    std::thread([&] { seen_elsewhere = text_of(e); }).join();
    EXPECT_EQ(seen_elsewhere, "de");

    // What the screen shows: the edit's white face inside its black border, the tick of a
    // checked box, none in an unchecked one.
    HWND box = CreateWindowExA(0, "Button", "Marca", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 0, 70,
                               80, 16, parent, reinterpret_cast<HMENU>(4), nullptr, nullptr);
    UpdateWindow(parent);
    pump();
    // Counts pixels in the text colour within the check mark's square. The parent is at 400,300
    // and the box at 0,70 inside it, so its top is at y 370 and the scan covers x 403 to 410 and y
    // 373 to 382.
    const auto ticks = [&] {
        int n = 0;
        for (int y = 373; y < 383; ++y) // inside the box's sunken edge
            for (int x = 403; x < 411; ++x)
                n += screen_at(x, y) == rgb_of(GetSysColor(COLOR_WINDOWTEXT));
        return n;
    };
    EXPECT_EQ(ticks(), 0);
    SendMessageA(box, BM_CLICK, 0, 0);
    pump();
    EXPECT_GT(ticks(), 6);
    // The parent's 400,300 plus the edit's 0,40: its top left corner pixel, black from WS_BORDER.
    EXPECT_EQ(screen_at(400, 340), 0u) << "the edit's border";
    // 60,10 inside the edit, to the right of the short text. The edit is read-only since
    // EM_SETREADONLY above, so its face has the button colour instead of the window colour.
    EXPECT_EQ(screen_at(460, 350), rgb_of(GetSysColor(COLOR_BTNFACE))) << "read-only face";
    DestroyWindow(parent);
}

} // namespace

namespace {

std::vector<std::pair<UINT, WPARAM>> g_scrolls; // WM_VSCROLL / WM_HSCROLL and their codes
// The lParam of the last scroll message: the control's handle when a scroll bar control sent it.
LPARAM g_scroll_from = 0;

// Records the message and scrolls nothing. The bars leave moving the position to the program, so
// the thumb stays where the test put it through a whole series of clicks.
LRESULT CALLBACK scroll_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_VSCROLL || msg == WM_HSCROLL) {
        g_scrolls.emplace_back(msg, w);
        g_scroll_from = l;
    }
    return DefWindowProcA(h, msg, w, l);
}

class ScrollBars : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = scroll_proc;
        wc.lpszClassName = "ScrollOwner";
        RegisterClassExA(&wc);
        g_scrolls.clear();
    }
    testsupport::TempRoot root;
};

TEST_F(ScrollBars, ValuesAreKeptInsideTheRange) {
    HWND w = CreateWindowExA(0, "ScrollOwner", "", WS_POPUP | WS_VSCROLL, 0, 0, 100, 100, nullptr,
                             nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    // In order: minimum 0, maximum 99, page 10, position 95. The highest position is maximum -
    // page + 1 = 90, so 95 comes back as 90.
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 99, 10, 95, 0};
    EXPECT_EQ(SetScrollInfo(w, SB_VERT, &si, FALSE), 90) << "the last page starts at 90";
    SCROLLINFO got{sizeof got, SIF_ALL, 0, 0, 0, 0, 0};
    ASSERT_TRUE(GetScrollInfo(w, SB_VERT, &got));
    EXPECT_EQ(got.nMin, 0);
    EXPECT_EQ(got.nMax, 99);
    EXPECT_EQ(got.nPage, 10u);
    EXPECT_EQ(got.nPos, 90);
    // The return value is the position before the call; -4 itself is raised to the minimum, 0.
    EXPECT_EQ(SetScrollPos(w, SB_VERT, -4, FALSE), 90) << "the old position";
    EXPECT_EQ(GetScrollPos(w, SB_VERT), 0);
    int lo = -1, hi = -1;
    // The window has no horizontal bar, yet its range is kept and can be read back.
    EXPECT_TRUE(SetScrollRange(w, SB_HORZ, 5, 2, FALSE));
    EXPECT_TRUE(GetScrollRange(w, SB_HORZ, &lo, &hi));
    EXPECT_EQ(lo, 5);
    EXPECT_EQ(hi, 5) << "a maximum below the minimum is the minimum";
    // A cbSize of 20 is too small for the structure with or without nTrackPos, so the call must
    // refuse it and leave the position alone.
    SCROLLINFO bad{20, SIF_POS, 0, 0, 0, 1, 0};
    EXPECT_EQ(SetScrollInfo(w, SB_VERT, &bad, FALSE), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(GetScrollInfo(w, SB_CTL, &got)) << "not a scroll bar control";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(GetScrollInfo(reinterpret_cast<HWND>(0x1234), SB_VERT, &got));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    DestroyWindow(w);
}

TEST_F(ScrollBars, WindowBarsTakeTheirRoomAndClicksScroll) {
    HWND w = CreateWindowExA(0, "ScrollOwner", "", WS_POPUP | WS_VISIBLE | WS_VSCROLL, 100, 100,
                             200, 150, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    RECT c;
    GetClientRect(w, &c);
    // 200 less the 17 of the vertical bar. The popup has no border or caption, so nothing else
    // takes room.
    EXPECT_EQ(c.right, 183);
    EXPECT_EQ(c.bottom, 150);
    ASSERT_TRUE(ShowScrollBar(w, SB_HORZ, TRUE));
    GetClientRect(w, &c);
    // 150 less 17 for the horizontal bar, which also shortens the vertical one.
    EXPECT_EQ(c.bottom, 133) << "the horizontal bar takes the bottom";
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 99, 25, 0, 0};
    SetScrollInfo(w, SB_VERT, &si, TRUE);
    UpdateWindow(w);
    pump();
    // The vertical bar: x 283..300, arrows 17 high at y 100..117 and 216..233 (above the
    // horizontal bar), the thumb at the top of the track while the position is 0.
    const uint32_t track = rgb_of(GetSysColor(COLOR_BTNHIGHLIGHT));
    // The track runs from 117 to 216 and the page is a quarter of the range, so the thumb takes
    // about the first 25 pixels: 125 lies on it, 200 below it.
    EXPECT_NE(screen_at(291, 125), track) << "the thumb";
    EXPECT_EQ(screen_at(291, 200), track) << "the track below it";
    const struct {
        // Screen points. The horizontal bar lies at y 233 to 250, with its left arrow from x 100
        // and its right arrow ending at 283. It uses the same codes as the vertical bar, so left
        // is SB_LINEUP.
        int x, y;
        UINT msg;
        WPARAM code;
    } kClicks[] = {{291, 225, WM_VSCROLL, SB_LINEDOWN},
                   {291, 108, WM_VSCROLL, SB_LINEUP},
                   {291, 200, WM_VSCROLL, SB_PAGEDOWN},
                   {110, 241, WM_HSCROLL, SB_LINEUP},
                   {270, 241, WM_HSCROLL, SB_LINEDOWN}};
    for (const auto& k : kClicks) {
        SCOPED_TRACE(k.y);
        g_scrolls.clear();
        desktoptest::click_at(k.x, k.y);
        pump();
        // One message for the press and SB_ENDSCROLL for the release. Clicks short enough not to
        // start the repeat give just these two.
        ASSERT_EQ(g_scrolls.size(), 2u);
        EXPECT_EQ(g_scrolls[0], std::make_pair(k.msg, k.code));
        EXPECT_EQ(g_scrolls[1], std::make_pair(k.msg, static_cast<WPARAM>(SB_ENDSCROLL)));
    }
    g_scrolls.clear();
    desktoptest::click_at(150, 150); // the client area: no scrolling
    pump();
    EXPECT_TRUE(g_scrolls.empty());
    // The program moves the thumb: now at the bottom of the track.
    SetScrollPos(w, SB_VERT, 75, TRUE);
    UpdateWindow(w);
    pump();
    // 75 is the highest position (99 - 25 + 1), so the thumb fills the last quarter of the track:
    // 125 is bare now and 200 is covered.
    EXPECT_EQ(screen_at(291, 125), track);
    EXPECT_NE(screen_at(291, 200), track);
    DestroyWindow(w);
}

// comctl32's flat scroll bars are the window's bars: values both ways, clicks scroll.
TEST_F(ScrollBars, FlatScrollBarsAreTheWindowsBars) {
    HWND w = CreateWindowExA(0, "ScrollOwner", "", WS_POPUP | WS_VISIBLE | WS_VSCROLL, 100, 100,
                             200, 150, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(InitializeFlatSB(w));
    EXPECT_FALSE(InitializeFlatSB(nullptr));
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 99, 25, 10, 0};
    FlatSB_SetScrollInfo(w, SB_VERT, &si, TRUE);
    // Set through comctl32 and read through the plain call, which shows that both work on one set
    // of values.
    EXPECT_EQ(GetScrollPos(w, SB_VERT), 10);
    EXPECT_EQ(FlatSB_SetScrollPos(w, SB_VERT, 30, TRUE), 10);
    SCROLLINFO back{sizeof back, SIF_ALL, 0, 0, 0, 0, 0};
    ASSERT_TRUE(FlatSB_GetScrollInfo(w, SB_VERT, &back));
    EXPECT_EQ(back.nPos, 30);
    EXPECT_EQ(back.nPage, 25u);
    int low = -1, high = -1;
    ASSERT_TRUE(FlatSB_GetScrollRange(w, SB_VERT, &low, &high));
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 99);
    UpdateWindow(w);
    pump();
    g_scrolls.clear();
    // There is no horizontal bar here, so the vertical one reaches down to 250 and its arrow
    // covers 233 to 250, lower than in the test before.
    desktoptest::click_at(291, 242); // the down arrow at the bottom of the bar
    pump();
    ASSERT_FALSE(g_scrolls.empty());
    EXPECT_EQ(g_scrolls[0],
              std::make_pair(static_cast<UINT>(WM_VSCROLL), static_cast<WPARAM>(SB_LINEDOWN)));
    EXPECT_EQ(UninitializeFlatSB(w), S_OK);
    HMODULE comctl = LoadLibraryA("comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    // Programs may look the function up by name at run time, so it has to be exported as well as
    // linkable.
    EXPECT_NE(GetProcAddress(comctl, "FlatSB_SetScrollInfo"), nullptr);
    DestroyWindow(w);
}

TEST_F(ScrollBars, ScrollBarControlTellsItsParent) {
    HWND parent = CreateWindowExA(0, "ScrollOwner", "", WS_POPUP | WS_VISIBLE, 500, 100, 100, 200,
                                  nullptr, nullptr, nullptr, nullptr);
    HWND bar = CreateWindowExA(0, "ScrollBar", "", WS_CHILD | WS_VISIBLE | SBS_VERT, 80, 0, 17, 200,
                               parent, nullptr, nullptr, nullptr);
    ASSERT_NE(bar, nullptr);
    // No SIF_POS in the mask, so the position stays 0, which SetScrollPos then returns as the old
    // one. With maximum 9 and page 5 the highest position is 5, where the 9 ends up.
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE, 0, 9, 5, 0, 0};
    SetScrollInfo(bar, SB_CTL, &si, TRUE);
    EXPECT_EQ(SetScrollPos(bar, SB_CTL, 9, TRUE), 0);
    EXPECT_EQ(GetScrollPos(bar, SB_CTL), 5);
    // The parent is at 500,100 and the bar at 80,0 inside it, 17 wide, so this point is in the
    // upper arrow.
    desktoptest::click_at(588, 105);
    pump();
    ASSERT_EQ(g_scrolls.size(), 2u);
    EXPECT_EQ(g_scrolls[0], std::make_pair(WM_VSCROLL, static_cast<WPARAM>(SB_LINEUP)));
    // A scroll bar control names itself in lParam, which lets a parent with several bars tell them
    // apart.
    EXPECT_EQ(g_scroll_from, reinterpret_cast<LPARAM>(bar));
    // With SB_CTL the handle is the bar itself, so the whole control is hidden.
    EXPECT_TRUE(ShowScrollBar(bar, SB_CTL, FALSE));
    EXPECT_FALSE(IsWindowVisible(bar));
    DestroyWindow(parent);
}

} // namespace

namespace {

// A list box on its own: sorted items, search, item values, deletions moving the selection,
// then clicks and keys through the dispatcher selecting rows with LBN_SELCHANGE, and the
// selected row highlighted on the screen.
TEST(ListBoxes, ItemsSelectionClicksAndKeys) {
    testsupport::TempRoot root;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = notes_proc;
    wc.lpszClassName = "ListParent";
    RegisterClassExA(&wc);
    HWND parent = CreateWindowExA(0, "ListParent", "", WS_POPUP | WS_VISIBLE, 300, 200, 300, 200,
                                  nullptr, nullptr, nullptr, nullptr);
    // LBS_NOTIFY is what makes the list report LBN_SELCHANGE to the parent; the count near the end
    // depends on it.
    HWND list = CreateWindowExA(0, "LISTBOX", "", WS_CHILD | WS_VISIBLE | LBS_SORT | LBS_NOTIFY, 10,
                                10, 150, 100, parent, reinterpret_cast<HMENU>(7), nullptr, nullptr);
    ASSERT_NE(list, nullptr) << GetLastError();
    auto send = [&](UINT msg, WPARAM w, const char* text) {
        return SendMessageA(list, msg, w, reinterpret_cast<LPARAM>(text));
    };
    for (const char* fruit : {"Pera", "manzana", "Uva", "naranja"})
        send(LB_ADDSTRING, 0, fruit);
    EXPECT_EQ(send(LB_GETCOUNT, 0, nullptr), 4);
    // The order ignores case. By character code the capitals of Pera and Uva would put them before
    // manzana.
    const struct {
        int index;
        const char* text;
    } order[] = {{0, "manzana"}, {1, "naranja"}, {2, "Pera"}, {3, "Uva"}};
    for (const auto& o : order) {
        char text[16] = {};
        EXPECT_EQ(send(LB_GETTEXT, static_cast<WPARAM>(o.index), text),
                  static_cast<LRESULT>(std::strlen(o.text)));
        EXPECT_STREQ(text, o.text) << "sorted without case";
    }
    EXPECT_EQ(send(LB_FINDSTRING, static_cast<WPARAM>(-1), "pe"), 2);
    // The search starts after index 2, tries Uva, goes round to manzana and finds naranja at 1.
    // Only the beginning of an item counts, so the n inside manzana is no match.
    EXPECT_EQ(send(LB_FINDSTRING, 2, "n"), 1) << "the search goes round";
    EXPECT_EQ(send(LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), "UVA"), 3);
    // The exact search takes whole items only, so a beginning that LB_FINDSTRING would accept
    // fails here.
    EXPECT_EQ(send(LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), "Uv"), LB_ERR);
    EXPECT_EQ(send(LB_GETTEXTLEN, 9, nullptr), LB_ERR);
    EXPECT_EQ(send(LB_INSERTSTRING, 9, "Kiwi"), LB_ERR);
    EXPECT_EQ(send(LB_DELETESTRING, 9, nullptr), LB_ERR);
    SendMessageA(list, LB_SETITEMDATA, 3, 77);
    EXPECT_EQ(SendMessageA(list, LB_GETITEMDATA, 3, 0), 77);

    g_notes.clear();
    EXPECT_EQ(SendMessageA(list, LB_SETCURSEL, 2, 0), 2);
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 2);
    // Pera was selected at 2. With manzana gone it sits at 1, and the selection has to follow the
    // item and not the number.
    send(LB_DELETESTRING, 0, nullptr); // before the selection: it moves up with its item
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 1);
    // An index of -1 clears the selection. LB_ERR is the normal answer to that and not a failure.
    EXPECT_EQ(SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(-1), 0), LB_ERR);
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), LB_ERR);
    EXPECT_TRUE(g_notes.empty()) << "the program's own changes are not told";

    // A click on the third row (naranja, Pera, Uva), then Up and Home.
    const int row = static_cast<int>(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0));
    ASSERT_GT(row, 8);
    // The middle of the row with index 2: with a row height of 16 that is y = 40. Taking the
    // height from the list keeps the test free of the font's size.
    POINT at{20, 2 * row + row / 2};
    ClientToScreen(list, &at);
    desktoptest::click_at(at.x, at.y);
    pump();
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 2);
    // The click must also give the list the focus, or the keys below would go elsewhere.
    EXPECT_EQ(GetFocus(), list);
    using desktoptest::press;
    press(VK_UP);
    pump();
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 1);
    press(VK_HOME);
    pump();
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 0);
    // Three changes: the click to 2, Up to 1 and Home to 0. These come from the user, so they are
    // told, unlike the messages sent earlier.
    EXPECT_EQ(std::count(g_notes.begin(), g_notes.end(), LBN_SELCHANGE), 3);
    UpdateWindow(list);
    pump();
    // x = 100 is meant to lie to the right of the item's text, so the pixel shows the row's
    // background.
    POINT first{100, row / 2};
    ClientToScreen(list, &first);
    EXPECT_EQ(screen_at(first.x, first.y), rgb_of(GetSysColor(COLOR_HIGHLIGHT)));
    // Three items are left, so the row with index 3 is empty and keeps the plain window colour.
    POINT empty{100, 3 * row + row / 2};
    ClientToScreen(list, &empty);
    EXPECT_EQ(screen_at(empty.x, empty.y), rgb_of(GetSysColor(COLOR_WINDOW)));
    DestroyWindow(parent);
}

} // namespace
