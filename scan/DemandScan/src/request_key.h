// The key and the scramble byte that enciphers a request to start a program as LocalSystem:
// installation settings under the product key (written by setup, writable by SYSTEM and
// Administrators only, never traced), shared with the manager service, with fixed defaults while
// setup has not written them.
#pragma once

#include "platform/win32.h"

namespace demandscan {

inline constexpr DWORD kRequestKeySize = 18;

// Fills `key`; the caller wipes it after use.
void ReadRequestKey(BYTE (&key)[kRequestKeySize]);
BYTE ReadRequestScramble();

} // namespace demandscan
