// Loader of the outside file-trust library and the trust-store session functions.
#include "common/kltvt_mod.h"

#include "common/variant.h"
#include "module_loader.h"

#include <cstring>
#include <iterator>

namespace {

common::BoundExport<int(const TrustRequest*)> g_initEx, g_reloadStoreEx, g_verifyFileTrustEx;
common::BoundExport<int()> g_endEx;
common::BoundExport<int(const char*)> g_traceStoreEx;
common::BoundExport<int(DWORD)> g_unInstallEx;

#if defined(COMMON_VARIANT_MANAGER)
common::BoundExport<int(const char*)> g_installEx;
const common::ExportEntry kExports[] = {
    {"InitEx", &g_initEx.slot, true},
    {"ReloadStoreEx", &g_reloadStoreEx.slot, true},
    {"VerifyFileTrustEx", &g_verifyFileTrustEx.slot, true},
    {"EndEx", &g_endEx.slot, true},
    {"TraceStoreEx", &g_traceStoreEx.slot, true},
    {"InstallEx", &g_installEx.slot, true},
    {"UnInstallEx", &g_unInstallEx.slot, true},
};
#else
common::BoundExport<int(const char*, DWORD, void*)> g_init, g_reloadStore;
common::BoundExport<int(const char*, DWORD)> g_verifyFileTrust;
common::BoundExport<int()> g_end;

const common::ExportEntry kExports[] = {
    {"InitEx", &g_initEx.slot, true},
    {"ReloadStoreEx", &g_reloadStoreEx.slot, true},
    {"VerifyFileTrustEx", &g_verifyFileTrustEx.slot, true},
    {"EndEx", &g_endEx.slot, true},
    {"TraceStoreEx", &g_traceStoreEx.slot, true},
    {"UnInstallEx", &g_unInstallEx.slot, true},
    {"Init", &g_init.slot, true},
    {"ReloadStore", &g_reloadStore.slot, true},
    {"VerifyFileTrust", &g_verifyFileTrust.slot, true},
    {"End", &g_end.slot, true},
};
#endif

// The session: uses outstanding and whether the library's session is open. Changed only with
// the loader lock held.
unsigned g_sessions = 0;
// A failed reload clears this flag while leaving g_sessions as it was, so a count above zero does
// not by itself mean the library can verify anything.
bool g_sessionOpen = false;

// Runs from the loader's last release, while the exports are still bound. Without the reset, the
// next load would start with a count and an open flag that belonged to the freed library.
void OnLastRelease(HMODULE) {
    g_sessions = 0;
    g_sessionOpen = false;
}

// The 255 here limits uses of the loaded library. OpenSession applies a separate limit of 255 to
// sessions, and the two counts move independently.
common::ModuleLoader g_loader({kExports, std::size(kExports), nullptr, OnLastRelease}, 255);

// Runs `call` with the loader lock held while the library is loaded; `unbound` otherwise.
template <class Call> int Locked(int unbound, Call&& call) {
    // Tested before locking so that a call made while nothing is loaded returns at once, without
    // waiting or creating the mutex.
    if (!g_loader.loaded())
        return unbound;
    common::LoaderLockGuard guard(g_loader.lock());
    // The second test is needed because the last release may have unloaded the library while this
    // thread waited. From here to the end of the call the lock keeps the exports bound. Every
    // table entry is required, so get() is not null.
    if (!guard.held() || !g_loader.loaded())
        return unbound;
    return call();
}

template <class Open> int OpenSession(Open&& open) {
    // Opens the library's session for the first user and merely counts later ones. For example,
    // two successful opens in a row call open() once and leave g_sessions at 2. The answer is 0 on
    // success, and 1 also stands for "library not loaded".
    return Locked(1, [&] {
        if (g_sessions > 0 && g_sessionOpen) {
            if (g_sessions >= 255)
                return 1;
            ++g_sessions;
            return 0;
        }
        // Reached with no session, or with one that a failed reload closed. Only a result of 0
        // changes the state, and the count then starts again at 1.
        int result = open();
        if (result == 0) {
            g_sessionOpen = true;
            g_sessions = 1;
        }
        return result;
    });
}

template <class End> int EndSession(End&& end) {
    // The answers run opposite to OpenSession: 1 whenever the lock was held and the library
    // loaded, even with no session to end, and 0 otherwise. With g_sessions at 2, the first call
    // lowers it to 1 and the second reaches 0 and runs end(), whose own result is dropped.
    return Locked(0, [&] {
        if (g_sessions == 0)
            return 1;
        if (--g_sessions == 0) {
            end();
            g_sessionOpen = false;
        }
        return 1;
    });
}

template <class Verify> int VerifyInSession(Verify&& verify) {
    // An unloaded library and a closed session give the same answer, so callers have a single "no
    // session" case to handle.
    return Locked(kTrustAnswerNoSession,
                  [&] { return g_sessionOpen ? verify() : kTrustAnswerNoSession; });
}

template <class Reload> int ReloadSession(Reload&& reload) {
    return Locked(1, [&] {
        if (g_sessions == 0)
            return 1;
        int result = reload();
        // A failed reload makes later verifications answer kTrustAnswerNoSession until a reload or
        // an open succeeds. The count stays, so each user still ends its own session.
        g_sessionOpen = result == 0;
        return result;
    });
}

} // namespace

