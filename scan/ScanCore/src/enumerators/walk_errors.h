// The codes that the walkers report for exceptions (error event 4) and that the run loop turns
// them into. Call from inside a catch block.
#pragma once

#include <cstdint>

namespace scancore {

// Walker rule: MalwareFactories::NotRegistered 0x8000, out of memory 0x2000000e,
// Win32Exception e 0x20000000 | e, AnalysisSystem::Exception its code, anything else `other`.
uint32_t WalkErrorCode(uint32_t other);
// Run-loop rule: out of memory 0x20000008, AnalysisSystem::Exception its code, Win32Exception e
// 0x20000000 | e, an integer 0x6000, anything else 8194.
int32_t RunErrorCode();

// Event 4 of message 64: an error or notice with its code.
inline constexpr int kErrorEvent = 4;
// An outside library a walker needs is not installed.
inline constexpr uint32_t kLibraryMissing = 0x20000000 | 126; // ERROR_MOD_NOT_FOUND
// Code of an exception of no known kind inside a walk.
inline constexpr uint32_t kWalkUnexpected = 0x2002;
// Code of a malware kind without creator.
inline constexpr uint32_t kMalwareNotRegistered = 0x8000;
// Out of memory inside a walker.
inline constexpr uint32_t kWalkOutOfMemory = 0x2000000e;

} // namespace scancore
