// The exports of the sending side: recipient lists and file streams.
#include "sending.h"

#include "stream.h"

extern "C" {

void WINAPI FreePadrlist(LPADRLIST list) {
    if (!list)
        return;
    for (ULONG i = 0; i < list->cEntries; ++i)
        mapi32::FreeBuffer(list->aEntries[i].rgPropVals);
    mapi32::FreeBuffer(list);
}

// Only reading is offered: the file is read whole (at most the store's largest message).
HRESULT WINAPI OpenStreamOnFile(LPALLOCATEBUFFER, LPFREEBUFFER, ULONG flags, LPSTR fileName, LPSTR,
                                IStream** out) {
    if (!out || !fileName)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (flags & (STGM_WRITE | STGM_READWRITE | STGM_CREATE))
        return MAPI_E_NO_SUPPORT;
    try {
        std::string bytes;
        if (GetFileAttributesA(fileName) == INVALID_FILE_ATTRIBUTES)
            return MAPI_E_NOT_FOUND;
        if (!mailstore::ReadFileBytes(fileName, bytes))
            return MAPI_E_NO_ACCESS;
        *out = new mapi32::MemoryStream(std::move(bytes), {});
        return S_OK;
    } catch (...) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

} // extern "C"

WL_EXPORT_STDCALL(FreePadrlist, FreePadrlist, 4);
WL_EXPORT_STDCALL(OpenStreamOnFile, OpenStreamOnFile, 24);
