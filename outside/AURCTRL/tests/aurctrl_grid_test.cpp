// The grid controls off-screen on the control form: a list-view cell edited in its column's
// drop-down (clicks and keys through SendInput), in an edit box, and cancelled; selection,
// sorting, check boxes, headers (resize, move, click), hints and scrolling; the tree view's
// three-state marks kept consistent, expansion asked of its event, and deletion told.
#include "control_form.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace aurtest;

class AurGrid : public ShownForm {
protected:
    // The centre of a cell in the list's client coordinates.
    static POINT cell(TDCCustomTreeGrid* grid, TDCTreeGridNode* node, int column) {
        const RECT r = grid->CellRect(node, column);
        return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    }
    static void click_cell(TDCCustomTreeGrid* grid, TDCTreeGridNode* node, int column) {
        const POINT p = cell(grid, node, column);
        click(grid, p.x, p.y);
    }
};

TEST_F(AurGrid, ListCellEditedInItsDropDown) {
    TAurListView* lv = form->AUAdapters;
    TAurListItem* wifi = lv->Items[1];
    std::vector<int> dropped_columns;
    std::vector<std::string> edited; // "caption: old -> new"
    std::vector<std::string> selected;
    lv->OnSelectItem = [&](vcl::TObject*, TAurListItem* item, bool on) {
        if (on)
            selected.push_back(item->Caption());
    };
    lv->OnDropDown = [&](vcl::TObject*, int column) {
        dropped_columns.push_back(column);
        // As the services page does: the strings offered depend on the row.
        TAurHeaderItem* c = lv->Columns.Items(column);
        if (c->DropDownStrings.Count() > 2)
            c->DropDownStrings.Delete(2);
    };
    lv->OnEdited = [&](vcl::TObject*, TAurListItem* item, std::string& text) {
        edited.push_back(item->Caption() + ": " + item->SubItem(0) + " -> " + text);
    };

    // The first click selects the row; a click on its editable cell opens the drop-down.
    click_cell(lv, wifi, 0);
    EXPECT_EQ(lv->Selected(), wifi);
    EXPECT_EQ(selected, (std::vector<std::string>{"Inal\xE1mbrica"}));
    EXPECT_FALSE(lv->IsEditing());
    click_cell(lv, wifi, 2);
    EXPECT_FALSE(lv->IsEditing()) << "a cell of a column not editable";
    click_cell(lv, wifi, 1);
    ASSERT_TRUE(lv->IsEditing());
    EXPECT_EQ(dropped_columns, (std::vector<int>{1}));
    TAurComboBox* editor = lv->EditorCombo();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->DroppedDown());
    EXPECT_EQ(editor->Items.Count(), 2) << "the handler's change offered";
    EXPECT_EQ(editor->Text(), "Red p\xFA"
                              "blica")
        << "the cell's text chosen at first";
    RECT er{}, cr = lv->CellRect(wifi, 1);
    GetWindowRect(editor->Handle(), &er);
    POINT cell_origin = at(lv, cr.left, cr.top);
    EXPECT_EQ(er.left, cell_origin.x) << "the editor lies over the cell";
    EXPECT_EQ(er.top, cell_origin.y);
    // A click on the first entry of the open list.
    RECT lr{};
    GetWindowRect(editor->DropListHandle(), &lr);
    const POINT first{lr.left + 20, lr.top + 9};
    mouse(first, MOUSEEVENTF_LEFTDOWN);
    mouse(first, MOUSEEVENTF_LEFTUP);
    pump();
    EXPECT_FALSE(lv->IsEditing());
    EXPECT_FALSE(editor->Visible());
    EXPECT_EQ(edited, (std::vector<std::string>{"Inal\xE1mbrica: Red p\xFA"
                                                "blica -> Red de confianza"}))
        << "OnEdited sees the cell's old text and the new one";
    EXPECT_EQ(wifi->SubItem(0), "Red de confianza");
    EXPECT_TRUE(lv->Focused()) << "the focus back on the list";

    // Keys: F2 edits the selected row's first editable cell; Down and Enter choose.
    Sleep(550);
    key(kVkF2);
    ASSERT_TRUE(lv->IsEditing());
    key(VK_DOWN);
    key(VK_RETURN);
    EXPECT_FALSE(lv->IsEditing());
    EXPECT_EQ(wifi->SubItem(0), "Red p\xFA"
                                "blica");
    EXPECT_EQ(form->ModalResult, 0) << "the editor took Enter";
    // Escape cancels: no OnEdited, the text stays.
    key(kVkF2);
    key(VK_UP);
    key(VK_ESCAPE);
    EXPECT_FALSE(lv->IsEditing());
    EXPECT_EQ(wifi->SubItem(0), "Red p\xFA"
                                "blica");
    EXPECT_EQ(edited.size(), 2u);
    // The handler may change the text that is stored.
    lv->OnEdited = [](vcl::TObject*, TAurListItem*, std::string& text) { text += " (!)"; };
    key(kVkF2);
    key(VK_RETURN);
    EXPECT_EQ(wifi->SubItem(0), "Red p\xFA"
                                "blica (!)");
    // Without editing allowed nothing opens.
    lv->SetEditable(false);
    click_cell(lv, wifi, 1);
    key(kVkF2);
    EXPECT_FALSE(lv->IsEditing());
}

