// The configuration values the analysable objects read, and their limits.
#pragma once

#include <cstdint>

namespace scancore::objopt {

inline constexpr uint32_t kActOnContainer = 10;        // act on a container with an infected member
inline constexpr uint32_t kOpenMembers = 1025;         // open members of compressed files
inline constexpr uint32_t kMailStores = 1030;          // open personal mail-store files as stores
inline constexpr uint32_t kFollowUpCycles = 1039;      // follow-up cycles of one object
inline constexpr uint32_t kStreams = 1045;             // analyse alternate data streams
inline constexpr uint32_t kOpenMembers104 = 1804;      // open members of format 104
inline constexpr uint32_t kReopenSelect = 1808;        // 1 raw reopening, 0 writable reopening
inline constexpr uint32_t kHiddenChecks = 1809;        // hidden-object checks, bits 1, 2, 4
inline constexpr uint32_t kSizeLimit = 1810;           // quarantine size limit (0: default)
inline constexpr uint32_t kRunningMark = 1812;         // mark detections of running files
inline constexpr uint32_t kTrustCheck = 2059;          // trusted-file check of suspicious files
inline constexpr uint32_t kBootNameFormat = 6145;      // print format of boot-sector names
inline constexpr uint32_t kCpuLimiter = 12289;         // wait for the CPU limiter
inline constexpr uint32_t kAnalysisThreads = 0x3101;   // detection threads of a walk (0: cores)
inline constexpr uint32_t kEngineAnalysis = 28673;     // asynchronous engine analysis on
inline constexpr uint32_t kEngineProperty5Off = 28674; // engine object property 5 off
inline constexpr uint32_t kScanKind = 32769;           // scan kind; 5 reports category 3

// Size limit used when option 1810 is 0: larger objects get no hidden-object check.
inline constexpr uint32_t kDefaultSizeLimit = 0xA00000;

// Answer of the trace detector when it found no trace (not an error).
inline constexpr int kNoTrace = 148;

// Result codes the objects store.
inline constexpr int32_t kStopped = 0x7000;
inline constexpr int32_t kNotRegistered = 0x8000;
inline constexpr int32_t kUnexpected = 8194;
inline constexpr int32_t kAccessFamily = 0x10000000;
inline constexpr int32_t kWin32Family = 0x20000000;
// The mail-store opening is not built here: it answers as when its library is missing.
inline constexpr int32_t kMailStoreNotAvailable = kWin32Family | 126;

} // namespace scancore::objopt
