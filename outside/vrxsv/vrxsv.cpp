// Sample saver: copies of scanned files in a folder of the machine.
#include "vrxsv.h"

#include "family.h"
#include "platform/win32.h"
#include "vfile.h"

#include <atomic>

namespace {

// Saves the bytes of virtual files as numbered samples on disk. SVInitialize hands out a handle to
// a Saver, SVSetConfig may change its folder, and SVSaveFile writes there. Failures on a live
// handle are kept for SVGetLastError, and later successes do not clear them. g_controls can answer
// a gated call before it does any work.
standin::Controls g_controls;

struct Saver {
    std::mutex mu;
    std::string folder = "C:\\Windows\\Temp\\Samples\\";
    int last_error = 0;
};

vrx::Handles<Saver> g_handles;
std::atomic<unsigned> g_counter{0};

// Takes the saver's lock itself, so it must not be called with that lock held.
int fail(Saver& s, int error) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.last_error = error;
    return error;
}

} // namespace

extern "C" {

int SVInitialize(void** handle) {
    if (auto r = vrx::gate<int>(g_controls, "SVInitialize", 9))
        return *r;
    if (!handle)
        return 3;
    // No exception may leave through the C interface, so a failed allocation becomes 9.
    try {
        *handle = g_handles.add(std::make_unique<Saver>());
        return 0;
    } catch (const std::exception&) {
        return 9;
    }
}

int SVFinalize(void* handle) {
    g_controls.enter("SVFinalize");
    return g_handles.remove(handle) ? 0 : 3;
}

int SVSetConfig(void* handle, int item, const char* text) {
    if (auto r = vrx::gate<int>(g_controls, "SVSetConfig", 3))
        return *r;
    auto s = g_handles.find(handle);
    if (!s)
        return 3;
    if (!text || item != 1)
        return fail(*s, 3);
    g_controls.record("SVSetConfig", std::to_string(item) + " " + text);
    std::lock_guard<std::mutex> lock(s->mu);
    s->folder = text;
    // SVSaveFile appends the file name directly and needs the final backslash: "C:\S" becomes
    // "C:\S\".
    if (!s->folder.empty() && s->folder.back() != '\\')
        s->folder += '\\';
    return 0;
}

int SVSaveFile(void* handle, void* file) {
    if (auto r = vrx::gate<int>(g_controls, "SVSaveFile", 13))
        return *r;
    auto s = g_handles.find(handle);
    if (!s)
        return 3;
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    if (!f)
        return fail(*s, 3);
    std::string bytes;
    if (!vrx::read_all(*f, bytes))
        return fail(*s, 5);
    std::string folder;
    {
        // Copied so that the disk work runs without the lock.
        std::lock_guard<std::mutex> lock(s->mu);
        folder = s->folder;
    }
    // Each folder level in turn; those that exist already answer "already exists".
    for (size_t i = folder.find('\\', 3); i != std::string::npos; i = folder.find('\\', i + 1))
        CreateDirectoryA(folder.substr(0, i).c_str(), nullptr);
    // The counter is shared by all handles, so two savers with one folder get different names.
    // CREATE_NEW refuses to overwrite an existing sample.
    std::string path = folder + "sample-" + std::to_string(++g_counter) + ".bin";
    HANDLE out = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return fail(*s, 13);
    DWORD written = 0;
    BOOL ok = WriteFile(out, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(out);
    if (!ok || written != bytes.size())
        return fail(*s, 13);
    g_controls.record("SVSaveFile", f->path + " -> " + path);
    return 0;
}

int SVGetLastError(void* handle) {
    g_controls.enter("SVGetLastError");
    auto s = g_handles.find(handle);
    if (!s)
        return 3;
    std::lock_guard<std::mutex> lock(s->mu);
    return s->last_error;
}

int vrxsv_TestControl(int command, const char* name, long long value, char* buffer, unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