TEST_F(AurGrid, ListCellEditedInAnEditBox) {
    TAurListView* lv = form->AUAdapters;
    lv->Columns.Items(0)->Editable = true; // no strings: an edit box
    TAurListItem* vpn = lv->Items[2];
    std::string seen;
    lv->OnEdited = [&](vcl::TObject*, TAurListItem*, std::string& text) { seen = text; };
    lv->SetSelected(vpn);
    lv->SetFocus();
    key(kVkF2);
    ASSERT_TRUE(lv->IsEditing());
    ASSERT_NE(lv->EditorEdit(), nullptr);
    EXPECT_TRUE(lv->EditorEdit()->Focused());
    EXPECT_EQ(lv->EditorEdit()->SelLength(), 3) << "the text selected";
    type("red");
    key(VK_RETURN);
    EXPECT_FALSE(lv->IsEditing());
    EXPECT_EQ(seen, "red");
    EXPECT_EQ(vpn->Caption(), "red");
    // Leaving the box keeps what was typed.
    key(kVkF2);
    type("x");
    form->ENombre->SetFocus();
    pump();
    EXPECT_FALSE(lv->IsEditing());
    EXPECT_EQ(vpn->Caption(), "x");
}

TEST_F(AurGrid, ListSelectionSortingChecksHeadersHintsAndScrolling) {
    TAurListView* lv = form->AUAdapters;
    std::vector<std::string> events;
    lv->OnSelectItem = [&](vcl::TObject*, TAurListItem* item, bool on) {
        events.push_back((on ? "+" : "-") + item->Caption());
    };
    // Keys move the selection.
    click_cell(lv, lv->Items[0], 0);
    key(VK_DOWN);
    key(VK_END);
    EXPECT_EQ(lv->ItemIndex(), 2);
    key(VK_HOME);
    EXPECT_EQ(lv->ItemIndex(), 0);
    EXPECT_EQ(events.size(), 7u); // +0, -0 +1, -1 +2, -2 +0
    int keys = 0;
    lv->OnKeyDown = [&](vcl::TObject*, WORD& k, TShiftState) {
        ++keys;
        if (k == VK_DOWN)
            k = 0; // the program takes it
    };
    key(VK_DOWN);
    EXPECT_EQ(keys, 1);
    EXPECT_EQ(lv->ItemIndex(), 0);
    lv->OnKeyDown = nullptr;

    // Sorting: a custom compare, then header clicks (ascending, then descending).
    lv->CustomSort([](TAurListItem* a, TAurListItem* b) {
        return static_cast<int>(a->SubItem(1).size()) - static_cast<int>(b->SubItem(1).size());
    });
    EXPECT_EQ(lv->Items[0]->SubItem(1), "VPN" == lv->Items[0]->Caption() ? "T\xFAnel" : "WiFi");
    auto captions = [&] {
        std::string s;
        for (int i = 0; i < lv->Items.Count(); ++i)
            s += lv->Items[i]->Caption().substr(0, 3) + " ";
        return s;
    };
    const int header_y = 10;
    const int tipo_x = lv->Columns.Items(0)->Width() + lv->Columns.Items(1)->Width() + 20;
    click(lv, tipo_x, header_y);
    EXPECT_EQ(captions(), "Con VPN Ina ") << "by Tipo: Ethernet, T\xFAnel, WiFi";
    click(lv, tipo_x, header_y);
    EXPECT_EQ(captions(), "Ina VPN Con ");
    lv->ColumnSorting = false;
    int column_clicks = 0;
    lv->OnColumnClick = [&](vcl::TObject*, TAurHeaderItem* c) {
        column_clicks += c == lv->Columns.Items(2);
    };
    click(lv, tipo_x, header_y);
    EXPECT_EQ(captions(), "Ina VPN Con ") << "no sorting by the user";
    EXPECT_EQ(column_clicks, 1);

    // Check boxes: a click on the box marks the row and tells OnCheckClick.
    lv->CheckBoxes = true;
    std::vector<std::string> checked;
    lv->OnCheckClick = [&](vcl::TObject*, TAurListItem* i) {
        checked.push_back(i->Caption() + (i->Checked() ? "=1" : "=0"));
    };
    const RECT box = lv->CheckRect(lv->Items[1]);
    click(lv, box.left + 6, box.top + 6);
    EXPECT_TRUE(lv->Items[1]->Checked());
    lv->SetFocus();
    lv->SetSelected(lv->Items[1]);
    key(VK_SPACE);
    EXPECT_EQ(checked, (std::vector<std::string>{"VPN=1", "VPN=0"}));
    lv->Items[0]->SetChecked(true);
    EXPECT_EQ(checked.size(), 2u) << "marks set by program tell nothing";

    // Multiple selection with Ctrl.
    lv->MultiSelect = true;
    click_cell(lv, lv->Items[0], 0);
    const POINT third = cell(lv, lv->Items[2], 0);
    INPUT ctrl[1] = {};
    ctrl[0].type = INPUT_KEYBOARD;
    ctrl[0].ki.wVk = 0x11;
    SendInput(1, ctrl, sizeof(INPUT));
    click(lv, third.x, third.y);
    ctrl[0].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(1, ctrl, sizeof(INPUT));
    pump();
    EXPECT_EQ(lv->SelectionCount(), 2);
    EXPECT_EQ(lv->Selection(1), lv->Items[2]);

    // Headers: dragging a border resizes the column, dragging a caption moves it.
    const int border = lv->Columns.Items(0)->Width();
    mouse(at(lv, border, header_y), MOUSEEVENTF_LEFTDOWN);
    mouse(at(lv, border + 30, header_y), 0);
    mouse(at(lv, border + 30, header_y), MOUSEEVENTF_LEFTUP);
    pump();
    EXPECT_EQ(lv->Columns.Items(0)->Width(), 150);
    Sleep(550);
    mouse(at(lv, 20, header_y), MOUSEEVENTF_LEFTDOWN);
    mouse(at(lv, 200, header_y), 0);
    mouse(at(lv, 200, header_y), MOUSEEVENTF_LEFTUP);
    pump();
    EXPECT_EQ(lv->Columns.Items(0)->Position(), 1) << "Nombre now after Zona";
    EXPECT_EQ(lv->Columns.AtPosition(0), lv->Columns.Items(1));
    EXPECT_EQ(lv->HitTest(10, 30).Column, 1) << "the cells follow their column";
    lv->Columns.Move(1, 0);

    // Hints: the row's text, or what the handler makes of it.
    const POINT nombre = cell(lv, lv->Items[0], 0);
    EXPECT_EQ(lv->HintAt(nombre.x, nombre.y), lv->Items[0]->Caption());
    lv->OnGetHintInfo = [](vcl::TObject*, TAurListItem* i, int, std::string& hint, bool& show) {
        hint = i->Caption() + "\r\n     " + i->SubItem(1);
        show = i->Index() != 2;
    };
    EXPECT_EQ(lv->HintAt(nombre.x, nombre.y),
              lv->Items[0]->Caption() + "\r\n     " + lv->Items[0]->SubItem(1));
    const POINT last = cell(lv, lv->Items[2], 0);
    EXPECT_EQ(lv->HintAt(last.x, last.y), "");
    mouse(at(lv, nombre.x, nombre.y), 0);
    pump();
    EXPECT_EQ(lv->Hint, lv->HintAt(nombre.x, nombre.y)) << "set on hover";

    // Many rows: a vertical bar, and MakeVisible scrolls the row into view.
    lv->Items.BeginUpdate();
    for (int i = 0; i < 40; ++i)
        lv->Items.Add()->SetCaption("fila " + std::to_string(i));
    lv->Items.EndUpdate();
    EXPECT_TRUE(GetWindowLongPtrA(lv->Handle(), GWL_STYLE) & WS_VSCROLL);
    lv->Items[30]->MakeVisible();
    EXPECT_GT(lv->TopRow(), 20);
    const POINT row30 = cell(lv, lv->Items[30], 0);
    EXPECT_EQ(lv->HitTest(row30.x, row30.y).Node, lv->Items[30]);
    lv->Items.Delete(30);
    EXPECT_EQ(lv->Items.Count(), 42);
    lv->Items.Clear();
    EXPECT_EQ(lv->Items.Count(), 0);
    EXPECT_EQ(lv->Selected(), nullptr);
    EXPECT_FALSE(GetWindowLongPtrA(lv->Handle(), GWL_STYLE) & WS_VSCROLL);
}

