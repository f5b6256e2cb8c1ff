// The side of the kernel shim that stands for the rest of the system: loading and unloading a
// driver, the requests of a user-mode client, the pool's leak count per tag, forced allocation
// failures, the name table and the trace sink. Tests, the filter harness and benchmarks call it.
#pragma once

#include "kshim/ntddk.h"

#include <string>

// Loads the driver file (dlopen), makes its driver object and calls the exported entry
// `entry_name` with the registry path of `service`. *driver receives the handle of the loaded
// driver, also when the entry fails (so its state can be inspected; unload it all the same).
KS_API NTSTATUS KsLoadDriver(const char* path, const char* entry_name, const WCHAR* service,
                             PDRIVER_OBJECT* driver);
// The same for an entry linked into the caller.
KS_API NTSTATUS KsStartDriver(PDRIVER_INITIALIZE entry, const WCHAR* service,
                              PDRIVER_OBJECT* driver);
// Runs the driver's unload routine (when it set one) and forgets the driver object.
KS_API void KsUnloadDriver(PDRIVER_OBJECT driver);
// A driver object for a driver the caller plays (the outside filter).
KS_API PDRIVER_OBJECT KsCreateDriverObject(void);
KS_API void KsDeleteDriverObject(PDRIVER_OBJECT driver);

// A user-mode request: the device found by name (a link is followed), an IRP with a system
// buffer of max(in, out) bytes, the calling thread's token (its impersonation token, else the
// process token) as the requestor. Answers the IRP's status; *information gets its count.
KS_API NTSTATUS KsDeviceIoControl(const WCHAR* name, ULONG code, const void* in, ULONG in_length,
                                  void* out, ULONG out_length, ULONG* information,
                                  BOOLEAN internal);

// Bytes and blocks of pool memory live under a tag ("FTPF" as the four bytes in memory order).
KS_API LONG KsPoolBlocks(ULONG tag);
// The next `after` allocations with `tag` succeed, the following `count` fail (tag 0: any tag).
KS_API void KsFailAllocations(ULONG tag, LONG after, LONG count);

// True when the name table holds the object (directory, device or link).
KS_API BOOLEAN KsObjectExists(const WCHAR* name);
// Empties the name table (a fresh machine for the next test).
KS_API void KsResetObjects(void);

// Trace sink: messages of enabled flags at or below `level` go to `sink` (null: kept in a
// buffer read with KsTakeTrace).
typedef void (*KS_TRACE_SINK)(const char* line);
KS_API void KsTraceEnable(ULONG flags, UCHAR level, KS_TRACE_SINK sink);

// The tag of four characters in memory order.
constexpr ULONG KsTag(const char (&t)[5]) {
    return ULONG(UCHAR(t[0])) | ULONG(UCHAR(t[1])) << 8 | ULONG(UCHAR(t[2])) << 16 |
           ULONG(UCHAR(t[3])) << 24;
}
