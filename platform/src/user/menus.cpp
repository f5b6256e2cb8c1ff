// Menus as data.
#include "platform/win32.h"
#include "platform/win32/menuinfo.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Implements the Win32 menu calls on plain data, without drawing anything. A process-wide table
// owns the live menus, and a handle is looked up there before use, so a stale or foreign one is
// reported and not dereferenced. Exported functions take the table's mutex once; the helpers
// find(), item_of() and destroy() expect it to be held already. Popup items refer to their submenu
// by handle, so each step down goes through the table again. Item pointers are valid just while
// the lock is held and the item list is unchanged.
struct Item {
    UINT flags = 0; // MF_* type and state bits
    UINT_PTR id = 0;
    std::string text;
    HMENU submenu = nullptr;
    HBITMAP checked = nullptr, unchecked = nullptr;
    HBITMAP bitmap = nullptr; // an MF_BITMAP item's own picture
};

struct Menu {
    std::vector<Item> items;
};

struct Menus {
    std::mutex mu;
    // The key is the menu's own address, which serves as its HMENU. Holding the menu by unique_ptr
    // keeps that address fixed while the map changes.
    std::map<void*, std::unique_ptr<Menu>> live;
};

Menus& menus() {
    // Not freed, so menu calls made during static destruction still find the table and its mutex.
    static Menus* m = new Menus;
    return *m;
}

Menu* find(HMENU h) {
    // Compares the handle as a key and never reads through it, so any value may be passed, null
    // included.
    auto it = menus().live.find(h);
    return it == menus().live.end() ? nullptr : it->second.get();
}

// The item by position or command id (searching submenus, as Windows does); its menu too.
Item* item_of(HMENU h, UINT item, UINT flags, Menu** owner = nullptr, size_t* index = nullptr,
              int depth = 0) {
    Menu* m = find(h);
    // A menu can be inserted below itself, so the depth limit is what ends the recursion on such a
    // loop.
    if (!m || depth > 16)
        return nullptr;
    // A position counts within this menu alone; submenus are searched just for command ids.
    if (flags & MF_BYPOSITION) {
        if (item >= m->items.size())
            return nullptr;
        if (owner)
            *owner = m;
        if (index)
            *index = item;
        return &m->items[item];
    }
    for (size_t i = 0; i < m->items.size(); ++i) {
        Item& it = m->items[i];
        // A popup item has no command id of its own and keeps id 0, so it is skipped here;
        // otherwise a search for command 0 would find it.
        if (!(it.flags & MF_POPUP) && it.id == item) {
            if (owner)
                *owner = m;
            if (index)
                *index = i;
            return &it;
        }
        // The search is depth first: a match inside an earlier popup wins over one in a later item
        // of this menu. owner and index then describe the inner menu.
        if (it.flags & MF_POPUP)
            if (Item* inner = item_of(it.submenu, item, flags, owner, index, depth + 1))
                return inner;
    }
    return nullptr;
}

