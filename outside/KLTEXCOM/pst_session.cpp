// Personal store files: a session over the store file's working folder, and its closing, which
// writes a changed store back into the file (outside/mailstore/pst_store.h).
#include "KLTEXCOM.h"
#include "store_session.h"

#include "pst_store.h"

#include <memory>
#include <new>

struct KltexPstStore {
    mailstore::PstStore store;
};

extern "C" {

int Ex_AbrirSesionPST(void*, int, const char* path, KltexSession** session, KltexPstStore** store) {
    try {
        if (session)
            *session = nullptr;
        if (store)
            *store = nullptr;
        if (!path || !*path || !session || !store) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 1;
        }
        auto opened = std::make_unique<KltexPstStore>();
        if (uint32_t e = opened->store.Open(path)) {
            SetLastError(e);
            return 1;
        }
        KltexSession* s = KltexOpenFolderSession("", opened->store.Folder());
        if (!s) {
            SetLastError(mailstore::kErrorFileCorrupt);
            return 1;
        }
        *session = s;
        *store = opened.release();
        SetLastError(NO_ERROR);
        return 0;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 1;
    } catch (...) {
        SetLastError(mailstore::kErrorInternal);
        return 1;
    }
}

int Ex_CerrarSesionPST(KltexSession* session, KltexPstStore* store) {
    try {
        // The session's folders and messages go first: the store is packed from the files.
        if (session)
            Ex_CerrarSesion(session);
        if (!store)
            return 0;
        uint32_t e = store->store.Close();
        delete store;
        SetLastError(e);
        return e ? 1 : 0;
    } catch (...) {
        delete store;
        SetLastError(mailstore::kErrorInternal);
        return 1;
    }
}

} // extern "C"

WL_EXPORT_STDCALL(Ex_AbrirSesionPST, _Ex_AbrirSesionPST, 20);
WL_EXPORT_STDCALL(Ex_CerrarSesionPST, _Ex_CerrarSesionPST, 8);
