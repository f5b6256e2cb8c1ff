// The control packages off-screen on the firewall console's control form: every control in
// its own window class and the form's picture against the golden one; check and radio marks
// set by program with the handlers detached and clicked through SendInput; the buttons, the
// default and cancel keys ending the modal form; the edit box's limit, events and selection;
// the drop-down list's open list, clicks and keys; panels placed by Align and showing their
// parent through; the progress bar; the pop-up menu.
#include "control_form.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>
#include "support/tree_path.h"

namespace {

using namespace aurtest;

class AurForm : public ShownForm {};

TEST_F(AurForm, EveryControlInItsWindowClassAndTheFormsPicture) {
    HWND h = form->Handle();
    EXPECT_EQ(FindWindowA("TFormAurControls", nullptr), h);
    const struct {
        vcl::TWinControl* control;
        const char* window_class;
    } cases[] = {
        {form->PanelBotonera, "TAurPanel"},
        {form->BAceptar, "TAurButton"},
        {form->CheckActiveFW, "TAurCheckBox"},
        {form->AUAdapters, "TAurListView"},
        {form->ENombre, "Edit"},
        {form->RBPublica, "TAurRadioButton"},
        {form->CBComunicacion, "TAurComboBox"},
        {form->BSubir, "TAurBitBtn"},
        {form->PTVArbol, "TAurTreeView"},
        {form->GroupScan, "TAurGroupBox"},
        {form->ProgressBar, "TAurProgressBar"},
        {form->WGroupBox1, "TFluterGroupBox"},
    };
    for (const auto& c : cases) {
        char cls[32] = {};
        GetClassNameA(c.control->Handle(), cls, sizeof cls);
        EXPECT_STREQ(cls, c.window_class);
        EXPECT_TRUE(IsWindowVisible(c.control->Handle())) << c.window_class;
    }
    EXPECT_EQ(GetParent(form->ProgressBar->Handle()), form->GroupScan->Handle());
    // Align placed the bars at the top and the bottom of the client area.
    EXPECT_EQ(form->PanelBotonera->Top(), 0);
    EXPECT_EQ(form->PanelBotonera->Width(), 536);
    EXPECT_EQ(form->PanelInferior->Top(), 477 - 37);

    // The picture: the golden file within 24 per channel on 99% of the pixels. A missing
    // golden file is written beside the test programs for a look, and the test fails.
    RECT r{};
    ASSERT_TRUE(GetWindowRect(h, &r));
    pump();
    const winlayer::Screen shot = crop(winlayer::composite_screen(session()), r);
    const std::string golden_path = std::string(AURCTRL_GOLDEN_DIR) + "/control_form.png";
    winlayer::Screen golden;
    RECT box{0, 0, 0, 0};
    const bool have = winlayer::read_png(golden_path, golden);
    const bool same = have && winlayer::screens_match(shot, golden, 24, 0.99, box);
    if (!same) {
        const std::string candidate = testsupport::tests_bin_dir() + "/aurctrl_control_form.png";
        winlayer::write_png(candidate, shot.argb.data(), shot.width, shot.height);
        ADD_FAILURE() << (have ? "the form differs from " : "no golden ") << golden_path
                      << " in the box " << box.left << "," << box.top << " - " << box.right << ","
                      << box.bottom << "; the picture is " << candidate;
    }
}

TEST_F(AurForm, ChecksSetWithHandlersDetachedAndClickedThroughInput) {
    int clicks = 0;
    auto counted = [&](vcl::TObject*) { ++clicks; };
    // Set by program with the handler attached: the set tells OnClick, as a click does.
    form->CheckActiveFW->OnClick = counted;
    form->CheckActiveFW->SetChecked(true);
    EXPECT_EQ(clicks, 1);
    form->CheckActiveFW->SetChecked(true);
    EXPECT_EQ(clicks, 1) << "no change, no click";
    // The console's way: detached while it sets the mark, attached again after.
    form->CheckActiveFW->OnClick = nullptr;
    form->CheckActiveFW->SetChecked(false);
    form->CheckActiveFW->OnClick = counted;
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(form->CheckActiveFW->Checked());

    // A click on the box, then Space while focused.
    click(form->CheckActiveFW, 6, 8);
    EXPECT_TRUE(form->CheckActiveFW->Checked());
    EXPECT_EQ(clicks, 2);
    EXPECT_TRUE(form->CheckActiveFW->Focused()) << "a click focuses the box";
    EXPECT_EQ(pixel(form->CheckActiveFW, 6, 9), 0x213F73u) << "the tick in the mark colour";
    key(VK_SPACE);
    EXPECT_FALSE(form->CheckActiveFW->Checked());
    EXPECT_EQ(clicks, 3);
    // Disabled: neither clicks nor marks change.
    form->CheckActiveFW->SetEnabled(false);
    click(form->CheckActiveFW, 6, 8);
    EXPECT_FALSE(form->CheckActiveFW->Checked());
    EXPECT_EQ(clicks, 3);
    // Three states when grayed is allowed.
    form->CheckActiveFW->SetEnabled(true);
    form->CheckActiveFW->AllowGrayed = true;
    std::vector<TCheckBoxState> seen;
    for (int i = 0; i < 3; ++i) {
        click(form->CheckActiveFW, 6, 8);
        seen.push_back(form->CheckActiveFW->State());
    }
    EXPECT_EQ(seen, (std::vector<TCheckBoxState>{cbChecked, cbGrayed, cbUnchecked}));

    // Radio buttons of one parent: checking one unchecks the other; OnClick of the one checked.
    int confianza = 0, publica = 0;
    form->RBConfianza->OnClick = [&](vcl::TObject*) { ++confianza; };
    form->RBPublica->OnClick = [&](vcl::TObject*) { ++publica; };
    EXPECT_TRUE(form->RBConfianza->Checked());
    click(form->RBPublica, 6, 8);
    EXPECT_TRUE(form->RBPublica->Checked());
    EXPECT_FALSE(form->RBConfianza->Checked());
    EXPECT_EQ(publica, 1);
    EXPECT_EQ(confianza, 0);
    click(form->RBPublica, 6, 8);
    EXPECT_EQ(publica, 1) << "a checked radio button stays checked and tells nothing";
    form->RBConfianza->OnClick = nullptr;
    form->RBConfianza->SetChecked(true);
    EXPECT_FALSE(form->RBPublica->Checked());
    EXPECT_EQ(confianza, 0);
}

TEST_F(AurForm, ButtonsAndTheDefaultAndCancelKeysEndTheModalForm) {
    int configured = 0;
    form->BtnConfigurar->OnClick = [&](vcl::TObject*) { ++configured; };
    click(form->BtnConfigurar, 20, 10);
    EXPECT_EQ(configured, 1);
    key(VK_RETURN); // the focused button takes Enter itself
    EXPECT_EQ(configured, 2);
    EXPECT_EQ(form->ModalResult, 0);
    form->BAplicar->OnClick = [&](vcl::TObject*) { ADD_FAILURE() << "a disabled button clicked"; };
    click(form->BAplicar, 20, 10);

    const struct {
        const char* how;
        std::function<void()> act;
        int result;
    } cases[] = {
        {"a click on Aceptar",
         [&] {
             const POINT p = at(form->BAceptar, 20, 10);
             mouse(p, MOUSEEVENTF_LEFTDOWN);
             mouse(p, MOUSEEVENTF_LEFTUP);
         },
         vcl::mrOk},
        {"Enter in the edit box",
         [&] {
             form->ENombre->SetFocus();
             key(VK_RETURN);
         },
         vcl::mrOk},
        {"Escape in the list",
         [&] {
             form->AUAdapters->SetFocus();
             key(VK_ESCAPE);
         },
         vcl::mrCancel},
        {"Escape in the drop-down",
         [&] {
             form->CBComunicacion->SetFocus();
             key(VK_ESCAPE);
         },
         vcl::mrCancel},
    };
    for (const auto& c : cases) {
        form->Hide();
        Sleep(550);
        later(form, c.act); // from the modal loop, once the form shows
        EXPECT_EQ(form->ShowModal(), c.result) << c.how;
    }
}

// A bit button's glyph lies beside its caption on the side its layout names, its lower-left
// pixel's colour left out.
TEST_F(AurForm, BitButtonGlyphFollowsItsLayout) {
    HMODULE glyphs = load_glyphs();
    ASSERT_NE(glyphs, nullptr);
    TAurBitBtn* b = form->BSubir;
    ASSERT_TRUE(b->Glyph.LoadFromResourceName(glyphs, "SUBIR"));
    for (TButtonLayout layout : {blGlyphRight, blGlyphLeft}) {
        b->Layout = layout;
        b->Invalidate();
        pump();
        const winlayer::Screen s = winlayer::composite_screen(session());
        const POINT o = at(b, 0, 0);
        int green_left = -1, magenta = 0;
        for (int y = 0; y < b->Height(); ++y)
            for (int x = 0; x < b->Width(); ++x) {
                const uint32_t c = s.argb[size_t(o.y + y) * s.width + o.x + x] & 0xFFFFFF;
                if (c == 0x00C000u && (green_left < 0 || x < green_left))
                    green_left = x;
                magenta += c == 0xFF00FFu;
            }
        if (layout == blGlyphRight)
            EXPECT_GT(green_left, b->Width() / 2) << "the glyph after the caption";
        else
            EXPECT_TRUE(green_left >= 0 && green_left < b->Width() / 2) << "before it";
        EXPECT_EQ(magenta, 0) << "the transparent colour not drawn";
    }
    int clicks = 0;
    b->OnClick = [&](vcl::TObject*) { ++clicks; };
    click(b, 10, 10);
    EXPECT_EQ(clicks, 1);
    FreeLibrary(glyphs);
}

TEST_F(AurForm, EditLimitEventsKeysAndSelection) {
    std::vector<std::string> changes;
    form->ENombre->OnChange = [&](vcl::TObject*) { changes.push_back(form->ENombre->Text()); };
    form->ENombre->OnKeyPress = [](vcl::TObject*, char& k) {
        if (k == 'x')
            k = 0; // dropped
    };
    form->ENombre->SetMaxLength(5);
    click(form->ENombre, 10, 8);
    EXPECT_TRUE(form->ENombre->Focused());
    type("axbcdefg");
    EXPECT_EQ(form->ENombre->Text(), "abcde");
    EXPECT_EQ(changes, (std::vector<std::string>{"a", "ab", "abc", "abcd", "abcde"}));
    form->ENombre->SetText("Oficina");
    EXPECT_EQ(form->ENombre->Text(), "Ofici") << "the limit holds for the program too";
    EXPECT_EQ(changes.back(), "Ofici");
    form->ENombre->SelectAll();
    EXPECT_EQ(form->ENombre->SelStart(), 0);
    EXPECT_EQ(form->ENombre->SelLength(), 5);
    form->ENombre->SetSelStart(0);
    form->ENombre->SetSelLength(0);
    EXPECT_EQ(form->ENombre->SelLength(), 0);
    // The window table's copy of the text is what other processes read: a password edit keeps
    // it empty, while its own process still reads the text.
    auto table_text = [&] {
        char buf[32] = {};
        DefWindowProcA(form->ENombre->Handle(), WM_GETTEXT, sizeof buf,
                       reinterpret_cast<LPARAM>(buf));
        return std::string(buf);
    };
    EXPECT_EQ(table_text(), "Ofici");
    form->ENombre->SetPasswordChar('*');
    EXPECT_EQ(SendMessageA(form->ENombre->Handle(), EM_GETPASSWORDCHAR, 0, 0), '*');
    EXPECT_EQ(table_text(), "");
    form->ENombre->SetText("clave");
    EXPECT_EQ(table_text(), "") << "nor a text set later";
    EXPECT_EQ(form->ENombre->Text(), "clave");
    // Disabled: typing changes nothing.
    form->ENombre->SetEnabled(false);
    const size_t seen = changes.size();
    type("z");
    EXPECT_EQ(changes.size(), seen);
}

TEST_F(AurForm, DropDownListClicksKeysAndItsOpenList) {
    TAurComboBox* cb = form->CBComunicacion;
    int changes = 0, drops = 0;
    cb->OnChange = [&](vcl::TObject*) { ++changes; };
    cb->OnDropDown = [&](vcl::TObject*) {
        ++drops;
        if (cb->Items.Count() > 4) // as the programs page does: the custom mode not offered
            cb->Items.Delete(4);
    };
    EXPECT_EQ(cb->Text(), "Permitir entrantes y salientes");
    click(cb, 30, 10);
    ASSERT_TRUE(cb->DroppedDown());
    EXPECT_EQ(drops, 1);
    HWND list = cb->DropListHandle();
    ASSERT_NE(list, nullptr);
    char cls[32] = {};
    GetClassNameA(list, cls, sizeof cls);
    EXPECT_STREQ(cls, "TAurDropList");
    RECT lr{}, cr{};
    GetWindowRect(list, &lr);
    GetWindowRect(cb->Handle(), &cr);
    EXPECT_EQ(lr.top, cr.bottom) << "opens below the box";
    EXPECT_EQ(lr.bottom - lr.top, 4 * 16 + 2) << "four items after the handler";
    // A click on the third item chooses it and closes the list.
    const POINT third{lr.left + 20, lr.top + 1 + 2 * 16 + 8};
    mouse(third, MOUSEEVENTF_LEFTDOWN);
    mouse(third, MOUSEEVENTF_LEFTUP);
    pump();
    EXPECT_FALSE(cb->DroppedDown());
    EXPECT_EQ(cb->ItemIndex(), 2);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(cb->Focused());
    // Keys: Down and Up step, F4 opens, Down and Enter choose in the list, Escape leaves it.
    key(VK_DOWN);
    EXPECT_EQ(cb->ItemIndex(), 3);
    key(VK_DOWN);
    EXPECT_EQ(cb->ItemIndex(), 3) << "the last item";
    EXPECT_EQ(changes, 2);
    key(kVkF4);
    EXPECT_TRUE(cb->DroppedDown());
    key(VK_UP);
    key(VK_RETURN);
    EXPECT_FALSE(cb->DroppedDown());
    EXPECT_EQ(cb->ItemIndex(), 2);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(form->ModalResult, 0) << "the list took Enter";
    key(kVkF4);
    key(VK_DOWN);
    key(VK_ESCAPE);
    EXPECT_FALSE(cb->DroppedDown());
    EXPECT_EQ(cb->ItemIndex(), 2) << "Escape chose nothing";
    EXPECT_EQ(form->ModalResult, 0) << "the list took Escape";
    // A press elsewhere closes the list without a choice.
    click(cb, 30, 10);
    ASSERT_TRUE(cb->DroppedDown());
    click(form->CheckActiveFW, 100, 8);
    EXPECT_FALSE(cb->DroppedDown());
    EXPECT_EQ(changes, 3);
    // By program: no OnChange; Clear empties.
    cb->SetItemIndex(0);
    EXPECT_EQ(changes, 3);
    cb->SetItemIndex(9);
    EXPECT_EQ(cb->ItemIndex(), -1);
    cb->Clear();
    EXPECT_EQ(cb->Items.Count(), 0);
    EXPECT_EQ(cb->Text(), "");
    cb->SetFocus();
    key(VK_DOWN);
    EXPECT_EQ(changes, 3) << "nothing to step through";
}

TEST_F(AurForm, PanelsShowTheirParentAndTheProgressBarItsShare) {
    // The transparent panel shows the bar panel's colour; its border line is its own.
    EXPECT_EQ(pixel(form->PanelGeneral, 20, 5), 0xE7E3E7u);
    EXPECT_EQ(pixel(form->PanelGeneral, 0, 20), 0x7F9DB9u);
    form->PanelGeneral->Transparent = false;
    form->PanelGeneral->Color = vcl::clNavy;
    form->PanelGeneral->Invalidate();
    EXPECT_EQ(pixel(form->PanelGeneral, 20, 5), 0x000080u);
    // Align follows a resize of its parent.
    auto* inner = form->make<TAurPanel>(form->PanelInferior, 0, 0, 40, 10);
    inner->SetAlign(alRight);
    EXPECT_EQ(inner->Left(), 536 - 40);
    EXPECT_EQ(inner->Height(), 37);
    form->PanelInferior->SetBounds(0, 0, 300, 37);
    pump();
    EXPECT_EQ(inner->Left(), 300 - 40);

    TAurProgressBar* bar = form->ProgressBar;
    const struct {
        int min, max, position, filled;
    } cases[] = {{0, 100, 40, 91}, {0, 100, 150, 228}, {0, 100, -5, 0},
                 {10, 10, 10, 0},  {50, 20, 60, 0},    {0, 3, 1, 76}};
    for (const auto& c : cases) {
        bar->SetRange(c.min, c.max);
        bar->SetPosition(c.position);
        EXPECT_EQ(bar->FilledWidth(), c.filled) << c.min << ".." << c.max << " at " << c.position;
        EXPECT_GE(bar->Position(), bar->Min());
        EXPECT_LE(bar->Position(), bar->Max());
    }
    bar->SetRange(0, 100);
    bar->SetPosition(0);
    bar->Step = 25;
    bar->StepIt();
    bar->StepIt();
    EXPECT_EQ(bar->Position(), 50);
    EXPECT_EQ(pixel(bar, 50, 8), 0x3A8E3Au) << "the filled half";
    EXPECT_EQ(pixel(bar, 200, 8), 0xFFFFFFu) << "the rest";
}

// The menu's modal loop on this thread; a second thread chooses through the keys.
TEST_F(AurForm, PopupMenuRunsTheChosenItem) {
    std::vector<std::string> ran;
    for (int i = 0; i < form->Menu->Items().Count(); ++i)
        form->Menu->Items().Items(i)->OnClick = [&ran, i, form = form](vcl::TObject*) {
            ran.push_back(form->Menu->Items().Items(i)->Caption);
        };
    form->Menu->Items().Items(2)->Enabled = false;
    int popups = 0;
    form->Menu->OnPopup = [&](vcl::TObject*) { ++popups; };
    // The input comes from the menu's loop once it runs (its loop serves the timer): a click
    // on the fourth row (rows of 20 pixels, the separator 8, after a border of 3), then
    // Escape, which closes a menu still open.
    HMODULE glyphs = load_glyphs();
    HBITMAP square = LoadBitmapA(glyphs, "SUBIR");
    HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 1, 0);
    ImageList_AddMasked(images, square, RGB(0xFF, 0x00, 0xFF));
    form->Menu->Images = images;
    form->Menu->Items().Items(0)->ImageIndex = 0;
    int green = 0; // pixels of the first item's picture on the open menu
    auto drive = [&](int row_top) {
        later(form, [row_top, &green] {
            HWND popup = FindWindowA("#32768", nullptr);
            EXPECT_NE(popup, nullptr) << "the menu is open";
            RECT r{};
            GetWindowRect(popup, &r);
            const winlayer::Screen s = winlayer::composite_screen(session());
            for (int y = r.top; y < r.top + 23; ++y)
                for (int x = r.left; x < r.right; ++x)
                    green += (s.argb[size_t(y) * s.width + x] & 0xFFFFFF) == 0x00C000u;
            if (row_top >= 0) {
                mouse(POINT{r.left + 30, r.top + row_top + 10}, MOUSEEVENTF_LEFTDOWN);
                mouse(POINT{r.left + 30, r.top + row_top + 10}, MOUSEEVENTF_LEFTUP);
            }
            INPUT in[2] = {};
            in[0].type = in[1].type = INPUT_KEYBOARD;
            in[0].ki.wVk = in[1].ki.wVk = VK_ESCAPE;
            in[1].ki.dwFlags = KEYEVENTF_KEYUP;
            SendInput(2, in, sizeof(INPUT));
        });
    };
    form->CheckActiveFW->SetFocus(); // where the keys go
    drive(51);
    TAurMenuItem* chosen = form->Menu->Popup(200, 200);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->Caption, "Salir");
    EXPECT_GT(green, 0) << "the item's picture from the image list";
    pump();    // the Escape left over goes to the form
    drive(31); // the grayed item chooses nothing
    EXPECT_EQ(form->Menu->Popup(200, 200), nullptr);
    pump();
    EXPECT_EQ(ran, (std::vector<std::string>{"Salir"}));
    EXPECT_EQ(popups, 2);
    // Items freed by their owner leave the menu.
    delete form->Menu->Items().Items(3);
    EXPECT_EQ(form->Menu->Items().Count(), 3);
    form->Menu->Images = nullptr;
    ImageList_Destroy(images);
    DeleteObject(square);
    FreeLibrary(glyphs);
}

} // namespace
