// Process-wide services of the library: the allocation and text libraries bound by ordinal,
// the one critical section, the per-thread result codes and the install folder.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <string>

namespace providercatalog {

// VRXALLOC ordinals 1, 2, 4, 28 (3 is bound too, though no operation grows a block).
void* Allocate(size_t size);
void* AllocateZeroed(size_t count, size_t size);
void Free(void* block);
void FreeAt(void** block);
// VRXUTIL ordinals 40, 41 and 16: new converted strings, freed with FreeText.
char* WideToNarrow(const WCHAR* text, int* length);
WCHAR* NarrowToWide(const char* text);
void FreeText(void** text);

// The library's critical section: the binding state and every ws2_32 call.
CRITICAL_SECTION& Lock();

// The calling thread's result code.
void SetCode(int code);
int GetCode();
// Stores the code and answers what an export returns for it.
inline int Result(int code) {
    SetCode(code);
    return code == 0 ? 0 : 1;
}

// The product's install folder with a trailing backslash, or empty.
std::string InstallFolder();

// DllMain's work.
bool Attach(HINSTANCE self);
void Detach();

} // namespace providercatalog
