// Interface of the plug-in host client QMHSCL.DLL: numbered exports that talk to the plug-in
// host. Every export answers non-zero on success and 0 on failure (also before _0003_ has
// connected, and after _0001_).
//
//   _0001_()                           disconnect from the host
//   _0002_()                           version of the client (0x00010000)
//   _0003_()                           connect to the host
//   _0004_()                           non-zero while connected
//   _0005_(name)                       register a plug-in with the host (enabled, unloaded)
//   _0006_(name, info)                 fill *info (info->size in: bytes at info, at least
//                                      sizeof(QmhPluginInfo))
//   _0007_(entries, size, count)       list the plug-ins: *size in: bytes at entries, out: bytes
//                                      needed; *count out: plug-ins; fails when too small
//   _0008_(name) .. _0011_(name)       load, start, stop, unload a plug-in
//   _0012_(name)                       remove a plug-in from the host
//   _0013_(entry, size)                set a registered plug-in's enable state from an entry
//
// A plug-in has two states of its own: the enable state of its entry (fixed, disabled or
// enabled; the host's configuration) and whether it is loaded and running now (its run state,
// which only _0008_.._0011_ change). Loading and starting do not look at the enable state.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

extern "C" {

// Run states.
enum : DWORD { QMH_UNLOADED = 0, QMH_LOADED = 1, QMH_RUNNING = 2 };
// Enable states of an entry: fixed (always on, left alone), disabled, enabled.
enum : DWORD { QMH_FIXED = 1, QMH_DISABLED = 2, QMH_ENABLED = 3 };
static constexpr size_t QMH_NAME = 260;

#pragma pack(push, 1)
// One plug-in of the list: 790 bytes, enable state at byte 8, name from byte 12.
struct QmhPluginEntry {
    uint32_t size; // sizeof(QmhPluginEntry)
    uint32_t reserved;
    uint32_t state; // QMH_FIXED, QMH_DISABLED or QMH_ENABLED
    char name[778];
};
// One plug-in's information: 5222 bytes.
struct QmhPluginInfo {
    uint32_t size;
    char name[QMH_NAME];
    uint32_t loaded;
    uint32_t running;
    uint32_t state; // the entry's enable state
    char reserved[5222 - 4 - QMH_NAME - 12];
};
#pragma pack(pop)
static_assert(sizeof(QmhPluginEntry) == 790 && offsetof(QmhPluginEntry, state) == 8 &&
              offsetof(QmhPluginEntry, name) == 12);
static_assert(sizeof(QmhPluginInfo) == 5222);

int _0001_(void);
int _0002_(void);
int _0003_(void);
int _0004_(void);
int _0005_(const char* name);
int _0006_(const char* name, QmhPluginInfo* info);
int _0007_(QmhPluginEntry* entries, DWORD* size, DWORD* count);
int _0008_(const char* name);
int _0009_(const char* name);
int _0010_(const char* name);
int _0011_(const char* name);
int _0012_(const char* name);
int _0013_(const QmhPluginEntry* entry, DWORD size);

int QMHSCL_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
