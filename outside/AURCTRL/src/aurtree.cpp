// The tree view's events over the grid's hooks.
#include "aurctrl/Aurtree.h"

namespace aurctrl {

namespace {
// An unchecked cast: it holds only while the grid's nodes really are TAurTreeNode objects.
TAurTreeNode* as_tree(TDCTreeGridNode* n) {
    return static_cast<TAurTreeNode*>(n);
}
} // namespace

TAurTreeView::TAurTreeView(vcl::TComponent* owner) : TDCCustomTreeGrid(owner) {
    ShowLines = true;
    ReadOnly = false;
}

// Clears here because virtual calls no longer reach this class once its own destructor has ended,
// and OnDeletion is raised from an override.
TAurTreeView::~TAurTreeView() {
    Clear();
}

TAurTreeNode* TAurTreeView::AddChildObject(TAurTreeNode* parent, const std::string& text,
                                           void* data) {
    // Under stText the new node may end up elsewhere among its siblings. The returned pointer
    // stays good, since sorting reorders lists of pointers and not the nodes.
    auto* n = static_cast<TAurTreeNode*>(TDCCustomTreeGrid::AddChildObject(parent, text, data));
    if (SortType == stText)
        CustomSort(nullptr);
    return n;
}

TAurTreeNode* TAurTreeView::InsertObject(TAurTreeNode* sibling, const std::string& text,
                                         void* data) {
    auto* n = static_cast<TAurTreeNode*>(TDCCustomTreeGrid::InsertObject(sibling, text, data));
    // With stText the sort decides the final place, so the sibling then settles little more than
    // the parent.
    if (SortType == stText)
        CustomSort(nullptr);
    return n;
}

bool TAurTreeView::Expanding(TDCTreeGridNode* node) {
    bool allow = true;
    if (OnExpanding)
        OnExpanding(this, as_tree(node), allow);
    return allow;
}

bool TAurTreeView::Collapsing(TDCTreeGridNode* node) {
    bool allow = true;
    if (OnCollapsing)
        OnCollapsing(this, as_tree(node), allow);
    return allow;
}

void TAurTreeView::Deletion(TDCTreeGridNode* node) {
    if (OnDeletion)
        OnDeletion(this, as_tree(node));
}

// The grid also reports rows that lose the selection; these stop here, so OnChange is raised for
// the gaining row alone.
void TAurTreeView::SelectionChanged(TDCTreeGridNode* node, bool selected) {
    if (!selected)
        return;
    if (OnChange)
        OnChange(this, as_tree(node));
    if (AutoExpand && node->HasChildren())
        node->Expand();
}

void TAurTreeView::CheckClicked(TDCTreeGridNode* node) {
    if (OnCheckClick)
        OnCheckClick(this, as_tree(node));
}

// Replaces the grid's column rule: column 0 alone can be edited, and ReadOnly refuses before the
// handler is asked.
bool TAurTreeView::CanEdit(TDCTreeGridNode* node, int column) {
    if (ReadOnly || column != 0)
        return false;
    bool allow = true;
    if (OnEditing)
        OnEditing(this, as_tree(node), allow);
    return allow;
}

void TAurTreeView::Edited(TDCTreeGridNode* node, int, std::string& text) {
    if (OnEdited)
        OnEdited(this, as_tree(node), text);
}

} // namespace aurctrl
