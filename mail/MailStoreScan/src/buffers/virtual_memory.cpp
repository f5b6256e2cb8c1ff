#include "virtual_memory.h"

#include <sys/mman.h>

#include <unistd.h>

namespace mailmem {

namespace {
size_t RoundUp(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// Large reservations are backed by huge pages where the system allows: a buffer that grows to
// megabytes then takes a few hundred faults fewer per megabyte. A refusal changes nothing.
constexpr size_t kHugeAdviceFrom = size_t{2} << 20;
void AdviseHuge(void* base, size_t bytes) {
    if (bytes >= kHugeAdviceFrom)
        madvise(base, bytes, MADV_HUGEPAGE);
}
} // namespace

void* Reserve(size_t bytes) {
    void* base = mmap(nullptr, RoundUp(bytes), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    AdviseHuge(base, RoundUp(bytes));
    return base;
}

bool Commit(void* base, size_t bytes) {
    return mprotect(base, RoundUp(bytes), PROT_READ | PROT_WRITE) == 0;
}

void Release(void* base, size_t bytes) {
    munmap(base, RoundUp(bytes));
}

void* Move(void* base, size_t oldBytes, size_t newBytes) {
    const size_t oldSize = RoundUp(oldBytes), newSize = RoundUp(newBytes);
    void* moved = mremap(base, oldSize, newSize, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED)
        return nullptr;
    // The grown part takes the old mapping's access: take it back to reserved only.
    if (newSize > oldSize &&
        mprotect(static_cast<char*>(moved) + oldSize, newSize - oldSize, PROT_NONE) != 0) {
        munmap(moved, newSize);
        return nullptr;
    }
    AdviseHuge(moved, newSize);
    return moved;
}

} // namespace mailmem
