// Record pools: one per record kind, a free list of records kept for reuse, the count of the
// kind's records that exist, a spin lock and a pool tag. Records begin with their list links.
#pragma once

#include "kshim/ntddk.h"

namespace sharewatch {

struct RecordPool {
    LIST_ENTRY free_list;
    LONG count;  // records of the kind that exist, free or in use
    ULONG limit; // records kept for reuse
    KSPIN_LOCK lock;
    ULONG tag;
    SIZE_T record_size;
    // Run before a record is freed or reset: gives back what the record holds.
    void (*release)(void* record);
    // Run after the reset (zeroed, links initialised): sets the record's age and inner lists.
    void (*prepare)(void* record);
};

void pool_init(RecordPool* pool, ULONG tag, SIZE_T record_size, ULONG limit, void (*release)(void*),
               void (*prepare)(void*));
// A record (zeroed and prepared), or null when none can be had.
void* pool_take(RecordPool* pool);
void pool_give_back(RecordPool* pool, void* record);
// Pre-allocates `limit` records; an allocation failure ends the filling quietly.
void pool_fill(RecordPool* pool);
// Frees every record of the free list.
void pool_drain(RecordPool* pool);

} // namespace sharewatch
