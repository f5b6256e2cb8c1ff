// The words of the maps that several processes share (the scan map, the owner locks in it):
// read with acquire and written with release ordering, so that the word written last makes the
// ones written before it visible to the other processes.
#pragma once

#include <cstdint>

namespace demandscan {

inline uint32_t LoadWord(const uint32_t* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

inline void StoreWord(uint32_t* p, uint32_t v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

} // namespace demandscan
