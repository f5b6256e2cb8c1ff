// The detector library: five names, all required, re-exported; bound under a lock for the
// time the configuration block reads its list.
#include "binder.h"
#include "mailstorescan/bindings.h"

#include <mutex>

namespace {

using namespace mailbind;

enum DetectorId {
#define MAIL_ID(name, n, unbound) id_##name,
    MAIL_DETECTOR_ROWS(MAIL_ID)
#undef MAIL_ID
        kDetectorCount
};
// Must expand the same rows as DetectorId, because the thunks look entries up by id.
constexpr const char* kNames[kDetectorCount] = {
#define MAIL_NAME(name, n, unbound) #name,
    MAIL_DETECTOR_ROWS(MAIL_NAME)
#undef MAIL_NAME
};
constexpr bool kRequired[kDetectorCount] = {true, true, true, true, true};

EntryTable<kDetectorCount> gDetector;
std::mutex gDetectorLock;

} // namespace

// Loads are not counted: a second call returns 0 without looking at its arguments, and a single
// DescargarDetector undoes any number of loads. The int argument is ignored.
int CargarDetector(HMODULE owner, const char* folderOrPath, int, const char* ownerName) {
    try {
        std::lock_guard<std::mutex> hold(gDetectorLock);
        if (gDetector.module.load(std::memory_order_acquire))
            return 0;
        char path[kPathBuffer];
        // There is no fallback to the bare file name here; if this one path cannot be built or
        // loaded, the result is 1.
        if (!OwnerCandidate(path, owner, folderOrPath, ownerName, "DetectSend.dll"))
            return 1;
        HMODULE library = LoadCandidate(path);
        if (!library)
            return 1;
        if (!gDetector.resolve(library, kNames, kRequired)) {
            FreeLibrary(library);
            return 1;
        }
        gDetector.publish(library);
        return 0;
    } catch (...) {
        return 1;
    }
}

void DescargarDetector() {
    // Locking a std::mutex can throw, and the catch keeps that from reaching the caller.
    try {
        std::lock_guard<std::mutex> hold(gDetectorLock);
        gDetector.unload();
    } catch (...) {
    }
}

// Thunks read the table without taking gDetectorLock, so calls must have finished before
// DescargarDetector runs. The unbound column of each row supplies the answer when the entry is
// null.
#define MAIL_THUNK(name, n, unbound)                                                               \
    extern "C" intptr_t name(MAIL_PARAMS_##n) {                                                    \
        auto call = reinterpret_cast<intptr_t (*)(MAIL_TYPES_##n)>(gDetector.entry(id_##name));    \
        return call ? call(MAIL_ARGS_##n) : static_cast<intptr_t>(unbound);                        \
    }
MAIL_DETECTOR_ROWS(MAIL_THUNK)
#undef MAIL_THUNK
