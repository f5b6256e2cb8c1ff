// The counted module loader that every outside-library loader of the common library is built
// from: process-wide state (library handle, bound export pointers, reference count) with an
// initialise that loads on first use and only counts later uses, and a drop-a-reference that
// frees the library at the last one.
//
// Each loader is one constant-initialised global:
//
//     common::BoundExport<int(int)> g_foo;                   // one per export
//     const common::ExportEntry kExports[] = {{"Foo", &g_foo.slot, true}, ...};
//     common::ModuleLoader g_loader({kExports, std::size(kExports), OnLoad, OnLastRelease}, 255);
//
//     bool FOO_MOD_Inicializar(const char* folder) {
//         return g_loader.Initialize([&] { return g_loader.LoadAndBind(path); });
//     }
//     void FOO_MOD_Descargar(bool takeLock) { g_loader.Drop(takeLock); }
//     void FOO_MOD_Finalizar() { g_loader.Finalize(); }
//     int FOO_MOD_Foo(int a) { return g_loader.loaded() ? g_foo.get()(a) : -1; }
//
// The lock is one common::LoaderLock per loader, kept for the life of the process: the last
// release frees only the library, so a thread still waiting on the lock never wakes on a closed
// handle and there is no "torn down, start over" path.
#pragma once

#include "loader_lock.h"
#include "platform/win32.h"

#include <atomic>
#include <cstddef>

namespace common {

// The bound address of one export, null while the library is not bound. Atomic because
// forwarders test it without the loader lock.
template <class Fn> struct BoundExport {
    Fn* get() const { return reinterpret_cast<Fn*>(slot.load(std::memory_order_acquire)); }
    explicit operator bool() const { return get() != nullptr; }
    std::atomic<FARPROC> slot{nullptr};
};

// One line of a loader's export table: the exported name, where its address goes, and whether
// the load fails without it.
struct ExportEntry {
    const char* name;
    std::atomic<FARPROC>* slot;
    bool required;
};

// Resolves every export of the table from the module. When a required one is missing, every
// slot is cleared again and the answer is false (nothing stays half bound).
bool BindExports(HMODULE module, const ExportEntry* exports, size_t count);
// Clears every slot of the table.
void ClearExports(const ExportEntry* exports, size_t count);
// LoadLibraryExA(path, LOAD_WITH_ALTERED_SEARCH_PATH), then BindExports; on a missing required
// export the library is freed again. Null on any failure; a null or empty path loads nothing.
HMODULE LoadAndBindExports(const char* path, const ExportEntry* exports, size_t count);

// What distinguishes one loader: its export table and the actions it runs.
struct ModuleSpec {
    const ExportEntry* exports;
    size_t exportCount;
    // Run after binding, lock held, count 1; false unloads and fails the initialise (the
    // exports are still bound during the call). Null: nothing to do.
    bool (*onLoad)(HMODULE module);
    // Run at the last release, lock held, before the exports are cleared and the library is
    // freed. Null: nothing to do.
    void (*onLastRelease)(HMODULE module);
};

class ModuleLoader {
public:
    constexpr ModuleLoader(ModuleSpec spec, unsigned maxUses) : spec_(spec), maxUses_(maxUses) {}
    ModuleLoader(const ModuleLoader&) = delete;
    ModuleLoader& operator=(const ModuleLoader&) = delete;

    // Creates the lock unless one exists (the loaders' ..._CrearMutex); false when the system
    // refuses a mutex.
    bool CreateLock() { return lock_.Create(); }
    LoaderLock& lock() { return lock_; }

    // The library handle, null while not loaded. Published after the exports and the load
    // action, cleared before the library is freed.
    HMODULE module() const { return module_.load(std::memory_order_acquire); }
    bool loaded() const { return module() != nullptr; }
    unsigned count() const { return count_.load(std::memory_order_relaxed); }

    // Takes the lock and runs InitializeHeld. False when the lock cannot be had.
    template <class Load> bool Initialize(Load&& load) {
        LoaderLockGuard guard(lock_);
        return guard.held() && InitializeHeld(load);
    }

    // With the loader's serialisation already held by the caller (ImBridge holds its own named
    // mutex): loaded, count one more use (false when the count is full). Not loaded: the count
    // becomes 1 and load() must return the library with the exports bound (null on failure,
    // having freed what it loaded); then the load action runs. Any failure drops the reference
    // again, so the count is 0 and nothing stays loaded.
    template <class Load> bool InitializeHeld(Load& load) {
        if (loaded()) {
            unsigned n = count();
            if (n >= maxUses_)
                return false;
            count_.store(n + 1, std::memory_order_relaxed);
            return true;
        }
        count_.store(1, std::memory_order_relaxed);
        HMODULE module = load();
        if (!module) {
            count_.store(0, std::memory_order_relaxed);
            ClearExports(spec_.exports, spec_.exportCount);
            return false;
        }
        if (spec_.onLoad && !spec_.onLoad(module)) {
            ReleaseLast(module, false);
            return false;
        }
        module_.store(module, std::memory_order_release);
        return true;
    }

    // Drops one reference (taking the lock first when takeLock is set; without limit). The last
    // one runs the release action, clears the exports and frees the library; the lock stays.
    // With no reference outstanding nothing happens.
    void Drop(bool takeLock);
    // Releases one use when any is outstanding.
    void Finalize() {
        if (count() != 0)
            Drop(true);
    }

    // With the serialisation held: unloads at once whatever the count (release action, exports
    // cleared, library freed, count 0). Nothing happens while not loaded.
    void Unload() {
        if (HMODULE m = module())
            ReleaseLast(m, true);
        count_.store(0, std::memory_order_relaxed);
    }

    // LoadAndBindExports with this loader's table; for use inside load().
    HMODULE LoadAndBind(const char* path) const {
        return LoadAndBindExports(path, spec_.exports, spec_.exportCount);
    }

private:
    // Count is 0: (release action,) clear the exports and the handle, free the library.
    void ReleaseLast(HMODULE module, bool runReleaseAction);

    ModuleSpec spec_;
    unsigned maxUses_;
    LoaderLock lock_;
    std::atomic<HMODULE> module_{nullptr};
    std::atomic<unsigned> count_{0};
};

} // namespace common
