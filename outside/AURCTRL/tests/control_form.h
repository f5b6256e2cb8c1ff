// The firewall console's control form for the tests: its General page (the activation check
// box, the adapters list with its editable zone column, the two buttons), the location dialog's
// name edit and radio buttons, the programs page's mode drop-down and ordering bit buttons,
// the scan-target tree, the scan window's progress bar and group box, the proxy dialog's group
// box, a pop-up menu, and the bottom panel with Aceptar (default) and Cancelar (cancel).
// Helpers drive it through SendInput off-screen.
#pragma once

#include "aurctrl/Aurbuttons.h"
#include "aurctrl/Aurcombo.h"
#include "aurctrl/Auredits.h"
#include "aurctrl/Aurlistview.h"
#include "aurctrl/Aurmenus.h"
#include "aurctrl/Aurpanel.h"
#include "aurctrl/Aurprogress.h"
#include "aurctrl/Aurtree.h"
#include "fluter/Flutergroupbox.h"
#include "vcl/ExtCtrls.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

#include "display/display.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

namespace aurtest {

using namespace aurctrl;

constexpr WORD kVkF2 = 0x71, kVkF4 = 0x73; // keys the layer's header leaves out

// The order matters: the form starts on index 1, and the drop-down test deletes index 4, the
// custom mode, to leave four rows in the open list.
inline const char* const kModes[] = {"Ninguna conexión", "Permitir entrantes y salientes",
                                     "Permitir entrantes", "Permitir salientes",
                                     "Personalizada..."};

// The form owns each control whatever its parent, so deleting the form frees them all. Positions,
// captions, colours and initial states are part of the golden picture, and several tests click at
// fixed offsets, so a change here can call for a new picture and new numbers there.
class TFormAurControls : public vcl::TForm {
public:
    explicit TFormAurControls(vcl::TComponent* owner) : vcl::TForm(owner) {
        BorderStyle = vcl::bsSingle;
        Color = vcl::clWhite;
        // Only the position counts here; the size follows from the client area set next, which
        // keeps the inner 536 by 477 whatever the border and caption take.
        SetBounds(40, 20, 0, 0);
        SetClientSize(536, 477);
        SetCaption("Configuraci\xF3n de firewall");
        Font.Name = "Tahoma";

        PanelBotonera = make<TAurPanel>(this, 0, 0, 536, 60);
        PanelBotonera->Color = 0xE7E3E7;
        // Set once the panel has its parent, since Align places it within that parent's client
        // area: top 0, full width 536.
        PanelBotonera->SetAlign(alTop);
        PanelGeneral = make<TAurPanel>(PanelBotonera, 10, 6, 90, 48);
        // Shows the colour of PanelBotonera behind it; only the border line and the caption are
        // its own.
        PanelGeneral->Transparent = true;
        PanelGeneral->BorderLine = true;
        PanelGeneral->SetCaption("General");
        PanelInferior = make<TAurPanel>(this, 0, 0, 536, 37);
        // The same colour as 0xE7E3E7 above, written in decimal. Its first and last bytes are
        // equal, so it reads the same in BGR and RGB order.
        PanelInferior->Color = 15197159;
        PanelInferior->SetAlign(alBottom);
        BAceptar = make<TAurButton>(PanelInferior, 280, 8, 75, 22);
        BAceptar->SetCaption("Aceptar");
        // Enter reaches this button from a control that does not take the key itself, such as the
        // edit box, and its ModalResult then ends ShowModal with mrOk.
        BAceptar->Default = true;
        BAceptar->ModalResult = vcl::mrOk;
        BCancelar = make<TAurButton>(PanelInferior, 362, 8, 75, 22);
        BCancelar->SetCaption("Cancelar");
        BCancelar->Cancel = true;
        BCancelar->ModalResult = vcl::mrCancel;
        BAplicar = make<TAurButton>(PanelInferior, 444, 8, 75, 22);
        BAplicar->SetCaption("Aplicar");
        // Stays disabled: the modal test clicks it and fails if its OnClick runs.
        BAplicar->SetEnabled(false);

        CheckActiveFW = make<TAurCheckBox>(this, 12, 68, 200, 17);
        CheckActiveFW->Color = vcl::clWhite;
        CheckActiveFW->SetCaption("Activar el firewall");
        AUAdapters = make<TAurListView>(this, 12, 90, 320, 110);
        AUAdapters->SetEditable(true);
        AUAdapters->HideSelection = false;
        AUAdapters->ShowHint = true;
        const struct {
            const char* caption;
            int width;
        } columns[] = {{"Nombre", 120}, {"Zona", 120}, {"Tipo", 60}};
        for (const auto& c : columns) {
            TAurHeaderItem* h = AUAdapters->Columns.Add();
            h->SetCaption(c.caption);
            h->SetWidth(c.width);
        }
        // Column 1 is the zone, which the rows below fill as sub-item 0, because column 0 is the
        // item's caption.
        AUAdapters->Columns.Items(1)->Editable = true;
        // The quotes keep names with spaces whole, giving three choices. The literal is broken
        // after \xFA because the b that follows is a hex digit and would be read as part of the
        // escape.
        AUAdapters->Columns.Items(1)->DropDownStrings.SetCommaText(
            "\"Red de confianza\",\"Red p\xFA"
            "blica\",Desconocida");
        const char* rows[][3] = {{"Conexi\xF3n de \xE1rea local", "Red de confianza", "Ethernet"},
                                 {"Inal\xE1mbrica",
                                  "Red p\xFA"
                                  "blica",
                                  "WiFi"},
                                 {"VPN", "Red de confianza", "T\xFAnel"}};
        for (const auto& r : rows) {
            TAurListItem* item = AUAdapters->Items.Add();
            item->SetCaption(r[0]);
            item->SetSubItem(0, r[1]);
            item->SetSubItem(1, r[2]);
        }
        BtnConfigurar = make<TAurButton>(this, 340, 90, 90, 22);
        BtnConfigurar->SetCaption("Configurar...");
        BtnDetalles = make<TAurButton>(this, 340, 118, 90, 22);
        BtnDetalles->SetCaption("Detalles");

        LabelNombre = make<vcl::TLabel>(this, 12, 210, 0, 0);
        LabelNombre->Font.Name = "Tahoma";
        LabelNombre->Font.Style = vcl::fsBold;
        LabelNombre->SetCaption("Nombre:");
        ENombre = make<TAurEdit>(this, 70, 207, 150, 20);
        ENombre->SetMaxLength(256);
        RBConfianza = make<TAurRadioButton>(this, 228, 208, 164, 17);
        RBConfianza->SetCaption("Ubicaci\xF3n de confianza");
        RBConfianza->Font.Style = vcl::fsBold;
        RBConfianza->Color = vcl::clWhite;
        // Gives the pair a checked button from the start, before a test attaches any OnClick; the
        // radio test then clicks the other one and expects this mark to go.
        RBConfianza->SetChecked(true);
        RBPublica = make<TAurRadioButton>(this, 394, 208, 136, 17);
        RBPublica->SetCaption("Ubicaci\xF3n p\xFA"
                              "blica");
        RBPublica->Font.Style = vcl::fsBold;
        RBPublica->Color = vcl::clWhite;

        CBComunicacion = make<TAurComboBox>(this, 12, 236, 200, 21);
        for (const char* m : kModes)
            CBComunicacion->Items.Add(m);
        // Comes after the items are added, as an index outside the list selects nothing (-1).
        CBComunicacion->SetItemIndex(1);
        BSubir = make<TAurBitBtn>(this, 220, 236, 70, 22);
        BSubir->SetCaption("Subir");
        BSubir->Layout = blGlyphRight;
        BBajar = make<TAurBitBtn>(this, 296, 236, 70, 22);
        BBajar->SetCaption("Bajar");

        PTVArbol = make<TAurTreeView>(this, 12, 266, 250, 130);
        PTVArbol->SetCheckBoxesType(ctAll);
        PTVArbol->ShowButtons = PTVArbol->ShowRoot = PTVArbol->ShowLines = true;
        MiPC = PTVArbol->AddChildObject(nullptr, "Mi PC", nullptr);
        MiPC->AllowGrayed = true;
        DiscoC = PTVArbol->AddChildObject(MiPC, "Disco local (C:)", nullptr);
        DiscoC->AllowGrayed = true;
        // Marks the node as having children although none are added here.
        DiscoC->SetHasChildren(true);
        DiscoD = PTVArbol->AddChildObject(MiPC, "Datos (D:)", nullptr);
        Correo = PTVArbol->AddChildObject(nullptr, "Correo", nullptr);
        Correo->NodeType = ntPlain;
        // Expanded last, once both disks are under it, so that they show in the picture.
        MiPC->Expand();

        GroupScan = make<TAurGroupBox>(this, 272, 266, 252, 62);
        GroupScan->Color = vcl::clWhite;
        GroupScan->SetCaption("Progreso");
        ProgressBar = make<TAurProgressBar>(GroupScan, 10, 24, 230, 16);
        // Over a range of 0 to 100 the tests expect 91 filled pixels here: the full bar is 228
        // wide, and 228 * 40 / 100 is 91.2, cut to 91.
        ProgressBar->SetPosition(40);
        WGroupBox1 = make<fluter::TFluterGroupBox>(this, 272, 334, 252, 62);
        WGroupBox1->Color = vcl::clWhite;
        WGroupBox1->SetCaption("Conexi\xF3n a Internet");
        AurCheckProxy = make<TAurCheckBox>(WGroupBox1, 10, 24, 230, 17);
        AurCheckProxy->Color = vcl::clWhite;
        AurCheckProxy->SetCaption("Proxy");

        Menu = new TAurPopupMenu(this);
        // The menu test counts on this order: with a border of 3, rows of 20 and a separator of 8,
        // the third item starts at 3 + 20 + 8 = 31 and the fourth at 51.
        for (const char* caption : {"Analizar", "-", "Configurar Firewall...", "Salir"}) {
            auto* item = new TAurMenuItem(this);
            item->Caption = caption;
            Menu->Items().Add(item);
        }
        Menu->Items().Items(0)->Checked = true;
    }
    const char* ClassName() const override { return "TFormAurControls"; }

