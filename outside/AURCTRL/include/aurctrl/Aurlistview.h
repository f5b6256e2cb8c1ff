// The list view in report style: columns (TAurHeaderItems), rows (TAurListItems) with a
// caption and sub-item texts by column, check boxes, images, selection, sorting, and cells of
// editable columns edited in place (a drop-down of the column's strings, or an edit box).
#pragma once

#include "aurctrl/Aurtree.h"

namespace aurctrl {

class TAurCustomListView;

class TAurListItem : public TAurTreeNode {
public:
    explicit TAurListItem(TDCCustomTreeGrid* grid) : TAurTreeNode(grid) {}
    const std::string& Caption() const { return Text(); }
    void SetCaption(const std::string& caption) { SetText(caption); }
    // Sub-item i is the text of column i + 1.
    std::string SubItem(int i) const { return Cell(i + 1); }
    void SetSubItem(int i, const std::string& text) { SetCell(i + 1, text); }
    int StateIndex = -1;
};

class TAurListItems {
public:
    explicit TAurListItems(TAurCustomListView* view) : view_(view) {}
    TAurListItem* Add();
    int Count() const;
    TAurListItem* Item(int index) const; // nullptr out of range
    TAurListItem* operator[](int index) const { return Item(index); }
    void Delete(int index);
    void Clear();
    void BeginUpdate();
    void EndUpdate();

private:
    TAurCustomListView* view_;
};

using TLVSelectItemEvent = std::function<void(TObject* sender, TAurListItem* item, bool selected)>;
using TLVEditedEvent = std::function<void(TObject* sender, TAurListItem* item, std::string& text)>;
using TLVDropDownEvent = std::function<void(TObject* sender, int column)>;
using TLVItemEvent = std::function<void(TObject* sender, TAurListItem* item)>;
// The hint of a row: `hint` holds the cell's text; `show` false shows none.
using TLVGetHintInfoEvent = std::function<void(TObject* sender, TAurListItem* item, int column,
                                               std::string& hint, bool& show)>;
using TLVCompareEvent =
    std::function<void(TObject* sender, TAurListItem* a, TAurListItem* b, int column, int& result)>;
using TLVColumnClickEvent = std::function<void(TObject* sender, TAurHeaderItem* column)>;
using TLVCompareFunc = std::function<int(TAurListItem* a, TAurListItem* b)>;

class TAurCustomListView : public TDCCustomTreeGrid {
public:
    explicit TAurCustomListView(vcl::TComponent* owner);
    ~TAurCustomListView() override;
    const char* ClassName() const override { return "TAurCustomListView"; }

    TAurListItems Items{this};
    TAurListItem* Selected() const { return static_cast<TAurListItem*>(SelectedNode()); }
    void SetSelected(TAurListItem* item) { SetSelectedNode(item); }
    int ItemIndex() const { return Selected() ? Selected()->Index() : -1; }
    bool Editable() const { return !ReadOnly; }
    void SetEditable(bool on) { ReadOnly = !on; }
    bool ShowColumnHeaders() const { return ShowHeader; }
    void SetShowColumnHeaders(bool on) { ShowHeader = on; }
    // Sorts the rows with the function (stable).
    void CustomSort(const TLVCompareFunc& compare);

    TLVSelectItemEvent OnSelectItem;
    TLVEditedEvent OnEdited;
    TLVDropDownEvent OnDropDown; // before a cell's drop-down opens, with its column
    TLVItemEvent OnCheckClick;
    TLVGetHintInfoEvent OnGetHintInfo;
    TLVCompareEvent OnCompare; // how a header click sorts, when set
    TLVColumnClickEvent OnColumnClick;

protected:
    TDCTreeGridNode* CreateNode() override { return new TAurListItem(this); }
    void SelectionChanged(TDCTreeGridNode* node, bool selected) override;
    void CheckClicked(TDCTreeGridNode* node) override;
    void DropDown(TDCTreeGridNode* node, int column) override;
    void Edited(TDCTreeGridNode* node, int column, std::string& text) override;
    void GetHintInfo(TDCTreeGridNode* node, int column, std::string& hint, bool& show) override;
    void ColumnClicked(int column) override;
    TNodeCompare ColumnCompare(int column) override;
};

class TAurListView : public TAurCustomListView {
public:
    explicit TAurListView(vcl::TComponent* owner) : TAurCustomListView(owner) {}
    const char* ClassName() const override { return "TAurListView"; }
};

} // namespace aurctrl
