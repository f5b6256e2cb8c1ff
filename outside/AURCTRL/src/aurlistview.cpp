// The list view over the grid: flat rows, column headers, typed events.
#include "aurctrl/Aurlistview.h"

namespace aurctrl {

namespace {
// Presents a tree grid as a flat list: items are the grid's root nodes, and the item calls pass
// straight to the grid. The grid's overridable notifications are turned into events that carry
// list items. This cast is unchecked, so each node in the view has to be a TAurListItem.
TAurListItem* as_item(TDCTreeGridNode* n) {
    return static_cast<TAurListItem*>(n);
}
} // namespace

TAurListItem* TAurListItems::Add() {
    // A null parent makes a root node, the kind that Count and Item look at.
    return as_item(view_->AddChildObject(nullptr, std::string(), nullptr));
}

int TAurListItems::Count() const {
    return view_->RootCount();
}

TAurListItem* TAurListItems::Item(int index) const {
    return as_item(view_->Root(index));
}

void TAurListItems::Delete(int index) {
    if (TAurListItem* i = Item(index))
        i->Delete();
}

void TAurListItems::Clear() {
    view_->Clear();
}

void TAurListItems::BeginUpdate() {
    view_->BeginUpdate();
}

void TAurListItems::EndUpdate() {
    view_->EndUpdate();
}

TAurCustomListView::TAurCustomListView(vcl::TComponent* owner) : TDCCustomTreeGrid(owner) {
    ShowHeader = true;
    ShowRoot = false;
    ShowButtons = false;
    ColumnSorting = true;
    ColumnMoving = true;
}

TAurCustomListView::~TAurCustomListView() {
    // Done while this class is still whole: virtual calls made from the base destructor would no
    // longer reach the overrides below.
    Clear();
}

void TAurCustomListView::CustomSort(const TLVCompareFunc& compare) {
    // Passed on as null, because a lambda around an empty comparison would look like a real one to
    // the grid.
    if (!compare) {
        TDCCustomTreeGrid::CustomSort(nullptr);
        return;
    }
    TDCCustomTreeGrid::CustomSort(
        [&](TDCTreeGridNode* a, TDCTreeGridNode* b) { return compare(as_item(a), as_item(b)); });
}

void TAurCustomListView::SelectionChanged(TDCTreeGridNode* node, bool selected) {
    if (OnSelectItem)
        OnSelectItem(this, as_item(node), selected);
}

void TAurCustomListView::CheckClicked(TDCTreeGridNode* node) {
    if (OnCheckClick)
        OnCheckClick(this, as_item(node));
}

void TAurCustomListView::DropDown(TDCTreeGridNode*, int column) {
    if (OnDropDown)
        OnDropDown(this, column);
}

// The text is passed by reference, so a handler can alter it; the column is not reported.
void TAurCustomListView::Edited(TDCTreeGridNode* node, int, std::string& text) {
    if (OnEdited)
        OnEdited(this, as_item(node), text);
}

void TAurCustomListView::GetHintInfo(TDCTreeGridNode* node, int column, std::string& hint,
                                     bool& show) {
    if (OnGetHintInfo)
        OnGetHintInfo(this, as_item(node), column, hint, show);
}

void TAurCustomListView::ColumnClicked(int column) {
    if (OnColumnClick)
        OnColumnClick(this, Columns.Items(column));
}

TNodeCompare TAurCustomListView::ColumnCompare(int column) {
    // Null tells the grid that the program supplies no comparison for this column.
    if (!OnCompare)
        return nullptr;
    return [this, column](TDCTreeGridNode* a, TDCTreeGridNode* b) {
        // Two items count as equal when the handler leaves the result alone.
        int result = 0;
        OnCompare(this, as_item(a), as_item(b), column, result);
        return result;
    };
}

} // namespace aurctrl
