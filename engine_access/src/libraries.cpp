// The outside analysis libraries: one table of resolved functions per library, built from the
// export table, loaded on first use under the library's own loader lock and unloaded with the
// last context.
#include "engine.h"

#include <cstring>

namespace engineaccess {

namespace {

// Keeps only the `out` column of each row, turned into text; these are the names GetProcAddress
// looks up.
#define EA_NAME(exp, out, kind, n, req) #out,
// Names and function slots come from the same rows, so index i means the same function in both
// arrays.
#define EA_LIB_NAMES(id, file, rows, field)                                                        \
    const char* const k##id##Names[] = {rows(EA_NAME)};                                            \
    std::atomic<FARPROC> g##id##Fns[std::size(k##id##Names)];
EA_LIBRARIES(EA_LIB_NAMES)
#undef EA_LIB_NAMES
#undef EA_NAME

#define EA_LIB_ENTRY(id, file, rows, field)                                                        \
    OutsideLibrary{file, k##id##Names, std::size(k##id##Names), g##id##Fns, {}, {}},
OutsideLibrary g_libraries[] = {EA_LIBRARIES(EA_LIB_ENTRY)};
#undef EA_LIB_ENTRY

// library() indexes by the value of Lib, so the rows must also follow its order; this checks only
// the count.
static_assert(std::size(g_libraries) == static_cast<size_t>(Lib::Count));

// Flag of the utility loader for a full path (dependencies beside the file).
constexpr Word kLoadFullPath = 8;

HMODULE LoadThroughUtility(const char* name, Word flags) {
    FARPROC load = utility(Util::Load);
    if (!load)
        return nullptr;
    return reinterpret_cast<HMODULE>(Call(load, name, Word{0}, flags));
}

void ClearTable(OutsideLibrary& lib) {
    for (size_t i = 0; i < lib.count; ++i)
        lib.fns[i].store(nullptr, std::memory_order_release);
}

} // namespace

OutsideLibrary& library(Lib id) {
    return g_libraries[static_cast<int>(id)];
}

bool loaded(Lib id) {
    return library(id).module.load(std::memory_order_acquire) != nullptr;
}

int LoadSubsystemLibrary(Lib id) {
    OutsideLibrary& lib = library(id);
    common::LoaderLockGuard guard(lib.lock);
    if (!guard.held())
        return kNoLibrary;
    // Tested under the lock, so a second caller takes no extra module reference, which the single
    // FreeLibrary at unload would not release.
    if (lib.module.load(std::memory_order_acquire))
        return kOk;
    std::string file = std::string(lib.file) + ".dll";
    std::string path;
    try {
        // The folder keeps its trailing backslash from attach, so plain joining gives a full path.
        path = module().folder + file;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    HMODULE m = LoadThroughUtility(path.c_str(), kLoadFullPath);
    if (!m)
        m = LoadThroughUtility(file.c_str(), 0);
    if (!m)
        return kNoLibrary;
    for (size_t i = 0; i < lib.count; ++i) {
        FARPROC p = GetProcAddress(m, lib.names[i]);
        if (!p) {
            // Cleared before the library goes, so no slot points into unloaded code: a miss at i =
            // 3 wipes slots 0 to 2.
            ClearTable(lib);
            FreeLibrary(m);
            return kNoLibrary;
        }
        lib.fns[i].store(p, std::memory_order_release);
    }
    // Stored last: a thread that sees loaded() return true also sees the whole table filled.
    lib.module.store(m, std::memory_order_release);
    return kOk;
}

void UnloadSubsystemLibrary(Lib id) {
    OutsideLibrary& lib = library(id);
    common::LoaderLockGuard guard(lib.lock);
    // The exchange makes loaded() false before the slots empty, and a repeated call gets null and
    // frees nothing.
    HMODULE m = lib.module.exchange(nullptr, std::memory_order_acq_rel);
    if (!m)
        return;
    ClearTable(lib);
    FreeLibrary(m);
}

// Spreads the array into separate arguments after `h`, so n = 2 makes a three-argument call.
Word CallWords(FARPROC f, Word h, const Word* w, int n) {
    switch (n) {
    case 0:
        return Call(f, h);
    case 1:
        return Call(f, h, w[0]);
    case 2:
        return Call(f, h, w[0], w[1]);
    case 3:
        return Call(f, h, w[0], w[1], w[2]);
    case 4:
        return Call(f, h, w[0], w[1], w[2], w[3]);
    case 5:
        return Call(f, h, w[0], w[1], w[2], w[3], w[4]);
    case 6:
        return Call(f, h, w[0], w[1], w[2], w[3], w[4], w[5]);
    case 7:
        return Call(f, h, w[0], w[1], w[2], w[3], w[4], w[5], w[6]);
    // Reads eight words, so `w` must hold that many for any n outside 0 to 7.
    default:
        return Call(f, h, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    }
}

} // namespace engineaccess
