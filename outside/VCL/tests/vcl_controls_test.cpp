// The class library's standard controls off-screen, driven by SendInput where a user meets
// them: edits, the combo box, check and radio buttons (Checked set runs OnClick unless the
// handler is detached), image lists drawn enabled and disabled with their change links, the
// pop-up menu running the chosen item, actions by their shortcuts and the dialog keys.
#include "vcl/ActnList.h"
#include "vcl/ExtCtrls.h"
#include "vcl/Forms.h"
#include "vcl/ImgList.h"
#include "vcl/Menus.h"
#include "vcl/StdCtrls.h"

#include "vcl_input.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vcl;

// Builds a dialog with an edit, a drop-down list, a check box, two radio buttons and a cancel
// button, then works them with mouse and key input and compares the objects with what their
// windows answer. The form notes each CM_DIALOGKEY in DialogKeys before handing it to TForm, which
// lets the tests tell a key taken by a shortcut from one that went on. keys() sends a key with
// others held down. The VclControls fixture makes a new form for each test; the image list test
// draws into bitmaps and needs none.
class TFormControls : public TForm {
public:
    explicit TFormControls(TComponent* owner) : TForm(owner) {
        BorderStyle = bsDialog;
        SetBounds(100, 80, 400, 300);
        SetCaption("Controles");
        // Name gets its parent before Mode does, and the focus test counts on that order: Tab
        // leads from Name to Mode and Shift+Tab back.
        Name = new TEdit(this);
        Name->SetBounds(10, 10, 150, 22);
        Name->SetParent(this);
        Mode = new TComboBox(this);
        Mode->Style = csDropDownList;
        Mode->SetBounds(10, 40, 150, 22);
        // The items go in before the combo box has a parent. The test later asks the window for
        // its count, to see that they were carried over.
        for (const char* m : {"Ninguna", "Entrantes", "Salientes"})
            Mode->Items.Add(m);
        Mode->SetParent(this);
        Auto = new TCheckBox(this);
        Auto->SetCaption("Automatico");
        Auto->SetBounds(10, 70, 150, 20);
        Auto->SetParent(this);
        for (int i = 0; i < 2; ++i) {
            Radios[i] = new TRadioButton(this);
            Radios[i]->SetBounds(10, 95 + 22 * i, 150, 20);
            Radios[i]->SetParent(this);
        }
        Cancel = new TButton(this);
        Cancel->SetCaption("Cancelar");
        // These two lines work together: the first lets Escape press the button, the second is the
        // result that the press leaves in the form.
        Cancel->Cancel = true;
        Cancel->ModalResult = mrCancel;
        Cancel->SetBounds(200, 240, 80, 24);
        Cancel->SetParent(this);
    }
    const char* ClassName() const override { return "TFormControls"; }
    // Sees the dialog keys on their way, as a form of the product does.
    void WndProc(TMessage& m) override {
        // Noted first and passed on afterwards, so the base class still moves the focus or presses
        // the cancel button.
        if (m.Msg == CM_DIALOGKEY)
            DialogKeys.push_back(static_cast<int>(m.WParam));
        TForm::WndProc(m);
    }
    TEdit* Name;
    TComboBox* Mode;
    TCheckBox* Auto;
    TRadioButton* Radios[2];
    TButton* Cancel;
    std::vector<int> DialogKeys;
};

using vcltest::click;
using vcltest::settle;

// Sends two batches. For Ctrl and Tab the first is Ctrl down, Tab down, Tab up, and the second is
// Ctrl up. The list of held keys may be empty; then the second batch has nothing in it and is not
// sent.
void keys(std::initializer_list<WORD> down, WORD key) {
    std::vector<INPUT> in;
    for (WORD k : down) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = k;
        in.push_back(i);
    }
    // The first pass presses the key and the second releases it.
    for (int up = 0; up < 2; ++up) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = key;
        i.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        in.push_back(i);
    }
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
    settle(); // the shift keys are still held while the key is handled
    in.clear();
    for (WORD k : down) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = k;
        i.ki.dwFlags = KEYEVENTF_KEYUP;
        in.push_back(i);
    }
    if (!in.empty())
        SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
    settle();
}

