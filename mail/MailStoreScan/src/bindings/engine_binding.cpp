// The engine access layer: 70 names (the five SV_ names optional), bound once under a lock and
// re-exported under their own names.
#include "binder.h"
#include "mailstorescan/bindings.h"

#include <mutex>

namespace {

using namespace mailbind;

enum EngineId {
#define MAIL_ID(name, n, unbound, required) id_##name,
    MAIL_ENGINE_ROWS(MAIL_ID)
#undef MAIL_ID
        kEngineCount
};

constexpr const char* kNames[kEngineCount] = {
#define MAIL_NAME(name, n, unbound, required) #name,
    MAIL_ENGINE_ROWS(MAIL_NAME)
#undef MAIL_NAME
};
// The flag comes from the row itself, so making a name optional is a change to its row alone;
// names, ids and flags stay in step because all three expand the same list.
constexpr bool kRequired[kEngineCount] = {
#define MAIL_REQUIRED(name, n, unbound, required) required != 0,
    MAIL_ENGINE_ROWS(MAIL_REQUIRED)
#undef MAIL_REQUIRED
};

EntryTable<kEngineCount> gEngine;
std::mutex gEngineLock;

} // namespace

// The lock covers the whole check, load and publish sequence, so two threads starting together
// cannot both load the library: the second waits, finds the module set and returns 0.
int CargarEngineAccess(HMODULE owner, const char* folderOrPath, int, const char* ownerName) {
    try {
        std::lock_guard<std::mutex> hold(gEngineLock);
        if (gEngine.module.load(std::memory_order_acquire))
            return 0;
        char path[kPathBuffer];
        if (!OwnerCandidate(path, owner, folderOrPath, ownerName, "EngineAccess.dll"))
            return 1;
        HMODULE library = LoadCandidate(path);
        if (!library)
            return 1;
        // Resolving comes before publishing, so a library that fails resolution is freed without
        // ever being published as the bound module.
        if (!gEngine.resolve(library, kNames, kRequired)) {
            FreeLibrary(library);
            return 1;
        }
        gEngine.publish(library);
        return 0;
    } catch (...) {
        return 1;
    }
}

// One call releases the binding however many loads returned 0, since those are not counted.
void DescargarEngineAccess() {
    try {
        std::lock_guard<std::mutex> hold(gEngineLock);
        gEngine.unload();
    } catch (...) {
    }
}

// The thunks: nothing in them throws; they call through the entry or answer the unbound value.
#define MAIL_THUNK(name, n, unbound, required)                                                     \
    extern "C" intptr_t name(MAIL_PARAMS_##n) {                                                    \
        auto call = reinterpret_cast<intptr_t (*)(MAIL_TYPES_##n)>(gEngine.entry(id_##name));      \
        return call ? call(MAIL_ARGS_##n) : static_cast<intptr_t>(unbound);                        \
    }
// Generates one exported function per row; n picks the parameter, type and argument lists, which
// therefore have to agree with the library's function.
MAIL_ENGINE_ROWS(MAIL_THUNK)
#undef MAIL_THUNK
