/*
 * Implements the context menu entry that starts a scan of what is selected in Explorer. The
 * factory creates an extension object, which loads branding and settings in its constructor; the
 * shell then hands it a data object through Initialize, asks for the menu item in QueryContextMenu
 * and runs it through InvokeCommand. Enumerate walks the selection in both of the last two steps,
 * first only to see whether something counts, later to collect the items, and Request passes the
 * resulting plan to DemandScan.dll. Data objects are shared between the steps by menu handle,
 * through the table of menu_table.h. Live objects are counted in g_objects, which decides whether
 * the DLL may be unloaded.
 */
#include "extension.h"

#include "classify.h"
#include "menu_table.h"

#include "common/binding_tables.h"
#include "common/cfgstore_mod.h"
#include "common/demandscan_api.h"
#include "common/languages.h"
#include "common/registry_helpers.h"
#include "common/version_info.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace shellscan {

const CLSID kClsidShellScan = {
    0x3A9F27C4, 0x58B1, 0x4E6D, {0x9C, 0x02, 0x7F, 0x41, 0xD8, 0xE6, 0xB5, 0xA3}};
// Set by DllMain; the string table lookup and the registration depend on it.
HINSTANCE g_module = nullptr;
// Raised and lowered by the constructors and destructors of both COM classes and read by
// DllCanUnloadNow.
std::atomic<long> g_objects{0};

