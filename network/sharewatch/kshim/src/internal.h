// Shared state of the kernel shim's families.
#pragma once

#include "kshim/ntddk.h"

#include <string>

namespace kshim {

// Stops the process: a driver broke a rule of the kernel (a wait under a spin lock).
[[noreturn]] void bug_check(const char* what);
// Called by every routine that may block: it must not run while a spin lock is held.
void assert_may_block(const char* routine);

std::u16string name_of(const UNICODE_STRING* s);
// Lower-case form used as the key of the name table.
std::u16string key_of(const std::u16string& name);
// The device a name (or a link to it) stands for; null when there is none.
PDEVICE_OBJECT find_device(const std::u16string& name);

} // namespace kshim
