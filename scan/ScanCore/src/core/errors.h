// Exceptions of the scanning library. None of them leaves an export: the interface turns each
// into a result code.
#pragma once

#include "common/dll_loaders.h"

#include <cstdint>

namespace scancore {

// A failure with the library's result code (AnalysisSystem::Exception).
struct AnalysisException {
    int32_t code;
};

// The engine access layer refused to initialise the session (AnalysisSystem::EInitialize).
struct EInitialize : AnalysisException {
    EInitialize() : AnalysisException{0} {}
};

// A missing library or export, or a failed system call, with its Win32 error.
using Win32Exception = DllException;

// Result codes of the library interface.
namespace code {
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kHandlerException = 1;
inline constexpr int32_t kInvalidValue = 4;
inline constexpr int32_t kUnknown = 5;
inline constexpr int32_t kInitializeRefused = 6;
inline constexpr int32_t kVersionTooOld = 4096;
inline constexpr int32_t kVersionTooNew = 4097;
inline constexpr int32_t kBusy = 8192;
inline constexpr int32_t kUnexpected = 8194;
inline constexpr int32_t kWin32AtCreation = 0x3000;
inline constexpr int32_t kIntegerThrown = 0x6000;
inline constexpr int32_t kStopped = 0x7000;
inline constexpr int32_t kNotRegistered = 0x8000;
inline constexpr int32_t kAccessFamily = 0x10000000;
inline constexpr int32_t kWin32Family = 0x20000000;
inline constexpr int32_t kOutOfMemory = 0x20000008;
inline constexpr int32_t kInvalidHandle = 0x2000000d;
inline constexpr int32_t kOutOfMemoryAtCreation = 0x2000000e;
} // namespace code

} // namespace scancore