// A double click tells OnDblClick (and edits nothing); a resize tells OnResize, whose handler
// fits the first column as the services page does; an unfocused list keeps its selection
// shown only without HideSelection.
TEST_F(AurGrid, ListDoubleClickResizeAndHiddenSelection) {
    TAurListView* lv = form->AUAdapters;
    int doubles = 0;
    lv->OnDblClick = [&](vcl::TObject*) { ++doubles; };
    const POINT p = at(lv, cell(lv, lv->Items[0], 1).x, cell(lv, lv->Items[0], 1).y);
    for (DWORD b :
         {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP})
        mouse(p, b);
    pump();
    EXPECT_EQ(doubles, 1);
    EXPECT_EQ(lv->Selected(), lv->Items[0]);
    EXPECT_FALSE(lv->IsEditing());

    lv->OnResize = [lv](vcl::TObject*) {
        lv->Columns.Items(0)->SetWidth(lv->Width() - lv->Columns.Items(1)->Width() -
                                       lv->Columns.Items(2)->Width() - 20);
    };
    lv->SetBounds(lv->Left(), lv->Top(), 400, lv->Height());
    pump();
    EXPECT_EQ(lv->Columns.Items(0)->Width(), 400 - 120 - 60 - 20);

    const POINT row = cell(lv, lv->Items[0], 2);
    form->ENombre->SetFocus();
    EXPECT_EQ(pixel(lv, row.x, row.y - 4), 0xDCDCDCu) << "kept visible, in grey";
    lv->HideSelection = true;
    lv->Invalidate();
    EXPECT_EQ(pixel(lv, row.x, row.y - 4), 0xFFFFFFu) << "hidden while unfocused";
    lv->SetFocus();
    EXPECT_EQ(pixel(lv, row.x, row.y - 4), 0x316AC5u) << "the selection colour when focused";
}

