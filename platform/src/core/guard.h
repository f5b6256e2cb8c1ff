// The one catch-all of the layer's exported functions.
#pragma once

#include "platform/win32.h"

#include <new>

namespace winlayer {

// Runs the body of an exported function: any exception becomes `failure`, with last error 8
// when out of memory and 1 (incorrect function) for anything else.
template <class R, class F> R guarded(R failure, F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_INVALID_FUNCTION);
    }
    return failure;
}

// Sets the last error to `code` and answers false: the usual failure of a BOOL function.
inline bool fail(DWORD code) {
    SetLastError(code);
    return false;
}

} // namespace winlayer
