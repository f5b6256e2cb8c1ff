// The class library's drawn controls and its printing off-screen: page controls with hidden
// tabs, list and tree views by clicks, shapes and the progress bar at chosen pixels, and the
// printer and dialog components over the layer's answered dialogs and PDF printer.
#include "vcl/ComCtrls.h"
#include "vcl/Dialogs.h"
#include "vcl/ExtCtrls.h"
#include "vcl/Forms.h"
#include "vcl/Printers.h"
#include "vcl/StdCtrls.h"

#include "vcl_input.h"
#include "core/root.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace vcl;

using vcltest::click;
using vcltest::settle;

// Puts drawn controls on a shown form, works them by calls and clicks, and compares their state,
// their events and a few pixels with what is expected. The VclViews fixture makes a new white,
// borderless form for each test and deletes it afterwards. Controls are given that form as owner
// and, through SetParent, as the place where they show. The printing test needs no form: it picks
// the dialogs' answers through an environment variable and looks for the PDF on disk.
class TFormViews : public TForm {
public:
    explicit TFormViews(TComponent* owner) : TForm(owner) {
        BorderStyle = bsNone;
        Color = clWhite;
        SetBounds(100, 100, 500, 400);
    }
    const char* ClassName() const override { return "TFormViews"; }
};

class VclViews : public ::testing::Test {
protected:
    void SetUp() override {
        form = new TFormViews(Application());
        form->Show();
        settle();
    }
    // Runs before the fixture's members are destroyed, so the form is gone before root is.
    void TearDown() override { delete form; }
    testsupport::TempRoot root;
    TFormViews* form = nullptr;
};

TEST_F(VclViews, PageControlSkipsHiddenTabs) {
    auto* pc = new TPageControl(form);
    pc->SetBounds(10, 10, 300, 200);
    pc->SetParent(form);
    TTabSheet* sheets[3];
    for (int i = 0; i < 3; ++i) {
        sheets[i] = new TTabSheet(form);
        sheets[i]->SetCaption(std::string("Pagina ") + char('1' + i));
        sheets[i]->SetPageControl(pc);
    }
    // Counting starts after the three sheets are in, so whatever adding them causes is not in the
    // total below.
    int changes = 0;
    pc->OnChange = [&](TObject*) { ++changes; };
    EXPECT_EQ(pc->ActivePage(), sheets[0]) << "the first page is active";
    EXPECT_TRUE(sheets[0]->Visible());
    EXPECT_FALSE(sheets[1]->Visible());
    const RECT area = pc->ClientRect();
    EXPECT_EQ(sheets[0]->Top(), area.top) << "a sheet fills the page area";
    sheets[1]->SetTabVisible(false);
    // A hidden tab keeps its index and gets no width, so TabRect(2) still means the third sheet.
    const RECT hidden = pc->TabRect(1);
    EXPECT_EQ(hidden.right - hidden.left, 0);
    EXPECT_EQ(pc->TabRect(2).left, pc->TabRect(0).right) << "the next tab takes its place";
    pc->SelectNextPage(true);
    EXPECT_EQ(pc->ActivePage(), sheets[2]) << "past the hidden tab";
    pc->SelectNextPage(true);
    EXPECT_EQ(pc->ActivePage(), sheets[0]) << "round the pages";
    pc->SetActivePage(sheets[1]); // the program may still show a hidden page
    EXPECT_TRUE(sheets[1]->Visible());
    EXPECT_FALSE(sheets[0]->Visible());
    const RECT t = pc->TabRect(2);
    click(pc, (t.left + t.right) / 2, (t.top + t.bottom) / 2);
    EXPECT_EQ(pc->ActivePageIndex(), 2);
    // Two SelectNextPage calls, one SetActivePage and one click make the four.
    EXPECT_EQ(changes, 4);
    // Sheet 1 is still hidden from the tabs, so sheet 0 is the one that can follow.
    delete sheets[2]; // the active page goes: the first visible one takes its place
    EXPECT_EQ(pc->ActivePage(), sheets[0]);
    EXPECT_EQ(pc->PageCount(), 2);
    EXPECT_EQ(changes, 4) << "told of no change while a page is freed";
    // The sheets belong to the form, not to the page control, so the pointers checked next are
    // still valid.
    delete pc; // before its pages: they stay, in no page control
    EXPECT_EQ(sheets[0]->PageControl(), nullptr);
    EXPECT_EQ(sheets[0]->Parent(), nullptr);
}