namespace {

constexpr UINT kMenuTextId = 1;
// The white-label check mark of the menu item, and its variant for Japanese systems.
constexpr DWORD kMenuBitmap = 29248;
constexpr DWORD kMenuBitmapJapanese = 29249;
constexpr WORD kLangJapanese = 0x11;

// The result is either empty or ends in a backslash, so callers append file names directly but
// must test for empty first.
std::string InstallFolder() {
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return std::string();
    std::string folder = dir;
    if (folder.back() != '\\')
        folder += '\\';
    return folder;
}

// The menu text of the product language from the string table of this module.
std::string MenuFormat(DWORD language) {
    const LANGID id = ProductLanguageToLangId(language);
    // String tables are stored in blocks of 16, named id / 16 + 1, so id 1 lies in block 1 at
    // position 1. The exact product language is tried first, then the language Windows picks by
    // default.
    HRSRC block = FindResourceExA(g_module, RT_STRING, MAKEINTRESOURCEA(kMenuTextId / 16 + 1), id);
    if (!block)
        block = FindResourceA(g_module, MAKEINTRESOURCEA(kMenuTextId / 16 + 1), RT_STRING);
    if (!block)
        return "Scan with %s";
    const auto* p = static_cast<const uint16_t*>(LockResource(LoadResource(g_module, block)));
    const DWORD words = SizeofResource(g_module, block) / 2;
    DWORD at = 0;
    // Each string is a length word followed by that many UTF-16 units, so a step skips length + 1
    // words. For position 1 that is a single step over string 0; an empty string 0 moves `at` from
    // 0 to 1.
    for (UINT i = 0; p && i < kMenuTextId % 16 && at < words; ++i)
        at += 1 + p[at];
    if (!p || at >= words || p[at] == 0)
        return "Scan with %s";
    // Strings in the table carry no terminator; the extra zero element supplies it for the
    // conversion below.
    std::vector<WCHAR> wide(p[at] + 1, 0);
    // The second bound stops at the end of the resource when the length word claims more than the
    // block holds.
    for (DWORD i = 0; i < p[at] && at + 1 + i < words; ++i)
        wide[i] = p[at + 1 + i];
    char text[520] = "";
    WideCharToMultiByte(CP_ACP, 0, wide.data(), -1, text, sizeof text, nullptr, nullptr);
    return text;
}

// This system keeps no short (8.3) names: a wide name that ANSI cannot hold has no other form.
std::string NoShortPath(const WCHAR*) {
    return std::string();
}

// The parsing name of a child of `parent` in ANSI. *refused for a wide name that no ANSI form
// names (see AnsiParsingName).
bool ParsingName(IShellFolder* parent, PCUITEMID_CHILD child, std::string* out, bool* refused) {
    // There are three outcomes: a usable name, a refused one, or plain failure. Only plain failure
    // lets Enumerate try the shell's path call instead, so *refused must stay untouched on the
    // other paths.
    STRRET name{};
    if (FAILED(parent->GetDisplayNameOf(child, SHGDN_FORPARSING, &name)))
        return false;
    if (name.uType == STRRET_WSTR) {
        const bool ok = name.pOleStr && AnsiParsingName(name.pOleStr, NoShortPath, out);
        // The wide string belongs to the caller of GetDisplayNameOf and is freed whether or not it
        // was usable; CoTaskMemFree accepts null.
        CoTaskMemFree(name.pOleStr);
        *refused = !ok;
        return ok && !out->empty();
    }
    char text[MAX_PATH] = "";
    // Handles the two remaining forms, an ANSI string inside the structure or an offset into the
    // child's id list.
    if (FAILED(StrRetToBufA(&name, child, text, sizeof text)))
        return false;
    *out = text;
    return !out->empty();
}

// The "%s" of a format filled once with `name`; any other '%' is kept as it is.
std::string Fill(const std::string& format, const std::string& name) {
    std::string out;
    bool done = false;
    for (size_t i = 0; i < format.size(); ++i) {
        if (!done && format.compare(i, 2, "%s") == 0) {
            out += name;
            // Skips the 's' as well. The inserted name goes straight to the output and is not
            // searched again, so a "%s" within a product name stays as text.
            ++i;
            done = true;
        } else {
            out += format[i];
        }
    }
    return out;
}

// What Enumerate gathers: `counted` is raised by My Computer and, in the counting pass, by items
// that count for the menu; `items` is filled only in the collecting pass.
struct Selection {
    std::vector<ScanItem> items;
    bool wholeComputer = false;
    int counted = 0;
};

// One object behind two COM interfaces, destroyed by its last Release. It owns a reference on the
// data object, the check mark bitmap and the white-label library, and its methods catch exceptions
// where they do real work because none may cross into the shell.
class Extension final : public IShellExtInit, public IContextMenu {
public:
    Extension() : probe_(SystemProbe()) {
        ++g_objects;
        Load();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        // Both bases contain IUnknown. COM identity needs the same pointer for every IUnknown
        // request, so it is fixed to the IShellExtInit side.
        if (riid == IID_IUnknown || riid == IID_IShellExtInit)
            *ppv = static_cast<IShellExtInit*>(this);
        else if (riid == IID_IContextMenu)
            *ppv = static_cast<IContextMenu*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG r = --refs_;
        if (r == 0)
            delete this;
        // The count is returned from the local copy because the member is gone after the delete.
        return r;
    }

