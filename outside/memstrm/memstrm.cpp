// The memory back end: the growable memory block of the shared virtual-file code, made here so
// that a virtual-file library instance that registered this library makes its memory files
// through it.
#include "memstrm.h"

#include "family.h"
#include "vfile.h"

namespace {

standin::Controls g_controls;

} // namespace

extern "C" {

void* MemStrm_Create(const void* data, uint64_t size) {
    if (auto r = vrx::gate<void*>(g_controls, "MemStrm_Create", nullptr))
        return *r;
    try {
        g_controls.record("MemStrm_Create", std::to_string(data ? size : 0));
        vrx::VirtualFile* f = vrx::open_memory(data, size).release();
        return f;
    } catch (...) {
        return nullptr;
    }
}

int64_t MemStrm_Capacity(void* stream) {
    g_controls.enter("MemStrm_Capacity");
    return vrx::memory_capacity(vrx::as_virtual_file(stream));
}

int memstrm_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