class VclControls : public ::testing::Test {
protected:
    void SetUp() override {
        form = new TFormControls(Application());
        form->Show();
        settle();
    }
    // The form goes here, ahead of the fixture's own members such as root.
    void TearDown() override { delete form; }
    testsupport::TempRoot root;
    TFormControls* form = nullptr;
};

TEST_F(VclControls, EditAndComboBoxFollowTheirWindows) {
    int changes = 0;
    form->Name->OnChange = [&](TObject*) { ++changes; };
    form->Name->SetText("hola");
    char text[32] = {};
    GetWindowTextA(form->Name->Handle(), text, sizeof text);
    EXPECT_STREQ(text, "hola");
    EXPECT_EQ(changes, 1) << "a text set by the program is a change too";
    form->Name->SetMaxLength(6);
    click(form->Name, 140, 10); // the caret at the end
    // These are virtual key codes, not characters: with no Shift held they type small letters.
    for (WORD k : {'A', 'B', 'C'})
        desktoptest::press(k);
    settle();
    EXPECT_EQ(form->Name->Text(), "holaab") << "typed up to the maximum length";
    // "hola" has four letters, so two more fit into six and the refused third makes no change: 1 +
    // 2 = 3.
    EXPECT_EQ(changes, 3);
    form->Name->SetText("hola"); // the caption said so already, the window did not
    EXPECT_EQ(form->Name->Text(), "hola");
    EXPECT_EQ(changes, 4);
    form->Name->SetPasswordChar('*');
    EXPECT_EQ(SendMessageA(form->Name->Handle(), EM_GETPASSWORDCHAR, 0, 0), '*');

    TComboBox* mode = form->Mode;
    int changed = 0, dropped = 0;
    mode->OnChange = [&](TObject*) { ++changed; };
    mode->OnDropDown = [&](TObject*) { ++dropped; };
    // The counts are asked of the window itself, since the object's own list would not show
    // whether the two agree.
    EXPECT_EQ(SendMessageA(mode->Handle(), CB_GETCOUNT, 0, 0), 3) << "items made before";
    mode->Items.Add("Personalizada");
    EXPECT_EQ(SendMessageA(mode->Handle(), CB_GETCOUNT, 0, 0), 4) << "and after the window";
    mode->SetItemIndex(1);
    EXPECT_EQ(mode->Text(), "Entrantes");
    EXPECT_EQ(changed, 0) << "the program's choice is not a change";
    RECT r;
    GetWindowRect(mode->Handle(), &r);
    EXPECT_EQ(mode->Height(), r.bottom - r.top) << "the field's own height";
    // The user drops the list and takes its third row.
    click(mode, 20, mode->Height() / 2);
    EXPECT_TRUE(mode->DroppedDown());
    EXPECT_EQ(dropped, 1);
    // The row height comes from the window, so the click below does not depend on the font.
    const int row = static_cast<int>(SendMessageA(mode->Handle(), CB_GETITEMHEIGHT, 0, 0));
    // The list hangs below the field: past the field's height and one more pixel, two whole rows
    // are skipped and half of the third added. With rows of 16 that is 1 + 32 + 8 = 41 below the
    // field.
    click(mode, 20, mode->Height() + 1 + 2 * row + row / 2);
    EXPECT_FALSE(mode->DroppedDown());
    EXPECT_EQ(mode->ItemIndex(), 2);
    EXPECT_EQ(mode->Text(), "Salientes");
    // Still counted from zero: SetItemIndex earlier added nothing, and this one comes from the
    // user's choice.
    EXPECT_EQ(changed, 1);
    // Emptying the items also takes the selection away, hence the index of -1.
    mode->Clear();
    EXPECT_EQ(SendMessageA(mode->Handle(), CB_GETCOUNT, 0, 0), 0);
    EXPECT_EQ(mode->ItemIndex(), -1);
}

