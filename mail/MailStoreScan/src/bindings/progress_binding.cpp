// The progress-window binding: MailStorePlug.DLL for product kinds 2 and 4, AUREXCH.DLL for the
// others (the caller chooses). Counted under a lock that exists from library load to unload.
#include "binder.h"
#include "mailstorescan/bindings.h"

#include <mutex>

namespace {

using namespace mailbind;

enum ProgressId {
#define MAIL_ID(name, n) id_##name,
    MAIL_PROGRESS_ROWS(MAIL_ID)
#undef MAIL_ID
        kProgressCount
};
constexpr const char* kNames[kProgressCount] = {
#define MAIL_NAME(name, n) #name,
    MAIL_PROGRESS_ROWS(MAIL_NAME)
#undef MAIL_NAME
};
constexpr bool kRequired[kProgressCount] = {true, true, true, true, true, true, true};

EntryTable<kProgressCount> gProgress;
std::mutex gProgressLock; // constant-initialised: in place before any binding
unsigned gReferences = 0;

} // namespace

unsigned KltExReferences() {
    std::lock_guard<std::mutex> hold(gProgressLock);
    return gReferences;
}

int CargarKltEx(int, const char* folder, bool progressLibrary) {
    try {
        std::lock_guard<std::mutex> hold(gProgressLock);
        if (gReferences != 0) {
            ++gReferences;
            return 0;
        }
        const char* file = progressLibrary ? "MailStorePlug.DLL" : "AUREXCH.DLL";
        char path[kPathBuffer];
        HMODULE library = nullptr;
        if (BuildCandidate(path, folder, false, file))
            library = LoadCandidate(path);
        if (!library)
            library = LoadLibraryA(file);
        if (!library)
            return 1;
        if (!gProgress.resolve(library, kNames, kRequired)) {
            FreeLibrary(library);
            return 1;
        }
        gProgress.publish(library);
        gReferences = 1;
        return 0;
    } catch (...) {
        return 1;
    }
}

void DescargarKltEx() {
    try {
        std::lock_guard<std::mutex> hold(gProgressLock);
        if (gReferences == 0)
            return;
        if (--gReferences == 0)
            gProgress.unload();
    } catch (...) {
    }
}

// Called only while bound; a call while unbound answers 0 rather than jump through null.
namespace mailbind {
#define MAIL_THUNK(name, n)                                                                        \
    intptr_t name(MAIL_PARAMS_##n) {                                                               \
        auto call = reinterpret_cast<intptr_t (*)(MAIL_TYPES_##n)>(gProgress.entry(id_##name));    \
        return call ? call(MAIL_ARGS_##n) : 0;                                                     \
    }
MAIL_PROGRESS_ROWS(MAIL_THUNK)
#undef MAIL_THUNK
} // namespace mailbind
