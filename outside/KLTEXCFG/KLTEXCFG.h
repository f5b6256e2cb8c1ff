// The configuration source of the mail extension as this stand-in gives it. The block is the
// one some other program publishes: the file mapping "KLTEXCFGFILEMAPPING" (tried with the
// "Global\" prefix, then without), 54,032 bytes, whose writer signals the event
// "KLTEXCHCFG_EVENT" after a change. Exports, both answering 0 on success:
//   int KLTEXCFG_Initialize(int, void*): nothing to prepare; counts the call.
//   int KLTEXCFG_GetCurrentConfig(void* block): `block` starts with its size (u32, 54,032);
//       it receives the published block, or, with none published, zeros after the size field
//       (the u32 at 42,576 is then 0: "no configuration yet"). 1 for a null block or another
//       size.
#pragma once

#include <cstdint>

inline constexpr uint32_t kKltexCfgBlockSize = 54032;
inline constexpr uint32_t kKltexCfgConfiguredField = 42576;

extern "C" {
int KLTEXCFG_Initialize(int mode, void* reserved);
int KLTEXCFG_GetCurrentConfig(void* block);
int KLTEXCFG_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size);
}