// Zero and negative sizes, far points, missing nodes and columns: quiet answers, no paint fault.
TEST_F(AurGrid, ZeroSizesFarPointsAndMissingThingsAnswerQuietly) {
    TAurListView* lv = form->AUAdapters;
    for (const SIZE size : {SIZE{0, 0}, SIZE{-5, -5}, SIZE{10, 3}}) {
        lv->SetBounds(lv->Left(), lv->Top(), size.cx, size.cy);
        form->PTVArbol->SetBounds(form->PTVArbol->Left(), form->PTVArbol->Top(), size.cx, size.cy);
        form->ProgressBar->SetBounds(0, 0, size.cx, size.cy);
        form->CBComunicacion->SetBounds(12, 236, size.cx, size.cy);
        pump();
        EXPECT_GE(lv->Width(), 0);
        EXPECT_LE(form->ProgressBar->FilledWidth(), std::max(0, form->ProgressBar->Width() - 2));
        EXPECT_EQ(lv->HitTest(5, 100).Node, nullptr);
    }
    lv->SetBounds(12, 90, 320, 110);
    pump();
    for (const POINT p : {POINT{-40000, -40000}, POINT{40000, 40000}, POINT{5, -3}}) {
        const THitInfo hit = lv->HitTest(p.x, p.y);
        EXPECT_EQ(hit.Node, nullptr);
        EXPECT_EQ(lv->HintAt(p.x, p.y), "");
    }
    EXPECT_FALSE(lv->EditCell(nullptr, 1));
    lv->SetEditable(true);
    EXPECT_FALSE(lv->EditCell(lv->Items[0], 7)) << "no such column";
    EXPECT_FALSE(lv->EditCell(lv->Items[0], -1));
    EXPECT_TRUE(IsRectEmpty(&(const RECT&)lv->CellRect(lv->Items[0], 9)));
    EXPECT_EQ(lv->Items[5], nullptr);
    lv->Items.Delete(9);
    EXPECT_EQ(lv->Items.Count(), 3);
    EXPECT_EQ(lv->Items[0]->Cell(7), "");
    EXPECT_EQ(lv->Columns.Items(5), nullptr);
    lv->Columns.Delete(5);
    lv->Columns.Move(0, 9);
    EXPECT_EQ(lv->Columns.Items(0)->Position(), 0);
    lv->Columns.Items(0)->SetWidth(-10);
    EXPECT_EQ(lv->Columns.Items(0)->Width(), lv->Columns.Items(0)->MinWidth);
    // A row deleted by the drop-down's own handler: no editor opens.
    lv->OnDropDown = [lv](vcl::TObject*, int) { lv->Items[0]->Delete(); };
    EXPECT_FALSE(lv->EditCell(lv->Items[0], 1));
    EXPECT_FALSE(lv->IsEditing());
    EXPECT_EQ(lv->Items.Count(), 2);
    // An empty drop-down opens and closes without a choice.
    TAurComboBox* cb = form->CBComunicacion;
    cb->Clear();
    cb->SetFocus();
    cb->SetDroppedDown(true);
    EXPECT_TRUE(cb->DroppedDown());
    key(VK_RETURN);
    EXPECT_FALSE(cb->DroppedDown());
    EXPECT_EQ(cb->ItemIndex(), -1);
}

