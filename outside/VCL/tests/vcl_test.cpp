// The class library off-screen: owners free what they own, a form's window class is its class
// name and the hidden application window owns it, WM_PAINT with a context in wParam paints
// the form and its graphic controls into that context, and a modal form ends on its button,
// on a close message, and stays when its close is refused.
#include "vcl/ExtCtrls.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

#include "display/display.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vcl;

// Checks ownership, text lists, collections, forms, timers and panels of the class library, mostly
// by counters, IDs and pixels. Counted adds to a caller's counter as it is destroyed, TNamedItem
// puts a readable name on collection items, and TFormProbe gives the form and panel tests one form
// at known coordinates. Tests that need windows or messages make a TempRoot before touching
// Application(). Their forms belong to Application() but are deleted at the end of the test, so no
// window is left for the next one.
class Counted : public TComponent {
public:
    Counted(TComponent* owner, int& gone) : TComponent(owner), gone_(gone) {}
    ~Counted() override { ++gone_; }

private:
    int& gone_;
};

TEST(VclComponents, OwnersFreeWhatTheyOwnAndFindByName) {
    int gone = 0;
    auto* top = new TComponent(nullptr);
    auto* a = new Counted(top, gone);
    a->Name = "PanelTop";
    auto* b = new Counted(a, gone); // owned one level down
    b->Name = "ButtonOk";
    // Nameless on purpose: it is the second direct component of `top`, while `b` counts only for
    // `a`.
    new Counted(top, gone);
    EXPECT_EQ(top->ComponentCount(), 2);
    EXPECT_EQ(top->Components(0), a);
    // With two components the valid indexes are 0 and 1; the first index past the end gives null.
    EXPECT_EQ(top->Components(2), nullptr);
    EXPECT_EQ(top->FindComponent("paneltop"), a) << "names compare without case";
    EXPECT_EQ(top->FindComponent("ButtonOk"), nullptr) << "only the direct components";
    EXPECT_EQ(a->FindComponent("ButtonOk"), b);
    delete b; // leaves its owner's list
    EXPECT_EQ(gone, 1);
    EXPECT_EQ(a->ComponentCount(), 0);
    // Frees `a` and the nameless component, taking the counter from 1 to 3. `top` is a plain
    // TComponent and adds nothing; had `b` stayed in the list of `a`, it would be freed a second
    // time here.
    delete top;
    EXPECT_EQ(gone, 3);
}