TEST_F(VclViews, ListAndTreeViewsSelectCheckAndExpand) {
    auto* list = new TListView(form);
    list->SetBounds(10, 10, 300, 150);
    list->Checkboxes = true;
    list->Columns = {{"Programa", 150}, {"Modo", 120}};
    list->SetParent(form);
    for (const char* name : {"uno.exe", "dos.exe", "tres.exe"}) {
        TListItem* item = list->Items.Add();
        item->Caption = name;
        item->SubItems.Add(std::string("modo de ") + name);
    }
    std::vector<std::string> seen;
    // The handler is called for the item that loses the selection as well as for the one that
    // gains it. Moving from the first row to the second therefore records "-uno.exe" and then
    // "+dos.exe".
    list->OnSelectItem = [&](TObject*, TListItem* item, bool on) {
        seen.push_back((on ? "+" : "-") + item->Caption);
    };
    int checks = 0;
    list->OnCheckClick = [&](TObject*) { ++checks; };
    list->SetItemIndex(0);
    const int row = list->RowHeight(), top = 20; // below the column headers
    // Row 0 starts at y = 20, so one and a half rows further is the middle of row 1. At x = 100
    // the click misses the check box.
    click(list, 100, top + row + row / 2);
    EXPECT_EQ(list->Selected(), list->Items.Item(1));
    EXPECT_EQ(seen, (std::vector<std::string>{"+uno.exe", "-uno.exe", "+dos.exe"}));
    // A click on the box does two things: it checks the item and selects its row, as the index of
    // 2 shows.
    click(list, 6, top + 2 * row + row / 2); // on the third row's box
    EXPECT_TRUE(list->Items.Item(2)->Checked);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(list->ItemIndex(), 2);
    // The operands are swapped, which sorts downwards: uno, tres, dos. The selected tres.exe thus
    // goes from index 2 to index 1.
    list->OnCompare = [](TObject*, TListItem* a, TListItem* b, int, int& c) {
        c = b->Caption.compare(a->Caption); // backwards
    };
    list->CustomSort(0);
    EXPECT_EQ(list->Items.Item(0)->Caption, "uno.exe");
    EXPECT_EQ(list->ItemIndex(), 1) << "the selection moves with its item";
    // No neighbour takes over the selection when the selected item is deleted.
    list->Selected()->Delete();
    EXPECT_EQ(list->Selected(), nullptr);
    EXPECT_EQ(list->Items.Count(), 2);

    auto* tree = new TTreeView(form);
    tree->SetBounds(10, 180, 300, 150);
    tree->SetParent(form);
    // AddChild puts a node below the given one, while Add puts it beside: "Red" becomes a second
    // top node next to "Equipo". Count() takes in the nodes of every level, so it is 4 even while
    // only the two top ones are visible.
    TTreeNode* root_node = tree->Items.AddChild(nullptr, "Equipo");
    TTreeNode* disk = tree->Items.AddChild(root_node, "Disco C:");
    tree->Items.AddChild(disk, "Windows");
    tree->Items.Add(root_node, "Red");
    EXPECT_EQ(tree->Items.Count(), 4);
    EXPECT_EQ(tree->VisibleNodes().size(), 2u) << "collapsed";
    TTreeNode* changed = nullptr;
    tree->OnChange = [&](TObject*, TTreeNode* n) { changed = n; };
    const int trow = tree->RowHeight();
    click(tree, 8, trow / 2); // the +/- box of "Equipo"
    EXPECT_TRUE(root_node->Expanded);
    // Equipo, Disco C: and Red. Windows stays out because its own parent is still collapsed.
    EXPECT_EQ(tree->VisibleNodes().size(), 3u);
    EXPECT_EQ(changed, nullptr) << "expanding selects nothing";
    // The second row is now "Disco C:", one level down, so its text starts further right than the
    // first row's.
    click(tree, tree->Indent * 2 + 10, trow + trow / 2); // the text of "Disco C:"
    EXPECT_EQ(tree->Selected(), disk);
    EXPECT_EQ(changed, disk);
    EXPECT_EQ(disk->Level(), 1);
    // Three nodes go, Equipo with Disco C: and Windows, and only Red is left.
    root_node->Delete(); // the selected node goes with its parent
    EXPECT_EQ(tree->Selected(), nullptr);
    EXPECT_EQ(tree->Items.Count(), 1);
}

