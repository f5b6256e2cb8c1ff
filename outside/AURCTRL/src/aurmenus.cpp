// Pop-up menus over the layer's tracked menus: the items become a menu of numbered entries
// (pictures from the image list as item bitmaps), the chosen number leads back to its item.
#include "aurctrl/Aurmenus.h"

#include "vcl/Forms.h"

#include <algorithm>

namespace aurctrl {

// Holds a tree of menu items and shows it as a system pop-up menu. A parent owns its children:
// destroying an item destroys those below it and takes it out of its parent's list. Popup builds a
// temporary menu from the tree, waits for a choice, frees the menu and its bitmaps, then clicks
// the chosen item.
TAurMenuItem::~TAurMenuItem() {
    Clear();
    if (parent_)
        parent_->items_.erase(std::remove(parent_->items_.begin(), parent_->items_.end(), this),
                              parent_->items_.end());
}

void TAurMenuItem::Add(TAurMenuItem* item) {
    // An item has one parent at most, otherwise two lists would delete it.
    if (!item || item->parent_)
        return;
    item->parent_ = this;
    items_.push_back(item);
}

void TAurMenuItem::Clear() {
    // The loop ends because each destructor removes its item from items_.
    while (!items_.empty())
        delete items_.back(); // leaves the list itself
}

TAurMenuItem* TAurMenuItem::Items(int index) const {
    if (index < 0 || index >= Count())
        return nullptr;
    return items_[static_cast<size_t>(index)];
}

void TAurMenuItem::Click() {
    if (Enabled && OnClick)
        OnClick(this);
}

TAurPopupMenu::TAurPopupMenu(vcl::TComponent* owner)
    : vcl::TComponent(owner), root_(new TAurMenuItem(nullptr)) {}

namespace {

struct Built {
    std::vector<TAurMenuItem*> by_id; // id - 1
    std::vector<HBITMAP> bitmaps;
};

HBITMAP picture(HIMAGELIST images, int index) {
    int w = 0, h = 0;
    if (!images || index < 0 || index >= ImageList_GetImageCount(images) ||
        !ImageList_GetIconSize(images, &w, &h))
        return nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP b = CreateCompatibleBitmap(screen, w, h);
    ReleaseDC(nullptr, screen);
    if (!b)
        return nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, b);
    const RECT r{0, 0, w, h};
    // The bitmap has no transparency of its own, so the menu colour is painted behind the picture.
    FillRect(dc, &r, GetSysColorBrush(COLOR_MENU));
    ImageList_Draw(images, index, dc, 0, 0, ILD_TRANSPARENT);
    SelectObject(dc, old);
    DeleteDC(dc);
    return b;
}

HMENU build(const TAurMenuItem& parent, HIMAGELIST images, Built& out) {
    HMENU menu = CreatePopupMenu();
    for (int i = 0; i < parent.Count(); ++i) {
        TAurMenuItem* item = parent.Items(i);
        if (!item->Visible)
            continue;
        if (item->Caption == "-") {
            AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        const UINT state =
            (item->Enabled ? MF_ENABLED : MF_GRAYED) | (item->Checked ? MF_CHECKED : MF_UNCHECKED);
        if (item->Count() > 0) {
            HMENU sub = build(*item, images, out);
            AppendMenuA(menu, MF_POPUP | state, reinterpret_cast<UINT_PTR>(sub),
                        item->Caption.c_str());
            continue;
        }
        out.by_id.push_back(item);
        // Numbers start at 1 because 0 is the answer for no choice. Separators and submenu
        // headings get none: for Open, a submenu with A and B, then Exit, the numbers are 1, 2, 3
        // and 4, shared across all levels.
        const UINT id = static_cast<UINT>(out.by_id.size());
        AppendMenuA(menu, MF_STRING | state, id, item->Caption.c_str());
        if (HBITMAP b = picture(images, item->ImageIndex)) {
            SetMenuItemBitmaps(menu, id, MF_BYCOMMAND, b, b);
            out.bitmaps.push_back(b);
        }
    }
    return menu;
}

} // namespace

TAurMenuItem* TAurPopupMenu::Popup(int x, int y) {
    // Runs before the menu is built, so a handler can still add, hide or check items.
    if (OnPopup)
        OnPopup(this);
    Built built;
    HMENU menu = build(*root_, Images, built);
    HWND owner = Owner ? Owner : vcl::Application()->Handle();
    // TPM_RETURNCMD makes the call wait and return the chosen number.
    const UINT id = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_LEFTALIGN | TPM_RIGHTBUTTON, x, y, 0, owner, nullptr));
    // Submenus are destroyed along with it, but item bitmaps are not, so they are deleted
    // separately and only once the menu is gone.
    DestroyMenu(menu);
    for (HBITMAP b : built.bitmaps)
        DeleteObject(b);
    if (id == 0 || id > built.by_id.size())
        return nullptr;
    TAurMenuItem* chosen = built.by_id[id - 1];
    chosen->Click();
    return chosen;
}

} // namespace aurctrl
