// What the desktop reads of a menu to show it: a copy of its items.
#pragma once

#include "platform/win32.h"

#include <string>
#include <vector>

namespace winlayer {

struct MenuItemView {
    UINT flags = 0; // MF_* type and state bits
    UINT id = 0;
    std::string text;
    HMENU submenu = nullptr;
    HBITMAP checked = nullptr, unchecked = nullptr;
};

// The items of a live menu; false for a handle that is not one.
bool menu_items(HMENU menu, std::vector<MenuItemView>& out);

} // namespace winlayer