// Row pictures from an image list: drawn before the caption with their mask, hit as images.
TEST_F(AurGrid, ListRowsShowTheirImages) {
    HMODULE glyphs = load_glyphs();
    ASSERT_NE(glyphs, nullptr);
    HBITMAP square = LoadBitmapA(glyphs, "SUBIR");
    ASSERT_NE(square, nullptr);
    HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 1, 0);
    ASSERT_EQ(ImageList_AddMasked(images, square, RGB(0xFF, 0x00, 0xFF)), 0);
    TAurListView* lv = form->AUAdapters;
    lv->Images = images;
    lv->Items[1]->ImageIndex = 0;
    lv->Invalidate();
    const RECT row = lv->CellRect(lv->Items[1], 0);
    const int mid = (row.top + row.bottom) / 2;
    EXPECT_EQ(pixel(lv, 2 + 8, mid), 0x00C000u) << "the square";
    EXPECT_EQ(pixel(lv, 2 + 1, mid), 0xFFFFFFu) << "the mask";
    EXPECT_EQ(lv->HitTest(2 + 8, mid).Part, hpImage);
    EXPECT_EQ(lv->HitTest(2 + 30, mid).Part, hpCell);
    lv->Images = nullptr;
    ImageList_Destroy(images);
    DeleteObject(square);
    FreeLibrary(glyphs);
}

