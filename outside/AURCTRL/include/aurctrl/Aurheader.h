// The column headers of the grid controls: each column has a caption, a width, an alignment,
// an editable flag and the strings its in-place drop-down offers. Columns keep their index (the
// cell of a row they show); moving one changes only its place on the screen.
#pragma once

#include "vcl/Classes.h"
#include "vcl/StdCtrls.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace aurctrl {

class TAurHeaderItems;

class TAurHeaderItem {
public:
    explicit TAurHeaderItem(TAurHeaderItems* owner) : owner_(owner) {}
    const std::string& Caption() const { return caption_; }
    void SetCaption(const std::string& caption);
    int Width() const { return width_; }
    void SetWidth(int width); // at least MinWidth
    int MinWidth = 8;
    vcl::TAlignment Alignment = vcl::taLeftJustify;
    // A cell of this column can be edited in place (when the control allows editing); with
    // DropDownStrings the editor is a drop-down list of them, else an edit box.
    bool Editable = false;
    vcl::TStringList DropDownStrings;
    int Index() const;    // the cell index it shows (0: the row's caption)
    int Position() const; // its place from the left

private:
    TAurHeaderItems* owner_;
    std::string caption_;
    int width_ = 50;
};

class TAurHeaderItems {
public:
    TAurHeaderItem* Add();
    int Count() const { return static_cast<int>(items_.size()); }
    TAurHeaderItem* Items(int index) const; // by index; nullptr out of range
    TAurHeaderItem* AtPosition(int position) const;
    void Delete(int index);
    void Clear();
    // Moves the column shown at `from` to the place `to`.
    void Move(int from, int to);
    int TotalWidth() const;
    // Told of every change (the grid repaints).
    std::function<void()> OnChange;

private:
    friend class TAurHeaderItem;
    void changed() const {
        if (OnChange)
            OnChange();
    }
    std::vector<std::unique_ptr<TAurHeaderItem>> items_;
    std::vector<TAurHeaderItem*> order_; // left to right
};

} // namespace aurctrl
