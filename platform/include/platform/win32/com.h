// COM of the Windows layer: apartments, the task allocator, class objects in process and in
// local servers of the machine root, and call security. Interfaces are C++ classes with only
// pure virtual methods, so their vtables have the Windows slot order.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"
#include "platform/win32/guid.h"

#define STDMETHODCALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define PURE = 0
#define interface struct

// Result codes of COM.
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define REGDB_E_READREGDB ((HRESULT)0x80040150L)
#define REGDB_E_WRITEREGDB ((HRESULT)0x80040151L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8L)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
#define CO_E_OBJNOTREG ((HRESULT)0x800401FBL)
#define CO_E_SERVER_EXEC_FAILURE ((HRESULT)0x80080005L)
#define CO_E_WRONG_SERVER_IDENTITY ((HRESULT)0x80004015L)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define RPC_E_TOO_LATE ((HRESULT)0x80010119L)
#define RPC_E_WRONG_THREAD ((HRESULT)0x8001010EL)
#define RPC_E_DISCONNECTED ((HRESULT)0x80010108L)
#define RPC_E_NO_CONTEXT ((HRESULT)0x800004E3L)
#define RPC_E_INVALID_DATA ((HRESULT)0x8001000FL)
#define RPC_E_SERVERFAULT ((HRESULT)0x80010105L)
#define RPC_E_SERVER_UNAVAILABLE_HR ((HRESULT)0x800706BAL) // the server is not there
#define RPC_E_CALL_FAILED_HR ((HRESULT)0x800706BEL)        // the server went away in the call
#define CONNECT_E_NOCONNECTION ((HRESULT)0x80040200L)
#define CONNECT_E_ADVISELIMIT ((HRESULT)0x80040201L)
#define CONNECT_E_CANNOTCONNECT ((HRESULT)0x80040202L)

// CoInitializeEx models.
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u

// Class contexts.
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL                                                                                 \
    (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// CoRegisterClassObject flags.
#define REGCLS_SINGLEUSE 0u
#define REGCLS_MULTIPLEUSE 1u
#define REGCLS_MULTI_SEPARATE 2u
#define REGCLS_SUSPENDED 4u

// Authentication services, levels and capabilities.
#define RPC_C_AUTHN_NONE 0u
#define RPC_C_AUTHN_WINNT 10u
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
#define RPC_C_AUTHZ_NONE 0u
#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_AUTHN_LEVEL_NONE 1u
#define RPC_C_AUTHN_LEVEL_CONNECT 2u
#define RPC_C_AUTHN_LEVEL_CALL 3u
#define RPC_C_AUTHN_LEVEL_PKT 4u
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5u
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6u
#define RPC_C_IMP_LEVEL_DEFAULT 0u
#define RPC_C_IMP_LEVEL_ANONYMOUS 1u
#define RPC_C_IMP_LEVEL_IDENTIFY 2u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define RPC_C_IMP_LEVEL_DELEGATE 4u
#define EOAC_NONE 0u

WL_API const IID IID_NULL;
WL_API const IID IID_IUnknown;      // {00000000-0000-0000-C000-000000000046}
WL_API const IID IID_IClassFactory; // {00000001-0000-0000-C000-000000000046}
WL_API const IID IID_IServerSecurity;
#define GUID_NULL IID_NULL
#define CLSID_NULL IID_NULL

interface IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown* LPUNKNOWN;

interface IClassFactory : public IUnknown {
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) PURE;
    STDMETHOD(LockServer)(BOOL lock) PURE;
};

// The call context of a call that came from another process (CoGetCallContext).
interface IServerSecurity : public IUnknown {
    STDMETHOD(QueryBlanket)
    (DWORD* authnSvc, DWORD* authzSvc, WCHAR** serverPrincipal, DWORD* authnLevel, DWORD* impLevel,
     void** privs, DWORD* capabilities) PURE;
    STDMETHOD(ImpersonateClient)() PURE;
    STDMETHOD(RevertToSelf)() PURE;
    STDMETHOD_(BOOL, IsImpersonating)() PURE;
};