    // A control placed on a parent, in the form's font.
    template <class T, class P> T* make(P* parent, int x, int y, int w, int h) {
        // The owner is the form even when the parent is a panel or group box; the parent decides
        // only where the control lies and what its coordinates are relative to.
        T* c = new T(this);
        c->Font.Name = "Tahoma";
        c->SetBounds(x, y, w, h);
        c->SetParent(parent);
        return c;
    }

    TAurPanel *PanelBotonera, *PanelGeneral, *PanelInferior;
    TAurButton *BAceptar, *BCancelar, *BAplicar, *BtnConfigurar, *BtnDetalles;
    TAurCheckBox *CheckActiveFW, *AurCheckProxy;
    TAurListView* AUAdapters;
    vcl::TLabel* LabelNombre;
    TAurEdit* ENombre;
    TAurRadioButton *RBConfianza, *RBPublica;
    TAurComboBox* CBComunicacion;
    TAurBitBtn *BSubir, *BBajar;
    TAurTreeView* PTVArbol;
    TAurTreeNode *MiPC, *DiscoC, *DiscoD, *Correo;
    TAurGroupBox* GroupScan;
    TAurProgressBar* ProgressBar;
    fluter::TFluterGroupBox* WGroupBox1;
    TAurPopupMenu* Menu;
};

// ---- input off-screen

inline void pump() {
    vcl::Application()->ProcessMessages();
}

// Runs `f` once from the thread's message loop (a modal one too), 10 ms from now; the timer
// belongs to `owner`.
inline void later(vcl::TComponent* owner, std::function<void()> f) {
    auto* timer = new vcl::TTimer(owner);
    timer->SetInterval(10);
    timer->SetOnTimer([timer, f](vcl::TObject*) {
        // Stopped before f runs, because f may dispatch messages itself and the timer would then
        // fire again inside it. The timer object stays until its owner is freed. Whatever f
        // captures by reference must still exist when it fires.
        timer->SetEnabled(false);
        f();
    });
}

inline void mouse(POINT screen, DWORD buttons) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    // Absolute mouse input runs from 0 to 65535 across the screen, taken here as 1024 by 768. The
    // added 1 makes up for the division's rounding down: y = 100 gives 8533, which maps back to
    // 99.99 and so to row 99, while 8534 maps back to row 100.
    in.mi.dx = screen.x * 65536 / 1024 + 1;
    in.mi.dy = screen.y * 65536 / 768 + 1;
    // Move and button travel in one event, so the press lands at the new point. Nothing is
    // dispatched here; the caller pumps, or a modal loop does.
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | buttons;
    SendInput(1, &in, sizeof in);
}