TEST_F(AurGrid, TreeMarksStayConsistentExpansionAsksAndDeletionTells) {
    TAurTreeView* tv = form->PTVArbol;
    std::vector<std::string> gone;
    tv->OnDeletion = [&](vcl::TObject*, TAurTreeNode* n) { gone.push_back(n->Text()); };
    // Children loaded when the node first expands; another node refuses.
    tv->OnExpanding = [&](vcl::TObject*, TAurTreeNode* n, bool& allow) {
        if (n == form->DiscoC && n->Count() == 0) {
            auto* win = tv->AddChildObject(n, "Windows", nullptr);
            win->SetChecked(n->Checked());
            tv->AddChildObject(n, "Usuarios", nullptr)->SetChecked(n->Checked());
            tv->InsertObject(win, "Archivos", nullptr)->SetChecked(n->Checked());
        }
        allow = n != form->DiscoD;
    };
    EXPECT_TRUE(form->DiscoC->HasChildren()) << "a button before any child exists";
    const RECT c_cell = tv->CellRect(form->DiscoC, 0);
    const int button_x = 2 + 1 * tv->Indent + tv->Indent / 2;
    EXPECT_EQ(tv->HitTest(button_x, c_cell.top + 8).Part, hpButton);
    click(tv, button_x, c_cell.top + 8);
    ASSERT_TRUE(form->DiscoC->Expanded());
    ASSERT_EQ(form->DiscoC->Count(), 3);
    EXPECT_EQ(form->DiscoC->Item(0)->Text(), "Archivos") << "inserted before its sibling";
    form->DiscoD->SetHasChildren(true);
    form->DiscoD->Expand();
    EXPECT_FALSE(form->DiscoD->Expanded()) << "refused";
    std::string order;
    for (TAurTreeNode* n = tv->GetFirstNode(); n; n = n->GetNext())
        order += n->Text().substr(0, 3) + " ";
    EXPECT_EQ(order, "Mi  Dis Arc Win Usu Dat Cor ");

    // A click on a box marks the node and its loaded children; the parents sum it up.
    int clicks = 0;
    tv->OnCheckClick = [&](vcl::TObject*, TAurTreeNode*) { ++clicks; };
    const RECT box = tv->CheckRect(form->DiscoC);
    ASSERT_FALSE(IsRectEmpty(&box));
    click(tv, box.left + 6, box.top + 6);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(form->DiscoC->CheckState(), csChecked);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(form->DiscoC->Item(i)->CheckState(), csChecked);
    EXPECT_EQ(form->MiPC->CheckState(), csGrayed) << "D: is not marked";
    EXPECT_EQ(form->Correo->CheckState(), csUnchecked);
    EXPECT_TRUE(IsRectEmpty(&(const RECT&)tv->CheckRect(form->Correo))) << "a plain node";
    // One child unmarked by program: its parent grayed; without AllowGrayed, unchecked.
    form->DiscoC->Item(1)->SetChecked(false);
    EXPECT_EQ(form->DiscoC->CheckState(), csGrayed);
    EXPECT_EQ(form->MiPC->CheckState(), csGrayed);
    form->DiscoC->AllowGrayed = false;
    form->DiscoC->Item(1)->SetChecked(false);
    EXPECT_EQ(form->DiscoC->CheckState(), csUnchecked);
    form->DiscoC->AllowGrayed = true;
    // Every child marked: the parents checked.
    form->DiscoC->SetChecked(true);
    form->DiscoD->SetChecked(true);
    EXPECT_EQ(form->MiPC->CheckState(), csChecked);
    // The root unmarked: everything below with it. Space on the selected node marks it again.
    tv->SetSelected(form->MiPC);
    tv->SetFocus();
    key(VK_SPACE);
    EXPECT_EQ(form->MiPC->CheckState(), csUnchecked);
    EXPECT_EQ(form->DiscoC->Item(2)->CheckState(), csUnchecked);
    key(VK_SPACE);
    EXPECT_EQ(form->DiscoC->Item(2)->CheckState(), csChecked);
    EXPECT_EQ(clicks, 3);
    // Without AutoCheck a mark stays with its node.
    tv->AutoCheck = false;
    form->DiscoD->SetChecked(false);
    EXPECT_EQ(form->MiPC->CheckState(), csChecked);
    tv->AutoCheck = true;

    // Keys: Left closes, Right opens, then goes to the first child.
    tv->SetSelected(form->DiscoC);
    key(VK_LEFT);
    EXPECT_FALSE(form->DiscoC->Expanded());
    key(VK_RIGHT);
    EXPECT_TRUE(form->DiscoC->Expanded());
    key(VK_RIGHT);
    EXPECT_EQ(tv->Selected()->Text(), "Archivos");
    // Closing a branch moves a selection inside it to the node.
    form->DiscoC->Collapse();
    EXPECT_EQ(tv->Selected(), form->DiscoC);
    // AutoExpand opens what the user selects; sorted by text, children keep their order.
    tv->AutoExpand = true;
    key(VK_UP); // to Mi PC, already open
    key(VK_DOWN);
    EXPECT_TRUE(form->DiscoC->Expanded());
    form->DiscoC->Collapse();
    tv->SortType = stText;
    tv->AddChildObject(form->MiPC, "Agenda", nullptr);
    EXPECT_EQ(form->MiPC->GetFirstChild()->Text(), "Agenda");
    EXPECT_EQ(form->MiPC->Item(2)->Text(), "Disco local (C:)");
    form->MiPC->GetFirstChild()->Delete();
    tv->SortType = stNone;
    tv->AutoExpand = false;
    tv->SetSelected(form->DiscoC);
    // HotTrack follows the pointer; tool tips are the tree's hints.
    tv->HotTrack = true;
    const RECT d_cell = tv->CellRect(form->DiscoD, 0);
    mouse(at(tv, d_cell.left + 60, d_cell.top + 8), 0);
    pump();
    EXPECT_EQ(tv->HotNode(), form->DiscoD);
    tv->HotTrack = false;
    tv->SetToolTips(true);
    EXPECT_TRUE(tv->ShowHint);
    // A caption edited in place when OnEditing allows it, and not when it refuses.
    int asked = 0;
    bool allowed = true;
    tv->OnEditing = [&](vcl::TObject*, TAurTreeNode*, bool& allow) {
        ++asked;
        allow = allowed;
    };
    std::string renamed;
    tv->OnEdited = [&](vcl::TObject*, TAurTreeNode* n, std::string& text) {
        renamed = n->Text() + " -> " + text;
    };
    key(kVkF2);
    ASSERT_TRUE(tv->IsEditing());
    type("c");
    key(VK_RETURN);
    EXPECT_EQ(renamed, "Disco local (C:) -> c");
    EXPECT_EQ(form->DiscoC->Text(), "c");
    form->DiscoC->SetText("Disco local (C:)");
    allowed = false;
    key(kVkF2);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(tv->IsEditing());

    // Deletion is told for the node and each node below it, and on destruction of the tree.
    gone.clear();
    form->DiscoC->Delete();
    EXPECT_EQ(gone.size(), 4u);
    EXPECT_EQ(gone.back(), "Disco local (C:)");
    EXPECT_EQ(tv->Selected(), nullptr);
    EXPECT_EQ(form->MiPC->Count(), 1);
    gone.clear();
    delete form;
    form = nullptr;
    EXPECT_EQ(gone, (std::vector<std::string>{"Datos (D:)", "Mi PC", "Correo"}))
        << "the roots sorted";
}

} // namespace
