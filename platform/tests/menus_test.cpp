// Menus as data: items by position and command, submenus, states and removal.
#include "platform/win32.h"

#include <gtest/gtest.h>

namespace {

// Builds a popup menu with a nested submenu and checks it through the menu calls. Each step works
// on what the earlier ones left: items are added, read back by position and by command, changed in
// state, and removed before the menu is destroyed. Positions therefore depend on every insertion
// and removal before them.
TEST(MenusData, ItemsStatesAndSubmenus) {
    HMENU menu = CreatePopupMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(AppendMenuA(menu, MF_STRING, 100, "&Scan"));
    ASSERT_TRUE(AppendMenuA(menu, MF_SEPARATOR, 0, nullptr));
    ASSERT_TRUE(InsertMenuA(menu, 0, MF_BYPOSITION | MF_STRING | MF_GRAYED, 101, "First"));
    // Here 100 is a command and not a position, so the item lands just before "&Scan", after
    // "First".
    ASSERT_TRUE(InsertMenuA(menu, 100, MF_BYCOMMAND | MF_STRING, 102, "Before scan"));
    HMENU sub = CreatePopupMenu();
    ASSERT_TRUE(AppendMenuA(sub, MF_STRING | MF_CHECKED, 200, "Inner"));
    // For MF_POPUP the id argument carries the submenu's handle; the item itself later reports -1
    // as its id.
    ASSERT_TRUE(AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), "More"));
    EXPECT_EQ(GetMenuItemCount(menu), 5);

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
    char small[4];
    // Four bytes hold three characters and the terminator; the result counts the characters
    // copied.
    EXPECT_EQ(GetMenuStringA(menu, 102, small, sizeof small, MF_BYCOMMAND), 3);
    EXPECT_STREQ(small, "Bef");
    // Without a buffer the full length comes back, not counting the terminator.
    EXPECT_EQ(GetMenuStringA(menu, 102, nullptr, 0, MF_BYCOMMAND), 11);
    EXPECT_EQ(GetMenuState(menu, 101, MF_BYCOMMAND), MF_GRAYED);
    EXPECT_EQ(GetMenuState(menu, 3, MF_BYPOSITION), MF_SEPARATOR);
    // For a popup the high byte is the number of items in its submenu: one item gives 1 << 8.
    EXPECT_EQ(GetMenuState(menu, 4, MF_BYPOSITION), MF_POPUP | (1u << 8));
    EXPECT_EQ(GetMenuState(menu, 200, MF_BYCOMMAND), MF_CHECKED); // found in the submenu
    EXPECT_EQ(GetMenuState(menu, 999, MF_BYCOMMAND), static_cast<UINT>(-1));
    // The answer is the state before the change, here unchecked; EnableMenuItem below answers the
    // same way with MF_GRAYED.
    EXPECT_EQ(CheckMenuItem(menu, 100, MF_CHECKED), MF_UNCHECKED);
    EXPECT_EQ(GetMenuState(menu, 100, MF_BYCOMMAND), MF_CHECKED);
    EXPECT_EQ(EnableMenuItem(menu, 101, MF_ENABLED), (BOOL)MF_GRAYED);
    EXPECT_TRUE(SetMenuItemBitmaps(menu, 100, MF_BYCOMMAND, nullptr, nullptr));
    EXPECT_FALSE(SetMenuItemBitmaps(menu, 999, MF_BYCOMMAND, nullptr, nullptr));
    EXPECT_EQ(GetSubMenu(menu, 4), sub);

    EXPECT_TRUE(RemoveMenu(menu, 3, MF_BYPOSITION));
    EXPECT_EQ(GetMenuItemCount(menu), 4);
    // Removing the separator moved "More" from position 4 to 3. Deleting it also destroys `sub`,
    // whose count is then -1.
    EXPECT_TRUE(DeleteMenu(menu, 3, MF_BYPOSITION)); // the popup and its menu
    EXPECT_EQ(GetMenuItemCount(sub), -1);
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(DestroyMenu(menu));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_MENU_HANDLE);
    EXPECT_FALSE(AppendMenuA(menu, MF_STRING, 1, "x"));
}

} // namespace
