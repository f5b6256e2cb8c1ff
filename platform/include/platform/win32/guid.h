// guid family of the Windows layer: random UUIDs and their text forms.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

typedef LONG RPC_STATUS;
typedef unsigned char* RPC_CSTR;
typedef WCHAR* LPOLESTR;
typedef const WCHAR* LPCOLESTR;
typedef CLSID* LPCLSID;
typedef IID* LPIID;

#define RPC_S_OK 0L
#define RPC_S_INVALID_ARG 87L
#define RPC_S_OUT_OF_MEMORY 14L
#define RPC_S_INVALID_STRING_UUID 1705L
#define RPC_S_UUID_LOCAL_ONLY 1824L
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#define CO_E_IIDSTRING ((HRESULT)0x800401F4L)

// Version 4 UUIDs from getrandom().
WL_API RPC_STATUS WINAPI UuidCreate(UUID* uuid);
WL_API RPC_STATUS WINAPI UuidCreateNil(UUID* uuid);
WL_API HRESULT WINAPI CoCreateGuid(GUID* guid); // UuidCreate as an HRESULT
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case, freed with RpcStringFreeA.
WL_API RPC_STATUS WINAPI UuidToStringA(const UUID* uuid, RPC_CSTR* out);
// That form (any case); a null string gives the nil UUID. Bad text: 1705.
WL_API RPC_STATUS WINAPI UuidFromStringA(RPC_CSTR text, UUID* uuid);
WL_API RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* text); // frees and clears the pointer
WL_API int WINAPI UuidIsNil(const UUID* uuid, RPC_STATUS* status);
WL_API int WINAPI UuidEqual(const UUID* a, const UUID* b, RPC_STATUS* status);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case: 39 characters with the NUL, 0
// when `size` is smaller.
WL_API int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR out, int size);
// The braced form only (no ProgID look-up): CO_E_CLASSSTRING / E_INVALIDARG on bad text;
// a null string gives GUID_NULL.
WL_API HRESULT WINAPI CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
WL_API HRESULT WINAPI IIDFromString(LPCOLESTR text, LPIID iid);

inline BOOL IsEqualGUID(REFGUID a, REFGUID b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           a.Data4[0] == b.Data4[0] && a.Data4[1] == b.Data4[1] && a.Data4[2] == b.Data4[2] &&
           a.Data4[3] == b.Data4[3] && a.Data4[4] == b.Data4[4] && a.Data4[5] == b.Data4[5] &&
           a.Data4[6] == b.Data4[6] && a.Data4[7] == b.Data4[7];
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b) != FALSE;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}
