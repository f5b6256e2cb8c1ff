// Interface of the file-trust library KltVT.Dll: a store of trusted files ("KltVTS.Dat" in the
// library's folder unless a request names another), a session per process over it, and a
// verify call.
//
// Store file: one entry per line, "<SHA-256 of the file, 64 hex digits> <name>"; blank lines
// and lines starting with '#' are skipped. A name with a backslash is a full Windows path
// (compared without regard to case); a bare name matches a file of that name in any folder.
#pragma once

#include "platform/win32.h"

#include <cstddef>

extern "C" {

// Request kinds.
enum : DWORD {
    KLTVT_VERIFY = 2,  // verify request->path
    KLTVT_LOAD = 3,    // open (InitEx) or reload a session over the store file at path
    KLTVT_OPEN = 9,    // open a session over the installed store
    KLTVT_INSTALL = 11 // copy the store file at path over the installed one, then open it
};
static constexpr DWORD KLTVT_SUBKIND_FILE = 5;
// Sub-kind of load (3) and open (9) requests that are a KltVTDescribeRequest: the store is
// checked strictly (every line that is neither blank nor a comment must be an entry, no NUL
// byte) and described to the callback.
static constexpr DWORD KLTVT_SUBKIND_DESCRIBE = 7;

// Results: 0 done; verify answers 1 trusted, 2 not trusted (not listed, or listed with another
// hash), 3 the file cannot be read; 4 no session open; 5 bad request; 6 store missing or
// unreadable; otherwise the Win32 error of a failed file operation.
enum : int {
    KLTVT_TRUSTED = 1,
    KLTVT_NOT_TRUSTED = 2,
    KLTVT_UNREADABLE = 3,
    KLTVT_NO_SESSION = 4,
    KLTVT_BAD_REQUEST = 5,
    KLTVT_NO_STORE = 6
};

static constexpr char KLTVT_STORE_FILE[] = "KltVTS.Dat";

// A request: field order of the library's interface, natural 64-bit layout. Open and reload
// requests are this head; verify requests are KltVTVerifyRequest.
struct KltVTRequest {
    DWORD kind;
    DWORD subKind;    // KLTVT_SUBKIND_FILE in verify requests
    DWORD argument;   // reload: the caller's argument
    const char* path; // verify: the file; load and install: the store file
    DWORD reserved;
};
static_assert(sizeof(KltVTRequest) == 32 && offsetof(KltVTRequest, path) == 16);

// What a describe callback receives: the store's date (the "# date: YYYY-MM-DD hh:mm:ss" line
// when the store has one, otherwise the file's last write time) and its entry count.
struct KltVTStoreDescription {
    DWORD size; // sizeof(KltVTStoreDescription)
    FILETIME date;
    DWORD entries;
};
static_assert(offsetof(KltVTStoreDescription, date) == 4);
typedef HRESULT (*KltVTDescribeCallback)(const KltVTStoreDescription* description, void* context,
                                         const WCHAR* storePath);

// A load or open request with a callback: the common head (path at offset 16, as in every
// request) followed by the callback and its context. Install requests (11) may carry the
// same tail; the store is then checked strictly before it is copied.
struct KltVTDescribeRequest {
    KltVTRequest head; // subKind KLTVT_SUBKIND_DESCRIBE
    KltVTDescribeCallback callback;
    void* context;
    DWORD reserved;
};
static_assert(offsetof(KltVTDescribeRequest, callback) == 32 &&
              offsetof(KltVTDescribeRequest, context) == 40);

struct KltVTVerifyRequest {
    KltVTRequest head;
    BYTE rest[128];
};

int InitEx(const KltVTRequest* request);
int ReloadStoreEx(const KltVTRequest* request);
int VerifyFileTrustEx(const KltVTRequest* request);
int EndEx(void);
// Writes the session's entries as store lines to the file at path (the store format).
int TraceStoreEx(const char* path);
// Copies the store file at path over the installed store.
int InstallEx(const char* path);
// Ends any session and removes the installed store; flags must be 0.
int UnInstallEx(DWORD flags);
// Older forms: storePath null opens the installed store; flags and reserved must be 0.
int Init(const char* storePath, DWORD flags, void* reserved);
int ReloadStore(const char* storePath, DWORD flags, void* reserved);
int VerifyFileTrust(const char* path, DWORD subKind);
int End(void);

int KltVT_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
