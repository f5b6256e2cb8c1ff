// The trace file "alertsend.log" in the log folder of the settings, written only while HKLM
// SOFTWARE\Qimra Software\Log exists at load. Secrets are never handed to it.
#pragma once

#include <string>

namespace alertsend {

void trace_open();  // at attach
void trace_close(); // at detach
void trace(const std::string& text);
void trace_num(const std::string& text, long number);
// The trace block of a send or post: mode label, title, flags and parameters; the password
// parameter shows only whether one was given.
void trace_block(const char* label, const char* title, int flags, const char* const params[4],
                 const char* p10, const char* p11, bool has_password);

} // namespace alertsend
