// The driver's one instance of state (it is loaded once) and the routines its parts share.
#pragma once

#include "pool.h"
#include "sharewatch/control.h"

#include "kshim/ntddk.h"

namespace sharewatch {

// A pool tag: four characters in memory order.
constexpr ULONG pool_tag(const char (&t)[5]) {
    return ULONG(UCHAR(t[0])) | ULONG(UCHAR(t[1])) << 8 | ULONG(UCHAR(t[2])) << 16 |
           ULONG(UCHAR(t[3])) << 24;
}

struct DriverParameters {
    ULONG max_flows;      // MFTPCEntries_Num: flows per flow table, share connections per table
    ULONG file_open_age;  // FILCAge_Sec
    ULONG share_age;      // SFCLCAge_Sec
    ULONG message_age;    // MRLCAge_Sec
    ULONG queue_capacity; // NFIEntries_Num
    ULONG sample_bytes;   // NFISToDoHash_Bytes
    ULONG flow_pool;      // FTPCPoolNum
    ULONG ib_pool;        // IBPoolNum
    ULONG ri_pool;        // RIPoolNum
    ULONG share_pool;     // FTPSFCPoolNum
    ULONG file_open_pool; // FTPFIPoolNum
    ULONG message_pool;   // FTPMDPoolNum
    ULONG queue_pool;     // FTPNFIPoolNum
    ULONG ri_table_size;  // RIHTSize
};
static_assert(sizeof(DriverParameters) == 14 * sizeof(ULONG), "fourteen parameters");

// A list with its count and lock (flow tables, share tables, the record queue).
struct LockedList {
    LIST_ENTRY head;
    LONG count;
    KSPIN_LOCK lock;
};
inline void locked_list_init(LockedList* l) {
    InitializeListHead(&l->head);
    l->count = 0;
    KeInitializeSpinLock(&l->lock);
}

struct QueueRecord {
    LIST_ENTRY links;
    NfiRecord record;
};

struct DriverState {
    PDEVICE_OBJECT control_device;
    PDEVICE_OBJECT filter_device;
    PFILE_OBJECT filter_file;
    FilterInterface* filter_interface;
    PluginRegistration registration;

    KSPIN_LOCK control_lock; // monitoring switch, attached flag, signal-wanted flag
    volatile LONG monitoring;
    LONG attached;
    UCHAR signal_wanted;

    // One lock guards the event and its registered flag for registration, unregistration
    // and the signal of a queued record alike.
    KSPIN_LOCK registration_lock;
    PRKEVENT event;
    LONG event_registered;

    USHORT init_stage;
    LockedList queue;
    RecordPool queue_pool;
    DriverParameters params;
};

extern DriverState g_state;

// Trace flags.
enum : ULONG {
    kTraceLoad = 0x01,
    kTraceIoctl = 0x02,
    kTraceClassify = 0x04,
    kTraceMessages = 0x08,
    kTraceFlows = 0x10,
    kTraceShares = 0x20,
    kTraceQueue = 0x40,
    kTraceGeneric = 0x80,
};
#define SW_TRACE(flag, level, ...) KsTraceMessage("SHAREWATCH", (flag), (level), __VA_ARGS__)

// The control device's requests (device control and internal device control).
NTSTATUS handle_control_request(PIRP irp, ULONG code, void* buffer, ULONG in_length,
                                ULONG out_length, ULONG_PTR* information);
// Queues a finished record (copied); the oldest is dropped when the queue is full.
void queue_nfi_record(const NfiRecord& record);
void queue_init();
void queue_teardown();

} // namespace sharewatch
