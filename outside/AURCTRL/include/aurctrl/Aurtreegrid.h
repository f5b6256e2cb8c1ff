// The grid under the tree view and the list view: nodes in rows (children below their
// expanded parent), optional column headers, three-state check boxes, images from an image
// list, single or multiple selection, scrolling, sorting, and in-place editing of a cell in an
// edit box or in a drop-down list of its column's strings.
#pragma once

#include "aurctrl/Aurclasses.h"
#include "aurctrl/Aurheader.h"

#include "platform/win32/commctrl.h"

#include <memory>
#include <string>
#include <vector>

namespace aurctrl {

class TDCCustomTreeGrid;
class TAurComboBox;
class TAurEdit;

enum TNodeCheckState { csUnchecked = 0, csChecked = 1, csGrayed = 2 };
enum TNodeType { ntPlain, ntCheckBox };

class TDCTreeGridNode {
public:
    explicit TDCTreeGridNode(TDCCustomTreeGrid* grid) : grid_(grid) {}
    virtual ~TDCTreeGridNode();
    TDCTreeGridNode(const TDCTreeGridNode&) = delete;
    TDCTreeGridNode& operator=(const TDCTreeGridNode&) = delete;

    const std::string& Text() const { return text_; }
    void SetText(const std::string& text);
    // The text of cell `column` (0: Text).
    std::string Cell(int column) const;
    void SetCell(int column, const std::string& text);
    void* Data = nullptr;
    int ImageIndex = -1;
    int SelectedIndex = -1; // the image while selected; -1: ImageIndex

    // Check marks (only ntCheckBox nodes show a box). Setting by program keeps the marks
    // consistent as a click does when the grid's AutoCheck is on; OnCheckClick is not told.
    TNodeType NodeType = ntCheckBox;
    bool AllowGrayed = false; // may show the grayed mark (some of its children marked)
    TNodeCheckState CheckState() const { return check_; }
    void SetCheckState(TNodeCheckState state);
    bool Checked() const { return check_ == csChecked; }
    void SetChecked(bool checked) { SetCheckState(checked ? csChecked : csUnchecked); }

    // Children: the button shows with children, or before any exist with HasChildren.
    TDCTreeGridNode* Parent() const { return parent_; }
    int Count() const { return static_cast<int>(children_.size()); }
    TDCTreeGridNode* Item(int index) const;
    TDCTreeGridNode* GetFirstChild() const { return Item(0); }
    TDCTreeGridNode* GetNextSibling() const;
    TDCTreeGridNode* GetPrevSibling() const;
    // The next node in display order as if every node were expanded (nullptr after the last).
    TDCTreeGridNode* GetNext() const;
    int Index() const; // among its siblings
    int Level() const; // 0 for a root
    bool HasChildren() const { return has_children_ || !children_.empty(); }
    void SetHasChildren(bool on);
    bool Expanded() const { return expanded_; }
    // Expanding asks the grid's OnExpanding first (which may refuse, or add the children).
    void SetExpanded(bool on);
    void Expand() { SetExpanded(true); }
    void Collapse() { SetExpanded(false); }
    bool Selected() const { return selected_; }
    void SetSelected(bool on);
    // Expands its parents and scrolls the grid until the row shows.
    void MakeVisible();
    // Frees the node and its children (the grid's deletion event for each).
    void Delete();
    void DeleteChildren();
    TDCCustomTreeGrid* Grid() const { return grid_; }

private:
    friend class TDCCustomTreeGrid;
    TDCCustomTreeGrid* grid_;
    TDCTreeGridNode* parent_ = nullptr;
    std::vector<TDCTreeGridNode*> children_; // owned
    std::string text_;
    std::vector<std::string> cells_; // cells 1..n
    TNodeCheckState check_ = csUnchecked;
    bool has_children_ = false, expanded_ = false, selected_ = false;
};

using TNodeCompare = std::function<int(TDCTreeGridNode* a, TDCTreeGridNode* b)>;

// Where a point of the grid falls.
enum THitPart { hpNowhere, hpHeader, hpHeaderBorder, hpButton, hpCheck, hpImage, hpCell };
struct THitInfo {
    THitPart Part = hpNowhere;
    TDCTreeGridNode* Node = nullptr;
    int Column = -1; // the column's index (not its place)
};

class TDCCustomTreeGrid : public TAurCustomControl {
public:
    explicit TDCCustomTreeGrid(vcl::TComponent* owner);
    ~TDCCustomTreeGrid() override;
    const char* ClassName() const override { return "TDCCustomTreeGrid"; }

    TAurHeaderItems Columns;
    bool ShowHeader = false;
    bool CheckBoxes = false; // ntCheckBox nodes show their box
    bool AutoCheck = true;   // a mark spreads to the children and sums up in the parents
    bool ShowLines = false, ShowButtons = true, ShowRoot = true;
    bool HideSelection = true; // no selection drawn while another control has the focus
    bool MultiSelect = false;
    bool ReadOnly = true; // cells cannot be edited in place
    bool ColumnSorting = false, ColumnMoving = false, ColumnResizing = true;
    int Indent = 19;
    HIMAGELIST Images = nullptr; // not owned
    bool ShowHint = false;
    bool HotTrack = false; // the row under the pointer drawn in the hot colour
    TDCTreeGridNode* HotNode() const { return hot_node_; }

