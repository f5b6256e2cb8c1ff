#include "virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace mailmem {

namespace {
size_t RoundUp(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}
} // namespace

void* Reserve(size_t bytes) {
    void* base = mmap(nullptr, RoundUp(bytes), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

bool Commit(void* base, size_t bytes) {
    return mprotect(base, RoundUp(bytes), PROT_READ | PROT_WRITE) == 0;
}

void Release(void* base, size_t bytes) {
    munmap(base, RoundUp(bytes));
}

} // namespace mailmem
