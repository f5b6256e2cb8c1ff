// What every binder shares: candidate paths in a 260-character buffer, loads with the altered
// search path, and one table of entries resolved by name and published with the module.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mailbind {

inline constexpr size_t kPathBuffer = 260;

// folder + ("\" when `addSeparator` and the folder lacks one) + file into `out`; false (and
// nothing loaded later) when it does not fit in 259 characters.
bool BuildCandidate(char (&out)[kPathBuffer], const char* folder, bool addSeparator,
                    const char* file);
// The folder of a module (no trailing backslash); false when it cannot be read.
bool ModuleFolder(HMODULE module, char (&out)[kPathBuffer]);
bool IsDirectory(const char* path);
// The library file of a binder that takes an owner: a) an existing folder + "\" + file, b) a
// text that is not a folder: the library path itself, c) none: the folder of the owner module
// (else the module named, else the host program) + "\" + file. False when it does not fit.
bool OwnerCandidate(char (&out)[kPathBuffer], HMODULE owner, const char* folderOrPath,
                    const char* ownerName, const char* file);
// LoadLibraryEx with the library's own folder first for its dependencies; null on failure.
HMODULE LoadCandidate(const char* path);

// Entries of one binding. `publish` stores the module last, with release order, so a thread
// that sees the module also sees every entry.
template <size_t N> struct EntryTable {
    std::atomic<HMODULE> module{nullptr};
    std::atomic<void*> entries[N] = {};

    // Resolves every name; false when a required one is missing (the entries are then cleared).
    bool resolve(HMODULE library, const char* const (&names)[N], const bool (&required)[N]) {
        bool complete = true;
        for (size_t i = 0; i < N; ++i) {
            void* entry = reinterpret_cast<void*>(GetProcAddress(library, names[i]));
            entries[i].store(entry, std::memory_order_relaxed);
            if (!entry && required[i])
                complete = false;
        }
        if (!complete)
            clear();
        return complete;
    }
    void clear() {
        for (auto& entry : entries)
            entry.store(nullptr, std::memory_order_relaxed);
    }
    void publish(HMODULE library) { module.store(library, std::memory_order_release); }
    // Frees the library and clears every entry; nothing when unbound.
    void unload() {
        HMODULE library = module.exchange(nullptr, std::memory_order_acq_rel);
        clear();
        if (library)
            FreeLibrary(library);
    }
    void* entry(size_t i) const { return entries[i].load(std::memory_order_acquire); }
};

} // namespace mailbind