TEST(VclStrings, CommaTextBothWays) {
    // Commas and white space both separate items, and blanks around a comma add none. Two commas
    // in a row or a trailing one do make an empty item, so "a," gives two items while an empty
    // text gives none. Inside quotes blanks are kept and a doubled quote stands for one; a missing
    // closing quote ends at the end of the text.
    const struct {
        const char* text;
        std::vector<std::string> items;
    } cases[] = {
        {"uno,dos tres", {"uno", "dos", "tres"}},
        {"  uno ,  dos  ", {"uno", "dos"}},
        {"\"C:\\Archivos de programa\",b", {"C:\\Archivos de programa", "b"}},
        {"\"di \"\"hola\"\"\"", {"di \"hola\""}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {"a\tb\nc", {"a", "b", "c"}},
        {"", {}},
        {"\"sin cierre", {"sin cierre"}},
    };
    for (const auto& c : cases) {
        TStringList l;
        l.SetCommaText(c.text);
        std::vector<std::string> got;
        for (int i = 0; i < l.Count(); ++i)
            got.push_back(l.Strings(i));
        EXPECT_EQ(got, c.items) << c.text;
        TStringList again; // what CommaText writes reads back as the same items
        // The items are compared, not the texts, because writing normalizes the separators: a list
        // read with a blank between items is written with commas.
        again.SetCommaText(l.CommaText());
        EXPECT_EQ(again.Count(), l.Count()) << l.CommaText();
        for (int i = 0; i < l.Count(); ++i)
            EXPECT_EQ(again.Strings(i), l.Strings(i)) << l.CommaText();
    }
    TStringList l;
    l.Add("a b");
    l.Add("c\"d");
    l.Add("e,f");
    l.Add("plain");
    // Only items holding a blank, a quote or a comma are quoted; c"d gets its quote doubled, and
    // `plain` stays bare.
    EXPECT_EQ(l.CommaText(), "\"a b\",\"c\"\"d\",\"e,f\",plain");
    EXPECT_EQ(l.IndexOf("PLAIN"), 3);
    EXPECT_EQ(l.IndexOf("none"), -1);
    // Reading takes both CR LF and a lone LF as line ends; writing puts CR LF after each item, the
    // last included.
    l.SetText("uno\r\ndos\ntres");
    EXPECT_EQ(l.Count(), 3);
    EXPECT_EQ(l.Text(), "uno\r\ndos\r\ntres\r\n");
}

class TNamedItem : public TCollectionItem {
public:
    explicit TNamedItem(TCollection* c) : TCollectionItem(c) {}
    // Lets the test read the name through a TCollectionItem pointer, which is what Items returns.
    std::string DisplayName() const override { return Name; }
    std::string Name;
};

TEST(VclCollections, ItemsKeepTheirIdsAndTellChanges) {
    int changes = 0, made = 0;
    {
        // The collection calls this maker for Add and Insert, so the static_cast below holds only
        // while it returns TNamedItem.
        TCollection columns([&](TCollection* c) {
            ++made;
            return new TNamedItem(c);
        });
        columns.OnChange = [&](TObject*) { ++changes; };
        // Name is a plain field set after Add has returned, so the three changes counted come from
        // the adds alone.
        for (const char* n : {"Programa", "Modo", "Ruta"})
            static_cast<TNamedItem*>(columns.Add())->Name = n;
        EXPECT_EQ(made, 3) << "the maker makes the items";
        EXPECT_EQ(changes, 3);
        TCollectionItem* ruta = columns.Items(2);
        // The order by ID goes from 0, 1, 2 to 2, 0, 1, which puts "Programa" (ID 0) at index 1
        // for the deletion below.
        ruta->SetIndex(0);
        EXPECT_EQ(columns.Items(0)->DisplayName(), "Ruta");
        EXPECT_EQ(ruta->ID(), 2) << "the ID stays when the place changes";
        columns.Delete(1); // "Programa"
        EXPECT_EQ(columns.FindItemID(0), nullptr);
        EXPECT_EQ(columns.FindItemID(1)->Index(), 1);
        changes = 0;
        columns.BeginUpdate();
        // Both inserts go to the front, so IDs 3 and 4 end up in the order 4, 3, 2, 1. The freed
        // ID 0 is not used again.
        columns.Insert(0);
        columns.Insert(0);
        columns.EndUpdate();
        EXPECT_EQ(changes, 1) << "once for the whole update";
        EXPECT_EQ(columns.Count(), 4);
        EXPECT_EQ(columns.Items(0)->ID(), 4) << "new IDs keep counting";
        // Lives on the stack and joins without the maker. It must leave the collection first, or
        // the collection would still hold an item whose storage is gone.
        TNamedItem outside(nullptr);
        outside.SetCollection(&columns);
        EXPECT_EQ(columns.Count(), 5);
        outside.SetCollection(nullptr); // before it goes out of scope
        // Cleared after the last deliberate change, so whatever is counted from here on can come
        // only from the destructor.
        changes = 0;
    }
    EXPECT_EQ(changes, 0) << "freeing the collection tells no one";
}

class TFormProbe : public TForm {
public:
    // Each control gets the form twice: as owner, which frees it, and as parent, which places its
    // window or drawing inside the form. The tests hold no control beyond the life of the form.
    explicit TFormProbe(TComponent* owner) : TForm(owner) {
        BorderStyle = bsDialog;
        Color = clWhite;
        SetBounds(50, 40, 200, 120);
        SetCaption("Probe");
        Box = new TImage(this);
        Box->SetBounds(10, 10, 20, 20);
        Box->SetParent(this);
        Text = new TLabel(this);
        Text->Font.Color = clRed;
        // Zero width and height: the label has to take its size from the caption set below, which
        // the paint test relies on for its search area.
        Text->SetBounds(40, 10, 0, 0);
        Text->SetParent(this);
        Text->SetCaption("WWWW");
        Ok = new TButton(this);
        Ok->SetCaption("Aceptar");
        Ok->ModalResult = mrOk;
        Ok->SetBounds(60, 60, 80, 24);
        Ok->SetParent(this);
    }
    // The window class is registered under this text, so FindWindowA finds the form by it.
    const char* ClassName() const override { return "TFormProbe"; }
    TImage* Box = nullptr;
    TLabel* Text = nullptr;
    TButton* Ok = nullptr;
};

TEST(VclForms, WindowClassOwnerAndPaintIntoALentContext) {
    testsupport::TempRoot root;
    auto* form = new TFormProbe(Application());
    // Asking for the handle creates the window but does not show it.
    HWND h = form->Handle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(FindWindowA("TFormProbe", "Probe"), h);
    char cls[32] = {};
    GetClassNameA(GetParent(h), cls, sizeof cls);
    EXPECT_STREQ(cls, "TApplication");
    EXPECT_FALSE(IsWindowVisible(h)) << "hidden until shown";
    EXPECT_GT(form->Text->Width(), 0) << "the label sized to its caption";

    // The parent-background idiom: WM_PAINT with a context paints into it.
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 200;
    // A negative height makes the bitmap top-down. With 32 bits a pixel and no row padding, the
    // pixel at (x, y) is then px[y * 200 + x].
    bi.bmiHeader.biHeight = -120;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC mem = CreateCompatibleDC(nullptr);
    HBITMAP dib = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_TRUE(mem && dib && bits);
    HGDIOBJ old = SelectObject(mem, dib);
    form->Perform(WM_PAINT, reinterpret_cast<WPARAM>(mem), 0);
    const auto* px = static_cast<const uint32_t*>(bits);
    // Row 5, column 5 lies outside the image and the label, which both start at 10, so only the
    // form's background can colour it. The mask drops the unused high byte.
    EXPECT_EQ(px[5 * 200 + 5] & 0xFFFFFF, 0xFFFFFFu) << "the form's colour";
    // One pure red pixel is enough, as glyph edges may be blended with the background.
    bool red = false;
    for (int y = 10; y < 10 + form->Text->Height(); ++y)
        for (int x = 40; x < 40 + form->Text->Width(); ++x)
            red = red || (px[y * 200 + x] & 0xFFFFFF) == 0xFF0000u;
    EXPECT_TRUE(red) << "the label painted in its font colour";
    // A bitmap must be out of its context before it is deleted, hence the old one goes back first.
    SelectObject(mem, old);
    DeleteObject(dib);
    DeleteDC(mem);
    delete form;
    EXPECT_FALSE(IsWindow(h));
}

TEST(VclForms, ModalFormEndsOnItsButtonAndOnClose) {
    testsupport::TempRoot root;
    auto* form = new TFormProbe(Application());
    // The button's click (as its window tells its parent) sets the form's ModalResult.
    PostMessageA(form->Ok->Handle(), BM_CLICK, 0, 0);
    // ShowModal returns only when the form ends, so the click had to be queued beforehand; the
    // modal loop dispatches it.
    EXPECT_EQ(form->ShowModal(), mrOk);
    EXPECT_FALSE(form->Visible());
    // A close message ends a modal form with mrCancel, unless CloseQuery refuses it.
    int asked = 0;
    // Refuses the first time (1 > 1 is false) and agrees the second (2 > 1), so two queued close
    // messages are needed to end the form.
    form->OnCloseQuery = [&](TObject*, bool& can) { can = ++asked > 1; };
    PostMessageA(form->Handle(), WM_CLOSE, 0, 0);
    PostMessageA(form->Handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(form->ShowModal(), mrCancel);
    EXPECT_EQ(asked, 2) << "the first close was refused";
    // OnClose with caNone keeps a shown form.
    form->OnCloseQuery = nullptr;
    form->OnClose = [](TObject*, TCloseAction& a) { a = caNone; };
    form->Show();
    form->Close();
    EXPECT_TRUE(form->Visible());
    form->OnClose = nullptr;
    // Without a handler, closing a form that is not modal hides it; the object lives on until the
    // delete.
    form->Close();
    EXPECT_FALSE(form->Visible());
    delete form;
}

// A timer fires on its thread's message loop while enabled, and no more once disabled.
TEST(VclTimers, FiresWhileEnabled) {
    testsupport::TempRoot root;
    TTimer timer(nullptr);
    int fired = 0;
    timer.SetInterval(10);
    timer.SetOnTimer([&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        ++fired;
    });
    while (fired < 3) // each round waits for a message: the timer's, when it is due
        ASSERT_TRUE(Application()->HandleMessage());
    // Disabled before the count is taken, so no tick can slip in between the two.
    timer.SetEnabled(false);
    const int seen = fired;
    // Five rounds of 20 ms span about ten intervals, time enough for a timer still running to show
    // itself.
    for (int i = 0; i < 5; ++i) {
        Sleep(20);
        Application()->ProcessMessages();
    }
    EXPECT_EQ(fired, seen);
}

// A panel is a window of its own class inside the form, painted in its colour with its bevel.
TEST(VclPanels, PanelPaintsItsFaceAndBevel) {
    testsupport::TempRoot root;
    auto* form = new TFormProbe(Application());
    auto* panel = new TPanel(form);
    panel->Color = clNavy;
    panel->SetBounds(10, 40, 100, 40);
    panel->SetParent(form);
    panel->SetCaption("Panel");
    form->Show();
    // Lets the queued paint messages run; the picture taken below would otherwise lack the panel.
    Application()->ProcessMessages();
    HWND h = panel->Handle();
    char cls[16] = {};
    GetClassNameA(h, cls, sizeof cls);
    EXPECT_STREQ(cls, "TPanel");
    EXPECT_EQ(GetParent(h), form->Handle());
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    POINT face{5, 30}, corner{0, 0};
    ClientToScreen(h, &face);
    ClientToScreen(h, &corner);
    const winlayer::Screen s = winlayer::composite_screen(session);
    // Takes screen coordinates, so each point goes through ClientToScreen first.
    auto at = [&](POINT p) { return s.argb[size_t(p.y) * s.width + p.x] & 0xFFFFFF; };
    EXPECT_EQ(at(face), 0x000080u) << "the panel's colour";
    // A COLORREF keeps red in the low byte and the screen keeps it in the high one, so the bytes
    // are swapped before comparing: 0x030201 becomes 0x010203.
    const COLORREF light = GetSysColor(COLOR_BTNHIGHLIGHT);
    EXPECT_EQ(at(corner),
              uint32_t(GetRValue(light)) << 16 | uint32_t(GetGValue(light)) << 8 | GetBValue(light))
        << "the raised bevel's light edge";
    // The last pixel inside the 100 by 40 panel, as coordinates count from 0.
    POINT far_corner{99, 39};
    ClientToScreen(h, &far_corner);
    const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW);
    EXPECT_EQ(at(far_corner), uint32_t(GetRValue(shadow)) << 16 | uint32_t(GetGValue(shadow)) << 8 |
                                  GetBValue(shadow))
        << "and its shadow";
    delete form;
}

} // namespace
