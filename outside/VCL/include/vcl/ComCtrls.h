// The common controls, drawn by the library itself: the progress bar, the status bar, the
// page control with its tab sheets (a sheet's tab can be hidden, as wizards do), the list
// view (report style: columns, items with sub-items, check boxes, images) and the tree view.
#pragma once

#include "vcl/Controls.h"
#include "vcl/ImgList.h"

#include <memory>
#include <string>
#include <vector>

namespace vcl {

class TProgressBar : public TCustomControl {
public:
    explicit TProgressBar(TComponent* owner);
    const char* ClassName() const override { return "TProgressBar"; }
    int Min = 0, Max = 100;
    int Position() const { return position_; }
    void SetPosition(int position); // kept within Min..Max
    void StepBy(int delta) { SetPosition(position_ + delta); }

protected:
    void Paint() override;

private:
    int position_ = 0;
};

struct TStatusPanel {
    std::string Text;
    int Width = 50;
};

// Aligned to the bottom of its parent; panels side by side, or SimpleText alone.
class TStatusBar : public TCustomControl {
public:
    explicit TStatusBar(TComponent* owner);
    const char* ClassName() const override { return "TStatusBar"; }
    std::vector<TStatusPanel> Panels; // call Invalidate after changing them
    bool SimplePanel = false;
    std::string SimpleText() const { return simple_; }
    void SetSimpleText(const std::string& text);

protected:
    void Paint() override;

private:
    std::string simple_;
};

class TPageControl;

// A page of a page control: a windowed panel that fills the page area while it is the
// active page. TabVisible false hides its tab; the program can still make it active.
class TTabSheet : public TCustomControl {
public:
    explicit TTabSheet(TComponent* owner);
    ~TTabSheet() override;
    const char* ClassName() const override { return "TTabSheet"; }
    TPageControl* PageControl() const { return page_control_; }
    void SetPageControl(TPageControl* pc);
    bool TabVisible() const { return tab_visible_; }
    void SetTabVisible(bool visible);
    int PageIndex() const;

private:
    friend class TPageControl;
    void detach(bool tell);
    TPageControl* page_control_ = nullptr;
    bool tab_visible_ = true;
};

class TPageControl : public TCustomControl {
public:
    explicit TPageControl(TComponent* owner);
    ~TPageControl() override; // its pages stay, in no page control
    const char* ClassName() const override { return "TPageControl"; }
    int PageCount() const { return static_cast<int>(pages_.size()); }
    TTabSheet* Pages(int index) const;
    TTabSheet* ActivePage() const { return active_; }
    void SetActivePage(TTabSheet* page);
    int ActivePageIndex() const;
    void SetActivePageIndex(int index);
    // The next (or previous) page with a visible tab after `from`, round the pages.
    TTabSheet* FindNextPage(TTabSheet* from, bool forward) const;
    void SelectNextPage(bool forward);
    RECT ClientRect() override; // the page area below the tabs
    int TabHeight = 20;
    TNotifyEvent OnChange;
    // The tab rectangle of a page (empty when its tab is hidden).
    RECT TabRect(int index);

protected:
    void Paint() override;
    void WndProc(TMessage& m) override;

private:
    friend class TTabSheet;
    void layout();
    void select(TTabSheet* page, bool tell);
    std::vector<TTabSheet*> pages_;
    TTabSheet* active_ = nullptr;
};

class TListItem;

struct TListColumn {
    std::string Caption;
    int Width = 80;
};

class TListItems;

class TListItem {
public:
    std::string Caption;
    TStringList SubItems; // the texts of columns 1, 2, ...
    void* Data = nullptr;
    bool Checked = false;
    int ImageIndex = -1;
    int Index() const;
    void Delete(); // the item goes (and is freed)
    TListItems* Owner() const { return owner_; }

private:
    friend class TListItems;
    TListItems* owner_ = nullptr;
};

class TListView;

class TListItems {
public:
    explicit TListItems(TListView* view) : view_(view) {}
    TListItem* Add();
    TListItem* Insert(int index);
    int Count() const { return static_cast<int>(items_.size()); }
    TListItem* Item(int index) const; // nullptr out of range
    void Delete(int index);
    void Clear();
    void BeginUpdate();
    void EndUpdate();
    int IndexOf(const TListItem* item) const;

private:
    friend class TListView;
    TListView* view_;
    std::vector<std::unique_ptr<TListItem>> items_;
    int updating_ = 0;
    void changed();
};

using TLVSelectItemEvent = std::function<void(TObject* sender, TListItem* item, bool selected)>;
using TLVCompareEvent =
    std::function<void(TObject* sender, TListItem* a, TListItem* b, int data, int& compare)>;

// A list in report style: a header of columns, then one row per item (check box and small
// image first when set). A click selects a row (and toggles its check box on the box).
class TListView : public TCustomControl {
public:
    explicit TListView(TComponent* owner);
    const char* ClassName() const override { return "TListView"; }
    std::vector<TListColumn> Columns; // call Invalidate after changing them
    TListItems Items;
    bool Checkboxes = false;
    bool ShowColumnHeaders = true;
    bool HideSelection = false;
    TImageList* SmallImages = nullptr; // not owned
    TListItem* Selected() const { return selected_; }
    void SetSelected(TListItem* item); // runs OnSelectItem for the old and the new one
    int ItemIndex() const;
    void SetItemIndex(int index);
    // Sorts by OnCompare (by caption when none).
    void CustomSort(int data);
    int RowHeight() const { return 18; }
    TLVSelectItemEvent OnSelectItem;
    TLVCompareEvent OnCompare;
    TNotifyEvent OnCheckClick; // a check box clicked; its item is Selected() then

protected:
    void Paint() override;
    void WndProc(TMessage& m) override;

private:
    friend class TListItems;
    friend class TListItem;
    void item_gone(TListItem* item);
    int header_height() const { return ShowColumnHeaders ? 20 : 0; }
    TListItem* selected_ = nullptr;
};

class TTreeNodes;

class TTreeNode {
public:
    std::string Text;
    void* Data = nullptr;
    int ImageIndex = -1;
    bool Expanded = false;
    TTreeNode* Parent() const { return parent_; }
    int Count() const { return static_cast<int>(children_.size()); }
    TTreeNode* Item(int index) const;
    int Level() const { return parent_ ? parent_->Level() + 1 : 0; }
    int Index() const;
    void Expand() { Expanded = true; }
    void Collapse() { Expanded = false; }
    void Delete(); // the node and its children go
    bool HasChildren() const { return !children_.empty(); }

private:
    friend class TTreeNodes;
    TTreeNodes* owner_ = nullptr;
    TTreeNode* parent_ = nullptr;
    std::vector<std::unique_ptr<TTreeNode>> children_;
};

class TTreeView;

class TTreeNodes {
public:
    explicit TTreeNodes(TTreeView* view) : view_(view) {}
    // A new last node at the top level (parent nullptr) or under `parent`.
    TTreeNode* AddChild(TTreeNode* parent, const std::string& text);
    // A new last node beside `sibling` (top level when it is nullptr).
    TTreeNode* Add(TTreeNode* sibling, const std::string& text);
    int Count() const; // all nodes
    TTreeNode* GetFirstNode() const;
    int TopCount() const { return static_cast<int>(top_.size()); }
    TTreeNode* Top(int index) const;
    void Clear();

private:
    friend class TTreeNode;
    friend class TTreeView;
    TTreeView* view_;
    std::vector<std::unique_ptr<TTreeNode>> top_;
    void changed();
};

using TTVChangedEvent = std::function<void(TObject* sender, TTreeNode* node)>;

// A tree of nodes; the expanded ones show their children indented. A click on a row selects
// its node; on its +/- box it expands or collapses it.
class TTreeView : public TCustomControl {
public:
    explicit TTreeView(TComponent* owner);
    const char* ClassName() const override { return "TTreeView"; }
    TTreeNodes Items;
    TImageList* Images = nullptr;
    TTreeNode* Selected() const { return selected_; }
    void SetSelected(TTreeNode* node);
    int RowHeight() const { return 18; }
    int Indent = 19;
    TTVChangedEvent OnChange;
    // The nodes shown, top to bottom.
    std::vector<TTreeNode*> VisibleNodes() const;

protected:
    void Paint() override;
    void WndProc(TMessage& m) override;

private:
    friend class TTreeNodes;
    friend class TTreeNode;
    void node_gone(TTreeNode* node);
    TTreeNode* selected_ = nullptr;
};

} // namespace vcl
