// The grid control: rows of nodes, headers, marks, selection, scrolling, sorting, editors.
#include "aurctrl/Aurtreegrid.h"

#include "aurctrl/Aurcombo.h"
#include "aurctrl/Auredits.h"

#include "aurdraw.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>

namespace aurctrl {

namespace {

constexpr int kBorderGrip = 3; // pixels either side of a header border that resize
constexpr int kTextPad = 3;

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative char values other than EOF.
std::string lower(const std::string& s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A null list or a failed size query gives 0, so layout code can add the result without a check of
// its own.
int images_width(HIMAGELIST images) {
    int w = 0, h = 0;
    return images && ImageList_GetIconSize(images, &w, &h) ? w : 0;
}

int images_height(HIMAGELIST images) {
    int w = 0, h = 0;
    return images && ImageList_GetIconSize(images, &w, &h) ? h : 0;
}

} // namespace

TDCCustomTreeGrid::TDCCustomTreeGrid(vcl::TComponent* owner) : TAurCustomControl(owner) {
    // Column changes go through the same refresh as node changes, because they too can move cells
    // and alter what has to be painted.
    Columns.OnChange = [this] { changed(); };
}

TDCCustomTreeGrid::~TDCCustomTreeGrid() {
    // Dropped first, so that the columns cannot call changed() on a grid that is being taken
    // apart.
    Columns.OnChange = nullptr;
    // The editors outlive this part of the grid (their windows go with its window): they
    // must not call back into it.
    if (combo_)
        combo_->OnCloseUp = nullptr;
    if (edit_) {
        edit_->OnExit = nullptr;
        edit_->OnKeyDown = nullptr;
    }
    // While this is set, node_gone raises neither Deletion nor SelectionChanged.
    deleting_all_ = true;
    for (TDCTreeGridNode* n : root_.children_)
        delete n;
    root_.children_.clear();
}

// ---- nodes

TDCTreeGridNode* TDCCustomTreeGrid::AddChildObject(TDCTreeGridNode* parent, const std::string& text,
                                                   void* data) {
    TDCTreeGridNode* n = CreateNode();
    n->text_ = text;
    n->Data = data;
    // A top-level node has a null parent_, although it is stored in root_.children_. Walks up the
    // tree therefore end at null, and code that needs the sibling list has to pick root_ itself,
    // as the next line does.
    n->parent_ = parent;
    (parent ? parent->children_ : root_.children_).push_back(n);
    changed();
    return n;
}

TDCTreeGridNode* TDCCustomTreeGrid::InsertObject(TDCTreeGridNode* sibling, const std::string& text,
                                                 void* data) {
    // Without a sibling there is no place to insert at, so the node goes to the end of the top
    // level.
    if (!sibling)
        return AddChildObject(nullptr, text, data);
    TDCTreeGridNode* n = CreateNode();
    n->text_ = text;
    n->Data = data;
    n->parent_ = sibling->parent_;
    auto& list = sibling->parent_ ? sibling->parent_->children_ : root_.children_;
    // The new node takes the sibling's place and the sibling moves down by one: inserting before
    // index 2 makes the new node index 2 and the sibling index 3.
    list.insert(list.begin() + sibling->Index(), n);
    changed();
    return n;
}

TDCTreeGridNode* TDCCustomTreeGrid::GetFirstNode() const {
    return root_.children_.empty() ? nullptr : root_.children_.front();
}

int TDCCustomTreeGrid::RootCount() const {
    return static_cast<int>(root_.children_.size());
}

TDCTreeGridNode* TDCCustomTreeGrid::Root(int index) const {
    return root_.Item(index);
}

int TDCCustomTreeGrid::NodeCount() const {
    int n = 0;
    for (TDCTreeGridNode* p = GetFirstNode(); p; p = p->GetNext())
        ++n;
    return n;
}

// The update bracket holds back changed(), so emptying the tree costs one refresh at the end and
// not one per node. Taking nodes from the back avoids shifting the others in the list. top_ is
// reset inside the bracket so that the refresh starts from the first row.
void TDCCustomTreeGrid::Clear() {
    BeginUpdate();
    while (!root_.children_.empty())
        root_.children_.back()->Delete();
    top_ = 0;
    EndUpdate();
}

void TDCCustomTreeGrid::EndUpdate() {
    // Brackets nest: just the call that brings the counter from 1 to 0 refreshes. A surplus call
    // finds 0 and does nothing, so the counter cannot go negative.
    if (updating_ > 0 && --updating_ == 0)
        changed();
}

// Takes a node and its subtree out of the grid and frees them. Children go first, so Deletion
// reaches descendants before their ancestors. The loop ends because the call for a child erases it
// from this node's list.
void TDCCustomTreeGrid::node_gone(TDCTreeGridNode* node) {
    while (!node->children_.empty())
        node_gone(node->children_.back());
    if (editing_node_ == node) {
        // Cleared before the editors are hidden: if hiding one sets off its exit or close-up
        // handler, EndEdit finds no node and returns, so no text is written to a row that is going
        // away.
        editing_node_ = nullptr;
        if (combo_)
            combo_->SetVisible(false);
        if (edit_)
            edit_->SetVisible(false);
    }
    if (!deleting_all_)
        Deletion(node);
    const bool was_selected = node->selected_;
    // The grid's remembered pointers to the node are dropped before it is freed. A new member that
    // holds on to a node needs the same treatment here, or it would dangle.
    if (focused_ == node)
        focused_ = nullptr;
    if (anchor_ == node)
        anchor_ = nullptr;
    if (hint_node_ == node)
        hint_node_ = nullptr;
    if (hot_node_ == node)
        hot_node_ = nullptr;
    if (press_node_ == node)
        press_node_ = nullptr;
    auto& list = node->parent_ ? node->parent_->children_ : root_.children_;
    list.erase(std::remove(list.begin(), list.end(), node), list.end());
    // Raised once the node has left its list but before the delete, so a handler can still read
    // the node while the tree no longer contains it.
    if (was_selected && !deleting_all_)
        SelectionChanged(node, false);
    delete node;
    changed();
}

// AutoCheck: a checked or unchecked node gives its mark to its loaded descendants; each
// ancestor is checked when all its boxed children are, unchecked when none is marked, grayed
// (or unchecked, without AllowGrayed) in between.
void TDCCustomTreeGrid::spread_check(TDCTreeGridNode* node) {
    // Grayed is not handed down: such a node leaves its descendants as they are, and just the
    // ancestors are worked out again.
    if (node->check_ != csGrayed) {
        std::function<void(TDCTreeGridNode*)> down = [&](TDCTreeGridNode* n) {
            for (TDCTreeGridNode* c : n->children_) {
                if (c->NodeType == ntCheckBox)
                    c->check_ = node->check_;
                // The descent goes on below nodes without a box, so boxed nodes under a plain one
                // get the mark as well.
                down(c);
            }
        };
        down(node);
    }
    // Works from the nearest ancestor upwards, because each result is an input for the next one.
    // Ancestors without a box are passed over and the walk continues above them.
    for (TDCTreeGridNode* p = node->parent_; p; p = p->parent_) {
        if (p->NodeType != ntCheckBox)
            continue;
        // With three boxed children, one checked, one grayed and one unchecked, boxed is 3,
        // checked is 1 and marked is 2. That is neither all nor none, so the parent turns grayed,
        // or unchecked without AllowGrayed.
        int boxed = 0, checked = 0, marked = 0;
        for (TDCTreeGridNode* c : p->children_) {
            if (c->NodeType != ntCheckBox)
                continue;
            ++boxed;
            checked += c->check_ == csChecked;
            marked += c->check_ != csUnchecked;
        }
        if (boxed == 0)
            continue;
        p->check_ = checked == boxed ? csChecked
                    : marked == 0    ? csUnchecked
                    : p->AllowGrayed ? csGrayed
                                     : csUnchecked;
    }
}

// Shared by clicks on the box and the space key. A grayed box becomes checked, since just
// csChecked turns to csUnchecked. CheckClicked comes after the change, so a handler reads the new
// state.
void TDCCustomTreeGrid::user_toggle(TDCTreeGridNode* node) {
    if (!node || !CheckBoxes || node->NodeType != ntCheckBox || !Enabled())
        return;
    node->SetCheckState(node->check_ == csChecked ? csUnchecked : csChecked);
    CheckClicked(node);
}

// ---- selection

void TDCCustomTreeGrid::select_only(TDCTreeGridNode* node) {
    // The rows that lose the selection are gathered first and reported later. Flags, focused_ and
    // anchor_ are thus settled before the first SelectionChanged, and a handler sees the final
    // selection. A null node clears the selection.
    std::vector<TDCTreeGridNode*> dropped;
    for (TDCTreeGridNode* n = GetFirstNode(); n; n = n->GetNext())
        if (n->selected_ && n != node) {
            n->selected_ = false;
            dropped.push_back(n);
        }
    // Read before the flag is set below; otherwise the gaining row would look selected already and
    // its event would be lost.
    const bool newly = node && !node->selected_;
    if (node)
        node->selected_ = true;
    focused_ = node;
    anchor_ = node;
    for (TDCTreeGridNode* n : dropped)
        SelectionChanged(n, false);
    if (newly)
        SelectionChanged(node, true);
    changed();
}

void TDCCustomTreeGrid::SetSelectedNode(TDCTreeGridNode* node) {
    select_only(node);
    if (node)
        node->MakeVisible();
}

int TDCCustomTreeGrid::SelectionCount() const {
    int n = 0;
    for (TDCTreeGridNode* p = GetFirstNode(); p; p = p->GetNext())
        n += p->selected_;
    return n;
}

TDCTreeGridNode* TDCCustomTreeGrid::Selection(int index) const {
    for (TDCTreeGridNode* p = GetFirstNode(); p; p = p->GetNext())
        if (p->selected_ && index-- == 0)
            return p;
    return nullptr;
}

// Applies a click or key move to the selection. With MultiSelect, Ctrl flips one row and makes it
// the new anchor, while Shift selects the span from the anchor to the row. In the other cases the
// row becomes the sole selection.
void TDCCustomTreeGrid::move_focus(TDCTreeGridNode* node, TShiftState shift) {
    if (!node)
        return;
    if (MultiSelect && (shift & ssCtrl)) {
        node->selected_ = !node->selected_;
        focused_ = node;
        anchor_ = node;
        SelectionChanged(node, node->selected_);
    } else if (MultiSelect && (shift & ssShift) && anchor_) {
        const std::vector<TDCTreeGridNode*> shown = rows();
        const int a = row_of(anchor_), b = row_of(node);
        // The span may run either way: an anchor on row 5 and a target on row 2 give 2 to 5. Shown
        // rows outside it are deselected, and rows that keep their state raise no event.
        const int from = std::min(a, b), to = std::max(a, b);
        for (int i = 0; i < static_cast<int>(shown.size()); ++i) {
            const bool on = i >= from && i <= to;
            if (shown[static_cast<size_t>(i)]->selected_ != on) {
                shown[static_cast<size_t>(i)]->selected_ = on;
                SelectionChanged(shown[static_cast<size_t>(i)], on);
            }
        }
        // anchor_ stays put, so the next Shift move measures its span from the same row again.
        focused_ = node;
    } else {
        select_only(node);
    }
    node->MakeVisible();
    changed();
}

// ---- layout

std::vector<TDCTreeGridNode*> TDCCustomTreeGrid::rows() const {
    std::vector<TDCTreeGridNode*> out;
    std::function<void(const std::vector<TDCTreeGridNode*>&)> walk =
        [&](const std::vector<TDCTreeGridNode*>& list) {
            for (TDCTreeGridNode* n : list) {
                out.push_back(n);
                if (n->expanded_)
                    walk(n->children_);
            }
        };
    walk(root_.children_);
    return out;
}

int TDCCustomTreeGrid::row_of(const TDCTreeGridNode* node) const {
    const std::vector<TDCTreeGridNode*> shown = rows();
    const auto it = std::find(shown.begin(), shown.end(), node);
    // -1 stands for a node not on display, such as one below a collapsed parent.
    return it == shown.end() ? -1 : static_cast<int>(it - shown.begin());
}

int TDCCustomTreeGrid::RowHeight() const {
    auto* self = const_cast<TDCCustomTreeGrid*>(this);
    const int text = draw::text_size(self->Font.Handle(), "Wg").cy;
    // The tallest need wins: text of height 16 with images of height 24 gives max(17, 20, 25) =
    // 25. The result is at least 17, so the divisions by the row height cannot meet zero.
    return std::max({17, text + 4, images_height(Images) + 1});
}

int TDCCustomTreeGrid::visible_rows() const {
    RECT r{0, 0, Width(), Height()};
    if (HandleAllocated())
        GetClientRect(const_cast<TDCCustomTreeGrid*>(this)->Handle(), &r);
    // Counts whole rows below the header: 200 pixels of client height, a header of 20 and rows of
    // 17 give 180 / 17 = 10. The client rectangle is used when there is a window, as it leaves out
    // borders and scroll bars.
    return std::max(0, (r.bottom - HeaderHeight()) / RowHeight());
}

// Takes a place on screen, not a column index; moving columns makes the two differ. Passing
// Columns.Count() gives the right edge of the last column, which the painting code relies on.
int TDCCustomTreeGrid::column_left(int position) const {
    int x = 0;
    for (int p = 0; p < position && p < Columns.Count(); ++p)
        x += Columns.AtPosition(p)->Width();
    return x;
}

// Finds where column 0's text starts, so that EditCell can put the editor over it. The steps
// repeat the offsets of paint_row and have to stay in line with them. For Level() 1, an extra root
// level, Indent 20, a check box and no image, a first column at 0 gives 2 + 40 + 16 = 58.
int TDCCustomTreeGrid::text_left(const TDCTreeGridNode* node) const {
    const TAurHeaderItem* first = Columns.Items(0);
    int x = (first ? column_left(first->Position()) : 0) + 2;
    const int levels = node->Level() + ((ShowRoot && (ShowButtons || ShowLines)) ? 1 : 0);
    x += levels * Indent;
    if (CheckBoxes && node->NodeType == ntCheckBox)
        x += 13 + 3;
    if (Images && (node->ImageIndex >= 0 || node->SelectedIndex >= 0))
        x += images_width(Images) + 3;
    return x;
}

RECT TDCCustomTreeGrid::CellRect(TDCTreeGridNode* node, int column) const {
    const int row = row_of(node);
    // The extra row lets the partly visible one at the bottom count as on screen. An empty
    // rectangle is the answer for a cell that cannot be shown, and callers test for it.
    if (row < top_ || row >= top_ + visible_rows() + 1)
        return RECT{0, 0, 0, 0};
    const int y = HeaderHeight() + (row - top_) * RowHeight();
    RECT client{0, 0, Width(), Height()};
    if (HandleAllocated())
        GetClientRect(const_cast<TDCCustomTreeGrid*>(this)->Handle(), &client);
    if (Columns.Count() == 0)
        return column == 0 ? RECT{0, y, client.right, y + RowHeight()} : RECT{0, 0, 0, 0};
    const TAurHeaderItem* c = Columns.Items(column);
    if (!c)
        return RECT{0, 0, 0, 0};
    const int left = column_left(c->Position());
    return RECT{left, y, left + c->Width(), y + RowHeight()};
}

RECT TDCCustomTreeGrid::CheckRect(TDCTreeGridNode* node) const {
    RECT cell = CellRect(node, 0);
    if (IsRectEmpty(&cell) || !CheckBoxes || node->NodeType != ntCheckBox)
        return RECT{0, 0, 0, 0};
    const TAurHeaderItem* first = Columns.Items(0);
    const int levels = node->Level() + ((ShowRoot && (ShowButtons || ShowLines)) ? 1 : 0);
    const int x = (first ? column_left(first->Position()) : 0) + 2 + levels * Indent;
    // Centres the 13 pixel box in the row: with rows of 21 it starts (21 - 13) / 2 = 4 pixels
    // down.
    const int y = cell.top + (RowHeight() - 13) / 2;
    return RECT{x, y, x + 13, y + 13};
}

THitInfo TDCCustomTreeGrid::HitTest(int x, int y) const {
    THitInfo hit;
    if (y < HeaderHeight()) {
        hit.Part = hpHeader;
        for (int p = 0; p < Columns.Count(); ++p) {
            const TAurHeaderItem* c = Columns.AtPosition(p);
            const int right = column_left(p) + c->Width();
            // Borders are tried before the column's own area, so a strip on both sides resizes.
            // For a column from 0 to 100, x from 97 to 103 counts as its border, though 101
            // already lies in the next column.
            if (std::abs(x - right) <= kBorderGrip) {
                hit.Part = hpHeaderBorder;
                hit.Column = c->Index();
                return hit;
            }
            if (x >= column_left(p) && x < right)
                hit.Column = c->Index();
        }
        if (hit.Column < 0)
            hit.Part = hpNowhere;
        return hit;
    }
    // Turns the height into a row number: with top_ 5, a header of 20 and rows of 17, y = 60 gives
    // 5 + 40 / 17 = 7.
    const int row = top_ + (y - HeaderHeight()) / RowHeight();
    const std::vector<TDCTreeGridNode*> shown = rows();
    if (y < HeaderHeight() || row < 0 || row >= static_cast<int>(shown.size()))
        return hit;
    TDCTreeGridNode* node = shown[static_cast<size_t>(row)];
    hit.Node = node;
    if (Columns.Count() == 0) {
        hit.Column = 0;
    } else {
        for (int p = 0; p < Columns.Count(); ++p)
            if (x >= column_left(p) && x < column_left(p) + Columns.AtPosition(p)->Width())
                hit.Column = Columns.AtPosition(p)->Index();
    }
    // A point to the right of the last column keeps its Node but has no column, so callers that
    // need a cell have to look at Part or Column and not at Node alone.
    hit.Part = hit.Column < 0 ? hpNowhere : hpCell;
    if (hit.Column != 0)
        return hit;
    const TAurHeaderItem* first = Columns.Items(0);
    const int base = (first ? column_left(first->Position()) : 0) + 2;
    const int levels = node->Level() + ((ShowRoot && (ShowButtons || ShowLines)) ? 1 : 0);
    if (ShowButtons && node->HasChildren() && levels > 0) {
        // The same centre that paint_row gives the button: base 2, two levels and Indent 20 make 2
        // + 20 + 10 = 32, so x from 26 to 38 hits it. With zero levels there is no room for a
        // button and none is tested.
        const int cx = base + (levels - 1) * Indent + Indent / 2;
        if (x >= cx - 6 && x <= cx + 6)
            hit.Part = hpButton;
    }
    const RECT check = CheckRect(node);
    if (!IsRectEmpty(&check) && x >= check.left - 1 && x < check.right + 1)
        hit.Part = hpCheck;
    // 16 is the box of 13 and its gap of 3, the same step paint_row takes before it draws the
    // image.
    const int image_left = base + levels * Indent + (IsRectEmpty(&check) ? 0 : 16);
    if (Images && node->ImageIndex >= 0 && x >= image_left && x < image_left + images_width(Images))
        hit.Part = hpImage;
    return hit;
}

// ---- scrolling

void TDCCustomTreeGrid::update_scroll() {
    if (!HandleAllocated() || in_scroll_update_ || updating_)
        return;
    in_scroll_update_ = true;
    const int total = static_cast<int>(rows().size());
    const int page = visible_rows();
    const bool need = total > page && page > 0;
    const bool shown = (GetWindowLongPtrA(Handle(), GWL_STYLE) & WS_VSCROLL) != 0;
    if (need != shown)
        ShowScrollBar(Handle(), SB_VERT, need ? TRUE : FALSE);
    // Pulls the view back after rows have gone: with 12 rows, a page of 10 and top_ at 5, top_
    // becomes 2, so the last page stays filled.
    top_ = std::clamp(top_, 0, std::max(0, total - page));
    if (need) {
        SCROLLINFO si{};
        si.cbSize = sizeof si;
        si.fMask = SIF_ALL;
        si.nMin = 0;
        // With nMax at total - 1 and nPage set, Windows limits the thumb to total - page, which is
        // also the highest value top_ may take.
        si.nMax = total - 1;
        si.nPage = static_cast<UINT>(page);
        si.nPos = top_;
        SetScrollInfo(Handle(), SB_VERT, &si, TRUE);
    }
    in_scroll_update_ = false;
}

void TDCCustomTreeGrid::scroll_to(int top) {
    const int total = static_cast<int>(rows().size());
    // Out of range targets are clamped here, which is why callers can pass top_ - 1 or top_ + page
    // unchecked.
    top_ = std::clamp(top, 0, std::max(0, total - std::max(1, visible_rows())));
    if (HandleAllocated() && (GetWindowLongPtrA(Handle(), GWL_STYLE) & WS_VSCROLL))
        SetScrollPos(Handle(), SB_VERT, top_, TRUE);
    // The editor is a window of its own and does not move with its row, so the edit is stored and
    // closed when the view scrolls.
    if (IsEditing())
        EndEdit(true);
    Invalidate();
}

// The common refresh after nodes, columns or selection change. Inside an update bracket it does
// nothing, and the last EndUpdate makes up for it.
void TDCCustomTreeGrid::changed() {
    if (updating_)
        return;
    update_scroll();
    Invalidate();
}

// ---- sorting

void TDCCustomTreeGrid::CustomSort(const TNodeCompare& compare) {
    const TNodeCompare by_text = [](TDCTreeGridNode* a, TDCTreeGridNode* b) {
        const std::string x = lower(a->Text()), y = lower(b->Text());
        return x < y ? -1 : x > y ? 1 : 0;
    };
    const TNodeCompare& cmp = compare ? compare : by_text;
    std::function<void(std::vector<TDCTreeGridNode*>&)> sort_level =
        [&](std::vector<TDCTreeGridNode*>& list) {
            std::stable_sort(list.begin(), list.end(),
                             [&](TDCTreeGridNode* a, TDCTreeGridNode* b) { return cmp(a, b) < 0; });
            for (TDCTreeGridNode* n : list)
                sort_level(n->children_);
        };
    sort_level(root_.children_);
    changed();
}

void TDCCustomTreeGrid::SortByColumn(int column, bool ascending) {
    // ColumnCompare may supply an order of its own for the column; an empty result falls back to
    // the cell text, where "10" comes before "9".
    TNodeCompare cmp = ColumnCompare(column);
    if (!cmp)
        cmp = [column](TDCTreeGridNode* a, TDCTreeGridNode* b) {
            const std::string x = lower(a->Cell(column)), y = lower(b->Cell(column));
            return x < y ? -1 : x > y ? 1 : 0;
        };
    sort_column_ = column;
    sort_ascending_ = ascending;
    // Descending order swaps the arguments and does not reverse the result, so equal rows keep
    // their order in both directions.
    CustomSort(
        [&](TDCTreeGridNode* a, TDCTreeGridNode* b) { return ascending ? cmp(a, b) : cmp(b, a); });
}

// ---- editing

bool TDCCustomTreeGrid::CanEdit(TDCTreeGridNode*, int column) {
    if (ReadOnly)
        return false;
    const TAurHeaderItem* c = Columns.Items(column);
    // Where no column is defined for the index, just column 0 can be edited, which covers a grid
    // without columns.
    return c ? c->Editable : column == 0;
}

// Opens an editor over a cell and returns whether it did. A column with drop-down strings gets the
// combo box, others the plain edit. The result is stored later by EndEdit.
bool TDCCustomTreeGrid::EditCell(TDCTreeGridNode* node, int column) {
    if (IsEditing())
        EndEdit(true);
    if (!node || !Enabled() || !CanEdit(node, column))
        return false;
    // Has to come before CellRect, which gives an empty rectangle for a row out of view.
    node->MakeVisible();
    RECT r = CellRect(node, column);
    if (IsRectEmpty(&r))
        return false;
    if (column == 0)
        r.left = text_left(node) - 1;
    // Set before the hook runs, so that node_gone can clear it if the hook deletes this row. The
    // comparison after DropDown then notices without touching the freed node.
    editing_node_ = node;
    editing_column_ = column;
    DropDown(node, column); // may change the column's strings
    if (editing_node_ != node)
        return false; // the hook deleted the row
    TAurHeaderItem* c = Columns.Items(column);
    if (c && c->DropDownStrings.Count() > 0) {
        // Made on first use and kept for later edits. It is hidden before it gets its parent, so
        // that it does not appear before it has its bounds.
        if (!combo_) {
            combo_ = new TAurComboBox(this);
            combo_->SetVisible(false);
            combo_->SetParent(this);
            combo_->OnCloseUp = [this](TObject*, bool chosen) {
                // EndEdit itself closes the list, which can raise this event again; the
                // ending_edit_ test keeps that from starting a second end.
                if (IsEditing() && !ending_edit_)
                    EndEdit(chosen);
            };
        }
        combo_->Font = Font;
        combo_->Items.Clear();
        for (int i = 0; i < c->DropDownStrings.Count(); ++i)
            combo_->Items.Add(c->DropDownStrings.Strings(i));
        combo_->SetItemIndex(combo_->Items.IndexOf(node->Cell(column)));
        combo_->SetBounds(r.left, r.top, r.right - r.left, r.bottom - r.top);
        combo_->SetVisible(true);
        combo_->SetFocus();
        combo_->SetDroppedDown(true);
        return true;
    }
    if (!edit_) {
        edit_ = new TAurEdit(this);
        edit_->SetVisible(false);
        edit_->SetParent(this);
        edit_->OnKeyDown = [this](TObject*, WORD& key, TShiftState) {
            if (key == VK_RETURN || key == VK_ESCAPE) {
                // Enter stores the text and Escape drops it. Zeroing the key afterwards marks it
                // as used.
                EndEdit(key == VK_RETURN);
                key = 0;
            }
        };
        edit_->OnExit = [this](TObject*) {
            // Moving the focus elsewhere stores the text. Hiding the edit inside EndEdit can also
            // make it lose the focus, and the flag filters that case out.
            if (IsEditing() && !ending_edit_)
                EndEdit(true);
        };
    }
    edit_->Font = Font;
    edit_->SetText(node->Cell(column));
    edit_->SetBounds(r.left, r.top, r.right - r.left, r.bottom - r.top);
    edit_->SetVisible(true);
    edit_->SetFocus();
    edit_->SelectAll();
    return true;
}

// Closes the open editor and, if accepted, writes its text to the cell. Without an edit, or while
// one is already ending, it does nothing, so handlers may call it freely.
void TDCCustomTreeGrid::EndEdit(bool accept) {
    if (!editing_node_ || ending_edit_)
        return;
    ending_edit_ = true;
    TDCTreeGridNode* node = editing_node_;
    const int column = editing_column_;
    const bool with_combo = combo_ && combo_->Visible();
    // Read before the editors are hidden. A visible combo box marks which of the two was in use,
    // since both may exist from earlier edits.
    std::string text = with_combo ? combo_->Text() : edit_ ? edit_->Text() : node->Cell(column);
    editing_node_ = nullptr;
    if (with_combo) {
        combo_->SetDroppedDown(false);
        combo_->SetVisible(false);
    } else if (edit_) {
        edit_->SetVisible(false);
    }
    // Gives the keyboard back to the grid, as the editor that held the focus is now hidden.
    if (Visible() && Enabled())
        SetFocus();
    if (accept) {
        Edited(node, column, text); // the handler may change the text
        node->SetCell(column, text);
    }
    ending_edit_ = false;
}

// ---- hints

std::string TDCCustomTreeGrid::HintAt(int x, int y) {
    const THitInfo hit = HitTest(x, y);
    if (!hit.Node)
        return std::string();
    // A point beyond the last column has Column -1 and falls back to the text of column 0.
    // GetHintInfo still gets the real column and may change the text or turn the hint off.
    std::string hint = hit.Node->Cell(std::max(0, hit.Column));
    bool show = true;
    GetHintInfo(hit.Node, hit.Column, hint, show);
    return show ? hint : std::string();
}

// ---- input

void TDCCustomTreeGrid::MouseDown(vcl::TMouseButton b, int x, int y) {
    // Stored before the hit test, because Edited handlers may change the rows that the test looks
    // at.
    if (IsEditing())
        EndEdit(true);
    press_node_ = nullptr;
    const THitInfo hit = HitTest(x, y);
    if (b == vcl::mbLeft && hit.Part == hpHeaderBorder && ColumnResizing) {
        drag_ = dragResize;
        drag_column_ = hit.Column;
        drag_start_x_ = x;
        drag_start_width_ = Columns.Items(hit.Column)->Width();
        return;
    }
    if (b == vcl::mbLeft && (hit.Part == hpHeader || hit.Part == hpHeaderBorder)) {
        // A press on a header is not yet a move or a click; MouseUp decides from the distance
        // travelled. Border presses also land here when ColumnResizing is off.
        drag_ = dragMove;
        drag_column_ = hit.Column;
        drag_position_ = Columns.Items(hit.Column)->Position();
        drag_start_x_ = x;
        return;
    }
    if (!hit.Node)
        return;
    if (b == vcl::mbLeft && hit.Part == hpButton) {
        hit.Node->SetExpanded(!hit.Node->Expanded());
        return;
    }
    if (b == vcl::mbLeft && hit.Part == hpCheck) {
        user_toggle(hit.Node);
        return;
    }
    // Taken before move_focus changes the state. It records whether the row was focused and
    // selected before this press, which MouseUp needs to tell an editing click from a selecting
    // one.
    press_was_selected_ = hit.Node == focused_ && hit.Node->selected_;
    press_node_ = b == vcl::mbLeft ? hit.Node : nullptr;
    press_column_ = hit.Column;
    const TShiftState shift = KeyShiftState();
    if (b == vcl::mbRight && hit.Node->selected_)
        return; // a right click keeps a selection it falls in
    move_focus(hit.Node, b == vcl::mbLeft ? shift : 0);
}

void TDCCustomTreeGrid::MouseMove(int x, int y) {
    if (drag_ == dragResize && pressed()) {
        if (TAurHeaderItem* c = Columns.Items(drag_column_))
            c->SetWidth(drag_start_width_ + x - drag_start_x_);
        return;
    }
    if (HotTrack) {
        TDCTreeGridNode* hot = HitTest(x, y).Node;
        // Repaints when the row under the pointer changes and not on each mouse move.
        if (hot != hot_node_) {
            hot_node_ = hot;
            Invalidate();
        }
    }
    if (ShowHint) {
        const THitInfo hit = HitTest(x, y);
        if (hit.Node != hint_node_) {
            hint_node_ = hit.Node;
            Hint = HintAt(x, y);
        }
    }
}

void TDCCustomTreeGrid::MouseUp(vcl::TMouseButton b, int x, int y) {
    if (drag_ == dragResize) {
        drag_ = dragNone;
        return;
    }
    if (drag_ == dragMove) {
        drag_ = dragNone;
        // The height is forced into the header, so a column dropped above or below it still finds
        // its target. Outside the columns the target falls back to the old position, which means
        // no move.
        const THitInfo hit = HitTest(x, std::max(0, std::min(y, HeaderHeight() - 1)));
        const int to = hit.Column >= 0 ? Columns.Items(hit.Column)->Position() : drag_position_;
        // More than 4 pixels counts as a drag, up to 4 as a click. A longer drag that ends on its
        // own column does neither.
        if (std::abs(x - drag_start_x_) > 4 && ColumnMoving && to != drag_position_) {
            Columns.Move(drag_position_, to);
            return;
        }
        if (std::abs(x - drag_start_x_) <= 4) {
            ColumnClicked(drag_column_);
            if (ColumnSorting) {
                // A second click on the sorted column turns the order round; another column starts
                // ascending.
                const bool ascending = sort_column_ == drag_column_ ? !sort_ascending_ : true;
                SortByColumn(drag_column_, ascending);
            }
        }
        return;
    }
    TDCTreeGridNode* pressed_node = press_node_;
    press_node_ = nullptr;
    // Editing needs a press on a row that was already focused and selected, so the first click on
    // a row just selects it.
    if (b != vcl::mbLeft || !pressed_node || !press_was_selected_)
        return;
    const THitInfo hit = HitTest(x, y);
    if (hit.Node == pressed_node && hit.Column == press_column_ && hit.Part == hpCell)
        EditCell(pressed_node, hit.Column); // a click on the selected row's cell edits it
}

void TDCCustomTreeGrid::DblClick(int x, int y) {
    if (IsEditing())
        EndEdit(true);
    // Forgets the first click's row, so that the button release after a double click does not open
    // the editor.
    press_node_ = nullptr;
    const THitInfo hit = HitTest(x, y);
    if (hit.Part == hpHeader || hit.Part == hpHeaderBorder || hit.Part == hpNowhere)
        return;
    if (hit.Part == hpButton) {
        hit.Node->SetExpanded(!hit.Node->Expanded());
        return;
    }
    if (hit.Part == hpCheck) {
        user_toggle(hit.Node);
        return;
    }
    if (hit.Node && !hit.Node->selected_)
        move_focus(hit.Node, 0);
    if (hit.Node && hit.Node->HasChildren())
        hit.Node->SetExpanded(!hit.Node->Expanded());
    if (OnDblClick)
        OnDblClick(this);
}

void TDCCustomTreeGrid::KeyDown(WORD& key, TShiftState shift) {
    const std::vector<TDCTreeGridNode*> shown = rows();
    if (shown.empty())
        return;
    // One row less than fits, so a row of the old page stays in view as a guide; at least 1, so
    // that the key still moves in a very low grid.
    const int page = std::max(1, visible_rows() - 1);
    // With no focused row this is -1, and Up or Down then go to row 0.
    const int at = focused_ ? row_of(focused_) : -1;
    const int last = static_cast<int>(shown.size()) - 1;
    int to = -2;
    switch (key) {
    case VK_UP:
        to = at < 0 ? 0 : std::max(0, at - 1);
        break;
    case VK_DOWN:
        to = at < 0 ? 0 : std::min(last, at + 1);
        break;
    case VK_HOME:
        to = 0;
        break;
    case VK_END:
        to = last;
        break;
    case VK_PRIOR:
        to = std::max(0, at - page);
        break;
    case VK_NEXT:
        to = std::min(last, std::max(0, at) + page);
        break;
    case VK_LEFT:
        // The first press closes an open node and the next one goes to its parent. Right does the
        // reverse: it opens a node, then enters its first child.
        if (focused_ && focused_->Expanded())
            focused_->Collapse();
        else if (focused_ && focused_->Parent())
            move_focus(focused_->Parent(), 0);
        key = 0;
        return;
    case VK_RIGHT:
        if (focused_ && focused_->HasChildren() && !focused_->Expanded())
            focused_->Expand();
        else if (focused_ && focused_->GetFirstChild() && focused_->Expanded())
            move_focus(focused_->GetFirstChild(), 0);
        key = 0;
        return;
    case VK_F2: {
        if (!focused_)
            return;
        // Tries the columns by index until EditCell accepts one. The minimum of 1 lets column 0 be
        // tried in a grid without columns.
        for (int c = 0; c < std::max(1, Columns.Count()); ++c)
            if (EditCell(focused_, c))
                break;
        key = 0;
        return;
    }
    default:
        // key keeps its value here, so a key the grid has no use for can still be handled
        // elsewhere; handled keys are set to 0.
        return;
    }
    key = 0;
    // Ctrl is masked out because move_focus would take it as a request to flip the row the arrow
    // lands on.
    move_focus(shown[static_cast<size_t>(to)], shift & ssShift);
}

void TDCCustomTreeGrid::KeyPress(char& key) {
    if (key == ' ' && focused_) {
        user_toggle(focused_);
        key = 0;
    }
}

void TDCCustomTreeGrid::FocusChanged() {
    // The selection colour and the focus rectangle depend on who has the focus.
    Invalidate();
}

void TDCCustomTreeGrid::WndProc(vcl::TMessage& m) {
    switch (m.Msg) {
    case WM_SIZE:
        // The base takes in the new size first; the number of visible rows follows from it, and
        // OnResize then runs with the scroll bar already settled.
        TAurCustomControl::WndProc(m);
        update_scroll();
        if (OnResize)
            OnResize(this);
        return;
    case WM_VSCROLL: {
        const int code = LOWORD(m.WParam);
        const int page = std::max(1, visible_rows());
        if (code == SB_LINEUP)
            scroll_to(top_ - 1);
        else if (code == SB_LINEDOWN)
            scroll_to(top_ + 1);
        else if (code == SB_PAGEUP)
            scroll_to(top_ - page);
        else if (code == SB_PAGEDOWN)
            scroll_to(top_ + page);
        else if (code == 4 || code == 5) // the thumb's position, dropped or dragged
            scroll_to(HIWORD(m.WParam));
        m.Result = 0;
        return;
    }
    case WM_MOUSEWHEEL:
        // The high word is signed, so it needs the cast to short: a turn of 120 scrolls 3 rows up,
        // and 0xFF88 reads as -120 and scrolls 3 rows down.
        scroll_to(top_ - static_cast<short>(HIWORD(m.WParam)) / 120 * 3);
        m.Result = 0;
        return;
    default:
        break;
    }
    TAurCustomControl::WndProc(m);
}

// ---- painting

void TDCCustomTreeGrid::paint_header(HDC dc) {
    const int h = HeaderHeight();
    for (int p = 0; p < Columns.Count(); ++p) {
        const TAurHeaderItem* c = Columns.AtPosition(p);
        const RECT r{column_left(p), 0, column_left(p) + c->Width(), h};
        draw::fill(dc, r, draw::kHeader);
        draw::line(dc, r.right - 1, 2, r.right - 1, h - 2, draw::kFrame);
        RECT text{r.left + kTextPad + 1, 0, r.right - kTextPad - 1, h};
        const UINT align = c->Alignment == vcl::taCenter         ? DT_CENTER
                           : c->Alignment == vcl::taRightJustify ? DT_RIGHT
                                                                 : DT_LEFT;
        draw::text(dc, Font.Handle(), c->Caption(), text,
                   align | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS,
                   Enabled() ? vcl::ColorToRGB(Font.Color) : draw::kDisabled);
    }
    RECT client{0, 0, Width(), h};
    if (HandleAllocated())
        GetClientRect(Handle(), &client);
    const int end = column_left(Columns.Count());
    // Carries the header's colour on to the right of the last column when the columns do not fill
    // the width.
    if (end < client.right)
        draw::fill(dc, RECT{end, 0, client.right, h}, draw::kHeader);
    draw::line(dc, 0, h - 1, std::max<int>(end, client.right), h - 1, draw::kFrame);
}

// Draws this row's piece of the connecting lines; pieces of neighbouring rows join up because each
// spans the row's height.
void TDCCustomTreeGrid::paint_lines(HDC dc, TDCTreeGridNode* node, int y) {
    const TAurHeaderItem* first = Columns.Items(0);
    const int base = (first ? column_left(first->Position()) : 0) + 2;
    const int offset = (ShowRoot ? 1 : 0);
    const int rh = RowHeight(), mid = y + rh / 2;
    const COLORREF c = RGB(0xA0, 0xA0, 0xA0);
    const int level = node->Level();
    if (level + offset == 0)
        return;
    const int cx = base + (level + offset - 1) * Indent + Indent / 2;
    draw::line(dc, cx, mid, cx + Indent / 2 + 1, mid, c);
    const bool first_root = !node->Parent() && node->Index() == 0;
    // The first top-level node has nothing above it, so its line starts at the middle. The last
    // sibling's line ends there, and the others run through to the next row.
    draw::line(dc, cx, first_root ? mid : y, cx, node->GetNextSibling() ? y + rh : mid + 1, c);
    int l = level - 1;
    for (TDCTreeGridNode* p = node->Parent(); p; p = p->Parent(), --l) {
        if (l + offset <= 0)
            break;
        // An ancestor with a sibling further down has its line passing through this row. l falls
        // along with p, so each line lands at the depth of its own ancestor.
        if (p->GetNextSibling()) {
            const int px = base + (l + offset - 1) * Indent + Indent / 2;
            draw::line(dc, px, y, px, y + rh, c);
        }
    }
}

void TDCCustomTreeGrid::paint_row(HDC dc, TDCTreeGridNode* node, int y, bool focused_grid) {
    const int rh = RowHeight();
    RECT client{0, 0, Width(), Height()};
    if (HandleAllocated())
        GetClientRect(Handle(), &client);
    // The selection has three looks: strong colour with the focus, gray without it, and none
    // without it when HideSelection is set.
    const bool show_selection = node->selected_ && (focused_grid || !HideSelection);
    const bool strong = show_selection && focused_grid;
    const int right = Columns.Count() ? column_left(Columns.Count()) : client.right;
    COLORREF text_colour = Enabled() ? vcl::ColorToRGB(Font.Color) : draw::kDisabled;
    if (show_selection) {
        draw::fill(dc, RECT{0, y, right, y + rh},
                   strong ? draw::kSelection : RGB(0xDC, 0xDC, 0xDC));
        if (strong)
            text_colour = RGB(0xFF, 0xFF, 0xFF);
    } else if (HotTrack && node == hot_node_ && Enabled()) {
        text_colour = draw::kFrameFocus;
    }
    // Without columns the loop runs once with a null c, and the row is drawn as one cell as wide
    // as the client area.
    const int columns = std::max(1, Columns.Count());
    for (int p = 0; p < columns; ++p) {
        const TAurHeaderItem* c = Columns.AtPosition(p);
        // Columns are drawn by screen position, but the cell text and the tree parts go by index,
        // so the tree follows column 0 wherever it is moved.
        const int index = c ? c->Index() : 0;
        const int left = c ? column_left(p) : 0;
        const int width = c ? c->Width() : client.right;
        const int saved = SaveDC(dc);
        // Clips to the cell, so that deep indents, images or long text cannot run into the next
        // column.
        IntersectClipRect(dc, left, y, left + width, y + rh);
        int x = left + kTextPad;
        if (index == 0) {
            if (ShowLines)
                paint_lines(dc, node, y);
            // The offsets from here on are repeated in text_left, CheckRect and HitTest. A change
            // to the 2, the 16 or the image gap has to be made there too, or clicks and editors
            // miss what is drawn.
            const int base = left + 2;
            const int levels = node->Level() + ((ShowRoot && (ShowButtons || ShowLines)) ? 1 : 0);
            if (ShowButtons && node->HasChildren() && levels > 0)
                draw::expand_button(dc, base + (levels - 1) * Indent + Indent / 2, y + rh / 2,
                                    node->Expanded());
            x = base + levels * Indent;
            if (CheckBoxes && node->NodeType == ntCheckBox) {
                draw::check_box(dc, x, y + (rh - 13) / 2, node->check_, Enabled());
                x += 16;
            }
            if (Images && (node->ImageIndex >= 0 || node->SelectedIndex >= 0)) {
                const int image = node->selected_ && node->SelectedIndex >= 0 ? node->SelectedIndex
                                                                              : node->ImageIndex;
                // A node with just a SelectedIndex has no image while unselected, yet its space is
                // kept so that the text does not jump on selection.
                if (image >= 0)
                    ImageList_Draw(Images, image, dc, x, y + (rh - images_height(Images)) / 2,
                                   ILD_TRANSPARENT);
                x += images_width(Images) + 3;
            }
        }
        const UINT align = !c || c->Alignment == vcl::taLeftJustify ? DT_LEFT
                           : c->Alignment == vcl::taCenter          ? DT_CENTER
                                                                    : DT_RIGHT;
        draw::text(dc, Font.Handle(), node->Cell(index),
                   RECT{x, y, left + width - kTextPad, y + rh},
                   align | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS, text_colour);
        RestoreDC(dc, saved);
    }
    // Drawn after the cell clipping is undone, so that the rectangle spans the columns.
    if (focused_grid && node == focused_) {
        RECT f{0, y, right, y + rh};
        DrawFocusRect(dc, &f);
    }
}

void TDCCustomTreeGrid::Paint() {
    HDC dc = Canvas.Handle;
    RECT client{0, 0, Width(), Height()};
    if (HandleAllocated())
        GetClientRect(Handle(), &client);
    draw::fill(dc, client, vcl::ColorToRGB(Color));
    if (ShowHeader)
        paint_header(dc);
    // An open editor counts as the grid's own focus, so the row keeps its strong selection colour
    // during an edit.
    const bool focused_grid =
        Focused() || (combo_ && combo_->Focused()) || (edit_ && edit_->Focused());
    const std::vector<TDCTreeGridNode*> shown = rows();
    const int rh = RowHeight();
    // Starts at the first row in view and runs until y passes the bottom, which includes a partly
    // visible last row.
    for (int i = top_, y = HeaderHeight(); i < static_cast<int>(shown.size()) && y < client.bottom;
         ++i, y += rh)
        paint_row(dc, shown[static_cast<size_t>(i)], y, focused_grid);
}

} // namespace aurctrl