    // Nodes. A null parent (or sibling) means the roots.
    TDCTreeGridNode* AddChildObject(TDCTreeGridNode* parent, const std::string& text, void* data);
    TDCTreeGridNode* AddChild(TDCTreeGridNode* parent, const std::string& text) {
        return AddChildObject(parent, text, nullptr);
    }
    // Inserted before `sibling` (at the end of the roots when sibling is null).
    TDCTreeGridNode* InsertObject(TDCTreeGridNode* sibling, const std::string& text, void* data);
    TDCTreeGridNode* GetFirstNode() const;
    int RootCount() const;
    TDCTreeGridNode* Root(int index) const;
    int NodeCount() const; // every node
    void Clear();
    // Repaints wait until the last EndUpdate.
    void BeginUpdate() { ++updating_; }
    void EndUpdate();

    // The selected node (the focused one with MultiSelect); setting selects only it.
    TDCTreeGridNode* SelectedNode() const { return focused_; }
    void SetSelectedNode(TDCTreeGridNode* node);
    int SelectionCount() const;
    TDCTreeGridNode* Selection(int index) const; // in display order

    // Sorts every level with the compare function (stable); null sorts by text, no case.
    void CustomSort(const TNodeCompare& compare);
    void SortByColumn(int column, bool ascending);

    // In-place editing of a cell; false when the cell cannot be edited.
    bool EditCell(TDCTreeGridNode* node, int column);
    bool IsEditing() const { return editing_node_ != nullptr; }
    void EndEdit(bool accept);
    // The open editors (nullptr until first used), for tests.
    TAurComboBox* EditorCombo() const { return combo_; }
    TAurEdit* EditorEdit() const { return edit_; }

    THitInfo HitTest(int x, int y) const;
    // The cell's rectangle in client coordinates (empty when not shown).
    RECT CellRect(TDCTreeGridNode* node, int column) const;
    RECT CheckRect(TDCTreeGridNode* node) const;
    int RowHeight() const;
    int HeaderHeight() const { return ShowHeader ? 20 : 0; }
    int TopRow() const { return top_; }
    // The hint for a point (through the hint hook), also set as the control's Hint on hover.
    std::string HintAt(int x, int y);

    vcl::TNotifyEvent OnDblClick, OnResize;
    void WndProc(vcl::TMessage& m) override;

protected:
    // Hooks the tree view and the list view turn into their events.
    virtual TDCTreeGridNode* CreateNode() { return new TDCTreeGridNode(this); }
    virtual bool Expanding(TDCTreeGridNode*) { return true; }
    virtual bool Collapsing(TDCTreeGridNode*) { return true; }
    virtual void Deletion(TDCTreeGridNode*) {}
    virtual void SelectionChanged(TDCTreeGridNode*, bool) {}
    virtual void CheckClicked(TDCTreeGridNode*) {}
    virtual bool CanEdit(TDCTreeGridNode* node, int column);
    virtual void DropDown(TDCTreeGridNode*, int) {}
    virtual void Edited(TDCTreeGridNode*, int, std::string&) {}
    virtual void GetHintInfo(TDCTreeGridNode*, int, std::string&, bool&) {}
    virtual void ColumnClicked(int) {}
    // The comparison a header click sorts with (null: by the column's text).
    virtual TNodeCompare ColumnCompare(int) { return nullptr; }

    void Paint() override;
    void KeyDown(WORD& key, TShiftState shift) override;
    void KeyPress(char& key) override;
    void MouseDown(vcl::TMouseButton b, int x, int y) override;
    void MouseUp(vcl::TMouseButton b, int x, int y) override;
    void MouseMove(int x, int y) override;
    void DblClick(int x, int y) override;
    void FocusChanged() override;

private:
    friend class TDCTreeGridNode;
    std::vector<TDCTreeGridNode*> rows() const; // the shown nodes, top to bottom
    int row_of(const TDCTreeGridNode* node) const;
    int visible_rows() const;
    int column_left(int position) const;
    int text_left(const TDCTreeGridNode* node) const; // where column 0's text starts
    void update_scroll();
    void scroll_to(int top);
    void changed(); // repaints unless updating
    void node_gone(TDCTreeGridNode* node);
    void spread_check(TDCTreeGridNode* node);
    void user_toggle(TDCTreeGridNode* node);
    void select_only(TDCTreeGridNode* node);
    void move_focus(TDCTreeGridNode* node, TShiftState shift);
    void paint_row(HDC dc, TDCTreeGridNode* node, int y, bool focused_grid);
    void paint_lines(HDC dc, TDCTreeGridNode* node, int y);
    void paint_header(HDC dc);

    TDCTreeGridNode root_{nullptr}; // holds the roots
    TDCTreeGridNode* focused_ = nullptr;
    TDCTreeGridNode* anchor_ = nullptr;    // where a shift-selection starts
    TDCTreeGridNode* hint_node_ = nullptr; // the row the hint was asked for
    TDCTreeGridNode* hot_node_ = nullptr;  // the row under the pointer, with HotTrack
    int top_ = 0;
    int updating_ = 0;
    bool in_scroll_update_ = false;
    bool deleting_all_ = false;
    // Header drags: resizing column `drag_column_`, or moving the one at `drag_position_`.
    enum { dragNone, dragResize, dragMove } drag_ = dragNone;
    int drag_column_ = -1, drag_position_ = -1, drag_start_x_ = 0, drag_start_width_ = 0;
    bool sort_ascending_ = true;
    int sort_column_ = -1;
    // In-place editing.
    TAurComboBox* combo_ = nullptr;
    TAurEdit* edit_ = nullptr;
    TDCTreeGridNode* editing_node_ = nullptr;
    int editing_column_ = -1;
    bool ending_edit_ = false;
    TDCTreeGridNode* press_node_ = nullptr; // a press on an already selected row may edit
    bool press_was_selected_ = false;
    int press_column_ = -1;
};

} // namespace aurctrl
