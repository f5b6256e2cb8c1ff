// The control device's requests and the record queue with its event protocol: a registration
// arms the signal, the next queued record sets the event and disarms it, every take re-arms
// it, and the take that empties the queue resets the event.
#include "driver.h"

#include <cstring>

namespace sharewatch {

namespace {

const ULONG kQueueTag = pool_tag("NFIW");

// Takes control_lock itself, so a caller must not hold that lock already.
void set_signal_wanted(UCHAR value) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&g_state.control_lock);
    g_state.signal_wanted = value;
    KeReleaseSpinLock(&g_state.control_lock, irql);
}

// Sets the registered event when a signal is wanted; the registration lock keeps the event
// referenced while it is set.
void signal_if_wanted() {
    // Lock order is registration_lock, then control_lock. Code that needs both must keep it, or
    // two processors can wait for each other.
    KIRQL reg = KeAcquireSpinLockRaiseToDpc(&g_state.registration_lock);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&g_state.control_lock);
    // The registered flag alone is not enough: register_event raises it before the event pointer
    // is there.
    if (g_state.signal_wanted && g_state.event_registered && g_state.event) {
        KeSetEvent(g_state.event, IO_NO_INCREMENT, FALSE);
        // One signal stands for a run of records: if three are queued after a registration, the
        // first sets the event and the other two find the flag at 0.
        g_state.signal_wanted = 0;
    }
    KeReleaseSpinLock(&g_state.control_lock, irql);
    KeReleaseSpinLock(&g_state.registration_lock, reg);
}

NTSTATUS get_next_record(uint8_t* out, ULONG out_length, ULONG_PTR* information) {
    // Tested before the queue is touched, so a buffer that is too small costs no record.
    if (out_length < kTakeSize)
        return STATUS_BUFFER_TOO_SMALL;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&g_state.queue.lock);
    QueueRecord* q = nullptr;
    if (!IsListEmpty(&g_state.queue.head)) {
        q = CONTAINING_RECORD(RemoveHeadList(&g_state.queue.head), QueueRecord, links);
        --g_state.queue.count;
    }
    KeReleaseSpinLock(&g_state.queue.lock, irql);
    if (!q) {
        // An empty queue is a success with zero bytes of information. This path leaves the event
        // and signal_wanted as they are.
        std::memset(out, 0, out_length);
        *information = 0;
        return STATUS_SUCCESS;
    }
    // The registration lock keeps unregister_event from dropping the event during the clear, and
    // the queue lock keeps a new record from slipping in between the count and the clear. They
    // nest in this order.
    KIRQL reg = KeAcquireSpinLockRaiseToDpc(&g_state.registration_lock);
    irql = KeAcquireSpinLockRaiseToDpc(&g_state.queue.lock);
    // Counted anew, since records may have arrived after the first hold of the queue lock. With
    // two records queued, the first take reports 1 and the second reports 0 and clears the event.
    uint8_t more = g_state.queue.count > 0 ? 1 : 0;
    if (!more && g_state.event_registered && g_state.event)
        KeClearEvent(g_state.event);
    KeReleaseSpinLock(&g_state.queue.lock, irql);
    KeReleaseSpinLock(&g_state.registration_lock, reg);
    out[0] = more;
    std::memcpy(out + 1, &q->record, sizeof(NfiRecord));
    *information = kTakeSize;
    pool_give_back(&g_state.queue_pool, q);
    set_signal_wanted(1);
    return STATUS_SUCCESS;
}

NTSTATUS register_event(const uint8_t* in, ULONG in_length) {
    if (in_length < 8)
        return STATUS_BUFFER_TOO_SMALL;
    uint64_t value = 0;
    std::memcpy(&value, in, 8);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&g_state.registration_lock);
    // The flag also stands while another registration is still resolving its handle, so two
    // requests cannot both store an event and lose a reference.
    if (g_state.event_registered) {
        KeReleaseSpinLock(&g_state.registration_lock, irql);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    g_state.event_registered = 1; // the slot is claimed in the same hold
    KeReleaseSpinLock(&g_state.registration_lock, irql);
    PVOID object = nullptr;
    // Resolving a handle is not allowed at the raised IRQL of a spin lock, which is why the slot
    // is claimed first and filled in a second hold. The object type makes a handle to anything but
    // an event fail.
    NTSTATUS st = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(value), SYNCHRONIZE,
                                            *ExEventObjectType, UserMode, &object, nullptr);
    irql = KeAcquireSpinLockRaiseToDpc(&g_state.registration_lock);
    if (!NT_SUCCESS(st)) {
        // Gives the claimed slot back, or no later registration could succeed.
        g_state.event_registered = 0;
        KeReleaseSpinLock(&g_state.registration_lock, irql);
        return st;
    }
    // The state now owns the reference taken above; unregister_event or the unload drops it.
    g_state.event = static_cast<PRKEVENT>(object);
    KeReleaseSpinLock(&g_state.registration_lock, irql);
    set_signal_wanted(1);
    return STATUS_SUCCESS;
}

NTSTATUS unregister_event() {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&g_state.registration_lock);
    // A claimed slot without an event is a registration in progress, and it is refused like a
    // missing one.
    if (!g_state.event_registered || !g_state.event) {
        KeReleaseSpinLock(&g_state.registration_lock, irql);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The pointer leaves the shared state under the lock and is dereferenced after it, so a signal
    // or a clear finds either a referenced event or null.
    PRKEVENT event = g_state.event;
    g_state.event = nullptr;
    g_state.event_registered = 0;
    KeReleaseSpinLock(&g_state.registration_lock, irql);
    set_signal_wanted(0);
    ObDereferenceObject(event);
    return STATUS_SUCCESS;
}

