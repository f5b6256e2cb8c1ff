/*
 * Hands out fixed-size non-paged records and keeps returned ones on a free list. A record is
 * zeroed and prepared before it goes on that list, so pool_take can pass it on as it is. The count
 * covers records in use as well as free ones and decides on return whether a record is kept or
 * freed. pool_init comes first; the spin lock guards list and count, while allocation and the
 * callbacks run outside it.
 */
#include "pool.h"

#include <cstring>

namespace sharewatch {

namespace {
// The memset clears the links too, so they are initialised again before prepare runs.
void reset(RecordPool* pool, void* record) {
    std::memset(record, 0, pool->record_size);
    InitializeListHead(static_cast<PLIST_ENTRY>(record));
    if (pool->prepare)
        pool->prepare(record);
}
} // namespace

void pool_init(RecordPool* pool, ULONG tag, SIZE_T record_size, ULONG limit, void (*release)(void*),
               void (*prepare)(void*)) {
    InitializeListHead(&pool->free_list);
    pool->count = 0;
    pool->limit = limit;
    KeInitializeSpinLock(&pool->lock);
    pool->tag = tag;
    pool->record_size = record_size;
    pool->release = release;
    pool->prepare = prepare;
}

void* pool_take(RecordPool* pool) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&pool->lock);
    if (!IsListEmpty(&pool->free_list)) {
        PLIST_ENTRY e = RemoveHeadList(&pool->free_list);
        KeReleaseSpinLock(&pool->lock, irql);
        return e;
    }
    KeReleaseSpinLock(&pool->lock, irql);
    void* record = ExAllocatePoolWithTag(NonPagedPool, pool->record_size, pool->tag);
    if (!record)
        return nullptr;
    reset(pool, record);
    irql = KeAcquireSpinLockRaiseToDpc(&pool->lock);
    ++pool->count;
    KeReleaseSpinLock(&pool->lock, irql);
    return record;
}

void pool_give_back(RecordPool* pool, void* record) {
    if (!record)
        return;
    if (pool->release)
        pool->release(record);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&pool->lock);
    // With limit 64, a return at count 65 frees the record and one at 64 keeps it, so the pool
    // shrinks back after a burst.
    if (pool->count > LONG(pool->limit)) {
        --pool->count;
        KeReleaseSpinLock(&pool->lock, irql);
        ExFreePoolWithTag(record, pool->tag);
        return;
    }
    KeReleaseSpinLock(&pool->lock, irql);
    reset(pool, record);
    irql = KeAcquireSpinLockRaiseToDpc(&pool->lock);
    InsertTailList(&pool->free_list, static_cast<PLIST_ENTRY>(record));
    KeReleaseSpinLock(&pool->lock, irql);
}

void pool_fill(RecordPool* pool) {
    for (ULONG i = 0; i < pool->limit; ++i) {
        void* record = ExAllocatePoolWithTag(NonPagedPool, pool->record_size, pool->tag);
        if (!record)
            return;
        reset(pool, record);
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&pool->lock);
        ++pool->count;
        InsertTailList(&pool->free_list, static_cast<PLIST_ENTRY>(record));
        KeReleaseSpinLock(&pool->lock, irql);
    }
}

void pool_drain(RecordPool* pool) {
    for (;;) {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&pool->lock);
        if (IsListEmpty(&pool->free_list)) {
            KeReleaseSpinLock(&pool->lock, irql);
            return;
        }
        PLIST_ENTRY e = RemoveHeadList(&pool->free_list);
        --pool->count;
        KeReleaseSpinLock(&pool->lock, irql);
        // Release ran before a returned record was listed, so just the memory is left to free.
        ExFreePoolWithTag(e, pool->tag);
    }
}

} // namespace sharewatch
