// The bindings that are not re-exported: the configuration block provider, the quarantine
// product plug-in, the message builder and the quarantine manager.
#include "binder.h"
#include "mailstorescan/bindings.h"

#include <cstring>
#include <mutex>

namespace {

using namespace mailbind;

#define MAIL_ID(name, n, ...) id_##name,
#define MAIL_NAME(name, n, ...) #name,
#define MAIL_TRUE(name, n, ...) true,

enum ExCfgId { MAIL_EXCFG_ROWS(MAIL_ID) kExCfgCount };
enum PlgClinId { MAIL_PLGCLIN_ROWS(MAIL_ID) kPlgClinCount };
enum MbldrId { MAIL_MBLDR_ROWS(MAIL_ID) kMbldrCount };
enum QuarId { MAIL_QUAR_ROWS(MAIL_ID) kQuarCount };

constexpr const char* kExCfgNames[kExCfgCount] = {MAIL_EXCFG_ROWS(MAIL_NAME)};
constexpr const char* kPlgClinNames[kPlgClinCount] = {MAIL_PLGCLIN_ROWS(MAIL_NAME)};
constexpr const char* kMbldrNames[kMbldrCount] = {MAIL_MBLDR_ROWS(MAIL_NAME)};
constexpr const char* kQuarNames[kQuarCount] = {MAIL_QUAR_ROWS(MAIL_NAME)};
constexpr bool kExCfgRequired[kExCfgCount] = {MAIL_EXCFG_ROWS(MAIL_TRUE)};
constexpr bool kPlgClinRequired[kPlgClinCount] = {MAIL_PLGCLIN_ROWS(MAIL_TRUE)};
constexpr bool kMbldrRequired[kMbldrCount] = {MAIL_MBLDR_ROWS(MAIL_TRUE)};
constexpr bool kQuarRequired[kQuarCount] = {MAIL_QUAR_ROWS(MAIL_TRUE)};

#undef MAIL_ID
#undef MAIL_NAME
#undef MAIL_TRUE

EntryTable<kExCfgCount> gExCfg;
EntryTable<kPlgClinCount> gPlgClin;
EntryTable<kMbldrCount> gMbldr;
EntryTable<kQuarCount> gQuar;
std::mutex gPlgClinLock;

// The first candidate that loads, then the plain file name when there is a fallback.
HMODULE LoadFirst(const char* folder, bool addSeparator, const char* file, bool fallback) {
    char path[kPathBuffer];
    HMODULE library = nullptr;
    if (BuildCandidate(path, folder, addSeparator, file))
        library = LoadCandidate(path);
    if (!library && fallback)
        library = LoadLibraryA(file);
    return library;
}

// Resolves and publishes, or frees the library: 0 bound, 1 not bound.
template <size_t N>
int Bind(EntryTable<N>& table, HMODULE library, const char* const (&names)[N],
         const bool (&required)[N]) {
    if (!library)
        return 1;
    if (!table.resolve(library, names, required)) {
        FreeLibrary(library);
        return 1;
    }
    table.publish(library);
    return 0;
}

} // namespace

// These load afresh on every start-up; a binding still in place is released first so that its
// library reference is not lost.
int CargarKltExCfg(int, const char* folder, int) {
    try {
        gExCfg.unload();
        return Bind(gExCfg, LoadFirst(folder, false, "KLTEXCFG.DLL", true), kExCfgNames,
                    kExCfgRequired);
    } catch (...) {
        return 1;
    }
}
void DescargarKltExCfg() {
    gExCfg.unload();
}

int CargarVrxMbldr(int, const char* folder) {
    try {
        gMbldr.unload();
        return Bind(gMbldr, LoadFirst(folder, false, "vrxmbldr.dll", true), kMbldrNames,
                    kMbldrRequired);
    } catch (...) {
        return 1;
    }
}
void DescargarVrxMbldr() {
    gMbldr.unload();
}

int CargarQuarManager(int, const char* folder) {
    try {
        if (!folder || !*folder)
            return 1;
        gQuar.unload();
        return Bind(gQuar, LoadFirst(folder, true, "QUARMANAGER.dll", true), kQuarNames,
                    kQuarRequired);
    } catch (...) {
        return 1;
    }
}
void DescargarQuarManager() {
    gQuar.unload();
}

// A folder ending in "\" gets the file name; any other text is the library file; none, the
// owner's folder. The plug-in must also accept interface version 1.
int CargarPlgClin(HMODULE owner, const char* folderOrPath, int) {
    try {
        std::lock_guard<std::mutex> hold(gPlgClinLock);
        if (gPlgClin.module.load(std::memory_order_acquire))
            return 0;
        static const char kFile[] = "PLGCLIN.DLL";
        char path[kPathBuffer];
        bool built = false;
        if (folderOrPath && *folderOrPath) {
            const size_t length = std::strlen(folderOrPath);
            built = folderOrPath[length - 1] == '\\'
                        ? BuildCandidate(path, folderOrPath, false, kFile)
                        : BuildCandidate(path, folderOrPath, false, "");
        } else {
            char folder[kPathBuffer];
            built = ModuleFolder(owner, folder) && BuildCandidate(path, folder, true, kFile);
        }
        if (!built)
            return 1;
        HMODULE library = LoadCandidate(path);
        if (!library)
            return 1;
        if (!gPlgClin.resolve(library, kPlgClinNames, kPlgClinRequired)) {
            FreeLibrary(library);
            return 1;
        }
        auto check =
            reinterpret_cast<intptr_t (*)(intptr_t)>(gPlgClin.entry(id_plgClin_IsPlgVersionComp));
        if (static_cast<int>(check(1)) == 0) {
            gPlgClin.clear();
            FreeLibrary(library);
            return 1;
        }
        gPlgClin.publish(library);
        return 0;
    } catch (...) {
        return 1;
    }
}
void DescargarPlgClin() {
    try {
        std::lock_guard<std::mutex> hold(gPlgClinLock);
        gPlgClin.unload();
    } catch (...) {
    }
}

namespace mailbind {
// Called only while bound; while unbound they answer 0 rather than jump through null.
#define MAIL_THUNK(name, n, ...)                                                                   \
    intptr_t name(MAIL_PARAMS_##n) {                                                               \
        auto call = reinterpret_cast<intptr_t (*)(MAIL_TYPES_##n)>(MAIL_TABLE.entry(id_##name));   \
        return call ? call(MAIL_ARGS_##n) : static_cast<intptr_t>(MAIL_UNBOUND(__VA_ARGS__ + 0));  \
    }
#define MAIL_UNBOUND(value) value
#define MAIL_TABLE gExCfg
MAIL_EXCFG_ROWS(MAIL_THUNK)
#undef MAIL_TABLE
#define MAIL_TABLE gPlgClin
MAIL_PLGCLIN_ROWS(MAIL_THUNK)
#undef MAIL_TABLE
#define MAIL_TABLE gMbldr
MAIL_MBLDR_ROWS(MAIL_THUNK)
#undef MAIL_TABLE
#define MAIL_TABLE gQuar
MAIL_QUAR_ROWS(MAIL_THUNK)
#undef MAIL_TABLE
#undef MAIL_THUNK
#undef MAIL_UNBOUND
} // namespace mailbind
