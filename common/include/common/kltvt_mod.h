// Loader of the outside file-trust library KltVT.Dll, and the trust-store session functions
// over it. Counted loads (8-bit count) under the loader lock; the session functions take the
// same lock (without limit). The exports bound differ per build variant (common/variant.h):
// the manager's build binds InitEx, ReloadStoreEx, VerifyFileTrustEx, EndEx, TraceStoreEx,
// InstallEx, UnInstallEx; the task program's build InitEx, ReloadStoreEx, VerifyFileTrustEx,
// EndEx, TraceStoreEx, UnInstallEx and the older Init, ReloadStore, VerifyFileTrust, End. All
// of the variant's exports are required.
#pragma once

#include "platform/win32.h"

#include <cstddef>

inline constexpr const char kKltVTFile[] = "KltVT.Dll";

// Request kinds and the verify sub-kind.
inline constexpr DWORD kTrustRequestVerify = 2;
inline constexpr DWORD kTrustRequestReload = 3;
inline constexpr DWORD kTrustRequestOpen = 9;
inline constexpr DWORD kTrustVerifyFile = 5;
// The library's answer for a trusted file; anything else is not trusted.
inline constexpr int kTrustAnswerTrusted = 1;
// What the verify functions answer while no session is open or the library is not loaded: a
// not-trusted value, so a caller that skipped the session never reads "trusted".
inline constexpr int kTrustAnswerNoSession = 2;

// A request record passed by address (field order of the library's interface, natural 64-bit
// layout). Open and reload requests are the head; verify requests carry the zeroed rest too.
struct TrustRequest {
    DWORD kind;       // kTrustRequest...
    DWORD subKind;    // kTrustVerifyFile in verify requests, 0 otherwise
    DWORD argument;   // reload: the caller's argument; 0 otherwise
    const char* path; // verify: the file (narrow text); 0 otherwise
    DWORD reserved;   // 0
};
static_assert(sizeof(TrustRequest) == 32 && offsetof(TrustRequest, path) == 16);
// Load (3) and open (9) requests with sub-kind kTrustDescribe are this form: the library checks
// the store strictly and describes it to the callback (the store's date at offset 4 of the
// description, the context, the store's path in UTF-16).
inline constexpr DWORD kTrustDescribe = 7;
inline constexpr DWORD kTrustRequestInstall = 11;
typedef HRESULT (*TrustDescribeCallback)(const void* description, void* context,
                                         const WCHAR* storePath);
struct TrustDescribeRequest {
    TrustRequest head;
    TrustDescribeCallback callback;
    void* context;
    DWORD reserved;
};
static_assert(offsetof(TrustDescribeRequest, callback) == 32 &&
              offsetof(TrustDescribeRequest, context) == 40);
struct TrustVerifyRequest {
    TrustRequest head;
    BYTE rest[128];
};

// Loads <folder>KltVT.Dll (the folder text followed directly by the name; null gives the bare
// name) with the variant's exports; loaded: counts one more use (at most 255). True on
// success; false with nothing loaded otherwise.
bool KLTVT_MOD_Inicializar(const char* folder);
// Releases one use when any is outstanding; the last one frees the library and forgets the
// session (an open session is the caller's to end first).
void KLTVT_MOD_Finalizar();
// Drops one reference (taking the loader lock when takeLock is set).
void KLTVT_MOD_Descargar(bool takeLock);
// Creates the loader lock unless it exists; false when the system refuses a mutex.
bool KLTVT_MOD_CrearMutex();
unsigned KLTVT_MOD_Usos();
// Uses of the open trust-store session (0 when none is open).
unsigned KLTVT_MOD_Sesiones();

// Session functions; each answers 1 while the library is not loaded unless stated.
// Open: with a session open, counts one more use and answers 0 without calling the library;
// otherwise InitEx, whose 0 opens the session with one use. The library's answer.
int KLTVT_MOD_InitEx(const TrustRequest* request);
// Ends one use: the last calls EndEx and closes the session. Nothing with no use outstanding.
// 0 while the library is not loaded, 1 otherwise.
int KLTVT_MOD_EndEx();
// VerifyFileTrustEx with a session open; kTrustAnswerNoSession otherwise (also unloaded).
int KLTVT_MOD_VerifyFileTrustEx(const TrustRequest* request);
// With a session in use: ReloadStoreEx; the session stays open exactly when it answers 0.
// Without: 1.
int KLTVT_MOD_ReloadStoreEx(const TrustRequest* request);
// The export of the same name under the lock.
int KLTVT_MOD_TraceStoreEx(const char* argument);
int KLTVT_MOD_UnInstallEx(DWORD argument);

#if defined(COMMON_VARIANT_TASK)
// The older exports with the same rules, sharing the session count and flag.
int KLTVT_MOD_Init(const char* storePath, DWORD flags, void* reserved);
int KLTVT_MOD_ReloadStore(const char* storePath, DWORD flags, void* reserved);
int KLTVT_MOD_VerifyFileTrust(const char* path, DWORD subKind);
int KLTVT_MOD_End();
#endif