typedef struct tagSOLE_AUTHENTICATION_SERVICE {
    DWORD dwAuthnSvc;
    DWORD dwAuthzSvc;
    WCHAR* pPrincipalName;
    HRESULT hr;
} SOLE_AUTHENTICATION_SERVICE;

typedef HRESULT(STDMETHODCALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, void**);
typedef HRESULT(STDMETHODCALLTYPE* LPFNCANUNLOADNOW)(void);

// Apartments: S_OK for the first join of a thread, S_FALSE for a nested one (balance it with
// CoUninitialize), RPC_E_CHANGED_MODE for the other model (not to be balanced).
WL_API HRESULT WINAPI CoInitialize(LPVOID reserved); // single-threaded apartment
WL_API HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit);
WL_API void WINAPI CoUninitialize(void);

// The task allocator (the C heap).
WL_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T size);
WL_API LPVOID WINAPI CoTaskMemRealloc(LPVOID p, SIZE_T size);
WL_API void WINAPI CoTaskMemFree(LPVOID p);

// Class objects: this process's registered ones first, then InprocServer32 (loaded with the
// altered search path), then a local server of the root (started on demand from
// LocalServer32 with " -Embedding"). REGDB_E_CLASSNOTREG for a class nobody serves;
// CO_E_SERVER_EXEC_FAILURE when the started server ends or does not register in time;
// 0x80070002 when its program is missing.
WL_API HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD clsctx, LPVOID serverInfo, REFIID riid,
                                       LPVOID* ppv);
WL_API HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsctx, REFIID riid,
                                       LPVOID* ppv);
// Unloads the in-process servers whose DllCanUnloadNow answers S_OK.
WL_API void WINAPI CoFreeUnusedLibraries(void);
WL_API void WINAPI CoFreeUnusedLibrariesEx(DWORD delayMs, DWORD reserved);

// Class objects this process serves to other processes of the root (and to itself).
WL_API HRESULT WINAPI CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN unk, DWORD clsctx,
                                            DWORD flags, LPDWORD cookie);
WL_API HRESULT WINAPI CoRevokeClassObject(DWORD cookie);
WL_API HRESULT WINAPI CoResumeClassObjects(void);
// Drops every remote reference to `unk` (its stubs); calls on them fail with RPC_E_DISCONNECTED.
WL_API HRESULT WINAPI CoDisconnectObject(LPUNKNOWN unk, DWORD reserved);

// Call security. CoInitializeSecurity: once per process after CoInitialize(Ex)
// (RPC_E_TOO_LATE again, CO_E_NOTINITIALIZED before); `sd` (a SECURITY_DESCRIPTOR) is checked
// with COM_RIGHTS_EXECUTE against each caller's token before every call: E_ACCESSDENIED.
#define COM_RIGHTS_EXECUTE 1u
WL_API HRESULT WINAPI CoInitializeSecurity(PVOID sd, LONG authSvcCount,
                                           SOLE_AUTHENTICATION_SERVICE* authSvc, void* reserved1,
                                           DWORD authnLevel, DWORD impLevel, void* authList,
                                           DWORD capabilities, void* reserved3);
// Inside a call from another process: the call's IServerSecurity; RPC_E_CALL_COMPLETE
// (0x8001010D) outside one.
#define RPC_E_CALL_COMPLETE ((HRESULT)0x8001010DL)
WL_API HRESULT WINAPI CoGetCallContext(REFIID riid, void** ppv);
// RPC_C_AUTHN_WINNT, the client's level and "DOMAIN\user" (CoTaskMemFree it).
WL_API HRESULT WINAPI CoQueryClientBlanket(DWORD* authnSvc, DWORD* authzSvc,
                                           WCHAR** serverPrincipal, DWORD* authnLevel,
                                           DWORD* impLevel, void** privs, DWORD* capabilities);
// The thread takes the client's token at the client's level (identify: checks only, opening
// objects fails with 1346) until CoRevertToSelf.
WL_API HRESULT WINAPI CoImpersonateClient(void);
WL_API HRESULT WINAPI CoRevertToSelf(void);
