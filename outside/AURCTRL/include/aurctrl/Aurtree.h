// The tree view: nodes with data, text, images and three-state check boxes, children loaded
// when a node first expands (OnExpanding may refuse), and the node events.
#pragma once

#include "aurctrl/Aurtreegrid.h"

namespace aurctrl {

class TAurTreeView;

class TAurTreeNode : public TDCTreeGridNode {
public:
    explicit TAurTreeNode(TDCCustomTreeGrid* grid) : TDCTreeGridNode(grid) {}
    TAurTreeNode* Parent() const { return static_cast<TAurTreeNode*>(TDCTreeGridNode::Parent()); }
    TAurTreeNode* GetFirstChild() const {
        return static_cast<TAurTreeNode*>(TDCTreeGridNode::GetFirstChild());
    }
    TAurTreeNode* GetNextSibling() const {
        return static_cast<TAurTreeNode*>(TDCTreeGridNode::GetNextSibling());
    }
    TAurTreeNode* GetNext() const { return static_cast<TAurTreeNode*>(TDCTreeGridNode::GetNext()); }
    TAurTreeNode* Item(int index) const {
        return static_cast<TAurTreeNode*>(TDCTreeGridNode::Item(index));
    }
};

// ctNone: no check boxes; ctAll: every check-box node shows its box.
enum TCheckBoxesType { ctNone, ctAll };
// stNone: children in insertion order; stText: kept sorted by text (no case), ascending.
enum TSortType { stNone, stText };

using TTVExpandingEvent = std::function<void(TObject* sender, TAurTreeNode* node, bool& allow)>;
using TTVNodeEvent = std::function<void(TObject* sender, TAurTreeNode* node)>;
using TTVEditingEvent = std::function<void(TObject* sender, TAurTreeNode* node, bool& allow)>;
using TTVEditedEvent = std::function<void(TObject* sender, TAurTreeNode* node, std::string& text)>;

class TAurTreeView : public TDCCustomTreeGrid {
public:
    explicit TAurTreeView(vcl::TComponent* owner);
    ~TAurTreeView() override; // each node's OnDeletion still comes
    const char* ClassName() const override { return "TAurTreeView"; }

    TCheckBoxesType CheckBoxesType() const { return CheckBoxes ? ctAll : ctNone; }
    void SetCheckBoxesType(TCheckBoxesType t) { CheckBoxes = t == ctAll; }
    bool AutoExpand = false; // a node the user selects expands
    // The tree's name for hints on its rows.
    bool ToolTips() const { return ShowHint; }
    void SetToolTips(bool on) { ShowHint = on; }
    TSortType SortType = stNone;

    TAurTreeNode* AddChildObject(TAurTreeNode* parent, const std::string& text, void* data);
    TAurTreeNode* InsertObject(TAurTreeNode* sibling, const std::string& text, void* data);
    TAurTreeNode* GetFirstNode() const {
        return static_cast<TAurTreeNode*>(TDCCustomTreeGrid::GetFirstNode());
    }
    TAurTreeNode* Selected() const { return static_cast<TAurTreeNode*>(SelectedNode()); }
    void SetSelected(TAurTreeNode* node) { SetSelectedNode(node); }
    TAurTreeNode* Selections(int index) const {
        return static_cast<TAurTreeNode*>(Selection(index));
    }

    TTVExpandingEvent OnExpanding, OnCollapsing;
    TTVNodeEvent OnDeletion, OnChange, OnCheckClick;
    TTVEditingEvent OnEditing;
    TTVEditedEvent OnEdited;

protected:
    TDCTreeGridNode* CreateNode() override { return new TAurTreeNode(this); }
    bool Expanding(TDCTreeGridNode* node) override;
    bool Collapsing(TDCTreeGridNode* node) override;
    void Deletion(TDCTreeGridNode* node) override;
    void SelectionChanged(TDCTreeGridNode* node, bool selected) override;
    void CheckClicked(TDCTreeGridNode* node) override;
    bool CanEdit(TDCTreeGridNode* node, int column) override;
    void Edited(TDCTreeGridNode* node, int column, std::string& text) override;
};

} // namespace aurctrl