TEST_F(VclViews, ShapesAndProgressAtTheirPixels) {
    auto* shape = new TShape(form);
    shape->Shape = stCircle;
    shape->Brush.Color = clRed;
    // The shorter side sets the diameter: the circle spans x from 20 to 60 and y from 10 to 50,
    // with its middle at (40, 30).
    shape->SetBounds(10, 10, 60, 40); // a circle of 40 centred in 60
    shape->SetParent(form);
    auto* progress = new TProgressBar(form);
    progress->SetBounds(100, 10, 102, 12);
    progress->SetParent(form);
    progress->SetPosition(250);
    EXPECT_EQ(progress->Position(), 100) << "kept within Max";
    progress->SetPosition(50);

    TBitmap page;
    page.SetSize(500, 400);
    HDC mem = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(mem, page.Handle());
    // The memory DC goes in as WParam, so the controls paint into the bitmap and the pixels do not
    // depend on what the screen shows.
    form->Perform(WM_PAINT, reinterpret_cast<WPARAM>(mem), 0);
    // Painted second and at the bitmap's origin, not at its place on the form. Its 102 by 12
    // pixels cover the top left corner and end just above the probe at (12, 12). At position 50 of
    // 100 the filled part ends near x = 51, between the probes at 25 and 75.
    progress->Perform(WM_PAINT, reinterpret_cast<WPARAM>(mem), 0); // its own window's face
    const struct {
        int x, y;
        COLORREF want;
    } pixels[] = {
        {40, 30, RGB(255, 0, 0)},              // the circle's middle
        {12, 12, RGB(255, 255, 255)},          // outside it, in the bounds: the form shows
        {20, 30, RGB(0, 0, 0)},                // its pen on the left edge (x = 10 + 10)
        {25, 6, GetSysColor(COLOR_HIGHLIGHT)}, // the bar's first half
        {75, 6, GetSysColor(COLOR_BTNFACE)},   // its second half
    };
    for (const auto& p : pixels)
        EXPECT_EQ(GetPixel(mem, p.x, p.y) & 0xFFFFFF, p.want & 0xFFFFFF) << p.x << "," << p.y;
    // The page bitmap has to leave the DC before its destructor runs, since GDI does not delete a
    // bitmap that is still selected.
    SelectObject(mem, old);
    DeleteDC(mem);
}

