// Pop-up menus: items with a caption, a tag, a check mark, an enabled state, an image index
// and sub-items; Popup shows them at a screen point and runs the chosen item's OnClick.
#pragma once

#include "vcl/Classes.h"

#include "platform/win32/commctrl.h"

#include <memory>
#include <string>
#include <vector>

namespace aurctrl {

class TAurMenuItem : public vcl::TComponent {
public:
    explicit TAurMenuItem(vcl::TComponent* owner) : vcl::TComponent(owner) {}
    ~TAurMenuItem() override; // frees its sub-items and leaves its parent
    const char* ClassName() const override { return "TAurMenuItem"; }
    std::string Caption; // "-" is a separator
    bool Checked = false;
    bool Enabled = true;
    bool Visible = true;
    bool Default = false;
    int ImageIndex = -1;
    vcl::TNotifyEvent OnClick;

    // Sub-items: the item frees what it holds (an item freed by its owner first leaves it).
    void Add(TAurMenuItem* item);
    void Clear();
    int Count() const { return static_cast<int>(items_.size()); }
    TAurMenuItem* Items(int index) const; // nullptr out of range
    TAurMenuItem* Parent() const { return parent_; }
    void Click();

private:
    TAurMenuItem* parent_ = nullptr;
    std::vector<TAurMenuItem*> items_;
};

class TAurPopupMenu : public vcl::TComponent {
public:
    explicit TAurPopupMenu(vcl::TComponent* owner);
    const char* ClassName() const override { return "TAurPopupMenu"; }
    TAurMenuItem& Items() { return *root_; }
    HIMAGELIST Images = nullptr; // the items' pictures by ImageIndex (not owned)
    vcl::TNotifyEvent OnPopup;
    // The window that owns the shown menu; the application's window when not set.
    HWND Owner = nullptr;
    // Shows the menu and returns the chosen item (its OnClick done), or nullptr.
    TAurMenuItem* Popup(int x, int y);

private:
    std::unique_ptr<TAurMenuItem> root_;
};

} // namespace aurctrl
