// Menus as data: items, states and bitmaps kept per menu handle, so context-menu handlers can
// be called and checked before the desktop layer shows menus.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"
#include "platform/win32/images.h"

struct HMENU__;
typedef HMENU__* HMENU;

#define MF_BYCOMMAND 0x00000000u
#define MF_BYPOSITION 0x00000400u
#define MF_STRING 0x00000000u
#define MF_SEPARATOR 0x00000800u
#define MF_POPUP 0x00000010u
#define MF_ENABLED 0x00000000u
#define MF_GRAYED 0x00000001u
#define MF_DISABLED 0x00000002u
#define MF_CHECKED 0x00000008u
#define MF_UNCHECKED 0x00000000u
#define MF_BITMAP 0x00000004u
#define MF_OWNERDRAW 0x00000100u
#define MF_DEFAULT 0x00001000u

WL_API HMENU WINAPI CreatePopupMenu(void);
WL_API HMENU WINAPI CreateMenu(void);
WL_API BOOL WINAPI DestroyMenu(HMENU menu); // with its submenus
// `position` is an index (MF_BYPOSITION, -1 appends) or the id of the item to insert before.
// With MF_POPUP, `id` is the submenu's handle.
WL_API BOOL WINAPI InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCSTR text);
WL_API BOOL WINAPI AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text);
WL_API BOOL WINAPI SetMenuItemBitmaps(HMENU menu, UINT position, UINT flags, HBITMAP unchecked,
                                      HBITMAP checked);
WL_API int WINAPI GetMenuItemCount(HMENU menu); // -1 for a bad handle
// The item's text (size - 1 characters at most); its length. Null buffer: the length.
WL_API int WINAPI GetMenuStringA(HMENU menu, UINT item, LPSTR text, int size, UINT flags);
// MF_* state bits (a popup's item count in the high byte); -1 when there is no such item.
WL_API UINT WINAPI GetMenuState(HMENU menu, UINT item, UINT flags);
WL_API UINT WINAPI GetMenuItemID(HMENU menu, int position); // -1 for popups and bad positions
WL_API HMENU WINAPI GetSubMenu(HMENU menu, int position);
WL_API DWORD WINAPI CheckMenuItem(HMENU menu, UINT item, UINT check);  // the previous state
WL_API BOOL WINAPI EnableMenuItem(HMENU menu, UINT item, UINT enable); // the previous state
WL_API BOOL WINAPI RemoveMenu(HMENU menu, UINT item, UINT flags);
WL_API BOOL WINAPI DeleteMenu(HMENU menu, UINT item, UINT flags); // destroys a submenu too
