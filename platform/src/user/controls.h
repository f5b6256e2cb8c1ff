// What the dialog manager and the standard controls ("Button", "Edit", "Static", the dialog
// class "#32770") share inside the layer.
#pragma once

#include "platform/win32.h"

#include <vector>

namespace winlayer {

// Registers the standard control classes and the dialog class in this process (a class the
// program registered under the same name is kept).
bool ensure_standard_classes();
bool ensure_edit_class();
bool ensure_static_class();
bool ensure_listbox_class();
bool ensure_combobox_class();
// The height of a list box row in `font` (nullptr: the default GUI font).
int list_row_height(HFONT font);
bool ensure_dialog_class();
// Registers a system class in this process (kept when already there); colour -1: no brush.
bool register_system_class(const char* name, WNDPROC proc, int colour, UINT style);

// WM_COMMAND with the control's id and the notification `code` sent to its parent.
void notify_parent(HWND control, int code);

// The child windows of `parent` in creation order (the dialog's tab order).
std::vector<HWND> child_windows(HWND parent);
// Checks an automatic radio button and unchecks the other radio buttons of its group.
void check_radio_in_group(HWND button);

// The extra window values of dialogs (DWLP_MSGRESULT, DWLP_DLGPROC, DWLP_USER) for
// Get/SetWindowLongPtrA: false when `hwnd` is not a dialog of this process or the index is
// not one of them.
bool dialog_window_long(HWND hwnd, int index, bool set, LONG_PTR value, LONG_PTR& old);

// True while the calling thread serves WM_GETTEXT or WM_GETTEXTLENGTH that another process
// sent to `h` (winmsg.cpp).
bool text_asked_by_other_process(HWND h);

// The message box procedure (msgbox.cpp): "#32770" windows that are not dialogs.
LRESULT CALLBACK message_box_proc(HWND h, UINT msg, WPARAM w, LPARAM l);

} // namespace winlayer
