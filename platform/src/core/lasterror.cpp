// Per-thread last error.
#include "platform/win32.h"

namespace {
thread_local DWORD t_last_error = 0;
}

WL_API DWORD WINAPI GetLastError(void) {
    return t_last_error;
} // thread_local variable
WL_API void WINAPI SetLastError(DWORD code) {
    t_last_error = code;
} // thread_local variable