// The screen point of a control's client point.
inline POINT at(vcl::TWinControl* c, int x, int y) {
    POINT p{x, y};
    ClientToScreen(c->Handle(), &p);
    return p;
}

// A click (press and release) at a control's client point, then the queue dispatched.
// Clicks closer than the double-click time at one place pair up, so each waits past it.
inline void click(vcl::TWinControl* c, int x, int y) {
    const POINT p = at(c, x, y);
    mouse(p, MOUSEEVENTF_LEFTDOWN);
    mouse(p, MOUSEEVENTF_LEFTUP);
    pump();
    // Longer than the default double-click time of 500 ms.
    Sleep(550);
    pump();
}

inline void key(WORD vk, bool with_ctrl = false) {
    // Room for the longest sequence: Ctrl down, key down, key up, Ctrl up. Without Ctrl only two
    // entries are used, and n tells SendInput how many.
    INPUT k[4] = {};
    int n = 0;
    auto add = [&](WORD v, DWORD flags) {
        k[n].type = INPUT_KEYBOARD;
        k[n].ki.wVk = v;
        k[n].ki.dwFlags = flags;
        ++n;
    };
    if (with_ctrl)
        add(0x11, 0);
    add(vk, 0);
    add(vk, KEYEVENTF_KEYUP);
    if (with_ctrl)
        add(0x11, KEYEVENTF_KEYUP);
    SendInput(static_cast<UINT>(n), k, sizeof(INPUT));
    pump();
}