bool KLTVT_MOD_Inicializar(const char* folder) {
    // The loader runs this function only when nothing is loaded yet. Later calls add one use and
    // ignore their folder argument.
    return g_loader.Initialize([folder]() -> HMODULE {
        char path[MAX_PATH];
        size_t length = folder ? std::strlen(folder) : 0;
        // The sizeof includes the terminator, so a total of exactly MAX_PATH still fits.
        if (length + sizeof kKltVTFile > sizeof path)
            return nullptr;
        if (length)
            std::memcpy(path, folder, length);
        // No separator is inserted, so a folder must end in a backslash. A null or empty folder
        // leaves the bare file name.
        std::memcpy(path + length, kKltVTFile, sizeof kKltVTFile);
        return g_loader.LoadAndBind(path);
    });
}

void KLTVT_MOD_Finalizar() {
    g_loader.Finalize();
}

void KLTVT_MOD_Descargar(bool takeLock) {
    g_loader.Drop(takeLock);
}

bool KLTVT_MOD_CrearMutex() {
    return g_loader.CreateLock();
}

unsigned KLTVT_MOD_Usos() {
    return g_loader.count();
}

unsigned KLTVT_MOD_Sesiones() {
    return static_cast<unsigned>(Locked(0, [] { return static_cast<int>(g_sessions); }));
}

int KLTVT_MOD_InitEx(const TrustRequest* request) {
    return OpenSession([request] { return g_initEx.get()(request); });
}

int KLTVT_MOD_EndEx() {
    return EndSession([] { g_endEx.get()(); });
}

int KLTVT_MOD_VerifyFileTrustEx(const TrustRequest* request) {
    return VerifyInSession([request] { return g_verifyFileTrustEx.get()(request); });
}

int KLTVT_MOD_ReloadStoreEx(const TrustRequest* request) {
    return ReloadSession([request] { return g_reloadStoreEx.get()(request); });
}

int KLTVT_MOD_TraceStoreEx(const char* argument) {
    // Needs the library loaded but no open session. The 1 given when it is not loaded can't be
    // told from a 1 returned by the library.
    return Locked(1, [argument] { return g_traceStoreEx.get()(argument); });
}

int KLTVT_MOD_UnInstallEx(DWORD argument) {
    return Locked(1, [argument] { return g_unInstallEx.get()(argument); });
}

#if defined(COMMON_VARIANT_TASK)
int KLTVT_MOD_Init(const char* storePath, DWORD flags, void* reserved) {
    // Shares its session count with KLTVT_MOD_InitEx: if either has opened the session, the other
    // just adds a user and its arguments are not passed on.
    return OpenSession([=] { return g_init.get()(storePath, flags, reserved); });
}

int KLTVT_MOD_ReloadStore(const char* storePath, DWORD flags, void* reserved) {
    return ReloadSession([=] { return g_reloadStore.get()(storePath, flags, reserved); });
}

int KLTVT_MOD_VerifyFileTrust(const char* path, DWORD subKind) {
    return VerifyInSession([=] { return g_verifyFileTrust.get()(path, subKind); });
}

int KLTVT_MOD_End() {
    // Whichever of End and EndEx drops the count to zero closes the session with its own export.
    return EndSession([] { g_end.get()(); });
}
#endif
