// Dialog boxes and the standard controls they hold. A dialog comes from a template (a DIALOG or
// DIALOGEX resource, or the same bytes in memory): a "#32770" window sized in dialog units of
// its font, one child per item ("Button", "Edit", "Static" by name or by their ordinals
// 0x80..0x82, or any class the program registered), WM_SETFONT to each, WM_INITDIALOG to the
// dialog procedure. The dialog manager moves the focus with Tab, Shift+Tab and the arrows
// (within a WS_GROUP), answers Enter with the default button and Escape with IDCANCEL.
// Texts are in the ANSI code page.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/desktop.h"

typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#pragma pack(push, 2)
// The head of a DIALOG template; items follow, each DWORD-aligned.
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    WORD cdit;
    short x;
    short y;
    short cx;
    short cy;
} DLGTEMPLATE;
typedef const DLGTEMPLATE* LPCDLGTEMPLATEA;
#pragma pack(pop)

#define WM_NEXTDLGCTL 0x0028u
#define WM_SETFONT 0x0030u
#define WM_GETFONT 0x0031u
#define WM_GETDLGCODE 0x0087u
#define WM_INITDIALOG 0x0110u
#define DM_GETDEFID 0x0400u
#define DM_SETDEFID 0x0401u
#define DC_HASDEFID 0x534Bu

#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_EX_DLGMODALFRAME 0x00000001u
#define DS_SETFONT 0x00000040u
#define DS_MODALFRAME 0x00000080u
#define DS_CENTER 0x00000800u

#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16

#define DLGC_WANTARROWS 0x0001u
#define DLGC_WANTTAB 0x0002u
#define DLGC_WANTALLKEYS 0x0004u
#define DLGC_HASSETSEL 0x0008u
#define DLGC_DEFPUSHBUTTON 0x0010u
#define DLGC_UNDEFPUSHBUTTON 0x0020u
#define DLGC_RADIOBUTTON 0x0040u
#define DLGC_WANTCHARS 0x0080u
#define DLGC_STATIC 0x0100u
#define DLGC_BUTTON 0x2000u

#ifndef VK_TAB
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_SHIFT 0x10
#define VK_SPACE 0x20
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_DELETE 0x2E
#endif

// ---- buttons ----
#define BS_CHECKBOX 0x0002u
#define BS_AUTOCHECKBOX 0x0003u
#define BS_RADIOBUTTON 0x0004u
#define BS_3STATE 0x0005u
#define BS_AUTO3STATE 0x0006u
#define BS_GROUPBOX 0x0007u
#define BS_AUTORADIOBUTTON 0x0009u
#define BS_TYPEMASK 0x000Fu
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_GETSTATE 0x00F2u
#define BM_SETSTYLE 0x00F4u
#define BM_CLICK 0x00F5u
#define BST_UNCHECKED 0
#define BST_CHECKED 1
#define BST_INDETERMINATE 2
#define BST_PUSHED 4
#define BST_FOCUS 8

// ---- edits ----
#define ES_LEFT 0x0000u
#define ES_CENTER 0x0001u
#define ES_RIGHT 0x0002u
#define ES_MULTILINE 0x0004u
#define ES_PASSWORD 0x0020u
#define ES_AUTOHSCROLL 0x0080u
#define ES_READONLY 0x0800u
#define ES_NUMBER 0x2000u
#define EM_GETSEL 0x00B0u
#define EM_SETSEL 0x00B1u
#define EM_REPLACESEL 0x00C2u
#define EM_LIMITTEXT 0x00C5u
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EM_SETPASSWORDCHAR 0x00CCu
#define EM_SETREADONLY 0x00CFu
#define EM_GETPASSWORDCHAR 0x00D2u
#define EM_GETLIMITTEXT 0x00D5u
#define EN_SETFOCUS 0x0100u
#define EN_KILLFOCUS 0x0200u
#define EN_CHANGE 0x0300u
#define EN_MAXTEXT 0x0501u

// ---- statics ----
#define SS_LEFT 0x0000u
#define SS_CENTER 0x0001u
#define SS_RIGHT 0x0002u
#define SS_NOPREFIX 0x0080u

// ---- dialogs ----
// The name is a string or MAKEINTRESOURCEA; 1813 without the resource, 1812 for a template
// that does not parse, 1407 for an item class that is not registered. The dialog procedure
// gets WM_INITDIALOG with `param`; TRUE from it puts the focus on the first tab stop.
WL_API HWND WINAPI CreateDialogParamA(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc,
                                      LPARAM param);
WL_API HWND WINAPI CreateDialogIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA dlg_template,
                                              HWND owner, DLGPROC proc, LPARAM param);
// Modal: the owner is disabled, the loop runs on the calling thread until EndDialog; the
// value given to EndDialog, or -1 when no dialog could be made. WM_QUIT ends the loop and is
// posted again.
WL_API INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc,
                                      LPARAM param);
WL_API INT_PTR WINAPI DialogBoxIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA dlg_template,
                                              HWND owner, DLGPROC proc, LPARAM param);
#define CreateDialogA(i, n, o, p) CreateDialogParamA(i, n, o, p, 0)
#define DialogBoxA(i, n, o, p) DialogBoxParamA(i, n, o, p, 0)
// A modal dialog ends when its procedure returns; a modeless one is hidden (DestroyWindow is
// the program's). 1400 for a window that is not a dialog.
WL_API BOOL WINAPI EndDialog(HWND dialog, INT_PTR result);
// The class procedure of dialogs: the dialog procedure first, then the manager's defaults.
WL_API LRESULT WINAPI DefDlgProcA(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);
// Keyboard navigation for a modeless dialog's loop: TRUE when the message was the dialog's.
WL_API BOOL WINAPI IsDialogMessageA(HWND dialog, LPMSG msg);
WL_API HWND WINAPI GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
WL_API HWND WINAPI GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous);
WL_API BOOL WINAPI MapDialogRect(HWND dialog, LPRECT rect);
WL_API LONG WINAPI GetDialogBaseUnits(void); // the default GUI font's: low word x, high word y

WL_API HWND WINAPI GetDlgItem(HWND dialog, int id);
WL_API int WINAPI GetDlgCtrlID(HWND control);
WL_API LRESULT WINAPI SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wParam,
                                          LPARAM lParam);
WL_API BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
WL_API UINT WINAPI GetDlgItemTextA(HWND dialog, int id, LPSTR text, int size);
WL_API BOOL WINAPI SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed);
// *translated FALSE for an empty text, other characters than digits or an overflow.
WL_API UINT WINAPI GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed);
WL_API BOOL WINAPI CheckDlgButton(HWND dialog, int id, UINT check);
WL_API UINT WINAPI IsDlgButtonChecked(HWND dialog, int id);
// Checks `check` and unchecks the other radio buttons first..last.
WL_API BOOL WINAPI CheckRadioButton(HWND dialog, int first, int last, int check);
