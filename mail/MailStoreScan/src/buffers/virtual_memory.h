// Reserve, commit and release of address space (reserve maps without access, commit makes the
// first bytes readable and writable), for the page allocator.
#pragma once

#include <cstddef>

namespace mailmem {

void* Reserve(size_t bytes);
bool Commit(void* base, size_t bytes);
void Release(void* base, size_t bytes);
// Moves a wholly committed reservation of `oldBytes` to one of `newBytes` (the part beyond the
// old size reserved only), keeping its contents without copying; null when it cannot.
void* Move(void* base, size_t oldBytes, size_t newBytes);

} // namespace mailmem
