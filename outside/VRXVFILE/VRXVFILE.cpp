/*
 * Attaches caller data to numbered slots of a virtual file. Each call first lets the test control
 * answer in its place, then has the pointer resolved to a virtual file and works on the slot map
 * kept in that file. The entries therefore belong to the file, and this library holds only its
 * control state.
 */
#include "VRXVFILE.h"

#include "family.h"
#include "vfile.h"

namespace {

standin::Controls g_controls;

constexpr int kBad = 3;
constexpr int kEmpty = 5;
constexpr int kInUse = 183;

} // namespace

extern "C" {

int VFILE_SetUserData(void* file, int slot, void* data, VFileRelease release) {
    if (auto r = vrx::gate<int>(g_controls, "VFILE_SetUserData", kBad))
        return *r;
    try {
        vrx::VirtualFile* f = vrx::as_virtual_file(file);
        if (!f || !data || !release)
            return kBad;
        // try_emplace leaves a taken slot as it was, so earlier data is never overwritten.
        auto [it, added] = f->user_data.try_emplace(slot);
        if (!added)
            return kInUse;
        it->second.data = data;
        it->second.release = release;
        g_controls.record("VFILE_SetUserData", std::to_string(slot));
        return 0;
    } catch (...) {
        return kBad;
    }
}

// Null data cannot be stored, so null here means no entry or no file.
void* VFILE_GetUserData(void* file, int slot) {
    if (auto r = vrx::gate<void*>(g_controls, "VFILE_GetUserData", nullptr))
        return *r;
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    if (!f)
        return nullptr;
    auto it = f->user_data.find(slot);
    return it == f->user_data.end() ? nullptr : it->second.data;
}

int VFILE_RemoveUserData(void* file, int slot) {
    if (auto r = vrx::gate<int>(g_controls, "VFILE_RemoveUserData", kBad))
        return *r;
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    if (!f)
        return kBad;
    // The removed pointer is not returned; a caller that still needs it must fetch it first.
    return f->user_data.erase(slot) ? 0 : kEmpty;
}

int VRXVFILE_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
