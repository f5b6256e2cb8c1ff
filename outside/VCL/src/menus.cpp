// Menu items, shortcuts and the pop-up menu.
#include "vcl/Menus.h"

#include "vcl/Controls.h"
#include "vcl/Forms.h"
#include "vcl/ImgList.h"

#include <algorithm>

namespace vcl {

// Keeps a tree of menu items, packs and names their shortcuts, and shows the tree as a system
// pop-up menu. The native menu is built afresh for each Popup and destroyed once the choice is
// made, so the TMenuItem tree is the lasting state. While building, each item that can be chosen
// gets a number, and Popup uses the returned number to find the item and click it. Shortcuts take
// another way to the same Click, through a search of the tree.
TShortCut ShortCut(WORD key, unsigned shift) {
    TShortCut s = static_cast<TShortCut>(key & 0xFF);
    if (shift & ssShift)
        s |= scShift;
    if (shift & ssCtrl)
        s |= scCtrl;
    if (shift & ssAlt)
        s |= scAlt;
    return s;
}

// Modifiers come out in a fixed order, so S with scShift and scCtrl reads "Ctrl+Shift+S". A key
// without a name here gives an empty string, even when modifiers are set.
std::string ShortCutToText(TShortCut s) {
    const int key = s & 0xFF;
    if (!key)
        return std::string();
    std::string name;
    switch (key) {
    case VK_TAB:
        name = "Tab";
        break;
    case VK_RETURN:
        name = "Enter";
        break;
    case VK_ESCAPE:
        name = "Esc";
        break;
    case VK_DELETE:
        name = "Del";
        break;
    case VK_SPACE:
        name = "Space";
        break;
    default:
        // 0x74, for example, gives 0x74 - 0x6F = 5, so "F5".
        if (key >= 0x70 && key <= 0x87) // F1..F24
            name = "F" + std::to_string(key - 0x6F);
        else if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z'))
            name.assign(1, static_cast<char>(key));
        else
            return std::string();
    }
    std::string out;
    if (s & scCtrl)
        out += "Ctrl+";
    if (s & scShift)
        out += "Shift+";
    if (s & scAlt)
        out += "Alt+";
    return out + name;
}

// ---- TMenuItem

TMenuItem::~TMenuItem() {
    // An item owns its children and deletes them here, then leaves its parent's list so that no
    // dead pointer stays there.
    Clear();
    if (parent_)
        parent_->Remove(this);
}

TMenuItem* TMenuItem::Items(int index) const {
    return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)] : nullptr;
}

int TMenuItem::IndexOf(const TMenuItem* item) const {
    auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void TMenuItem::Add(TMenuItem* item) {
    Insert(Count(), item);
}

void TMenuItem::Insert(int index, TMenuItem* item) {
    if (!item || item == this)
        return;
    // Climbs from this item to the root. Taking in an ancestor would close a loop that
    // FindShortCut and the menu building would follow without end.
    for (TMenuItem* up = parent_; up; up = up->parent_)
        if (up == item)
            return; // an item never holds its own ancestor
    // An item sits in one list at a time. It is removed before the index is clamped because it may
    // come from this very list: with A, B and C, inserting A at 3 first leaves two items, so the
    // index becomes 2 and A ends up last.
    if (item->parent_)
        item->parent_->Remove(item);
    index = std::clamp(index, 0, Count());
    items_.insert(items_.begin() + index, item);
    item->parent_ = this;
}

void TMenuItem::Remove(TMenuItem* item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end())
        return;
    items_.erase(it);
    item->parent_ = nullptr;
}

// Just takes the item out of the list without freeing it, unlike Clear. An index out of range
// gives null, which Remove doesn't find.
void TMenuItem::Delete(int index) {
    Remove(Items(index));
}

void TMenuItem::Clear() {
    while (!items_.empty()) {
        TMenuItem* last = items_.back();
        // Detached first, so the item's destructor has no parent to call back while this loop
        // runs.
        Remove(last);
        delete last; // leaves its owner's list as it goes
    }
}

// Searches depth first and returns the first match. A disabled or hidden item hides its whole
// branch, and 0 is refused because it would match items without a shortcut.
TMenuItem* TMenuItem::FindShortCut(TShortCut s) {
    if (!s || !Enabled || !Visible)
        return nullptr;
    // The root of a menu has no parent and is never a match itself.
    if (ShortCut == s && parent_)
        return this;
    for (TMenuItem* i : items_)
        if (TMenuItem* found = i->FindShortCut(s))
            return found;
    return nullptr;
}

void TMenuItem::Click() {
    if (Enabled && OnClick)
        OnClick(this);
}

// ---- TPopupMenu

TPopupMenu::TPopupMenu(TComponent* owner) : TComponent(owner), items_(new TMenuItem(this)) {}

