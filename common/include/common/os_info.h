// OS version and edition detection: the running Windows is detected once per process (per
// machine root in this build) into one record with a one-bit code per OS and a display name.
// Nothing here throws; failures answer the accessors' failure values.
#pragma once

#include "common/variant.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

// One bit per OS; 0 when no row of the table matched.
inline constexpr uint32_t kOsWin32s = 1;
inline constexpr uint32_t kOsWin95 = 2;
inline constexpr uint32_t kOsWin98 = 4;
inline constexpr uint32_t kOsWinMe = 8;
inline constexpr uint32_t kOsWinNT4 = 16;
inline constexpr uint32_t kOsWin2000 = 32;
inline constexpr uint32_t kOsWinXP = 64;
inline constexpr uint32_t kOsWin2003 = 128;
inline constexpr uint32_t kOsVista = 256;
inline constexpr uint32_t kOsServer2008 = 512;
inline constexpr uint32_t kOsWin7 = 1024;         // not in the task program's build
inline constexpr uint32_t kOsServer2008R2 = 2048; // not in the task program's build
// Every later version: 6.2 and above here, 6.1 and above in the task program's build.
inline constexpr uint32_t kOsLater = common::kManagerBuild ? 0xF000u : 0xFC00u;

// Values of OSInfo::processorKind.
inline constexpr uint32_t kProcessorOther = 0;
inline constexpr uint32_t kProcessorX86 = 1;
inline constexpr uint32_t kProcessorX64 = 2;
inline constexpr uint32_t kProcessorItanium = 3;

// Size of OSInfo::name, terminator included.
inline constexpr size_t kOsNameSize = 100;

struct OSInfo {
    uint32_t osCode;
    uint32_t processorKind;
    uint8_t is64Bit;         // 1 for x64 and Itanium
    uint8_t isServer;        // 1 for server editions
    uint8_t isTerminalSuite; // suite mask exactly 0x0010 or exactly 0x0100
#if defined(COMMON_VARIANT_TASK)
    uint32_t servicePack; // major service-pack number
#else
    uint8_t servicePack; // major service-pack number
#endif
    char name[kOsNameSize]; // display name, terminated
};

// Detects into the process's record; false when no version can be read or the platform is
// unknown (the next accessor then detects again).
bool DetectOSVersion();
// osCode; 0 when detection fails.
uint32_t GetOSCode();
// isServer; false when detection fails.
bool IsServerOS();
// Copies the record; when detection fails the copy is all zero and the result false.
bool GetOSInfo(OSInfo* out);

#if defined(COMMON_VARIANT_TASK)
// Accessors of the task program's build; each is false when detection fails.
bool IsWin95();
bool IsWin98();
bool IsWinMe();
bool IsWinNT4();
bool IsWin2000();
bool IsWinXP();
bool IsWin2003();
bool IsVista();
bool IsServer2008();
bool IsWin9xFamily(); // code below 16
bool IsNTFamily();    // code above 8
bool Is64BitOS();
bool IsTerminalSuite();
// Copies at most size - 1 characters of the name and terminates.
bool GetOSName(char* buffer, size_t size);
#endif
