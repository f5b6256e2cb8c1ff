// Reading a menu item back whole: its type, state, id, submenu, check-mark bitmaps, text and
// item bitmap, as context-menu handlers' callers and tests see what a handler inserted.
#pragma once

#include "platform/win32/menus.h"

#define MIIM_STATE 0x00000001u
#define MIIM_ID 0x00000002u
#define MIIM_SUBMENU 0x00000004u
#define MIIM_CHECKMARKS 0x00000008u // hbmpChecked and hbmpUnchecked
#define MIIM_TYPE 0x00000010u       // fType, and the text of a string item
#define MIIM_DATA 0x00000020u
#define MIIM_STRING 0x00000040u
#define MIIM_BITMAP 0x00000080u // hbmpItem: the bitmap of an MF_BITMAP item
#define MIIM_FTYPE 0x00000100u

#define MFT_STRING MF_STRING
#define MFT_BITMAP MF_BITMAP
#define MFT_SEPARATOR MF_SEPARATOR
#define MFT_OWNERDRAW MF_OWNERDRAW
#define MFS_GRAYED 0x00000003u
#define MFS_CHECKED MF_CHECKED
#define MFS_DEFAULT MF_DEFAULT

typedef struct tagMENUITEMINFOA {
    UINT cbSize; // sizeof(MENUITEMINFOA), or the older size without hbmpItem
    UINT fMask;  // MIIM_* members asked for
    UINT fType;
    UINT fState;
    UINT wID;
    HMENU hSubMenu;
    HBITMAP hbmpChecked;
    HBITMAP hbmpUnchecked;
    ULONG_PTR dwItemData; // always 0: the layer keeps no item data
    LPSTR dwTypeData;     // text buffer of cch characters; null asks for the length
    UINT cch;             // in: buffer size; out: the text's length (without the terminator)
    HBITMAP hbmpItem;
} MENUITEMINFOA, *LPMENUITEMINFOA;
typedef const MENUITEMINFOA* LPCMENUITEMINFOA;

// Fills the members `info->fMask` asks for from the item (`item` a position when
// `byPosition`, else a command id searched in submenus too). FALSE with
// ERROR_MENU_ITEM_NOT_FOUND for no such item, ERROR_INVALID_PARAMETER for a bad record.
WL_API BOOL WINAPI GetMenuItemInfoA(HMENU menu, UINT item, BOOL byPosition, LPMENUITEMINFOA info);
