// Reserve, commit and release of address space (reserve maps without access, commit makes the
// first bytes readable and writable), for the page allocator.
#pragma once

#include <cstddef>

namespace mailmem {

void* Reserve(size_t bytes);
bool Commit(void* base, size_t bytes);
void Release(void* base, size_t bytes);

} // namespace mailmem