// A letter's virtual key is its capital's code, so 'a' (0x61) is sent as 0x41; sent as it is, it
// would be the numeric pad's 1. Other characters pass unchanged, which suits digits and the space.
// No Shift is sent, so letters arrive in lower case.
inline void type(const std::string& text) {
    for (char c : text)
        key(static_cast<WORD>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
}

inline DWORD session() {
    DWORD s = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &s);
    return s;
}

// A test with the form shown in a machine root of its own.
class ShownForm : public ::testing::Test {
protected:
    // The root member already exists at this point, so the form is created inside it; the pump
    // lets the first painting happen before the test body starts.
    void SetUp() override {
        form = new TFormAurControls(vcl::Application());
        form->Show();
        pump();
    }
    // Also frees the timers made by later(), and runs before root is destroyed.
    void TearDown() override { delete form; }
    // The tests' glyph library (a green 8x8 square on magenta, "SUBIR"), loaded from the root.
    HMODULE load_glyphs() {
        // The library is copied to the host directory behind C:\Glyphs and then loaded by its
        // Windows path. Overwriting lets a test call this more than once. The caller releases the
        // module with FreeLibrary.
        const std::string dir = root.host("C:\\Glyphs");
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(testsupport::tests_bin_dir() + "/testlibs/AurGlyphs.dll",
                                   dir + "/AurGlyphs.dll",
                                   std::filesystem::copy_options::overwrite_existing);
        return LoadLibraryA("C:\\Glyphs\\AurGlyphs.dll");
    }
    testsupport::TempRoot root;
    TFormAurControls* form = nullptr;
};

// The part of a screen picture inside r (screen coordinates).
inline winlayer::Screen crop(const winlayer::Screen& s, const RECT& r) {
    winlayer::Screen out;
    // Clipped to the picture: a rectangle from 1000 to 1100 on a screen 1024 wide gives 24
    // columns, and one wholly past the edge gives an empty picture.
    out.width = std::max<int>(0, std::min<int>(r.right, s.width) - std::max<int>(r.left, 0));
    out.height = std::max<int>(0, std::min<int>(r.bottom, s.height) - std::max<int>(r.top, 0));
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            out.argb.push_back(s.argb[size_t(y + r.top) * s.width + x + r.left]);
    return out;
}

// The screen pixel at a control's client point (0xRRGGBB).
inline uint32_t pixel(vcl::TWinControl* c, int x, int y) {
    // Paints still pending, such as after Invalidate, must be done before the picture is taken.
    // The point has to lie on the screen, as the index is not checked; the mask drops the alpha
    // byte.
    pump();
    const POINT p = at(c, x, y);
    const winlayer::Screen s = winlayer::composite_screen(session());
    return s.argb[size_t(p.y) * s.width + p.x] & 0xFFFFFF;
}

} // namespace aurtest