HMENU create() {
    try {
        std::lock_guard<std::mutex> lock(menus().mu);
        auto m = std::make_unique<Menu>();
        // The address must be taken before the pointer is moved into the table, as m is null
        // afterwards.
        void* h = m.get();
        menus().live.emplace(h, std::move(m));
        return static_cast<HMENU>(h);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

void destroy(HMENU h, int depth) {
    Menu* m = find(h);
    if (!m || depth > 16)
        return;
    // The submenu handles are copied out first because erasing the menu frees its items. The menu
    // also leaves the table before the recursion, so a submenu that leads back to it finds nothing
    // and stops.
    std::vector<HMENU> subs;
    for (const Item& i : m->items)
        if (i.flags & MF_POPUP)
            subs.push_back(i.submenu);
    menus().live.erase(h);
    for (HMENU s : subs)
        destroy(s, depth + 1);
}

} // namespace

WL_API HMENU WINAPI CreatePopupMenu(void) {
    return create();
}

WL_API HMENU WINAPI CreateMenu(void) {
    return create();
}

WL_API BOOL WINAPI DestroyMenu(HMENU menu) {
    std::lock_guard<std::mutex> lock(menus().mu);
    // Checked here because destroy() silently ignores an unknown handle, as it must for submenus
    // that are already gone.
    if (!find(menu)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    destroy(menu, 0);
    return TRUE;
}

WL_API BOOL WINAPI InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCSTR text) {
    try {
        std::lock_guard<std::mutex> lock(menus().mu);
        Menu* m = find(menu);
        if (!m) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
        Item item;
        // MF_BYPOSITION describes how this call finds its place and isn't a property of the item,
        // so it isn't stored.
        item.flags = flags & ~MF_BYPOSITION;
        if (flags & MF_POPUP) {
            // With MF_POPUP the id argument carries the submenu's handle, which has to be live at
            // this moment.
            item.submenu = reinterpret_cast<HMENU>(id);
            if (!find(item.submenu)) {
                SetLastError(ERROR_INVALID_MENU_HANDLE);
                return FALSE;
            }
        } else {
            // Command ids are 16 bits wide: 0x12345 is stored as 0x2345.
            item.id = id & 0xFFFF;
        }
        // For separators, bitmaps and owner-drawn items the text argument may not point to a
        // string, so it isn't read as one.
        if (!(flags & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW)) && text)
            item.text = text;
        // For a bitmap item the text argument is the bitmap handle itself. The handle is stored,
        // and the bitmap is not copied.
        if ((flags & MF_BITMAP) && !(flags & MF_SEPARATOR))
            item.bitmap = reinterpret_cast<HBITMAP>(const_cast<LPSTR>(text));
        // Appending is the default; a position past the end or a command id that isn't found
        // leaves it in force.
        size_t at = m->items.size();
        if (flags & MF_BYPOSITION) {
            if (position < m->items.size())
                at = position;
        } else if (position != static_cast<UINT>(-1)) {
            Menu* owner = nullptr;
            size_t index = 0;
            // The index is used just when the item sits directly in this menu, since an index into
            // a submenu's list would mean nothing here.
            if (item_of(menu, position, MF_BYCOMMAND, &owner, &index) && owner == m)
                at = index;
        }
        m->items.insert(m->items.begin() + static_cast<ptrdiff_t>(at), std::move(item));
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API BOOL WINAPI AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text) {
    // The largest UINT as a position is never below the item count, so InsertMenuA takes its
    // append path.
    return InsertMenuA(menu, static_cast<UINT>(-1), flags | MF_BYPOSITION, id, text);
}

WL_API BOOL WINAPI SetMenuItemBitmaps(HMENU menu, UINT position, UINT flags, HBITMAP unchecked,
                                      HBITMAP checked) {
    std::lock_guard<std::mutex> lock(menus().mu);
    Item* item = item_of(menu, position, flags);
    if (!item) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // Replaces both handles, and null clears one. The bitmaps that were set before are not
    // deleted, so they remain the caller's.
    item->unchecked = unchecked;
    item->checked = checked;
    return TRUE;
}

WL_API BOOL WINAPI GetMenuItemInfoA(HMENU menu, UINT item, BOOL byPosition, LPMENUITEMINFOA info) {
    // Records from before hbmpItem are read without it.
    constexpr UINT kOldSize = offsetof(MENUITEMINFOA, hbmpItem);
    // cbSize tells which form of the record the caller has. It must reach at least up to hbmpItem
    // and be no larger than the form known here, so that no write below goes past the caller's
    // memory.
    if (!info || info->cbSize < kOldSize || info->cbSize > sizeof(MENUITEMINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        std::lock_guard<std::mutex> lock(menus().mu);
        const Item* it = item_of(menu, item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
        if (!it) {
            SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
            return FALSE;
        }
        const UINT mask = info->fMask;
        if (mask & (MIIM_TYPE | MIIM_FTYPE))
            info->fType = it->flags & (MF_BITMAP | MF_SEPARATOR | MF_OWNERDRAW);
        if (mask & MIIM_STATE)
            info->fState = it->flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_DEFAULT);
        // A popup item reports id 0; its handle is given through MIIM_SUBMENU.
        if (mask & MIIM_ID)
            info->wID = (it->flags & MF_POPUP) ? 0 : static_cast<UINT>(it->id);
        if (mask & MIIM_SUBMENU)
            info->hSubMenu = (it->flags & MF_POPUP) ? it->submenu : nullptr;
        if (mask & MIIM_CHECKMARKS) {
            info->hbmpChecked = it->checked;
            info->hbmpUnchecked = it->unchecked;
        }
        if (mask & MIIM_DATA)
            info->dwItemData = 0;
        // The shorter record ends before hbmpItem, so the field is written for the full size
        // alone.
        if ((mask & MIIM_BITMAP) && info->cbSize >= sizeof(MENUITEMINFOA))
            info->hbmpItem = it->bitmap;
        const bool textItem = !(it->flags & (MF_BITMAP | MF_SEPARATOR | MF_OWNERDRAW));
        // The old MIIM_TYPE request shares dwTypeData between kinds of item: for a bitmap item it
        // receives the handle, for a text item the string.
        if ((mask & MIIM_TYPE) && (it->flags & MF_BITMAP)) {
            info->dwTypeData = reinterpret_cast<LPSTR>(it->bitmap);
        } else if ((mask & MIIM_STRING) || ((mask & MIIM_TYPE) && textItem)) {
            const std::string& text = it->text; // empty for other items
            // Without a buffer the caller learns the length, not counting the terminator, and so
            // must allocate cch + 1 for the second call.
            if (!info->dwTypeData || info->cch == 0) {
                info->cch = static_cast<UINT>(text.size());
            } else {
                // cch counts the terminator on the way in and leaves it out on the way back:
                // "Open" with cch 3 gives "Op" and cch 2.
                const size_t n = std::min(text.size(), static_cast<size_t>(info->cch - 1));
                std::memcpy(info->dwTypeData, text.data(), n);
                info->dwTypeData[n] = 0;
                info->cch = static_cast<UINT>(n);
            }
        }
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API int WINAPI GetMenuItemCount(HMENU menu) {
    std::lock_guard<std::mutex> lock(menus().mu);
    Menu* m = find(menu);
    if (!m) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return static_cast<int>(m->items.size());
}

WL_API int WINAPI GetMenuStringA(HMENU menu, UINT item, LPSTR text, int size, UINT flags) {
    std::lock_guard<std::mutex> lock(menus().mu);
    Item* it = item_of(menu, item, flags);
    if (!it)
        return 0;
    // A missing buffer or size asks for the length, again without the terminator.
    if (!text || size <= 0)
        return static_cast<int>(it->text.size());
    // One byte is kept for the terminator, so "Open" with size 3 copies "Op" and returns 2.
    const size_t n = std::min(it->text.size(), static_cast<size_t>(size - 1));
    std::memcpy(text, it->text.data(), n);
    text[n] = 0;
    return static_cast<int>(n);
}

WL_API UINT WINAPI GetMenuState(HMENU menu, UINT item, UINT flags) {
    std::lock_guard<std::mutex> lock(menus().mu);
    Item* it = item_of(menu, item, flags);
    if (!it)
        return static_cast<UINT>(-1);
    UINT state = it->flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR | MF_POPUP |
                              MF_BITMAP | MF_OWNERDRAW | MF_DEFAULT);
    if (it->flags & MF_POPUP) {
        Menu* sub = find(it->submenu);
        // A popup's item count goes above the low eight flag bits: 3 items add 0x300. A submenu
        // that has been destroyed counts as 0.
        state |= static_cast<UINT>(sub ? sub->items.size() : 0) << 8;
    }
    return state;
}

WL_API UINT WINAPI GetMenuItemID(HMENU menu, int position) {
    std::lock_guard<std::mutex> lock(menus().mu);
    // A negative position is caught before the cast, which would turn it into a large unsigned
    // one.
    Item* it = position < 0 ? nullptr : item_of(menu, static_cast<UINT>(position), MF_BYPOSITION);
    // Popup items answer -1 just like a missing item, as they have no command id.
    if (!it || (it->flags & MF_POPUP))
        return static_cast<UINT>(-1);
    return static_cast<UINT>(it->id);
}

WL_API HMENU WINAPI GetSubMenu(HMENU menu, int position) {
    std::lock_guard<std::mutex> lock(menus().mu);
    Item* it = position < 0 ? nullptr : item_of(menu, static_cast<UINT>(position), MF_BYPOSITION);
    return it && (it->flags & MF_POPUP) ? it->submenu : nullptr;
}

WL_API DWORD WINAPI CheckMenuItem(HMENU menu, UINT item, UINT check) {
    std::lock_guard<std::mutex> lock(menus().mu);
    // Just the lookup bit is passed on. MF_BYCOMMAND is 0, so leaving out MF_BYPOSITION means a
    // search by id, submenus included.
    Item* it = item_of(menu, item, check & MF_BYPOSITION);
    if (!it)
        return static_cast<DWORD>(-1);
    const DWORD previous = it->flags & MF_CHECKED;
    // The old check bit is cleared first, so MF_UNCHECKED, which is 0, removes the mark; the other
    // flags stay as they are.
    it->flags = (it->flags & ~MF_CHECKED) | (check & MF_CHECKED);
    return previous;
}

WL_API BOOL WINAPI EnableMenuItem(HMENU menu, UINT item, UINT enable) {
    std::lock_guard<std::mutex> lock(menus().mu);
    Item* it = item_of(menu, item, enable & MF_BYPOSITION);
    // The result is the previous state and not success or failure, so -1 marks a missing item
    // while 0 means that it was enabled.
    if (!it)
        return -1;
    const BOOL previous = static_cast<BOOL>(it->flags & (MF_GRAYED | MF_DISABLED));
    // Both bits are replaced together, so enabling clears grayed and disabled alike.
    it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return previous;
}

namespace {

BOOL remove_item(HMENU menu, UINT item, UINT flags, bool destroy_sub) {
    std::lock_guard<std::mutex> lock(menus().mu);
    Menu* owner = nullptr;
    size_t index = 0;
    Item* it = item_of(menu, item, flags, &owner, &index);
    if (!it) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // Read before the erase, which leaves it pointing at something else. The erase works on owner
    // because a command id may have matched inside a submenu.
    HMENU sub = (it->flags & MF_POPUP) ? it->submenu : nullptr;
    owner->items.erase(owner->items.begin() + static_cast<ptrdiff_t>(index));
    // DeleteMenu also destroys the submenu with everything below it; RemoveMenu leaves it live, so
    // its handle can be inserted elsewhere and must be destroyed by the caller.
    if (destroy_sub && sub)
        destroy(sub, 0);
    return TRUE;
}

} // namespace

WL_API BOOL WINAPI RemoveMenu(HMENU menu, UINT item, UINT flags) {
    return remove_item(menu, item, flags, false);
}

WL_API BOOL WINAPI DeleteMenu(HMENU menu, UINT item, UINT flags) {
    return remove_item(menu, item, flags, true);
}

#include "menudata.h"

namespace winlayer {

bool menu_items(HMENU menu, std::vector<MenuItemView>& out) {
    std::lock_guard<std::mutex> lock(menus().mu);
    Menu* m = find(menu);
    if (!m)
        return false;
    // Cleared after the handle is known to be good, so on failure the caller's vector keeps its
    // contents.
    out.clear();
    for (const Item& i : m->items)
        out.push_back(MenuItemView{i.flags, static_cast<UINT>(i.id), i.text, i.submenu, i.checked,
                                   i.unchecked});
    return true;
}

} // namespace winlayer
