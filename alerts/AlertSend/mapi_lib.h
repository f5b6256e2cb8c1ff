// The messaging library as the MAPI transport binds it: its functions, the initialised flag and
// the two session records, under one process-wide lock (mapi.cpp and mapi_message.cpp).
#pragma once

#include "AlertSend.h"

#include "mapi32.h"

#include <mutex>

namespace alertsend {

typedef HRESULT(WINAPI* OpenStreamOnFileFn)(LPALLOCATEBUFFER, LPFREEBUFFER, ULONG, LPSTR, LPSTR,
                                            IStream**);
typedef HRESULT(WINAPI* HrQueryAllRowsFn)(IMAPITable*, LPSPropTagArray, SRestriction*,
                                          SSortOrderSet*, LONG, LPSRowSet*);
typedef HRESULT(WINAPI* LogonFn)(ULONG, LPSTR, LPSTR, ULONG, IMAPISession**);
typedef HRESULT(WINAPI* AdminFn)(ULONG, IProfAdmin**);
typedef HRESULT(WINAPI* InitFn)(void*);
typedef void(WINAPI* UninitFn)(void);
typedef ULONG(WINAPI* FreeBufferFn)(void*);
typedef SCODE(WINAPI* AllocateMoreFn)(ULONG, void*, void**);
typedef SCODE(WINAPI* AllocateBufferFn)(ULONG, void**);
typedef void(WINAPI* FreeProwsFn)(LPSRowSet);
typedef void(WINAPI* FreePadrlistFn)(LPADRLIST);
typedef HRESULT(WINAPI* HrGetOnePropFn)(IMAPIProp*, ULONG, LPSPropValue*);

// The library, its functions, the initialised flag and the two records of modes 2 and 256.
struct Mapi {
    std::recursive_mutex mu;
    HMODULE module = nullptr;
    OpenStreamOnFileFn open_stream = nullptr;
    HrQueryAllRowsFn query_all = nullptr;
    LogonFn logon = nullptr;
    AdminFn admin = nullptr;
    InitFn init = nullptr;
    UninitFn uninit = nullptr;
    FreeBufferFn free_buffer = nullptr;
    AllocateMoreFn allocate_more = nullptr;
    AllocateBufferFn allocate = nullptr;
    FreeProwsFn free_rows = nullptr;
    FreePadrlistFn free_adrlist = nullptr;
    HrGetOnePropFn get_one = nullptr;
    bool initialized = false;
    MapiAlertSession records[2] = {};
};

Mapi& mapi_state();

} // namespace alertsend