TEST_F(VclControls, CheckedRunsOnClickUnlessDetached) {
    int clicks = 0;
    // Kept in a variable so that the same handler can be taken off and put back.
    const TNotifyEvent counting = [&](TObject*) { ++clicks; };
    form->Auto->OnClick = counting;
    form->Auto->SetChecked(true);
    EXPECT_EQ(clicks, 1) << "set by the program, the handler runs";
    EXPECT_EQ(SendMessageA(form->Auto->Handle(), BM_GETCHECK, 0, 0), BST_CHECKED);
    form->Auto->OnClick = nullptr; // detached while the form sets it quietly
    form->Auto->SetChecked(false);
    form->Auto->OnClick = counting;
    EXPECT_EQ(clicks, 1);
    // SetChecked(false) left the box clear, so a single click is enough to check it.
    click(form->Auto, 5, 10); // the user's click checks it
    EXPECT_TRUE(form->Auto->Checked());
    EXPECT_EQ(clicks, 2);

    form->Radios[0]->SetChecked(true);
    // Checking one button clears its sibling both in the object and in the window, and the next
    // two lines look at each side.
    form->Radios[1]->SetChecked(true);
    EXPECT_FALSE(form->Radios[0]->Checked()) << "one radio button of a parent at a time";
    EXPECT_EQ(SendMessageA(form->Radios[0]->Handle(), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    click(form->Radios[0], 5, 10);
    EXPECT_TRUE(form->Radios[0]->Checked());
    EXPECT_FALSE(form->Radios[1]->Checked());
}

TEST_F(VclControls, ShortcutsRunActionsAndDialogKeysReachTheForm) {
    auto* list = new TActionList(form);
    int next = 0, previous = 0;
    auto* a = new TAction(form);
    a->ShortCut = ShortCut(VK_TAB, ssCtrl);
    a->OnExecute = [&](TObject*) { ++next; };
    a->SetActionList(list);
    auto* b = new TAction(form);
    b->ShortCut = ShortCut(VK_TAB, ssCtrl | ssShift);
    b->OnExecute = [&](TObject*) { ++previous; };
    b->SetActionList(list);
    // The key code sits in the low bits and the shift keys above it: Ctrl is 16384 and Tab is 9,
    // which makes 16393. Shift adds 8192, which makes 24585.
    EXPECT_EQ(a->ShortCut, 16393);
    EXPECT_EQ(b->ShortCut, 24585);
    EXPECT_EQ(ShortCutToText(b->ShortCut), "Ctrl+Shift+Tab");

    form->Name->SetFocus();
    settle();
    keys({0x11 /* Ctrl */}, VK_TAB);
    keys({0x11, VK_SHIFT}, VK_TAB);
    // Each action ran once, so the shift keys must match exactly: Ctrl+Shift+Tab does not also run
    // the action for Ctrl+Tab.
    EXPECT_EQ(next, 1);
    EXPECT_EQ(previous, 1);
    EXPECT_TRUE(form->DialogKeys.empty()) << "a shortcut is no dialog key";
    b->Enabled = false;
    keys({0x11, VK_SHIFT}, VK_TAB);
    EXPECT_EQ(previous, 1) << "a disabled action does not run";
    EXPECT_EQ(form->DialogKeys, std::vector<int>{VK_TAB}) << "its key goes on as a plain one";
    // The last key went on as a dialog key and may have moved the focus, so both the record and
    // the focus are reset before the Tab checks.
    form->DialogKeys.clear();
    form->Name->SetFocus();
    settle();

    // Tab moves the focus through the tab stops; the edit does not want it.
    EXPECT_EQ(form->ActiveControl(), form->Name);
    // With no action for a bare Tab, the key reaches the form and moves the focus.
    keys({}, VK_TAB);
    EXPECT_EQ(form->DialogKeys, std::vector<int>{VK_TAB});
    EXPECT_EQ(form->ActiveControl(), form->Mode);
    keys({VK_SHIFT}, VK_TAB);
    EXPECT_EQ(form->ActiveControl(), form->Name);
    // Escape clicks the cancel button.
    keys({}, VK_ESCAPE);
    // Only the key is recorded, not what was held with it, so Tab and Shift+Tab both appear as
    // VK_TAB.
    EXPECT_EQ(form->DialogKeys, (std::vector<int>{VK_TAB, VK_TAB, VK_ESCAPE}));
    EXPECT_EQ(form->ModalResult, mrCancel);
}

TEST_F(VclControls, AlignedAndAnchoredControlsFollowTheParent) {
    auto* top = new TPanel(form);
    // The width of 10 is only a start, since alTop stretches the panel across the form. The height
    // of 30 is kept.
    top->SetBounds(0, 0, 10, 30);
    top->SetAlign(alTop);
    top->SetParent(form);
    auto* rest = new TPanel(form);
    // Gets no bounds of its own; alClient works them out from what the top strip leaves.
    rest->SetAlign(alClient);
    rest->SetParent(form);
    const int w = form->ClientWidth(), h = form->ClientHeight();
    EXPECT_EQ(top->Width(), w) << "a top strip as wide as the client";
    EXPECT_EQ(rest->Top(), 30);
    EXPECT_EQ(rest->Height(), h - 30) << "the client part takes the rest";
    form->Name->Anchors = akLeft | akTop | akRight; // stretches
    form->Cancel->Anchors = akRight | akBottom;     // moves
    // Copies taken before the form grows, so the checks below can compare old places with new
    // ones.
    const RECT name = form->Name->BoundsRect(), cancel = form->Cancel->BoundsRect();
    // Grows by 50 across and 20 down. Name is held at both sides, so its width takes up the 50.
    // Cancel is held at the right and bottom only, so it moves by both amounts and keeps its size.
    form->SetBounds(form->Left(), form->Top(), form->Width() + 50, form->Height() + 20);
    EXPECT_EQ(form->Name->Width(), name.right - name.left + 50);
    EXPECT_EQ(form->Name->Left(), name.left);
    EXPECT_EQ(form->Cancel->Left(), cancel.left + 50);
    EXPECT_EQ(form->Cancel->Top(), cancel.top + 20);
    EXPECT_EQ(form->Cancel->Width(), cancel.right - cancel.left);
    // The strip still takes 30, so the whole gain in height goes to the client part.
    EXPECT_EQ(rest->Height(), h + 20 - 30);
    RECT placed{};
    GetWindowRect(form->Cancel->Handle(), &placed);
    POINT at{placed.left, placed.top};
    // GetWindowRect answers in screen coordinates, while Left() counts from the form's client
    // area, so the point is converted before the two are compared.
    ScreenToClient(form->Handle(), &at);
    EXPECT_EQ(at.x, cancel.left + 50) << "the window moved too";
}

TEST_F(VclControls, PopupMenuRunsTheChosenItem) {
    auto* menu = new TPopupMenu(form);
    std::vector<std::string> ran;
    for (const char* caption : {"Abrir", "-", "Cerrar", "Salir"}) {
        auto* item = new TMenuItem(form);
        item->Caption = caption;
        // The item pointer is captured by value because the variable ends with each turn of the
        // loop. The vector is captured by reference, as it outlives the menu's run.
        item->OnClick = [&ran, item](TObject* sender) {
            EXPECT_EQ(sender, item);
            ran.push_back(item->Caption);
        };
        menu->Items()->Add(item);
    }
    // Index 2 is "Cerrar", because the separator counts as an item.
    menu->Items()->Items(2)->Enabled = false;
    int popups = 0;
    menu->OnPopup = [&](TObject*) { ++popups; };
    // Down three times (over the separator and onto and past the disabled item), Enter.
    std::thread driver([] {
        Sleep(100);
        for (WORD k : {VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN})
            desktoptest::press(k);
    });
    form->PopupMenu = menu;
    menu->PopupComponent = form;
    menu->Popup(150, 150);
    // Joined before the checks; destroying a thread that is still joinable would end the program.
    driver.join();
    EXPECT_EQ(popups, 1);
    EXPECT_EQ(ran, std::vector<std::string>{"Salir"});
    // Running an item leaves the menu as it was, with all four entries, separator included.
    EXPECT_EQ(menu->Items()->Count(), 4);
    delete menu->Items()->Items(0); // an item freed leaves its menu
    EXPECT_EQ(menu->Items()->Count(), 3);
}

// Holds a list it does not own, and clears its pointer when told that this very list is being
// removed. Without that, List would point at freed memory.
class TListUser : public TComponent {
public:
    explicit TListUser(TComponent* owner) : TComponent(owner) {}
    TImageList* List = nullptr;

protected:
    void Notification(TComponent* c, TOperation op) override {
        if (op == opRemove && c == List)
            List = nullptr;
    }
};

// Follows an image list from a strip to drawn pixels, then through icons and removal, while a
// change link counts the notices.
TEST(VclImageLists, DrawnEnabledAndDisabledAndLinksTold) {
    testsupport::TempRoot root;
    TImageList images(nullptr);
    TChangeLink link;
    int told = 0;
    link.OnChange = [&](TObject*) { ++told; };
    images.RegisterChanges(&link);
    // A strip of two images on white: a black square, then a grey one.
    TBitmap strip;
    // At 16 pixels per image, a strip 32 wide yields two.
    strip.SetSize(32, 16);
    HDC mem = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(mem, strip.Handle());
    // Both squares cover 4 to 11 within their own image; the grey one starts at 20 because its
    // image starts at 16.
    const RECT dark{4, 4, 12, 12}, grey{20, 4, 28, 12};
    FillRect(mem, &dark, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    HBRUSH g = CreateSolidBrush(RGB(0x80, 0x80, 0x80));
    FillRect(mem, &grey, g);
    DeleteObject(g);
    // The strip leaves the DC before the list reads it, since a bitmap can be selected into only
    // one DC at a time.
    SelectObject(mem, old);
    // The result is the index of the first image added, although two went in.
    EXPECT_EQ(images.AddMasked(&strip, clWhite), 0);
    EXPECT_EQ(images.Count(), 2);
    EXPECT_EQ(told, 1) << "once for the strip";

    TBitmap target;
    target.SetSize(40, 20);
    old = SelectObject(mem, target.Handle());
    const RECT all{0, 0, 40, 20};
    HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
    const COLORREF background = GetSysColor(COLOR_BTNFACE);
    FillRect(mem, &all, face);
    images.Draw(mem, 0, 0, 0, true);
    // Drawn from x = 20, so the probe at (28, 8) is the image's own (8, 8), inside the square. The
    // probe at (32, 12) is its (12, 12), one pixel past the square's edge, where only the shifted
    // highlight reaches.
    images.Draw(mem, 20, 0, 0, false);
    const struct {
        int x, y;
        COLORREF want;
    } pixels[] = {
        {8, 8, RGB(0, 0, 0)},                      // enabled: the image
        {1, 1, background},                        // transparent where white
        {28, 8, GetSysColor(COLOR_BTNSHADOW)},     // disabled: the ink in shadow
        {32, 12, GetSysColor(COLOR_BTNHIGHLIGHT)}, // its highlight below and right
        {21, 1, background},                       // still transparent
    };
    for (const auto& p : pixels)
        EXPECT_EQ(GetPixel(mem, p.x, p.y) & 0xFFFFFF, p.want & 0xFFFFFF) << p.x << "," << p.y;
    // The target is released for the same reason: its destructor must find it in no DC.
    SelectObject(mem, old);
    DeleteDC(mem);

    TIcon icon;
    EXPECT_TRUE(images.GetIcon(1, &icon));
    EXPECT_FALSE(icon.Empty());
    // Two images have indexes 0 and 1, so 2 is refused.
    EXPECT_FALSE(images.GetIcon(2, &icon));
    images.Delete(0);
    EXPECT_EQ(images.Count(), 1);
    // One image was left after the deletion, so the icon becomes number 1.
    EXPECT_EQ(images.AddIcon(&icon), 1);
    images.Clear();
    EXPECT_EQ(images.Count(), 0);
    // One notice each for the strip, the deletion, the icon and the clearing. Drawing and GetIcon
    // add none.
    EXPECT_EQ(told, 4);

    // A component that shows a list hears when the list goes.
    TListUser user(nullptr);
    auto* owned = new TImageList(nullptr);
    user.List = owned;
    // The user neither owns the list nor is owned by it, so it has to ask to hear of its end.
    owned->FreeNotification(&user);
    delete owned;
    EXPECT_EQ(user.List, nullptr);
}

} // namespace