TEST_F(VclViews, HintMemoFrameAndCursors) {
    THintWindow hint(nullptr);
    const RECT need = hint.CalcHintRect(200, "Permitir entrantes y salientes");
    EXPECT_GT(need.right, 20);
    EXPECT_GT(need.bottom, 8);
    // CalcHintRect gives a size, which is moved here to the screen position (300, 300).
    const RECT at{300, 300, 300 + need.right, 300 + need.bottom};
    hint.ActivateHint(at, "Permitir entrantes y salientes");
    ASSERT_TRUE(hint.HandleAllocated());
    HWND h = hint.Handle();
    EXPECT_TRUE(IsWindowVisible(h));
    EXPECT_TRUE(GetWindowLongPtrA(h, GWL_EXSTYLE) & WS_EX_TOPMOST);
    RECT placed{};
    GetWindowRect(h, &placed);
    EXPECT_EQ(placed.left, 300);
    EXPECT_EQ(placed.right - placed.left, need.right);
    EXPECT_NE(GetForegroundWindow(), h) << "a hint never takes the focus";
    // Only the window goes; the hint object itself lives until the end of the test.
    hint.ReleaseHandle();
    EXPECT_FALSE(IsWindow(h));

    auto* frame = new TFrame(form);
    frame->SetBounds(0, 0, 200, 150);
    frame->SetParent(form);
    // Owner and parent are both the frame, so the memo's window is a child of the frame's window
    // and not of the form's.
    auto* memo = new TMemo(frame);
    memo->SetBounds(5, 5, 150, 80);
    memo->SetParent(frame);
    ASSERT_TRUE(memo->HandleAllocated()) << "inside a shown frame the window is made at once";
    EXPECT_EQ(GetParent(memo->Handle()), frame->Handle());
    memo->Lines.Add("uno");
    memo->Lines.Add("dos");
    // There is no break after the last line, unlike TStringList::Text(), which ends each item with
    // one.
    EXPECT_EQ(memo->Text(), "uno\r\ndos") << "the lines make the text";
    memo->SetText("tres\r\ncuatro\r\ncinco");
    EXPECT_EQ(memo->Lines.Count(), 3) << "and the text the lines";
    EXPECT_EQ(memo->Lines.Strings(2), "cinco");

    HCURSOR wait = Screen()->Cursors(crHourGlass);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(Screen()->Cursors(crHourGlass), wait) << "loaded once";
    EXPECT_NE(Screen()->Cursors(crHandPoint), wait);
    EXPECT_NE(Screen()->Cursors(12345), nullptr) << "the arrow for an unknown number";
}

TEST(VclPrinting, PrinterAndDialogComponents) {
    testsupport::TempRoot root;
    // The variable outlives a single test within the process, so it is removed before the first
    // dialog and again once the answered ones are done.
    unsetenv("WINLAYER_DIALOG_ANSWER");
    TPrintDialog print(nullptr);
    EXPECT_FALSE(print.Execute()) << "no answer: cancel";
    // The same answer serves the print dialog and then the save dialog.
    setenv("WINLAYER_DIALOG_ANSWER", "C:\\Informes\\mayo", 1);
    EXPECT_TRUE(print.Execute());
    EXPECT_EQ(print.Copies, 1);
    TSaveDialog save(nullptr);
    save.DefaultExt = "pdf";
    save.Filter = "Documentos|*.pdf|Todos|*.*";
    ASSERT_TRUE(save.Execute());
    // The answer has no extension, so DefaultExt completes it.
    EXPECT_EQ(save.FileName, "C:\\Informes\\mayo.pdf");
    unsetenv("WINLAYER_DIALOG_ANSWER");
    TOpenDialog open(nullptr);
    open.FileName = "antes.txt";
    EXPECT_FALSE(open.Execute());
    // A cancelled dialog leaves the earlier name in place.
    EXPECT_EQ(open.FileName, "antes.txt");

    TPrinter printer;
    printer.Title = "Resumen";
    EXPECT_EQ(printer.PageWidth(), 4961);
    EXPECT_EQ(printer.PageHeight(), 7016);
    ASSERT_TRUE(printer.BeginDoc());
    EXPECT_TRUE(printer.Printing());
    printer.Canvas.TextOut(600, 600, "Pagina uno");
    printer.NewPage();
    // BeginDoc opens page 1, so a single NewPage leads to page 2.
    EXPECT_EQ(printer.PageNumber(), 2);
    printer.Canvas.Brush.Color = clBlack;
    printer.Canvas.FillRect(RECT{600, 600, 900, 900});
    ASSERT_TRUE(printer.EndDoc());
    // The file takes its name from Title.
    const std::string file = winlayer::machine_root() + "/printer/Resumen.pdf";
    ASSERT_TRUE(std::filesystem::exists(file));
    ASSERT_TRUE(printer.BeginDoc());
    printer.Abort();
    EXPECT_TRUE(printer.Aborted());
    // The first document still holds the plain name, so a second one would be numbered. The
    // aborted one must leave no such file.
    EXPECT_FALSE(std::filesystem::exists(winlayer::machine_root() + "/printer/Resumen (2).pdf"));
}

} // namespace
