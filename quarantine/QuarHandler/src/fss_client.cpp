/*
 * Resolves the scanning library's entry points at run time and turns its folder walk into a list
 * of element names. Scanner creation, release and the walk all go through fss(), which shares one
 * lock-guarded table and yields null until that table is complete. A handle from new_file_scanner
 * serves walk_elements until free_file_scanner ends it.
 */
#include "fss_client.h"

#include "disk_files.h"
#include "outside_libs.h"

#include <cstdint>
#include <mutex>

namespace quarhandler {

namespace {

struct WalkState {
    uint32_t size = sizeof(WalkState);
    uint32_t status = 0;
    uint32_t reserved = 0;
};

struct Fss {
    void* (*init)(void*, int) = nullptr;
    void (*free)(void*) = nullptr;
    const char* (*first)(void*, const char*, void**, const void*, unsigned, void*, void*,
                         WalkState*) = nullptr;
    const char* (*next)(void*, void*, WalkState*) = nullptr;
    int (*close)(void*, void*) = nullptr;
};

template <class F> void bind(HMODULE m, F& f, const char* name) {
    f = m ? reinterpret_cast<F>(GetProcAddress(m, name)) : nullptr;
}

const Fss* fss() {
    static std::mutex mu;
    static Fss bound;
    static bool ready = false;
    std::lock_guard<std::mutex> lock(mu);
    if (!ready) {
        Fss f;
        HMODULE m = outside_library("vrxfss.dll");
        bind(m, f.init, "FSSInitializeFileScanningSubsystem");
        bind(m, f.free, "FSSFreeFileScanningSubsystem");
        bind(m, f.first, "FSSFindFirstDir");
        bind(m, f.next, "FSSFindNextDir");
        bind(m, f.close, "FSSFindCloseDir");
        // All five functions must resolve before the table is published, so callers need no check
        // per function. A failed attempt leaves ready false, and the next call tries again.
        ready = f.init && f.free && f.first && f.next && f.close;
        if (ready)
            bound = f;
    }
    return ready ? &bound : nullptr;
}

} // namespace

void* new_file_scanner() {
    const Fss* f = fss();
    return f ? f->init(nullptr, 0) : nullptr;
}

void free_file_scanner(void* handle) {
    if (const Fss* f = fss(); f && handle)
        f->free(handle);
}

std::vector<std::string> walk_elements(void* handle, const std::string& folder) {
    std::vector<std::string> names;
    const Fss* f = fss();
    if (!f || !handle)
        return names;
    WalkState state;
    void* walk = nullptr;
    std::string pattern = folder + "*.*";
    for (const char* path =
             f->first(handle, pattern.c_str(), &walk, nullptr, 0, nullptr, nullptr, &state);
         path; path = f->next(handle, walk, &state)) {
        std::string p = path;
        size_t slash = p.find_last_of('\\');
        // Paths are cut after the last backslash: "C:\Q\ab" gives "ab", and a path without a
        // backslash is used whole.
        std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        if (is_element_name(name))
            names.push_back(name);
    }
    // The walk handle stays null when the first call never set it, and then there is nothing to
    // close.
    if (walk)
        f->close(handle, walk);
    return names;
}

} // namespace quarhandler