// Calls itself for submenus, with ids and bitmaps shared by all levels so that command numbers are
// unique across the whole menu.
HMENU TPopupMenu::build(TMenuItem* from, std::vector<TMenuItem*>& ids,
                        std::vector<HBITMAP>& bitmaps) {
    HMENU menu = CreatePopupMenu();
    if (!menu)
        return nullptr;
    for (int i = 0; i < from->Count(); ++i) {
        TMenuItem* item = from->Items(i);
        if (!item->Visible)
            continue;
        if (item->IsSeparator()) {
            AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        std::string text = item->Caption;
        // Text after a tab is set by the system in a column of its own, where shortcuts belong.
        if (item->ShortCut)
            text += "\t" + ShortCutToText(item->ShortCut);
        UINT flags = MF_STRING | (item->Enabled ? MF_ENABLED : MF_GRAYED) |
                     (item->Checked ? MF_CHECKED : MF_UNCHECKED) | (item->Default ? MF_DEFAULT : 0);
        UINT_PTR id = 0;
        if (item->Count() > 0) {
            // With MF_POPUP the id is the submenu's handle. Destroying the top menu later destroys
            // the attached submenus too.
            HMENU sub = build(item, ids, bitmaps);
            flags |= MF_POPUP;
            id = reinterpret_cast<UINT_PTR>(sub);
        } else {
            ids.push_back(item);
            // Numbering from 1 leaves 0 free, which TrackPopupMenu returns when nothing was
            // chosen.
            id = ids.size(); // commands from 1
        }
        AppendMenuA(menu, flags, id, text.c_str());
        if (Images && item->ImageIndex >= 0 && item->ImageIndex < Images->Count()) {
            // The image on the menu's face, as the item's bitmap.
            HDC screen = GetDC(nullptr);
            HBITMAP b = CreateCompatibleBitmap(screen, Images->Width(), Images->Height());
            ReleaseDC(nullptr, screen);
            HDC mem = CreateCompatibleDC(nullptr);
            if (b && mem) {
                HGDIOBJ old = SelectObject(mem, b);
                const RECT r{0, 0, Images->Width(), Images->Height()};
                ::FillRect(mem, &r, GetSysColorBrush(COLOR_MENU));
                Images->Draw(mem, 0, 0, item->ImageIndex, item->Enabled);
                // The bitmap has to leave the device context before the menu can draw with it.
                SelectObject(mem, old);
                // The position comes from the menu, not from i, since hidden items were skipped
                // and the two can differ.
                SetMenuItemBitmaps(menu, static_cast<UINT>(GetMenuItemCount(menu) - 1),
                                   MF_BYPOSITION, b, b);
                // The menu doesn't take ownership of the bitmap, so it is noted here for Popup to
                // delete after the menu is gone.
                bitmaps.push_back(b);
            } else if (b) {
                DeleteObject(b);
            }
            if (mem)
                DeleteDC(mem);
        }
    }
    return menu;
}

void TPopupMenu::Popup(int x, int y) {
    // Runs before the menu is built, so a handler can still add, hide or tick items for this
    // showing.
    if (OnPopup)
        OnPopup(this);
    std::vector<TMenuItem*> ids;
    std::vector<HBITMAP> bitmaps;
    HMENU menu = build(items_, ids, bitmaps);
    if (!menu)
        return;
    // The menu's owner: the form of the control it was shown for, else the application.
    HWND owner = nullptr;
    if (auto* c = dynamic_cast<TControl*>(PopupComponent))
        if (TForm* f = GetParentForm(c); f && f->HandleAllocated())
            owner = f->Handle();
    if (!owner)
        owner = Application()->Handle();
    UINT align = Alignment == paRight    ? TPM_RIGHTALIGN
                 : Alignment == paCenter ? TPM_CENTERALIGN
                                         : TPM_LEFTALIGN;
    // TPM_RETURNCMD makes the call wait and hand back the chosen number instead of sending a
    // WM_COMMAND message.
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, align | TPM_RETURNCMD | TPM_NONOTIFY, x, y, 0, owner, nullptr));
    DestroyMenu(menu);
    for (HBITMAP b : bitmaps)
        DeleteObject(b);
    // Comes last, when the menu and bitmaps are already released, so a handler that runs for long
    // holds none of them. A result of 3 means ids[2].
    if (chosen >= 1 && chosen <= ids.size())
        ids[chosen - 1]->Click();
}

// True means a matching item was found and clicked, so the key is used up.
bool TPopupMenu::IsShortCut(TShortCut s) {
    TMenuItem* item = items_->FindShortCut(s);
    if (!item)
        return false;
    item->Click();
    return true;
}

} // namespace vcl
