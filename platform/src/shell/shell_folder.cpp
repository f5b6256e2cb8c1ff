// The namespace's folders as COM objects (one IShellFolder class for the desktop, My Computer
// and file-system folders, and their IEnumIDList) and the namespace functions over them.
#include "ole/com_internal.h"
#include "kernel/paths.h"
#include "shell_namespace.h"
#include "core/textconv.h"

#include <algorithm>
#include <cstring>
#include <new>

// Presents the namespace as COM folder objects whose whole state is one NsNode. A client starts at
// SHGetDesktopFolder, gets child lists from EnumObjects or ParseDisplayName, and turns a list into
// the next folder with BindToObject. ID lists coming in are walked from self_ to a node again on
// each call, and the answer is taken from that node. The functions at the end do the same for
// absolute lists, or build such lists from paths. Methods that allocate catch C++ exceptions,
// since none may cross a COM or API boundary, and report them as an error value.
WL_API const IID IID_IEnumIDList = {0x000214F2, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_IShellFolder = {0x000214E6, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace winlayer {
namespace {

// Works on its own copy of the items, so later changes in the folder do not show up in a running
// enumeration. next_ never passes items_.size(), which Skip relies on for its subtraction.
class IdEnumerator final : public SingleInterfaceObject<IEnumIDList, IID_IEnumIDList> {
public:
    explicit IdEnumerator(std::vector<IdBytes> items) : items_(std::move(items)) {}

    STDMETHODIMP Next(ULONG count, PITEMID_CHILD* items, ULONG* fetched) override {
        try {
            // Without fetched the caller could not tell how many lists it got, so it may be null
            // only when no more than one is asked for.
            if (!items || (count > 1 && !fetched))
                return E_POINTER;
            ULONG n = 0;
            while (n < count && next_ < items_.size()) {
                // Each list is a new block that passes to the caller. If one cannot be made, next_
                // stays on that item and the call ends with S_FALSE and the count so far.
                items[n] = make_list(items_[next_]);
                if (!items[n])
                    break;
                ++n;
                ++next_;
            }
            if (fetched)
                *fetched = n;
            return n == count ? S_OK : S_FALSE;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    STDMETHODIMP Skip(ULONG count) override {
        const size_t left = items_.size() - next_;
        // Stops at the end instead of running past it: with 5 items and next_ at 3, Skip(4) finds
        // 2 left, moves to 5 and returns S_FALSE.
        next_ += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        next_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumIDList** out) override {
        if (!out)
            return E_POINTER;
        auto* e = new (std::nothrow) IdEnumerator(items_);
        if (!e)
            return E_OUTOFMEMORY;
        // The clone goes on from the same position, not from the start.
        e->next_ = next_;
        *out = e;
        return S_OK;
    }

private:
    std::vector<IdBytes> items_;
    size_t next_ = 0;
};

// Declared early because BindToObject calls it, while its body needs the complete ShellFolder
// class.
HRESULT make_folder(const NsNode& node, REFIID riid, void** ppv);

// One class serves all kinds of folder: EnumObjects and parse switch on self_.kind, the other
// methods go through walk. self_ is set in the constructor and not changed later, so a folder
// object keeps pointing at the same place.
class ShellFolder final : public SingleInterfaceObject<IShellFolder, IID_IShellFolder> {
public:
    explicit ShellFolder(NsNode self) : self_(std::move(self)) {}

    STDMETHODIMP ParseDisplayName(HWND, IBindCtx*, LPWSTR name, ULONG* eaten,
                                  PIDLIST_RELATIVE* pidl, ULONG* attributes) override {
        try {
            if (!pidl)
                return E_POINTER;
            *pidl = nullptr;
            if (!name)
                return E_INVALIDARG;
            const std::string text = utf16_to_utf8(name);
            IdBytes relative;
            NsNode target;
            HRESULT hr = parse(text, relative);
            if (FAILED(hr))
                return hr;
            // IdBytes carries no terminator, so walk gets a copy with one. That temporary lives
            // until the end of the full expression, long enough for the call.
            if (!walk(self_, reinterpret_cast<LPCITEMIDLIST>(with_end(relative).data()), target))
                return E_INVALIDARG;
            // On input the mask names the attributes the caller asks about; the AND leaves those
            // the target really has.
            if (attributes)
                *attributes &= attributes_of(target);
            // The name is parsed as a whole or not at all, so the count is its full length in
            // UTF-16 units, not in UTF-8 bytes.
            if (eaten)
                *eaten = static_cast<ULONG>(utf8_to_utf16(text).size());
            *pidl = make_list(relative);
            return *pidl ? S_OK : E_OUTOFMEMORY;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    STDMETHODIMP EnumObjects(HWND, SHCONTF flags, IEnumIDList** out) override {
        try {
            if (!out)
                return E_POINTER;
            *out = nullptr;
            std::vector<IdBytes> items;
            switch (self_.kind) {
            case NsNode::Desktop:
                if (flags & SHCONTF_FOLDERS)
                    items.push_back(root_item());
                // The desktop is a merged view: the user's desktop folder comes first, then the
                // common one. A folder without a path is skipped.
                for (bool common : {false, true}) {
                    const std::string folder = desktop_folder(common);
                    if (!folder.empty())
                        list_folder(folder, common, flags, items);
                }
                break;
            case NsNode::Computer:
                if (flags & SHCONTF_FOLDERS)
                    for (char letter : present_drives())
                        items.push_back(drive_item(letter));
                break;
            case NsNode::Drive:
            case NsNode::Folder:
                list_folder(self_.path, false, flags, items);
                break;
            // BindToObject and SHBindToParent refuse to build a folder on a File node, so this
            // case is only a guard.
            case NsNode::File:
                return E_FAIL;
            }
            auto* e = new (std::nothrow) IdEnumerator(std::move(items));
            if (!e)
                return E_OUTOFMEMORY;
            *out = e;
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    STDMETHODIMP BindToObject(PCUIDLIST_RELATIVE pidl, IBindCtx*, REFIID riid,
                              void** ppv) override {
        try {
            if (!ppv)
                return E_POINTER;
            *ppv = nullptr;
            NsNode target;
            // An empty list would name this folder itself, so it is refused along with lists that
            // lead nowhere.
            if (!pidl || pidl->mkid.cb == 0 || !walk(self_, pidl, target))
                return E_INVALIDARG;
            if (target.kind == NsNode::File)
                return E_INVALIDARG; // documents are no folders here
            return make_folder(target, riid, ppv);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    STDMETHODIMP BindToStorage(PCUIDLIST_RELATIVE, IBindCtx*, REFIID, void** ppv) override {
        if (ppv)
            *ppv = nullptr;
        return E_NOTIMPL;
    }

    STDMETHODIMP CompareIDs(LPARAM, PCUIDLIST_RELATIVE a, PCUIDLIST_RELATIVE b) override {
        try {
            NsNode na, nb;
            if (!a || !b || !walk(self_, a, na) || !walk(self_, b, nb))
                return E_INVALIDARG;
            // Sorts the desktop first, then drives and folders, then files. A folder against a
            // file gives 1 - 2 = -1, so the folder comes first whatever the names are.
            auto rank = [](const NsNode& n) {
                return n.kind == NsNode::File ? 2 : n.kind == NsNode::Desktop ? 0 : 1;
            };
            int r = rank(na) - rank(nb);
            if (r == 0) {
                // Within one rank the folded paths decide, so case makes no difference. The kind
                // breaks a tie, which leaves 0 for nodes equal in both.
                const std::string fa = name_fold(na.path), fb = name_fold(nb.path);
                r = fa < fb ? -1 : fa > fb ? 1 : 0;
                if (r == 0 && na.kind != nb.kind)
                    r = na.kind < nb.kind ? -1 : 1;
            }
            // The order travels in the low 16 bits of a success code: -1 becomes 0x0000FFFF, which
            // the caller reads back as a signed short. Returning r itself would make -1 look like
            // a failed HRESULT.
            return MAKE_HRESULT(0, 0, static_cast<unsigned short>(static_cast<short>(r)));
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    STDMETHODIMP CreateViewObject(HWND, REFIID, void** ppv) override {
        if (ppv)
            *ppv = nullptr;
        return E_NOTIMPL;
    }

    STDMETHODIMP GetAttributesOf(UINT count, PCUITEMID_CHILD_ARRAY items, SFGAOF* inOut) override {
        try {
            if (!inOut || (count && !items))
                return E_INVALIDARG;
            // Starts with all bits set so that the ANDs leave what the items have in common. With
            // no items the question is about this folder itself.
            SFGAOF all = count ? ~0u : attributes_of(self_);
            for (UINT i = 0; i < count; ++i) {
                NsNode n;
                if (!items[i] || !walk(self_, items[i], n))
                    return E_INVALIDARG;
                all &= attributes_of(n);
            }
            *inOut &= all;
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    STDMETHODIMP GetUIObjectOf(HWND, UINT count, PCUITEMID_CHILD_ARRAY items, REFIID riid, UINT*,
                               void** ppv) override {
        try {
            if (!ppv)
                return E_POINTER;
            *ppv = nullptr;
            // Data objects are the one kind of UI object offered here; a request for a context
            // menu, say, ends with E_NOINTERFACE.
            if (riid != IID_IDataObject)
                return E_NOINTERFACE;
            LPITEMIDLIST self = make_list(self_.pidl);
            if (!self)
                return E_OUTOFMEMORY;
            // The folder's list is needed only during the call, because its bytes are copied into
            // the data object. SHCreateDataObject catches its own exceptions, so ILFree is reached
            // on failure too.
            HRESULT hr = SHCreateDataObject(self, count, items, nullptr, riid, ppv);
            ILFree(self);
            return hr;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    STDMETHODIMP GetDisplayNameOf(PCUITEMID_CHILD item, SHGDNF flags, STRRET* name) override {
        try {
            if (!name)
                return E_POINTER;
            NsNode n;
            if (!item || !walk(self_, item, n))
                return E_INVALIDARG;
            return to_strret(display_name(n, flags), name);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    STDMETHODIMP SetNameOf(HWND, PCUITEMID_CHILD, LPCWSTR, SHGDNF, PITEMID_CHILD* out) override {
        if (out)
            *out = nullptr;
        return E_NOTIMPL;
    }

private:
    // Appends the two zero bytes (an item size of 0) that end an ID list. It takes the bytes by
    // value, so the caller's copy stays without them.
    static IdBytes with_end(IdBytes bytes) {
        bytes.push_back(0);
        bytes.push_back(0);
        return bytes;
    }

    // The relative list of a name given to this folder.
    HRESULT parse(const std::string& text, IdBytes& relative) const {
        HRESULT hr = E_INVALIDARG;
        if (text.size() >= 2 && (text[0] == '\\' || text[0] == '/') &&
            (text[1] == '\\' || text[1] == '/'))
            return E_INVALIDARG; // network paths are no part of this namespace
        // Setting bit 0x20 lowers an ASCII letter, so 'C' (0x43) becomes 'c' (0x63) and one range
        // test covers both cases. A bare "C:" counts as absolute too.
        const bool absolute = text.size() >= 2 && text[1] == ':' &&
                              ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z');
        switch (self_.kind) {
        case NsNode::Desktop:
        case NsNode::Computer: {
            IdBytes full;
            // My Computer's own parsing name is no path, so it has to be matched before the path
            // rules apply.
            if (self_.kind == NsNode::Desktop && name_iequal(text, kComputerParsing)) {
                relative = root_item();
                return S_OK;
            }
            // On the desktop a plain name is looked up in the user's desktop folder, not in the
            // common one. My Computer takes nothing but drive paths.
            if (!absolute)
                return self_.kind == NsNode::Desktop
                           ? parse_below(desktop_folder(false), text, relative)
                           : E_INVALIDARG;
            if (!pidl_from_path(text, full, hr))
                return hr;
            // pidl_from_path builds a list that starts at the desktop. Seen from My Computer the
            // leading root item must go, or walk would look for My Computer inside itself.
            if (self_.kind == NsNode::Computer) {
                const size_t skip = root_item().size();
                full.erase(full.begin(), full.begin() + static_cast<ptrdiff_t>(skip));
            }
            relative = std::move(full);
            return S_OK;
        }
        case NsNode::Drive:
        case NsNode::Folder:
            // A drive path does not start at this folder, so no relative list is made for it.
            if (absolute)
                return E_INVALIDARG;
            return parse_below(self_.path, text, relative);
        case NsNode::File:
            break;
        }
        return hr;
    }

    // Looks up the components one by one, each inside the path found for the one before. For
    // "docs/a.txt" below C:\x it finds docs in C:\x first, then a.txt in the path returned for
    // docs.
    static HRESULT parse_below(const std::string& base, const std::string& text,
                               IdBytes& relative) {
        if (base.empty())
            return E_INVALIDARG;
        std::string path = base;
        std::vector<std::string> comps;
        std::string rest = text;
        std::replace(rest.begin(), rest.end(), '/', '\\');
        comps = split_windows_path(rest);
        if (comps.empty())
            return E_INVALIDARG;
        for (size_t i = 0; i < comps.size(); ++i) {
            // An ID list can only lead downwards, so "." and ".." have no item to stand for them.
            if (comps[i] == "." || comps[i] == "..")
                return E_INVALIDARG;
            HRESULT hr = S_OK;
            std::string next;
            // A failure before the last component means that a folder on the way is missing, hence
            // "path not found". At the last one the caller gets the error of fs_item itself.
            if (!fs_item(path, comps[i], false, relative, next, hr))
                return i + 1 < comps.size() ? win32_hr(ERROR_PATH_NOT_FOUND) : hr;
            path = next;
        }
        return S_OK;
    }

    NsNode self_;
};

HRESULT make_folder(const NsNode& node, REFIID riid, void** ppv) {
    auto* f = new (std::nothrow) ShellFolder(node);
    if (!f)
        return E_OUTOFMEMORY;
    // After this pair the caller holds the only reference, or the object is gone if riid was
    // refused.
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}
} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API HRESULT WINAPI SHGetDesktopFolder(IShellFolder** out) {
    try {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        return make_folder(desktop_node(), IID_IShellFolder, reinterpret_cast<void**>(out));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI SHGetSpecialFolderLocation(HWND, int csidl, PIDLIST_ABSOLUTE* out) {
    try {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        IdBytes bytes;
        // The flag bits share the int with the folder number and would spoil the comparisons
        // below. They are dropped and not acted on.
        csidl &= ~CSIDL_FLAG_MASK;
        // My Computer has no path to convert, so its list is built directly. For the desktop,
        // bytes stays empty, because the empty list is the desktop.
        if (csidl == CSIDL_DRIVES) {
            bytes = root_item();
        } else if (csidl != CSIDL_DESKTOP) {
            char path[MAX_PATH] = {};
            HRESULT hr = SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
            if (FAILED(hr))
                return hr;
            // S_FALSE passes the FAILED test although the folder does not exist, so it needs a
            // check of its own.
            if (hr == S_FALSE)
                return win32_hr(ERROR_FILE_NOT_FOUND);
            if (!pidl_from_path(acp_to_utf8(path), bytes, hr))
                return hr;
        }
        *out = make_list(bytes);
        return *out ? S_OK : E_OUTOFMEMORY;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API BOOL WINAPI SHGetPathFromIDListA(PCIDLIST_ABSOLUTE pidl, LPSTR path) {
    try {
        if (!pidl || !path)
            return FALSE;
        // Set before anything can fail, so a failed call leaves an empty string in the caller's
        // buffer.
        path[0] = 0;
        NsNode n;
        if (!resolve_pidl(list_bytes(pidl), n))
            return FALSE;
        std::string text;
        if (n.kind == NsNode::Desktop)
            text = desktop_folder(false);
        else if (n.kind == NsNode::Computer)
            return FALSE;
        else
            text = n.path;
        text = utf8_to_acp(text);
        // The size is checked after the conversion, in bytes of the ANSI code page. At most 259
        // bytes plus the terminating zero fit the MAX_PATH (260) buffer that callers must supply.
        if (text.empty() || text.size() >= MAX_PATH)
            return FALSE;
        std::memcpy(path, text.c_str(), text.size() + 1);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

WL_API HRESULT WINAPI SHBindToParent(PCIDLIST_ABSOLUTE pidl, REFIID riid, void** ppv,
                                     PCUITEMID_CHILD* last) {
    try {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (last)
            *last = nullptr;
        if (!pidl)
            return E_INVALIDARG;
        std::vector<ByteView> items = list_items(pidl);
        NsNode parent;
        if (!items.empty()) {
            IdBytes bytes = list_bytes(pidl);
            // Cutting the last item's bytes off the end leaves the parent's list. step then checks
            // that the item really exists below that parent.
            bytes.resize(bytes.size() - items.back().size());
            NsNode child;
            if (!resolve_pidl(bytes, parent) || !step(parent, items.back(), child))
                return E_INVALIDARG;
            if (parent.kind == NsNode::File)
                return E_INVALIDARG;
        }
        HRESULT hr = make_folder(parent, riid, ppv);
        // last points into the caller's own list: it is valid as long as pidl is and must not be
        // freed separately.
        if (SUCCEEDED(hr) && last)
            *last = ILFindLastID(pidl);
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API BOOL WINAPI ILIsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b) {
    try {
        NsNode na, nb;
        // Compares what the lists lead to, not their bytes, so two different encodings of one
        // place are equal. A list that does not resolve equals nothing, not even itself.
        if (!a || !b || !resolve_pidl(list_bytes(a), na) || !resolve_pidl(list_bytes(b), nb))
            return FALSE;
        return na.kind == nb.kind && name_iequal(na.path, nb.path);
    } catch (...) {
        return FALSE;
    }
}

WL_API LPITEMIDLIST WINAPI ILCreateFromPathA(LPCSTR path) {
    try {
        if (!path) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        IdBytes bytes;
        HRESULT hr = S_OK;
        if (!pidl_from_path(acp_to_utf8(path), bytes, hr)) {
            // Codes of the form 0x8007xxxx carry a Win32 error in the low word: 0x80070003 gives
            // 3, ERROR_PATH_NOT_FOUND. Other codes have no Win32 number and become
            // ERROR_INVALID_PARAMETER.
            SetLastError((hr & 0xFFFF0000) == 0x80070000 ? DWORD(hr & 0xFFFF)
                                                         : ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return make_list(bytes);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}