// What a request needs of the device's access list: reading state or records, or changing them.
ACCESS_MASK access_needed(ULONG code) {
    switch (code) {
    case kIoctlGetMonitoring:
    case kIoctlGetNextRecord:
        return FILE_READ_DATA;
    default:
        return FILE_WRITE_DATA;
    }
}

} // namespace

NTSTATUS handle_control_request(PIRP irp, ULONG code, void* buffer, ULONG in_length,
                                ULONG out_length, ULONG_PTR* information) {
    *information = 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if ((in_length || out_length) && !bytes)
        return STATUS_INVALID_PARAMETER;
    // Unknown codes end here, before the access check, and so the default of the second switch can
    // stand for kIoctlUnregisterEvent.
    switch (code) {
    case kIoctlSetMonitoring:
    case kIoctlGetMonitoring:
    case kIoctlGetNextRecord:
    case kIoctlRegisterEvent:
    case kIoctlUnregisterEvent:
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // A request from user mode carries its requestor's token and is checked against the
    // device's access list; an internal request of a kernel component carries none.
    bool kernel_caller =
        !irp->RequestorToken && irp->Stack.MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // Preset, so a refusal has a failure status even where the check writes none.
    NTSTATUS denied = STATUS_ACCESS_DENIED;
    if (!kernel_caller && !SeAccessCheckToken(g_state.control_device->SecurityDescriptor,
                                              irp->RequestorToken, access_needed(code), &denied)) {
        SW_TRACE(kTraceIoctl, 2, "request 0x%08x refused to its requestor", code);
        return denied;
    }
    switch (code) {
    case kIoctlSetMonitoring: {
        if (in_length < 8)
            return STATUS_BUFFER_TOO_SMALL;
        uint32_t guard, value;
        std::memcpy(&guard, bytes, 4);
        std::memcpy(&value, bytes + 4, 4);
        if (guard != kGuard)
            return STATUS_INVALID_PARAMETER;
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&g_state.control_lock);
        // Any nonzero value switches monitoring on, since on_packet compares with 0.
        g_state.monitoring = LONG(value);
        KeReleaseSpinLock(&g_state.control_lock, irql);
        SW_TRACE(kTraceIoctl, 4, "monitoring switch set to %d", int(value));
        return STATUS_SUCCESS;
    }
    case kIoctlGetMonitoring: {
        if (out_length < 8)
            return STATUS_BUFFER_TOO_SMALL;
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&g_state.control_lock);
        uint32_t value = uint32_t(g_state.monitoring);
        KeReleaseSpinLock(&g_state.control_lock, irql);
        std::memcpy(bytes, &kGuard, 4);
        std::memcpy(bytes + 4, &value, 4);
        *information = 8;
        return STATUS_SUCCESS;
    }
    case kIoctlGetNextRecord:
        return get_next_record(bytes, out_length, information);
    case kIoctlRegisterEvent:
        return register_event(bytes, in_length);
    default:
        return unregister_event();
    }
}

void queue_nfi_record(const NfiRecord& record) {
    auto* q = static_cast<QueueRecord*>(pool_take(&g_state.queue_pool));
    if (!q) {
        SW_TRACE(kTraceQueue, 2, "no queue record: a network file record is lost");
        return;
    }
    std::memcpy(&q->record, &record, sizeof record);
    QueueRecord* evicted = nullptr;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&g_state.queue.lock);
    // At a capacity of 3 with three records queued, the head goes, the count drops to 2 and the
    // new record makes it 3 again. The empty test covers a capacity of 0, where the queue still
    // holds one record.
    if (ULONG(g_state.queue.count) >= g_state.params.queue_capacity &&
        !IsListEmpty(&g_state.queue.head)) {
        evicted = CONTAINING_RECORD(RemoveHeadList(&g_state.queue.head), QueueRecord, links);
        --g_state.queue.count;
    }
    InsertTailList(&g_state.queue.head, &q->links);
    ++g_state.queue.count;
    KeReleaseSpinLock(&g_state.queue.lock, irql);
    if (evicted) {
        SW_TRACE(kTraceQueue, 3, "queue full: the oldest record is dropped");
        pool_give_back(&g_state.queue_pool, evicted);
    }
    // Comes after the insertion, so a reader woken by the event can find the record.
    signal_if_wanted();
}

// Needs g_state.params, so the parameters must have been read.
void queue_init() {
    locked_list_init(&g_state.queue);
    pool_init(&g_state.queue_pool, kQueueTag, sizeof(QueueRecord), g_state.params.queue_pool,
              nullptr, nullptr);
    pool_fill(&g_state.queue_pool);
}

// Takes no lock, so no request or callback may still be running. Queued records are freed directly
// and taken off the pool's count by hand before the pool is drained; links is the first member, so
// the entry's address is the block's.
void queue_teardown() {
    while (!IsListEmpty(&g_state.queue.head)) {
        PLIST_ENTRY e = RemoveHeadList(&g_state.queue.head);
        --g_state.queue.count;
        --g_state.queue_pool.count;
        ExFreePoolWithTag(e, kQueueTag);
    }
    pool_drain(&g_state.queue_pool);
}

} // namespace sharewatch
