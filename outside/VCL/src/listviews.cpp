// The list view (report style) and the tree view: their items as data, their rows painted by
// the library, clicks selecting, checking and expanding.
#include "vcl/ComCtrls.h"

#include <algorithm>

namespace vcl {

namespace {

// Holds the rows of a list view and the nodes of a tree view as heap objects, paints them and
// turns mouse and key messages into selection, ticks and expansion. The containers own the items
// through unique_ptr, while each view keeps just a raw pointer to its selected one. So a container
// has the view drop that pointer before it frees an item, and then asks for a repaint. Paint and
// WndProc work out positions separately from the same row height, header height and indent, so a
// change to the layout in one must be made in the other.
POINT point_of(LPARAM l) {
    // The casts to short keep the sign: a low word of 0xFFFE becomes -2, not 65534.
    return POINT{static_cast<short>(l & 0xFFFF), static_cast<short>((l >> 16) & 0xFFFF)};
}

void fill(HDC dc, const RECT& r, COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &r, b);
    DeleteObject(b);
}

// A check box of 13 pixels, ticked when `on`.
void check_box(HDC dc, int x, int y, bool on) {
    // FillRect and FrameRect leave out the right and bottom edges, so the box covers x to x + 12.
    const RECT box{x, y, x + 13, y + 13};
    fill(dc, box, RGB(255, 255, 255));
    FrameRect(dc, &box, GetSysColorBrush(COLOR_BTNSHADOW));
    if (!on)
        return;
    HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_WINDOWTEXT));
    HGDIOBJ old = SelectObject(dc, pen);
    // Each pass draws the same stroke one pixel lower, from (3,5) down to (5,7) and up towards
    // (10,2). LineTo leaves out its end point, which keeps the tick inside the frame.
    for (int i = 0; i < 3; ++i) { // a tick three pixels thick
        MoveToEx(dc, x + 3, y + 5 + i, nullptr);
        LineTo(dc, x + 5, y + 7 + i);
        LineTo(dc, x + 10, y + 2 + i);
    }
    // A pen still selected into a device context can't be deleted, so the old one goes back first.
    SelectObject(dc, old);
    DeleteObject(pen);
}

} // namespace

// ---- list items

int TListItem::Index() const {
    // Found by searching the list, so the result follows insertions, deletions and sorting; -1
    // means the item belongs to no list.
    return owner_ ? owner_->IndexOf(this) : -1;
}

// The list frees this object during the call, so neither this method nor its caller may touch the
// item afterwards.
void TListItem::Delete() {
    if (owner_)
        owner_->Delete(Index());
}

// The returned pointer stays good until the item is deleted: growing or sorting the vector moves
// the unique_ptrs, not the items they hold.
TListItem* TListItems::Insert(int index) {
    // An index out of range goes to the nearer end: with 3 items, 10 becomes 3 and appends, -1
    // becomes 0.
    index = std::clamp(index, 0, Count());
    auto item = std::make_unique<TListItem>();
    item->owner_ = this;
    TListItem* raw = item.get();
    items_.insert(items_.begin() + index, std::move(item));
    changed();
    return raw;
}

TListItem* TListItems::Add() {
    return Insert(Count());
}

// Gives null for an index out of range. SetItemIndex and the click handling count on this when
// they pass -1 for no row.
TListItem* TListItems::Item(int index) const {
    return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)].get() : nullptr;
}

int TListItems::IndexOf(const TListItem* item) const {
    for (int i = 0; i < Count(); ++i)
        if (items_[static_cast<size_t>(i)].get() == item)
            return i;
    return -1;
}

void TListItems::Delete(int index) {
    TListItem* item = Item(index);
    if (!item)
        return;
    // Must come before the erase: clearing the selection may call OnSelectItem with this item,
    // which has to be alive still.
    view_->item_gone(item);
    items_.erase(items_.begin() + index);
    changed();
}

// Goes from the end so that no remaining item has to shift, and through Delete so that the view
// hears of each item.
void TListItems::Clear() {
    while (Count() > 0)
        Delete(Count() - 1);
}

// Calls nest: repaints stay held back until each BeginUpdate has had its EndUpdate.
void TListItems::BeginUpdate() {
    ++updating_;
}

void TListItems::EndUpdate() {
    // A surplus EndUpdate is ignored, so the counter can't drop below zero. The last one repaints
    // even if nothing was altered.
    if (updating_ > 0 && --updating_ == 0)
        changed();
}

void TListItems::changed() {
    if (!updating_)
        view_->Invalidate();
}

// ---- TListView

