// The window classes the layer itself uses (message boxes and their buttons).
#pragma once

#include "platform/win32.h"

#include <string>

namespace winlayer {

// Registers "Button" in this process (kept when the program registered its own).
bool ensure_button_class();
// What a click on a push button does: WM_COMMAND with BN_CLICKED sent to its parent.
void click_button(HWND button);

// A modal message box window (class "#32770") on the X display; texts in the ANSI code page.
// The button's id, or 0 when no window could be shown (the caller answers without one).
int show_message_box(HWND owner, const std::string& text, const std::string& caption, UINT type);

} // namespace winlayer
