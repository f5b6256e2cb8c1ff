// The mail API library: 41 callee-cleans names, all required. Its state cell remembers a failed
// attempt (-1) so that a later load tries again. All names but the HTML text insertion are
// re-exported, under the decorated name and under the plain one.
#include "binder.h"
#include "mailstorescan/bindings.h"

#include <mutex>

namespace {

using namespace mailbind;

enum ApiId {
#define MAIL_ID(name, bytes, exported) id_##name,
    MAIL_API_ROWS(MAIL_ID)
#undef MAIL_ID
        kApiCount
};
constexpr const char* kNames[kApiCount] = {
#define MAIL_NAME(name, bytes, exported) #name "@" #bytes,
    MAIL_API_ROWS(MAIL_NAME)
#undef MAIL_NAME
};
constexpr bool kRequired[kApiCount] = {
#define MAIL_REQUIRED(name, bytes, exported) true,
    MAIL_API_ROWS(MAIL_REQUIRED)
#undef MAIL_REQUIRED
};

EntryTable<kApiCount> gApi;
std::atomic<intptr_t> gState{0};
std::mutex gApiLock;

} // namespace

intptr_t KltExComState() {
    return gState.load(std::memory_order_acquire);
}

int CargarKltExCom(int, const char* folder, int) {
    try {
        std::lock_guard<std::mutex> hold(gApiLock);
        intptr_t state = gState.load(std::memory_order_acquire);
        if (state != 0 && state != -1)
            return 0;
        HMODULE library = nullptr;
        if (folder && *folder) {
            char path[kPathBuffer];
            if (BuildCandidate(path, folder, false, "Kltexcom.dll"))
                library = LoadCandidate(path);
            if (!library)
                library = LoadLibraryA("KLTEXCOM.DLL");
        }
        if (library && gApi.resolve(library, kNames, kRequired)) {
            gApi.publish(library);
            gState.store(reinterpret_cast<intptr_t>(library), std::memory_order_release);
            return 0;
        }
        if (library)
            FreeLibrary(library);
        gState.store(-1, std::memory_order_release);
        return 1;
    } catch (...) {
        return 1;
    }
}

void DescargarKltExCom() {
    try {
        std::lock_guard<std::mutex> hold(gApiLock);
        gApi.unload();
        gState.store(0, std::memory_order_release);
    } catch (...) {
    }
}

// While unbound an outside caller gets 0 and nothing is called.
#define MAIL_THUNK(name, bytes, exported)                                                          \
    extern "C" intptr_t name(MAIL_CAT(MAIL_PARAMS_, MAIL_WORDS_##bytes)) {                         \
        auto call = reinterpret_cast<intptr_t (*)(MAIL_CAT(MAIL_TYPES_, MAIL_WORDS_##bytes))>(     \
            gApi.entry(id_##name));                                                                \
        return call ? call(MAIL_CAT(MAIL_ARGS_, MAIL_WORDS_##bytes)) : 0;                          \
    }                                                                                              \
    WL_EXPORT_STDCALL(name, name, bytes);
MAIL_API_ROWS(MAIL_THUNK)
#undef MAIL_THUNK