TListView::TListView(TComponent* owner) : TCustomControl(owner), Items(this) {
    Color = clWindow;
}

void TListView::item_gone(TListItem* item) {
    if (selected_ == item)
        SetSelected(nullptr);
}

void TListView::SetSelected(TListItem* item) {
    if (item == selected_)
        return;
    TListItem* old = selected_;
    // Stored before the events run, so a handler that asks for ItemIndex gets the new selection.
    // The old item is reported as deselected first, then the new one as selected; either call is
    // left out when that item is null.
    selected_ = item;
    Invalidate();
    if (OnSelectItem) {
        if (old)
            OnSelectItem(this, old, false);
        if (item)
            OnSelectItem(this, item, true);
    }
}

int TListView::ItemIndex() const {
    return selected_ ? selected_->Index() : -1;
}

void TListView::SetItemIndex(int index) {
    SetSelected(Items.Item(index));
}

// Reorders the owning pointers in place. The selection is a pointer to an item, so it stays with
// its item while ItemIndex may change. Items that compare equal keep their order.
void TListView::CustomSort(int data) {
    std::stable_sort(Items.items_.begin(), Items.items_.end(),
                     [&](const std::unique_ptr<TListItem>& a, const std::unique_ptr<TListItem>& b) {
                         // Stays 0, meaning equal, if the handler sets nothing. A negative value
                         // puts a before b, and the handler must be consistent about it, as
                         // std::stable_sort needs a strict weak ordering. Without a handler
                         // captions compare by character code, so "Z" comes before "a".
                         int c = 0;
                         if (OnCompare)
                             OnCompare(this, a.get(), b.get(), data, c);
                         else
                             c = a->Caption.compare(b->Caption);
                         return c < 0;
                     });
    Invalidate();
}

