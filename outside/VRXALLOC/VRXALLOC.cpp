// Allocation library: the C heap, and kernel objects and shared blocks of the Windows layer;
// every function is also exported by ordinal.
#include "VRXALLOC.h"

#include "family.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Hands out C heap memory, passes kernel object calls on to the Windows layer, and keeps named
// shared blocks in a handle table. Most functions that create or allocate something first ask
// vrx::gate, which can supply the result at once from g_controls; those that free, close, signal
// or wait go straight to the work. A shared block goes from a named mapping through open_block
// into g_blocks, and the caller gets a table handle, which BlockAddress turns into memory and
// CloseBlock ends.
standin::Controls g_controls;

std::string object_name(const char* name, int global) {
    return global ? std::string("Global\\") + name : std::string(name);
}

// A named shared block: a named mapping of the layer and its view.
struct Block {
    // Block has no destructor: dropping one releases neither the view nor the mapping, so whoever
    // takes it out of the table must do both.
    HANDLE mapping = nullptr;
    void* view = nullptr;
};

vrx::Handles<Block> g_blocks;

// The prefix keeps blocks apart from mappings made under the bare name: "a" becomes "VrxBlock_a",
// or "Global\VrxBlock_a" when global.
std::string block_name(const char* name, int global) {
    return object_name((std::string("VrxBlock_") + name).c_str(), global);
}

// Takes over the mapping handle: on each failure path it is closed here, so callers must not close
// it themselves.
void* open_block(HANDLE mapping) {
    // Zero offsets and a zero length map the whole object, so the opener need not know its size.
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!view) {
        CloseHandle(mapping);
        return nullptr;
    }
    // The non-throwing new gives null instead of an exception, which leaves the chance to undo the
    // view and the handle below.
    auto b = std::unique_ptr<Block>(new (std::nothrow) Block{mapping, view});
    if (!b) {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
        return nullptr;
    }
    return g_blocks.add(std::move(b));
}

} // namespace

extern "C" {

void* VrxAlloc_Allocate(size_t size, unsigned) {
    if (auto r = vrx::gate<void*>(g_controls, "VrxAlloc_Allocate", nullptr))
        return *r;
    // A size of 0 becomes 1 because malloc(0) may return null, which callers would take for
    // failure.
    return std::malloc(size ? size : 1);
}

void* VrxAlloc_AllocateZeroed(size_t count, size_t size, void*) {
    if (auto r = vrx::gate<void*>(g_controls, "VrxAlloc_AllocateZeroed", nullptr))
        return *r;
    // Each zero factor becomes 1 on its own, so a count of 0 with a size of 8 gives 8 zeroed
    // bytes.
    return std::calloc(count ? count : 1, size ? size : 1);
}

void* VrxAlloc_Reallocate(void* block, size_t size) {
    if (auto r = vrx::gate<void*>(g_controls, "VrxAlloc_Reallocate", nullptr))
        return *r;
    // Size 0 becomes 1, since realloc with 0 may free the block. A null block acts as a new
    // allocation, and on failure the old block stays valid and still belongs to the caller.
    return std::realloc(block, size ? size : 1);
}

void VrxAlloc_Free(void* block) {
    std::free(block);
}

char* VrxAlloc_DuplicateText(const char* text) {
    if (auto r = vrx::gate<char*>(g_controls, "VrxAlloc_DuplicateText", nullptr))
        return *r;
    if (!text)
        return nullptr;
    // The terminator is counted in, so "abc" takes 4 bytes. The copy comes from malloc and is
    // released with VrxAlloc_Free.
    size_t n = std::strlen(text) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p)
        std::memcpy(p, text, n);
    return p;
}

int VrxAlloc_RegisterModule(unsigned kind, unsigned version) {
    // Here 0 is success, so the failure value given to the gate is 1, not null as in the
    // allocating functions.
    if (auto r = vrx::gate<int>(g_controls, "VrxAlloc_RegisterModule", 1))
        return *r;
    g_controls.record("VrxAlloc_RegisterModule",
                      std::to_string(kind) + " " + std::to_string(version));
    return 0;
}

// Clearing the caller's pointer makes a second call harmless, as free ignores null.
void VrxAlloc_FreeAt(void** block) {
    if (block) {
        std::free(*block);
        *block = nullptr;
    }
}

HANDLE VrxAlloc_CreateMapping(HANDLE file, SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD high,
                              DWORD low, const char* name) {
    if (auto r = vrx::gate<HANDLE>(g_controls, "VrxAlloc_CreateMapping", nullptr))
        return *r;
    return CreateFileMappingA(file, sa, protect, high, low, name);
}

void* VrxAlloc_MapView(HANDLE mapping, DWORD access, DWORD high, DWORD low, size_t bytes) {
    if (auto r = vrx::gate<void*>(g_controls, "VrxAlloc_MapView", nullptr))
        return *r;
    return MapViewOfFile(mapping, access, high, low, bytes);
}

int VrxAlloc_UnmapView(void* view) {
    return UnmapViewOfFile(view) ? 1 : 0;
}
int VrxAlloc_CloseHandle(HANDLE handle) {
    return CloseHandle(handle) ? 1 : 0;
}

