// The "ListBox" control: a column of text items, one selected. Items are kept by the control
// in its own process (the messages carry pointers); a click or Up/Down/Home/End selects, and
// with LBS_NOTIFY the parent hears LBN_SELCHANGE and LBN_DBLCLK by WM_COMMAND. Not part of
// win32.h: include it where list boxes are used.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/desktop.h"

#define LBS_NOTIFY 0x0001u
#define LBS_SORT 0x0002u

#define LB_ERR (-1)
#define LB_ADDSTRING 0x0180
#define LB_INSERTSTRING 0x0181
#define LB_DELETESTRING 0x0182
#define LB_RESETCONTENT 0x0184
#define LB_SETCURSEL 0x0186
#define LB_GETCURSEL 0x0188
#define LB_GETTEXT 0x0189
#define LB_GETTEXTLEN 0x018A
#define LB_GETCOUNT 0x018B
#define LB_GETTOPINDEX 0x018E
#define LB_FINDSTRING 0x018F
#define LB_SETTOPINDEX 0x0197
#define LB_GETITEMDATA 0x0199
#define LB_SETITEMDATA 0x019A
#define LB_GETITEMHEIGHT 0x01A1
#define LB_FINDSTRINGEXACT 0x01A2

#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2
