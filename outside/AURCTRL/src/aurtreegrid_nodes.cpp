// The grid's nodes: texts and cells, check marks, children, expansion, selection, deletion.
#include "aurctrl/Aurtreegrid.h"

#include <algorithm>

namespace aurctrl {

// A node owns its children, so deleting it frees the whole branch below. Nothing here unlinks it
// from its parent's list or tells the grid; Delete() goes through the grid instead.
TDCTreeGridNode::~TDCTreeGridNode() {
    for (TDCTreeGridNode* c : children_)
        delete c;
}

void TDCTreeGridNode::SetText(const std::string& text) {
    text_ = text;
    if (grid_)
        grid_->changed();
}

// Column 0 is the node's own text and cells_ starts at column 1, so column 3 reads cells_[2].
// Negative columns and cells never set read as empty.
std::string TDCTreeGridNode::Cell(int column) const {
    if (column <= 0)
        return column == 0 ? text_ : std::string();
    const auto i = static_cast<size_t>(column - 1);
    return i < cells_.size() ? cells_[i] : std::string();
}

void TDCTreeGridNode::SetCell(int column, const std::string& text) {
    if (column < 0)
        return;
    if (column == 0) {
        SetText(text);
        return;
    }
    const auto i = static_cast<size_t>(column - 1);
    if (cells_.size() <= i)
        cells_.resize(i + 1);
    cells_[i] = text;
    if (grid_)
        grid_->changed();
}

void TDCTreeGridNode::SetCheckState(TNodeCheckState state) {
    check_ = state;
    if (grid_) {
        // spread_check gets only the node, so the new state must already be in check_.
        if (grid_->AutoCheck)
            grid_->spread_check(this);
        grid_->changed();
    }
}

TDCTreeGridNode* TDCTreeGridNode::Item(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return children_[static_cast<size_t>(index)];
}

// Linear search among the siblings. A top-level node has no parent and is looked up in the grid's
// root list, so it needs grid_ set.
int TDCTreeGridNode::Index() const {
    const auto& list = parent_ ? parent_->children_ : grid_->root_.children_;
    return static_cast<int>(std::find(list.begin(), list.end(), this) - list.begin());
}

TDCTreeGridNode* TDCTreeGridNode::GetNextSibling() const {
    const auto& list = parent_ ? parent_->children_ : grid_->root_.children_;
    const size_t i = static_cast<size_t>(Index()) + 1;
    return i < list.size() ? list[i] : nullptr;
}

TDCTreeGridNode* TDCTreeGridNode::GetPrevSibling() const {
    const auto& list = parent_ ? parent_->children_ : grid_->root_.children_;
    const int i = Index();
    return i > 0 ? list[static_cast<size_t>(i - 1)] : nullptr;
}

TDCTreeGridNode* TDCTreeGridNode::GetNext() const {
    if (!children_.empty())
        return children_.front();
    // With no child to enter, climb until some ancestor, or the node itself, has a next sibling.
    // expanded_ is not consulted, so closed branches are walked too.
    for (const TDCTreeGridNode* n = this; n; n = n->parent_)
        if (TDCTreeGridNode* s = n->GetNextSibling())
            return s;
    return nullptr;
}

int TDCTreeGridNode::Level() const {
    int level = 0;
    for (const TDCTreeGridNode* p = parent_; p; p = p->parent_)
        ++level;
    return level;
}

void TDCTreeGridNode::SetHasChildren(bool on) {
    has_children_ = on;
    if (grid_)
        grid_->changed();
}

void TDCTreeGridNode::SetExpanded(bool on) {
    if (on == expanded_ || !grid_)
        return;
    // Asked while expanded_ still holds the old value; a refusal leaves the node as it was.
    if (on ? !grid_->Expanding(this) : !grid_->Collapsing(this))
        return;
    expanded_ = on;
    if (!on) // a selection inside the closed branch moves to the node
        for (TDCTreeGridNode* f = grid_->focused_; f; f = f->parent_)
            if (f->parent_ == this) {
                grid_->select_only(this);
                break;
            }
    grid_->changed();
}

void TDCTreeGridNode::SetSelected(bool on) {
    if (!grid_ || on == selected_)
        return;
    if (on && !grid_->MultiSelect) {
        grid_->select_only(this);
        return;
    }
    // Flag and focus are updated before SelectionChanged, so whatever it calls sees the new state.
    selected_ = on;
    if (on)
        grid_->focused_ = this;
    else if (grid_->focused_ == this)
        grid_->focused_ = nullptr;
    grid_->SelectionChanged(this, on);
    grid_->changed();
}

void TDCTreeGridNode::MakeVisible() {
    if (!grid_)
        return;
    std::vector<TDCTreeGridNode*> up;
    for (TDCTreeGridNode* p = parent_; p; p = p->parent_)
        up.push_back(p);
    // Ancestors were gathered from the parent upwards; reversed, the outermost opens first.
    for (auto it = up.rbegin(); it != up.rend(); ++it)
        (*it)->SetExpanded(true); // the expansion hook may load or refuse
    // Taken after the expansions, since opening branches shifts rows.
    const int row = grid_->row_of(this);
    const int page = std::max(1, grid_->visible_rows());
    if (row < grid_->top_)
        grid_->scroll_to(row);
    else if (row >= grid_->top_ + page)
        grid_->scroll_to(row - page + 1);
    grid_->changed();
}

void TDCTreeGridNode::Delete() {
    if (grid_)
        grid_->node_gone(this);
}

void TDCTreeGridNode::DeleteChildren() {
    while (!children_.empty())
        children_.back()->Delete();
}

} // namespace aurctrl