    // Holds its own reference because the data object is used again when the menu is built. A
    // repeated call replaces the previous object and releases it.
    STDMETHODIMP Initialize(PCIDLIST_ABSOLUTE, IDataObject* data, HKEY) override {
        try {
            if (!data)
                return E_NOTIMPL;
            if (data_)
                data_->Release();
            data_ = data;
            data_->AddRef();
            return S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

    STDMETHODIMP QueryContextMenu(HMENU menu, UINT index, UINT first, UINT, UINT flags) override {
        try {
            if (flags == 0 || !menuEnabled_)
                return MAKE_HRESULT(0, 0, 1);
            // The caller wants only the default verb, which this item does not provide.
            if (flags & CMF_DEFAULTONLY)
                return MAKE_HRESULT(0, 0, 0);
            if (!data_)
                return MAKE_HRESULT(0, 0, 0);
            Selection s;
            // The counting pass ends at the first hit, so `counted` serves as a yes or no here,
            // not as a total.
            Enumerate(data_, true, &s);
            if (s.counted == 0)
                return MAKE_HRESULT(0, 0, 0);
            // On Joined no second item is inserted and menu_ is left as it was; the item already
            // in the menu then serves the selection.
            if (EnterDataObject(menu, data_) == Entered::Joined)
                return MAKE_HRESULT(0, 0, 0);
            const std::string text = Fill(MenuFormat(language_), productName_);
            if (InsertMenuA(menu, index, MF_BYPOSITION | MF_STRING | MF_CHECKED, first,
                            text.c_str()))
                if (HBITMAP mark = CheckMark())
                    SetMenuItemBitmaps(menu, index, MF_BYPOSITION, mark, mark);
            // Links this object to the table entries of the menu: InvokeCommand takes its data
            // objects by this handle, and the destructor frees what is left under it.
            menu_ = menu;
            // The code part of the result tells the shell how many command ids, counted from
            // `first`, are taken.
            return MAKE_HRESULT(0, 0, 1);
        } catch (...) {
            return E_FAIL;
        }
    }

    STDMETHODIMP InvokeCommand(CMINVOKECOMMANDINFO* info) override {
        try {
            if (!info)
                return E_INVALIDARG;
            // lpVerb holds either a string pointer or, when the high bits are zero, the offset of
            // the command. One item was added, so only offset 0 is valid and verbs given by name
            // are refused.
            const auto verb = reinterpret_cast<ULONG_PTR>(info->lpVerb);
            if (verb > 0xFFFF || verb != 0)
                return E_INVALIDARG;
            // The references come over to this method, which releases each after the request.
            std::vector<IDataObject*> objects = TakeDataObjects(menu_);
            Selection s;
            // All data objects feed one selection, so a path that occurs in several of them is
            // requested once.
            for (IDataObject* d : objects)
                Enumerate(d, false, &s);
            Request(s);
            for (IDataObject* d : objects)
                d->Release();
            return S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

    STDMETHODIMP GetCommandString(UINT_PTR, UINT type, UINT*, CHAR* name, UINT size) override {
        if (type != GCS_HELPTEXTA)
            return E_NOTIMPL;
        if (name && size) {
            // Cuts the text to the caller's buffer and leaves room for the terminator: size 5
            // gives four characters and a NUL.
            const size_t n = std::min<size_t>(size - 1, std::strlen(kHandlerName));
            std::memcpy(name, kHandlerName, n);
            name[n] = '\0';
        }
        return S_OK;
    }

private:
    ~Extension() {
        if (menu_)
            FreeEntries(menu_);
        if (data_)
            data_->Release();
        if (mark_)
            DeleteObject(mark_);
        // Reset by hand because members are destroyed after the destructor body. The white-label
        // library must be gone before the count drops, since at zero COM may unload this DLL.
        brand_.reset();
        --g_objects;
    }

    // The white-label check mark, loaded on the first menu this object fills and deleted with
    // the object; none without the white-label library or its bitmap.
    HBITMAP CheckMark() {
        // A bitmap is loaded once and reused; after a failed load the handle stays null and the
        // next call tries again.
        if (!mark_ && brand_)
            mark_ = brand_->BrandLabel_LoadBitmap(notJapanese_ ? kMenuBitmap : kMenuBitmapJapanese);
        return mark_;
    }

    // The white-label library (kept for the menu's bitmap), the system's language, product
    // name and language, the menu switch and the network switch of the settings.
    void Load() {
        const std::string folder = InstallFolder();
        if (!folder.empty()) {
            try {
                brand_ = std::make_unique<CLoaderBrandLabelDll>(folder.c_str());
            } catch (...) {
                brand_.reset(); // no white label: no bitmap, no product name, default settings
            }
        }
        // The user interface language of the system: user32.dll's version resource, else the
        // user default.
        notJapanese_ = PRIMARYLANGID(GetSystemUILanguage()) != kLangJapanese;
        language_ = GetProductLanguage();
        productId_ = GetProductId();
        // From here on an early return leaves the member defaults in force: menu shown, network
        // items not allowed, no product name.
        if (!brand_)
            return;
        bool all = true;
        // All of these strings must be present although only number 5 is used. One missing string
        // discards the product name and keeps the settings from being read.
        for (DWORD id : {4u, 5u, 6u, 3u, 1u, 2u, 7u, 8u, 9u, 10u, 11u}) {
            char* text = brand_->BrandLabel_LoadStringBuffer(id, WORD(language_));
            if (!text) {
                all = false;
                break;
            }
            // The copy is limited to 259 characters and must be made before the buffer is freed.
            if (id == 5)
                productName_ = std::string(text, strnlen(text, 259));
            brand_->BrandLabel_FreeStringBuffer(text);
        }
        if (!all) {
            productName_.clear();
            return;
        }
        if (CFGSTORE_MOD_Inicializar(nullptr, folder.c_str(), 0, "ShellScan") != 0)
            return;
        CFGSTORE_HANDLE store = CFGSTORE_MOD_DefaultHandle();
        int read = CFGSTORE_MOD_ReadConfigFile(store, "", nullptr);
        // Results other than 0 and 8 leave the default switches in place.
        if (read == 0 || read == 8) {
            menuEnabled_ = CFGSTORE_MOD_GetDWORD(store, 1, 0x40008) != 0;
            // For other products the network switch is not even read, so network items stay
            // excluded whatever the settings hold.
            if (productId_ == 1 || productId_ == 6 || productId_ == 8)
                networkAllowed_ = CFGSTORE_MOD_GetDWORD(store, 1, 0x40006) != 0;
        }
        // Balances the successful CFGSTORE_MOD_Inicializar above; the paths that return earlier
        // have nothing to close.
        CFGSTORE_MOD_Finalizar();
    }

    // The scan item of a path through the shell: shortcuts give their target.
    bool Classify(const std::string& path, SFGAOF attributes, ScanItem* item, bool* fileSystem) {
        std::string target = path;
        // A link that also reports subfolders is not resolved and is classified by its own path.
        if ((attributes & SFGAO_LINK) && !(attributes & SFGAO_HASSUBFOLDER)) {
            IShellLinkA* link = nullptr;
            if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IShellLinkA, reinterpret_cast<void**>(&link)))) {
                IPersistFile* file = nullptr;
                if (SUCCEEDED(
                        link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
                    WCHAR wide[MAX_PATH] = {};
                    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH);
                    char resolved[MAX_PATH] = "";
                    // The steps depend on each other: the link is loaded, resolved without a
                    // dialog, then asked for its path. GetPath is compared with S_OK because
                    // S_FALSE is a success code that means no path. If a step fails, the shortcut
                    // file itself remains the target.
                    if (SUCCEEDED(file->Load(wide, 0)) &&
                        SUCCEEDED(link->Resolve(nullptr, SLR_NO_UI)) &&
                        link->GetPath(resolved, MAX_PATH, nullptr, SLGP_SHORTPATH) == S_OK &&
                        resolved[0])
                        target = resolved;
                    file->Release();
                }
                link->Release();
            }
            // The attributes passed in describe the shortcut, so they are rebuilt for the target.
            // It counts as a file-system object even when its attributes cannot be read.
            DWORD a = GetFileAttributesA(target.c_str());
            attributes =
                SFGAO_FILESYSTEM |
                (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? SFGAO_FOLDER : 0);
        }
        item->path = target;
        item->kind = KindOfPath(target, probe_);
        *fileSystem = (attributes & SFGAO_FILESYSTEM) != 0;
        return true;
    }

    // Walks the shell id list of a data object. When counting it stops at the first item that
    // would show the menu; otherwise it adds each accepted item to the selection. A data object
    // without the id list format adds nothing.
    void Enumerate(IDataObject* data, bool counting, Selection* s) {
        FORMATETC fmt{static_cast<CLIPFORMAT>(RegisterClipboardFormatA(CFSTR_SHELLIDLIST)), nullptr,
                      DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        if (FAILED(data->GetData(&fmt, &medium)))
            return;
        const SIZE_T size = GlobalSize(medium.hGlobal);
        const auto* base = static_cast<const BYTE*>(GlobalLock(medium.hGlobal));
        const auto* cida = reinterpret_cast<const CIDA*>(base);
        PIDLIST_ABSOLUTE drives = nullptr;
        // The id list of My Computer, compared with each selected item below. If it cannot be had,
        // `drives` stays null and the whole computer is not recognised.
        SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives);
        // Every offset inside the block: the shell's data object is outside input.
        auto inside = [&](UINT offset) { return offset + sizeof(USHORT) <= size; };
        // The block starts with a count, then count + 1 offsets: number 0 is the parent folder,
        // the rest are its children. Two items therefore need 4 + 3 * 4 = 16 bytes. The limit on
        // the count keeps count + 1 from wrapping round to zero and passing the size test.
        if (cida && size >= 2 * sizeof(UINT) && cida->cidl < 0x10000 &&
            (cida->cidl + 1) * sizeof(UINT) + sizeof(UINT) <= size && inside(cida->aoffset[0])) {
            auto folder = reinterpret_cast<LPCITEMIDLIST>(base + cida->aoffset[0]);
            for (UINT i = 1; i <= cida->cidl; ++i) {
                if (counting && s->counted >= 1)
                    break;
                if (!inside(cida->aoffset[i]))
                    continue;
                // Children are relative to the folder, so a full list is built for each; it is a
                // new allocation, freed on both ways out below.
                LPITEMIDLIST full =
                    ILCombine(folder, reinterpret_cast<LPCITEMIDLIST>(base + cida->aoffset[i]));
                if (!full)
                    continue;
                // Tested before any name lookup because My Computer has no file-system path.
                if (drives && ILIsEqual(full, drives)) {
                    s->wholeComputer = true;
                    ++s->counted;
                    ILFree(full);
                    continue;
                }
                std::string path;
                IShellFolder* parent = nullptr;
                PCUITEMID_CHILD last = nullptr;
                // GetAttributesOf reads this value as the set of attributes wanted and overwrites
                // it with those present.
                SFGAOF attributes = SFGAO_LINK | SFGAO_HASSUBFOLDER | SFGAO_FILESYSTEM;
                bool named = false, refused = false, bound = false;
                if (SUCCEEDED(SHBindToParent(full, IID_IShellFolder,
                                             reinterpret_cast<void**>(&parent), &last))) {
                    bound = true;
                    named = ParsingName(parent, last, &path, &refused);
                    if (FAILED(parent->GetAttributesOf(1, &last, &attributes)))
                        attributes = SFGAO_FILESYSTEM;
                    parent->Release();
                }
                // A refused name must not take this way: the ANSI call could return it with
                // substitute characters, which would name another file or none.
                if (!named && !refused) {
                    // The shell's file-system path of the whole list.
                    char buffer[MAX_PATH] = "";
                    named = SHGetPathFromIDListA(full, buffer) && buffer[0];
                    path = buffer;
                    if (!bound)
                        attributes = named ? SFGAO_FILESYSTEM : 0;
                }
                ILFree(full);
                if (!named)
                    continue; // neither a path nor My Computer, or no ANSI name: not classified
                ScanItem item;
                bool fileSystem = false;
                Classify(path, attributes, &item, &fileSystem);
                const bool network = IsNetworkPath(item.path, probe_);
                // With network items not allowed, the first one ends the walk. Items accepted
                // before it stay in the selection; those after it are not looked at.
                if (network && !networkAllowed_)
                    break;
                if (!Accepted(item, fileSystem, networkAllowed_, probe_))
                    continue;
                if (counting) {
                    if (CountsForMenu(item, probe_))
                        ++s->counted;
                } else {
                    AddUnique(&s->items, item);
                }
            }
        }
        if (drives)
            ILFree(drives);
        // The lock goes first, since ReleaseStgMedium may free the block that `base` and `folder`
        // point into.
        GlobalUnlock(medium.hGlobal);
        ReleaseStgMedium(&medium);
    }

    void Request(const Selection& s) {
        if (s.items.empty() && !s.wholeComputer)
            return;
        const std::string folder = InstallFolder();
        // The library is loaded by full path, and the altered search path makes Windows look for
        // its own dependencies in the installation folder too.
        HMODULE library = folder.empty() ? nullptr
                                         : LoadLibraryExA((folder + "DemandScan.dll").c_str(),
                                                          nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!library)
            return;
        auto initialize = reinterpret_cast<DemandScan_Initialize_t*>(
            GetProcAddress(library, "DemandScan_Initialize"));
        auto addRequest = reinterpret_cast<DemandScan_AnadirConfiguracionProceso_t*>(
            GetProcAddress(library, "DemandScan_AnadirConfiguracionProceso"));
        auto addItem = reinterpret_cast<DemandScan_AnadirItem_t*>(
            GetProcAddress(library, "DemandScan_AnadirItem"));
        auto addCompound = reinterpret_cast<DemandScan_AnadirItemCompuesto_t*>(
            GetProcAddress(library, "DemandScan_AnadirItemCompuesto"));
        auto process = reinterpret_cast<DemandScan_ProcesarAnalisis_t*>(
            GetProcAddress(library, "DemandScan_ProcesarAnalisis"));
        auto finalize = reinterpret_cast<DemandScan_Finalize_t*>(
            GetProcAddress(library, "DemandScan_Finalize"));
        // All six exports are checked before the first call, so a library that lacks one is not
        // left half way through a request.
        if (initialize && addRequest && addItem && addCompound && process && finalize) {
            ScanPlan plan = BuildPlan(s.items, s.wholeComputer, probe_);
            initialize();
            addRequest(&plan.request);
            for (auto& item : plan.items) {
                // A local copy gives the item a writable buffer, valid for this turn of the loop.
                std::string path = item.path;
                DEMANDSCAN_ITEM d{item.kind, path.data(), 0xFFFFFFFFu, 0};
                addItem(&d);
            }
            // Added after the single items and before processing starts, so one request covers
            // both.
            if (plan.wholeComputer)
                addCompound(kCompoundComputer);
            process();
            finalize();
        }
        FreeLibrary(library);
    }

    // Starts at 1 for the creator, who must call Release once after QueryInterface.
    std::atomic<ULONG> refs_{1};
    IDataObject* data_ = nullptr;
    HMENU menu_ = nullptr;
    DriveProbe probe_;
    std::unique_ptr<CLoaderBrandLabelDll> brand_;
    HBITMAP mark_ = nullptr;
    bool notJapanese_ = true;
    bool menuEnabled_ = true;
    bool networkAllowed_ = false;
    DWORD language_ = 1;
    DWORD productId_ = 10;
    std::string productName_;
};

class Factory final : public IClassFactory {
public:
    Factory() { ++g_objects; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG r = --refs_;
        if (r == 0)
            delete this;
        return r;
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // Only the two working interfaces can be asked for at creation; IUnknown is refused here
        // although QueryInterface would give it.
        if (riid != IID_IShellExtInit && riid != IID_IContextMenu)
            return E_NOINTERFACE;
        try {
            // The new object holds one reference and QueryInterface adds the caller's, so the
            // Release leaves 1. Had QueryInterface failed, the same Release would delete the
            // object.
            auto* e = new Extension();
            HRESULT hr = e->QueryInterface(riid, ppv);
            e->Release();
            return hr;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    // Locking is not supported, so only live objects keep the DLL loaded.
    STDMETHODIMP LockServer(BOOL) override { return E_FAIL; }

private:
    ~Factory() { --g_objects; }
    std::atomic<ULONG> refs_{1};
};

} // namespace

// Follows the same reference pattern as CreateInstance. An allocation failure leaves as an
// exception, which DllGetClassObject turns into E_OUTOFMEMORY.
HRESULT CreateClassFactory(REFIID riid, void** ppv) {
    auto* f = new Factory();
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}

} // namespace shellscan
