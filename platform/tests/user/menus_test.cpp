// Menus as data: items by position and command, submenus, states and removal, and items read
// back whole with their bitmaps.
#include "platform/win32.h"
#include "platform/win32/menuinfo.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace {

// Builds one menu through append and insert, checks each item by position and by id, then takes it
// apart. Later steps depend on the positions left by earlier ones.
TEST(MenusData, ItemsStatesAndSubmenus) {
    HMENU menu = CreatePopupMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(AppendMenuA(menu, MF_STRING, 100, "&Scan"));
    ASSERT_TRUE(AppendMenuA(menu, MF_SEPARATOR, 0, nullptr));
    ASSERT_TRUE(InsertMenuA(menu, 0, MF_BYPOSITION | MF_STRING | MF_GRAYED, 101, "First"));
    // With MF_BYCOMMAND the 100 is the id of "&Scan", not an index, so the new item lands just
    // before it: First, Before scan, &Scan, separator.
    ASSERT_TRUE(InsertMenuA(menu, 100, MF_BYCOMMAND | MF_STRING, 102, "Before scan"));
    HMENU sub = CreatePopupMenu();
    ASSERT_TRUE(AppendMenuA(sub, MF_STRING | MF_CHECKED, 200, "Inner"));
    // MF_POPUP makes the id argument carry the submenu's handle. From here the menu owns `sub`,
    // which is why nothing destroys it directly.
    ASSERT_TRUE(AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), "More"));
    EXPECT_EQ(GetMenuItemCount(menu), 5);

    // A separator reads back as empty text with id 0, and an item that opens a submenu has no
    // command id, so GetMenuItemID gives -1.
    struct Case {
        UINT position;
        const char* text;
        UINT id;
    } cases[] = {{0, "First", 101},
                 {1, "Before scan", 102},
                 {2, "&Scan", 100},
                 {3, "", 0},
                 {4, "More", static_cast<UINT>(-1)}};
    for (const Case& c : cases) {
        char text[32];
        GetMenuStringA(menu, c.position, text, sizeof text, MF_BYPOSITION);
        EXPECT_STREQ(text, c.text) << c.position;
        EXPECT_EQ(GetMenuItemID(menu, static_cast<int>(c.position)), c.id) << c.position;
    }
    // Four bytes hold three characters and the terminator, and the result counts only the
    // characters: "Before scan" gives "Bef" and 3. Without a buffer the full length, 11, comes
    // back.
    char small[4];
    EXPECT_EQ(GetMenuStringA(menu, 102, small, sizeof small, MF_BYCOMMAND), 3);
    EXPECT_STREQ(small, "Bef");
    EXPECT_EQ(GetMenuStringA(menu, 102, nullptr, 0, MF_BYCOMMAND), 11);
    EXPECT_EQ(GetMenuState(menu, 101, MF_BYCOMMAND), MF_GRAYED);
    EXPECT_EQ(GetMenuState(menu, 3, MF_BYPOSITION), MF_SEPARATOR);
    // For a submenu the flags sit in the low byte and its item count in the next one; `sub` holds
    // one item, hence 1 << 8.
    EXPECT_EQ(GetMenuState(menu, 4, MF_BYPOSITION), MF_POPUP | (1u << 8));
    EXPECT_EQ(GetMenuState(menu, 200, MF_BYCOMMAND), MF_CHECKED); // found in the submenu
    EXPECT_EQ(GetMenuState(menu, 999, MF_BYCOMMAND), static_cast<UINT>(-1));
    // CheckMenuItem and EnableMenuItem return the state before the change, so the new check mark
    // needs a separate read.
    EXPECT_EQ(CheckMenuItem(menu, 100, MF_CHECKED), MF_UNCHECKED);
    EXPECT_EQ(GetMenuState(menu, 100, MF_BYCOMMAND), MF_CHECKED);
    EXPECT_EQ(EnableMenuItem(menu, 101, MF_ENABLED), (BOOL)MF_GRAYED);
    EXPECT_TRUE(SetMenuItemBitmaps(menu, 100, MF_BYCOMMAND, nullptr, nullptr));
    EXPECT_FALSE(SetMenuItemBitmaps(menu, 999, MF_BYCOMMAND, nullptr, nullptr));
    EXPECT_EQ(GetSubMenu(menu, 4), sub);

    // Removing the separator moves "More" from position 4 to 3, so the next call uses 3 again.
    EXPECT_TRUE(RemoveMenu(menu, 3, MF_BYPOSITION));
    EXPECT_EQ(GetMenuItemCount(menu), 4);
    EXPECT_TRUE(DeleteMenu(menu, 3, MF_BYPOSITION)); // the popup and its menu
    EXPECT_EQ(GetMenuItemCount(sub), -1);
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(DestroyMenu(menu));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_MENU_HANDLE);
    EXPECT_FALSE(AppendMenuA(menu, MF_STRING, 1, "x"));
}

