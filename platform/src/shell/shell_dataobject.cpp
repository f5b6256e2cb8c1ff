// The data object of a selection as the shell hands it to context-menu handlers: one format,
// "Shell IDList Array", a CIDA block in a fresh HGLOBAL for every GetData.
#include "ole/com_internal.h"
#include "shell_pidl.h"

#include <cstring>
#include <new>

// Packs a folder and its selected children into one block and serves copies of it through
// IDataObject. SHCreateDataObject copies the ID lists, builds the block and wraps it in
// SelectionData, whose methods never change it afterwards. GetData lets QueryGetData judge the
// request before it allocates anything, and ReleaseStgMedium is the matching end of that path.
// Enumeration, in-place rendering, storing and advise links are refused, so a caller has to ask
// for the format directly.
WL_API const IID IID_IDataObject = {0x0000010E, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace winlayer {
namespace {

class SelectionData final : public SingleInterfaceObject<IDataObject, IID_IDataObject> {
public:
    SelectionData(std::vector<uint8_t> cida, CLIPFORMAT format)
        : cida_(std::move(cida)), format_(format) {}

    STDMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (!format || !medium)
            return E_INVALIDARG;
        HRESULT hr = QueryGetData(format);
        if (FAILED(hr))
            return hr;
        // A movable block's handle is not an address: it is locked for the copy and unlocked again
        // before it is handed over.
        HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, cida_.size());
        if (!mem)
            return E_OUTOFMEMORY;
        void* p = GlobalLock(mem);
        std::memcpy(p, cida_.data(), cida_.size());
        GlobalUnlock(mem);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = mem;
        // With no release object the receiver owns the HGLOBAL, and ReleaseStgMedium takes its
        // GlobalFree branch.
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryGetData(FORMATETC* format) override {
        if (!format)
            return E_INVALIDARG;
        // lindex -1 asks for the whole content. An aspect of 0 is accepted as if it were
        // DVASPECT_CONTENT.
        if (format->cfFormat != format_ || format->lindex != -1 ||
            (format->dwAspect != 0 && format->dwAspect != DVASPECT_CONTENT))
            return DV_E_FORMATETC;
        // tymed is a bit mask of the media the caller can take: TYMED_HGLOBAL | TYMED_ISTREAM is
        // 5, and 5 & 1 passes.
        if (!(format->tymed & TYMED_HGLOBAL))
            return DV_E_TYMED;
        return S_OK;
    }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        if (!out)
            return E_INVALIDARG;
        out->ptd = nullptr;
        return DATA_S_SAMEFORMATETC;
    }
    STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC** out) override {
        if (out)
            *out = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    STDMETHODIMP DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA** out) override {
        if (out)
            *out = nullptr;
        return OLE_E_ADVISENOTSUPPORTED;
    }

private:
    std::vector<uint8_t> cida_;
    CLIPFORMAT format_;
};

} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API HRESULT WINAPI SHCreateDataObject(PCIDLIST_ABSOLUTE folder, UINT count,
                                         PCUITEMID_CHILD_ARRAY items, IDataObject*, REFIID riid,
                                         void** ppv) {
    try {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // An empty selection may come with a null array. The limit is checked before the loop
        // copies any list.
        if ((count && !items) || count > kMaxCidaItems)
            return E_INVALIDARG;
        std::vector<IdBytes> lists;
        for (UINT i = 0; i < count; ++i) {
            if (!items[i])
                return E_INVALIDARG;
            lists.push_back(list_bytes(items[i]));
        }
        // Registering a known name again returns the same id. Registered ids lie in 0xC000 to
        // 0xFFFF, so the cast to the 16-bit CLIPFORMAT loses nothing.
        const UINT format = RegisterClipboardFormatA(CFSTR_SHELLIDLIST);
        if (!format)
            return E_FAIL;
        auto* d = new (std::nothrow)
            SelectionData(build_cida(list_bytes(folder), lists), static_cast<CLIPFORMAT>(format));
        if (!d)
            return E_OUTOFMEMORY;
        // QueryInterface takes the caller's reference and Release drops the creating one, which
        // also destroys the object when riid is not supported.
        HRESULT hr = d->QueryInterface(riid, ppv);
        d->Release();
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API void WINAPI ReleaseStgMedium(STGMEDIUM* medium) {
    if (!medium)
        return;
    // A release object takes over the freeing of the storage, so calling GlobalFree as well would
    // free it twice.
    if (medium->pUnkForRelease) {
        medium->pUnkForRelease->Release();
    } else if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal) {
        GlobalFree(medium->hGlobal);
    }
    // Clearing the fields makes a second call on the same medium do nothing.
    medium->tymed = TYMED_NULL;
    medium->hGlobal = nullptr;
    medium->pUnkForRelease = nullptr;
}
