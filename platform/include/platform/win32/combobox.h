// The "ComboBox" control: a list of text items with one chosen, shown closed as a field with a
// drop button. CBS_DROPDOWNLIST shows the chosen item, CBS_DROPDOWN an edit field (typed text
// or the chosen item), CBS_SIMPLE an edit above a list that is always shown. The height given
// at creation is the height with the list dropped; the closed field takes the font's height.
// Items are kept by the control in its own process (the messages carry pointers). With the
// list dropped the control holds the mouse: a click on an item chooses it, a click elsewhere
// closes the list; Up/Down/Home/End move the choice, F4 or Alt+Down drops the list, Enter
// keeps the choice and Escape returns to the one before. The parent hears CBN_* by WM_COMMAND.
// Not part of win32.h: include it where combo boxes are used.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/desktop.h"

#define CBS_SIMPLE 0x0001u
#define CBS_DROPDOWN 0x0002u
#define CBS_DROPDOWNLIST 0x0003u
#define CBS_AUTOHSCROLL 0x0040u
#define CBS_SORT 0x0100u
#define CBS_HASSTRINGS 0x0200u

#define CB_OKAY 0
#define CB_ERR (-1)
#define CB_GETEDITSEL 0x0140
#define CB_LIMITTEXT 0x0141
#define CB_SETEDITSEL 0x0142
#define CB_ADDSTRING 0x0143
#define CB_DELETESTRING 0x0144
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_RESETCONTENT 0x014B
#define CB_FINDSTRING 0x014C
#define CB_SELECTSTRING 0x014D
#define CB_SETCURSEL 0x014E
#define CB_SHOWDROPDOWN 0x014F
#define CB_GETITEMDATA 0x0150
#define CB_SETITEMDATA 0x0151
#define CB_GETDROPPEDCONTROLRECT 0x0152
#define CB_GETITEMHEIGHT 0x0154
#define CB_GETDROPPEDSTATE 0x0157
#define CB_FINDSTRINGEXACT 0x0158

#define CBN_SELCHANGE 1
#define CBN_DBLCLK 2
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_EDITCHANGE 5
#define CBN_EDITUPDATE 6
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8
#define CBN_SELENDOK 9
#define CBN_SELENDCANCEL 10
