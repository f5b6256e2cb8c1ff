// Configuration source stand-in: the block published in the shared mapping.
#include "KLTEXCFG.h"

#include "platform/win32.h"
#include "standin_control.h"

#include <cstring>
#include <string>

namespace {
// Copies the configuration block that another program publishes in a named file mapping into the
// caller's buffer, or zeros when none is there. Each export except the control entry first passes
// through the shared controls object, which can make it fail and also records which outcome a read
// had.
standin::Controls controls;
constexpr char kMapping[] = "KLTEXCFGFILEMAPPING";
} // namespace

extern "C" {

__attribute__((visibility("default"))) int
KLTEXCFG_TestControl(int command, const char* name, long long value, char* buffer, unsigned size) {
    return controls.control(command, name, value, buffer, size);
}

__attribute__((visibility("default"))) int KLTEXCFG_Initialize(int, void*) {
    auto d = controls.enter("KLTEXCFG_Initialize");
    if (d.fail)
        return 1;
    return d.answer ? int(*d.answer) : 0;
}

__attribute__((visibility("default"))) int KLTEXCFG_GetCurrentConfig(void* block) {
    auto d = controls.enter("KLTEXCFG_GetCurrentConfig");
    if (d.fail || !block)
        return 1;
    // The caller states its block size in the first four bytes; it is checked before anything is
    // written to the block.
    uint32_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (size != kKltexCfgBlockSize)
        return 1;
    auto* bytes = static_cast<unsigned char*>(block);
    HANDLE mapping =
        OpenFileMappingA(FILE_MAP_READ, FALSE, (std::string("Global\\") + kMapping).c_str());
    if (!mapping)
        mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, kMapping);
    const void* view =
        mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kKltexCfgBlockSize) : nullptr;
    if (view) {
        std::memcpy(bytes, view, kKltexCfgBlockSize);
        UnmapViewOfFile(view);
        controls.record("KLTEXCFG_GetCurrentConfig", "published");
    } else {
        // Clearing starts after the size field, so the same block can be passed again.
        std::memset(bytes + sizeof size, 0, kKltexCfgBlockSize - sizeof size);
        controls.record("KLTEXCFG_GetCurrentConfig", "none");
    }
    // Also reached when the mapping opened but could not be viewed.
    if (mapping)
        CloseHandle(mapping);
    return 0;
}

} // extern "C"
