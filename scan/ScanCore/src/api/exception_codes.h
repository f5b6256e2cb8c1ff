// One mapping from an exception caught at an export to the interface's result code.
#pragma once

#include <cstdint>

namespace scancore::api {

// Codes an export gives for each kind of exception it may meet.
struct ExceptionCodes {
    int32_t outOfMemory;
    int32_t win32;   // a missing library or export, a failed system call
    int32_t other;   // anything of no known type
    bool useCarried; // an AnalysisException gives the code it carries
};

// Call inside a catch block: the code of the exception being handled.
int32_t CodeOfCurrentException(const ExceptionCodes& codes) noexcept;

} // namespace scancore::api