HANDLE VrxAlloc_CreateMutex(SECURITY_ATTRIBUTES* sa, int owned, const char* name, int global) {
    if (auto r = vrx::gate<HANDLE>(g_controls, "VrxAlloc_CreateMutex", nullptr))
        return *r;
    g_controls.record("VrxAlloc_CreateMutex", std::string(name ? name : "(null)") + " " +
                                                  std::to_string(owned) + " " +
                                                  std::to_string(global));
    // A null name stays null even when global is set, giving an unnamed mutex. The temporary
    // string lives until the call has returned, so its c_str() is good for that long.
    return CreateMutexA(sa, owned ? TRUE : FALSE,
                        name ? object_name(name, global).c_str() : nullptr);
}

int VrxAlloc_ReleaseMutex(HANDLE mutex) {
    return ReleaseMutex(mutex) ? 1 : 0;
}

HANDLE VrxAlloc_CreateEvent(SECURITY_ATTRIBUTES* sa, int manual, int signalled, const char* name,
                            int global) {
    if (auto r = vrx::gate<HANDLE>(g_controls, "VrxAlloc_CreateEvent", nullptr))
        return *r;
    g_controls.record("VrxAlloc_CreateEvent",
                      std::string(name ? name : "(null)") + " " + std::to_string(manual) + " " +
                          std::to_string(signalled) + " " + std::to_string(global));
    return CreateEventA(sa, manual ? TRUE : FALSE, signalled ? TRUE : FALSE,
                        name ? object_name(name, global).c_str() : nullptr);
}

int VrxAlloc_SetEvent(HANDLE event) {
    return SetEvent(event) ? 1 : 0;
}
int VrxAlloc_ResetEvent(HANDLE event) {
    return ResetEvent(event) ? 1 : 0;
}

DWORD VrxAlloc_Wait(HANDLE handle, DWORD milliseconds) {
    // The wait code is passed on as it is, not turned into 1 or 0 as in the calls around it.
    return WaitForSingleObject(handle, milliseconds);
}

void* VrxAlloc_OpenBlock(const char* name, int global) {
    if (auto r = vrx::gate<void*>(g_controls, "VrxAlloc_OpenBlock", nullptr))
        return *r;
    if (!name)
        return nullptr;
    // Opens only what exists already; a missing block gives null and nothing is created.
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, block_name(name, global).c_str());
    return m ? open_block(m) : nullptr;
}

void* VrxAlloc_CreateBlock(const char* name, size_t size, int global) {
    if (auto r = vrx::gate<void*>(g_controls, "VrxAlloc_CreateBlock", nullptr))
        return *r;
    // The size goes into the low 32 bits with the high part fixed at 0, so 0x100000000 would be
    // cut to 0; a new mapping without a file cannot have size 0 either.
    if (!name || size == 0 || size > 0xffffffffu)
        return nullptr;
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, DWORD(size),
                                  block_name(name, global).c_str());
    return m ? open_block(m) : nullptr;
}

// The address holds until the block is closed; an unknown handle gives null.
void* VrxAlloc_BlockAddress(void* block) {
    auto b = g_blocks.find(block);
    return b ? b->view : nullptr;
}

void VrxAlloc_CloseBlock(void* block) {
    auto b = g_blocks.find(block);
    // Only the call that really removes the entry goes on to release it, so a second close of the
    // same handle does nothing. The Block is still read through `b` after the removal, so `b` has
    // to keep it alive.
    if (!b || !g_blocks.remove(block))
        return;
    UnmapViewOfFile(b->view);
    CloseHandle(b->mapping);
}

int VRXALLOC_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"

// Callers bind to these numbers, so an entry keeps its ordinal when others come or go, and the
// gaps are not to be closed up.
WL_EXPORT_ORDINAL(VrxAlloc_Allocate, 1);
WL_EXPORT_ORDINAL(VrxAlloc_AllocateZeroed, 2);
WL_EXPORT_ORDINAL(VrxAlloc_Reallocate, 3);
WL_EXPORT_ORDINAL(VrxAlloc_Free, 4);
WL_EXPORT_ORDINAL(VrxAlloc_DuplicateText, 5);
WL_EXPORT_ORDINAL(VrxAlloc_OpenBlock, 9);
WL_EXPORT_ORDINAL(VrxAlloc_CreateBlock, 10);
WL_EXPORT_ORDINAL(VrxAlloc_CloseBlock, 11);
WL_EXPORT_ORDINAL(VrxAlloc_BlockAddress, 13);
WL_EXPORT_ORDINAL(VrxAlloc_RegisterModule, 26);
WL_EXPORT_ORDINAL(VrxAlloc_FreeAt, 28);
WL_EXPORT_ORDINAL(VrxAlloc_CreateMapping, 29);
WL_EXPORT_ORDINAL(VrxAlloc_MapView, 31);
WL_EXPORT_ORDINAL(VrxAlloc_UnmapView, 32);
WL_EXPORT_ORDINAL(VrxAlloc_CloseHandle, 33);
WL_EXPORT_ORDINAL(VrxAlloc_CreateEvent, 34);
WL_EXPORT_ORDINAL(VrxAlloc_SetEvent, 36);
WL_EXPORT_ORDINAL(VrxAlloc_ResetEvent, 37);
WL_EXPORT_ORDINAL(VrxAlloc_CreateMutex, 38);
WL_EXPORT_ORDINAL(VrxAlloc_ReleaseMutex, 40);
WL_EXPORT_ORDINAL(VrxAlloc_Wait, 41);