// What a context-menu handler set on its item comes back: check marks, an item bitmap, text,
// state, id and submenu, each only when asked for.
TEST(MenusData, ItemInfoReadsBackWhatWasSet) {
    HMENU menu = CreatePopupMenu();
    HMENU sub = CreatePopupMenu();
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP checked = CreateCompatibleBitmap(dc, 4, 4),
            unchecked = CreateCompatibleBitmap(dc, 2, 2);
    ASSERT_TRUE(checked && unchecked);
    ASSERT_TRUE(AppendMenuA(menu, MF_STRING | MF_CHECKED, 300, "Scan with X"));
    // MF_BITMAP makes the text argument carry a bitmap handle. The check mark bitmap is reused
    // here, so `checked` is expected as this item's own bitmap below.
    ASSERT_TRUE(AppendMenuA(menu, MF_BITMAP | MF_GRAYED, 301, reinterpret_cast<LPCSTR>(checked)));
    ASSERT_TRUE(AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), "More"));
    // The unchecked bitmap comes first in this call, the reverse of the order in the table below.
    ASSERT_TRUE(SetMenuItemBitmaps(menu, 0, MF_BYPOSITION, unchecked, checked));

    const UINT all = MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_CHECKMARKS | MIIM_FTYPE |
                     MIIM_STRING | MIIM_BITMAP | MIIM_DATA;
    // A marker that is only compared, never used as a bitmap: if it survives the call, hbmpItem
    // was not written.
    const HBITMAP untouched = reinterpret_cast<HBITMAP>(uintptr_t(0x1234));
    // `item` is a position or an id depending on `byPosition`; the first two rows reach the same
    // item both ways. The submenu item reports id 0 here, where GetMenuItemID gives -1.
    struct Case {
        UINT item;
        BOOL byPosition;
        UINT mask;
        UINT type, state, id;
        HMENU submenu;
        HBITMAP checked, unchecked, bitmap;
        const char* text;
    } cases[] = {
        {0, TRUE, all, MFT_STRING, MFS_CHECKED, 300, nullptr, checked, unchecked, nullptr,
         "Scan with X"},
        {300, FALSE, all, MFT_STRING, MFS_CHECKED, 300, nullptr, checked, unchecked, nullptr,
         "Scan with X"},
        {1, TRUE, all, MFT_BITMAP, MF_GRAYED, 301, nullptr, nullptr, nullptr, checked, ""},
        {2, TRUE, all, MFT_STRING, 0, 0, sub, nullptr, nullptr, nullptr, "More"},
        // Only the check marks asked for: nothing else is written.
        {0, TRUE, MIIM_CHECKMARKS, 77, 77, 77, nullptr, checked, unchecked, untouched, "-"},
    };
    for (const Case& c : cases) {
        char text[64] = "-";
        MENUITEMINFOA info{};
        info.cbSize = sizeof info;
        info.fMask = c.mask;
        // Starting from 77, the marker and "-" tells a field left alone from one written as zero
        // or empty; the last row relies on it.
        info.fType = info.fState = info.wID = 77;
        info.hbmpItem = untouched;
        info.dwTypeData = text;
        info.cch = sizeof text;
        ASSERT_TRUE(GetMenuItemInfoA(menu, c.item, c.byPosition, &info)) << c.item;
        EXPECT_EQ(info.fType, c.type) << c.item;
        EXPECT_EQ(info.fState, c.state) << c.item;
        EXPECT_EQ(info.wID, c.id) << c.item;
        EXPECT_EQ(info.hSubMenu, c.submenu) << c.item;
        EXPECT_EQ(info.hbmpChecked, c.checked) << c.item;
        EXPECT_EQ(info.hbmpUnchecked, c.unchecked) << c.item;
        EXPECT_EQ(info.hbmpItem, c.bitmap) << c.item;
        EXPECT_STREQ(text, c.text) << c.item;
    }

    // The text's length without a buffer; a short buffer gets a cut, terminated text.
    MENUITEMINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STRING;
    ASSERT_TRUE(GetMenuItemInfoA(menu, 300, FALSE, &info));
    EXPECT_EQ(info.cch, 11u);
    char small[5] = "xxxx";
    info.dwTypeData = small;
    // Five bytes hold "Scan" and its terminator; cch then returns the 4 characters copied, not the
    // full 11.
    info.cch = sizeof small;
    ASSERT_TRUE(GetMenuItemInfoA(menu, 300, FALSE, &info));
    EXPECT_STREQ(small, "Scan");
    EXPECT_EQ(info.cch, 4u);
    // A record from before hbmpItem is read without it.
    info = {};
    // The size ends just before hbmpItem, so the marker must survive even though the mask asks for
    // the bitmap.
    info.cbSize = offsetof(MENUITEMINFOA, hbmpItem);
    info.fMask = MIIM_CHECKMARKS | MIIM_BITMAP;
    info.hbmpItem = untouched;
    ASSERT_TRUE(GetMenuItemInfoA(menu, 0, TRUE, &info));
    EXPECT_EQ(info.hbmpChecked, checked);
    EXPECT_EQ(info.hbmpItem, untouched);

    // Eight bytes cover only cbSize and fMask, which is no accepted record size.
    info.cbSize = 8;
    EXPECT_FALSE(GetMenuItemInfoA(menu, 0, TRUE, &info));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(GetMenuItemInfoA(menu, 0, TRUE, nullptr));
    // A valid size again, so the failures that follow come from the lookup: positions run from 0
    // to 2, and no item has id 999.
    info.cbSize = sizeof info;
    EXPECT_FALSE(GetMenuItemInfoA(menu, 3, TRUE, &info));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MENU_ITEM_NOT_FOUND));
    EXPECT_FALSE(GetMenuItemInfoA(menu, 999, FALSE, &info));
    ASSERT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(GetMenuItemInfoA(menu, 0, TRUE, &info));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MENU_ITEM_NOT_FOUND));
    // The menu does not own the bitmaps set on its items, so they are deleted separately, once no
    // menu refers to them. `sub` went with its parent.
    DeleteObject(checked);
    DeleteObject(unchecked);
    DeleteDC(dc);
}

} // namespace