void TListView::Paint() {
    HDC dc = Canvas.Handle;
    const RECT all{0, 0, Width(), Height()};
    fill(dc, all, ColorToRGB(Color));
    int x = 0;
    if (ShowColumnHeaders)
        for (const TListColumn& c : Columns) {
            RECT h{x, 0, x + c.Width, header_height()};
            fill(dc, h, GetSysColor(COLOR_BTNFACE));
            RECT edge = h;
            DrawEdge(dc, &edge, EDGE_RAISED, BF_RECT);
            h.left += 4;
            Canvas.TextRect(h, c.Caption,
                            DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
            x += c.Width;
        }
    const bool focused = HandleAllocated() && GetFocus() == Handle();
    // Stops at the first row that starts below the view; a row cut by the bottom edge is still
    // drawn.
    for (int i = 0, y = header_height(); i < Items.Count() && y < Height(); ++i, y += RowHeight()) {
        TListItem* item = Items.Item(i);
        // With HideSelection set, the selected row is highlighted just while the view has the
        // focus.
        const bool chosen = item == selected_ && (focused || !HideSelection);
        const RECT row{0, y, Width(), y + RowHeight()};
        if (chosen)
            fill(dc, row, GetSysColor(COLOR_HIGHLIGHT));
        Canvas.Font.Color = chosen ? SystemColor(COLOR_HIGHLIGHTTEXT) : Font.Color;
        int left = 2;
        if (Checkboxes) {
            check_box(dc, left, y + (RowHeight() - 13) / 2, item->Checked);
            // Thirteen pixels of box and a gap of three. The box covers x from 2 to 14, the range
            // WndProc tests for a tick.
            left += 16;
        }
        if (SmallImages && item->ImageIndex >= 0) {
            SmallImages->Draw(dc, left, y + (RowHeight() - SmallImages->Height()) / 2,
                              item->ImageIndex, Enabled());
            left += SmallImages->Width() + 2;
        }
        // The first cell starts after the check box and image, later ones 4 pixels into their
        // column. With check boxes, no image and widths 100 and 80, the cells run from 18 to 98
        // and from 104 to 178.
        int cx = 0;
        // Without columns a single one as wide as the view is assumed, so the captions still show.
        const size_t columns = std::max<size_t>(1, Columns.size());
        for (size_t c = 0; c < columns; ++c) {
            const int w = c < Columns.size() ? Columns[c].Width : Width();
            RECT cell{c ? cx + 4 : left, y, cx + w - 2, y + RowHeight()};
            // Column 0 shows the caption, so column c takes sub-item c - 1.
            const std::string& text =
                c ? item->SubItems.Strings(static_cast<int>(c) - 1) : item->Caption;
            Canvas.TextRect(cell, text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
            cx += w;
        }
    }
    Canvas.Font.Color = Font.Color;
}

void TListView::WndProc(TMessage& m) {
    if (m.Msg == WM_LBUTTONDOWN || m.Msg == WM_RBUTTONDOWN) {
        if (HandleAllocated() && GetFocus() != Handle())
            ::SetFocus(Handle());
        const POINT p = point_of(m.LParam);
        // The header needs its own test because integer division rounds towards zero: with a
        // header of 20 and rows of 18, a click at y = 15 would give -5 / 18 = 0 and select the
        // first row.
        const int row = p.y < header_height() ? -1 : (p.y - header_height()) / RowHeight();
        if (TListItem* item = Items.Item(row)) {
            // Selected before the tick changes, so an OnCheckClick handler, which gets just the
            // view, can find the row through ItemIndex.
            SetSelected(item);
            if (Checkboxes && m.Msg == WM_LBUTTONDOWN && p.x >= 2 && p.x < 15) {
                item->Checked = !item->Checked;
                Invalidate();
                if (OnCheckClick)
                    OnCheckClick(this);
            }
        }
    } else if (m.Msg == WM_KEYDOWN && (m.WParam == VK_UP || m.WParam == VK_DOWN)) {
        // With nothing selected ItemIndex is -1, so Down gives 0 and Up gives -2, which is clamped
        // to 0: both start at the first row.
        const int next = ItemIndex() + (m.WParam == VK_UP ? -1 : 1);
        if (TListItem* item = Items.Item(std::clamp(next, 0, Items.Count() - 1)))
            SetSelected(item);
    } else if (m.Msg == WM_GETDLGCODE) {
        // Tells dialog-style keyboard handling to leave the arrow keys to this window instead of
        // moving the focus with them. Returning here keeps the base class from replacing the
        // answer.
        m.Result = DLGC_WANTARROWS;
        return;
    }
    TCustomControl::WndProc(m);
}

// ---- tree nodes

TTreeNode* TTreeNode::Item(int index) const {
    return index >= 0 && index < Count() ? children_[static_cast<size_t>(index)].get() : nullptr;
}

// Searches the list the node lives in: its parent's children, or the top-level list when it has no
// parent.
int TTreeNode::Index() const {
    const auto& list = parent_ ? parent_->children_ : owner_->top_;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == this)
            return static_cast<int>(i);
    return -1;
}

void TTreeNode::Delete() {
    // Copied to a local because the erase below frees this node, and its owner_ member with it.
    TTreeNodes* owner = owner_;
    auto& list = parent_ ? parent_->children_ : owner->top_;
    const int at = Index();
    if (at < 0)
        return;
    // Runs while the whole branch is still alive, since the view climbs the parent links to see
    // whether its selection lies inside.
    owner->view_->node_gone(this);
    list.erase(list.begin() + at); // frees this node and its children
    owner->changed();
}

// A null parent makes a top-level node. The node goes to the end of its list, and the list owns
// it.
TTreeNode* TTreeNodes::AddChild(TTreeNode* parent, const std::string& text) {
    auto node = std::make_unique<TTreeNode>();
    node->owner_ = this;
    node->parent_ = parent;
    node->Text = text;
    TTreeNode* raw = node.get();
    (parent ? parent->children_ : top_).push_back(std::move(node));
    changed();
    return raw;
}

// Takes just the level from the sibling: the new node goes to the end of that list, not next to
// the sibling.
TTreeNode* TTreeNodes::Add(TTreeNode* sibling, const std::string& text) {
    return AddChild(sibling ? sibling->parent_ : nullptr, text);
}

// Counts the nodes of all levels, expanded or not; the explicit stack takes the place of
// recursion.
int TTreeNodes::Count() const {
    int n = 0;
    std::vector<const TTreeNode*> stack;
    for (const auto& t : top_)
        stack.push_back(t.get());
    while (!stack.empty()) {
        const TTreeNode* node = stack.back();
        stack.pop_back();
        ++n;
        for (const auto& c : node->children_)
            stack.push_back(c.get());
    }
    return n;
}

TTreeNode* TTreeNodes::GetFirstNode() const {
    return top_.empty() ? nullptr : top_.front().get();
}

TTreeNode* TTreeNodes::Top(int index) const {
    return index >= 0 && index < TopCount() ? top_[static_cast<size_t>(index)].get() : nullptr;
}

void TTreeNodes::Clear() {
    // Done before the nodes are freed, so an OnChange handler still finds the tree whole.
    view_->SetSelected(nullptr);
    top_.clear();
    changed();
}

void TTreeNodes::changed() {
    view_->Invalidate();
}

// ---- TTreeView

TTreeView::TTreeView(TComponent* owner) : TCustomControl(owner), Items(this) {
    Color = clWindow;
}

void TTreeView::node_gone(TTreeNode* node) {
    // Deleting a node frees its descendants too, so the selection must go when the node is the
    // selected one or any ancestor of it.
    for (TTreeNode* s = selected_; s; s = s->Parent())
        if (s == node) {
            SetSelected(nullptr);
            return;
        }
}

void TTreeView::SetSelected(TTreeNode* node) {
    if (node == selected_)
        return;
    selected_ = node;
    Invalidate();
    if (OnChange)
        OnChange(this, node);
}

// Lists the nodes depth first, each parent before its children, so that a place in the result is a
// row on the screen. With A expanded over A1 and A2, followed by B, B is row 3; with A collapsed
// it is row 1.
std::vector<TTreeNode*> TTreeView::VisibleNodes() const {
    std::vector<TTreeNode*> out;
    // A std::function rather than auto, because the lambda has to call itself by name.
    const std::function<void(TTreeNode*)> walk = [&](TTreeNode* n) {
        out.push_back(n);
        if (n->Expanded)
            for (int i = 0; i < n->Count(); ++i)
                walk(n->Item(i));
    };
    for (int i = 0; i < Items.TopCount(); ++i)
        walk(Items.Top(i));
    return out;
}

void TTreeView::Paint() {
    HDC dc = Canvas.Handle;
    const RECT all{0, 0, Width(), Height()};
    fill(dc, all, ColorToRGB(Color));
    int y = 0;
    for (TTreeNode* n : VisibleNodes()) {
        const int x = n->Level() * Indent;
        if (n->HasChildren()) { // the +/- box
            // Nine pixels square with its centre at (x + 8, y + 8), where the two five-pixel bars
            // cross. The upright one is left out when the node is expanded, which turns the plus
            // into a minus.
            const RECT box{x + 4, y + 4, x + 13, y + 13};
            FrameRect(dc, &box, GetSysColorBrush(COLOR_BTNSHADOW));
            HBRUSH ink = GetSysColorBrush(COLOR_WINDOWTEXT);
            const RECT across{x + 6, y + 8, x + 11, y + 9};
            FillRect(dc, &across, ink);
            if (!n->Expanded) {
                const RECT down{x + 8, y + 6, x + 9, y + 11};
                FillRect(dc, &down, ink);
            }
        }
        // The indent is kept free for nodes without children as well, so siblings line up.
        int left = x + Indent;
        if (Images && n->ImageIndex >= 0) {
            Images->Draw(dc, left, y + (RowHeight() - Images->Height()) / 2, n->ImageIndex,
                         Enabled());
            left += Images->Width() + 2;
        }
        const bool chosen = n == selected_;
        TCanvas measure;
        measure.Font = Font;
        // The highlight hugs the text with 2 pixels on either side, unlike the list view's, which
        // fills the row.
        const RECT text{left, y, left + measure.TextWidth(n->Text) + 4, y + RowHeight()};
        if (chosen)
            fill(dc, text, GetSysColor(COLOR_HIGHLIGHT));
        Canvas.Font.Color = chosen ? SystemColor(COLOR_HIGHLIGHTTEXT) : Font.Color;
        RECT t = text;
        t.left += 2;
        Canvas.TextRect(t, n->Text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        y += RowHeight();
        if (y >= Height())
            break;
    }
    Canvas.Font.Color = Font.Color;
}

void TTreeView::WndProc(TMessage& m) {
    if (m.Msg == WM_LBUTTONDOWN) {
        if (HandleAllocated() && GetFocus() != Handle())
            ::SetFocus(Handle());
        const POINT p = point_of(m.LParam);
        const std::vector<TTreeNode*> shown = VisibleNodes();
        const int row = p.y / RowHeight();
        if (row >= 0 && row < static_cast<int>(shown.size())) {
            TTreeNode* n = shown[static_cast<size_t>(row)];
            const int x = n->Level() * Indent;
            // The whole indent-wide strip toggles, not just the drawn box: at level 2 with an
            // indent of 20 it takes x from 40 to 59, while the box covers 44 to 52. Toggling
            // leaves the selection alone; a click elsewhere in the row selects the node.
            if (n->HasChildren() && p.x >= x && p.x < x + Indent) {
                n->Expanded = !n->Expanded;
                Invalidate();
            } else {
                SetSelected(n);
            }
        }
    }
    TCustomControl::WndProc(m);
}

} // namespace vcl
