// A context-menu handler for the shell host tests: it reads the selection from the data
// object's "Shell IDList Array", adds two items, and appends what it was asked to the file
// that $SHELLEXT_LOG names ("init <apartment> <items of the folder's list> <paths>",
// "invoke <offset> <paths>").
#include "platform/win32.h"
#include "platform/win32/shlobj.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// {7C1B9E42-3D5A-4F60-8B17-2E9A4C6D0F13}
const CLSID kClass = {0x7C1B9E42, 0x3D5A, 0x4F60, {0x8B, 0x17, 0x2E, 0x9A, 0x4C, 0x6D, 0x0F, 0x13}};
// The registry spelling of kClass. The two must stay equal, or COM would load this module for a
// class that DllGetClassObject then refuses.
constexpr const char* kClassText = "{7C1B9E42-3D5A-4F60-8B17-2E9A4C6D0F13}";
constexpr const char* kApproved =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
// Registration and unregistration both loop over this table, so a type added here is also cleaned
// up. A .lnk file falls under both "*" and "lnkfile", which lets the tests check that the handler
// still shows up once.
constexpr const char* kHandlerTypes[] = {"*", "lnkfile", "Folder", "Drive"};

HINSTANCE g_instance = nullptr;
// Counts the Extension objects alive. DllCanUnloadNow answers from it.
std::atomic<long> g_live{0};

// Opens and closes the file on each call, so a line is written out before the call returns and
// runs in different processes append to one log. With the variable unset or empty nothing is
// logged.
void log_line(const std::string& line) {
    const char* path = std::getenv("SHELLEXT_LOG");
    if (!path || !*path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// The selection's paths, from the CIDA block, and the number of items of its folder's list.
std::vector<std::string> selection(IDataObject* data, int& folder_items) {
    std::vector<std::string> out;
    FORMATETC fmt{static_cast<CLIPFORMAT>(RegisterClipboardFormatA(CFSTR_SHELLIDLIST)), nullptr,
                  DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    // On failure folder_items keeps the caller's value and the result is empty.
    if (FAILED(data->GetData(&fmt, &medium)))
        return out;
    const SIZE_T size = GlobalSize(medium.hGlobal);
    auto* cida = static_cast<const CIDA*>(GlobalLock(medium.hGlobal));
    // The size is tested before cidl is read. The block needs the count and cidl + 1 offsets, the
    // folder's first: one item takes (1 + 1) * 4 + 4 = 12 bytes.
    if (cida && size >= sizeof(UINT) * 2 && (cida->cidl + 1) * sizeof(UINT) + 4 <= size) {
        auto* base = reinterpret_cast<const BYTE*>(cida);
        auto folder = reinterpret_cast<LPCITEMIDLIST>(base + cida->aoffset[0]);
        folder_items = 0;
        // An item list ends with an entry whose cb is 0, so the desktop's own empty list counts 0
        // and a folder on a drive, such as C:\Sel, counts 3: computer, drive, folder.
        for (LPCITEMIDLIST p = folder; p && p->mkid.cb; p = ILGetNext(p))
            ++folder_items;
        for (UINT i = 1; i <= cida->cidl; ++i) {
            LPITEMIDLIST full =
                ILCombine(folder, reinterpret_cast<LPCITEMIDLIST>(base + cida->aoffset[i]));
            char path[MAX_PATH] = {};
            // An item without a file system path still adds a "?", so the vector's size stays the
            // number of items selected.
            out.push_back(full && SHGetPathFromIDListA(full, path) ? path : "?");
            ILFree(full);
        }
    }
    // Unlocked first, because ReleaseStgMedium may free the block.
    GlobalUnlock(medium.hGlobal);
    ReleaseStgMedium(&medium);
    return out;
}

// Two paths give "a|b". A Windows file name cannot contain "|", so the log line stays unambiguous.
std::string joined(const std::vector<std::string>& paths) {
    std::string s;
    for (const std::string& p : paths)
        s += (s.empty() ? "" : "|") + p;
    return s;
}

// One object serves one menu: Initialize stores the selection in paths_, QueryContextMenu shows
// its size, and InvokeCommand logs it again. Commands are known by their offset from the first id,
// 0 or 1, and the three menu methods must agree on that numbering.
class Extension final : public IShellExtInit, public IContextMenu {
public:
    Extension() { ++g_live; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        // Both bases carry an IUnknown. Answering IID_IUnknown through the same base each time
        // gives the object one COM identity.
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
        // The count is kept in a local, since refs_ no longer exists after the delete.
        ULONG r = --refs_;
        if (r == 0)
            delete this;
        return r;
    }

    STDMETHODIMP Initialize(PCIDLIST_ABSOLUTE, IDataObject* data, HKEY) override {
        if (!data)
            return E_NOTIMPL;
        // Stays -1 in the log when the selection could not be read, which sets that apart from 0,
        // the desktop.
        int folder_items = -1;
        paths_ = selection(data, folder_items);
        // A nested join of the caller's apartment answers S_FALSE for a single-threaded one.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // S_FALSE is a success too and needs its own CoUninitialize. A multithreaded caller gets a
        // failure code instead, which must not be balanced, and is logged as "other".
        if (SUCCEEDED(hr))
            CoUninitialize();
        log_line(std::string("init ") + (hr == S_FALSE ? "sta " : "other ") +
                 std::to_string(folder_items) + " " + joined(paths_));
        return S_OK;
    }
    STDMETHODIMP QueryContextMenu(HMENU menu, UINT index, UINT first, UINT, UINT flags) override {
        // A caller that wants only the default item gets none, and the code 0 says that no ids
        // were used.
        if (flags & CMF_DEFAULTONLY)
            return MAKE_HRESULT(0, 0, 0);
        const std::string text = "Test scan (" + std::to_string(paths_.size()) + ")";
        InsertMenuA(menu, index, MF_BYPOSITION | MF_STRING | MF_CHECKED, first, text.c_str());
        InsertMenuA(menu, index + 1, MF_BYPOSITION | MF_STRING, first + 1, "Test other");
        // The code part is the highest offset used plus one: offsets 0 and 1 give 2. It must grow
        // with each item added, or the host may hand out the same ids again.
        return MAKE_HRESULT(0, 0, 2);
    }
    STDMETHODIMP InvokeCommand(CMINVOKECOMMANDINFO* info) override {
        // lpVerb holds either a small offset or a pointer to a verb's name. Names and offsets from
        // 2 up are refused before anything is logged, so a refused command leaves no "invoke"
        // line.
        const auto verb = reinterpret_cast<ULONG_PTR>(info->lpVerb);
        if (verb > 0xFFFF || verb > 1)
            return E_INVALIDARG;
        log_line("invoke " + std::to_string(verb) + " " + joined(paths_));
        return S_OK;
    }
    STDMETHODIMP GetCommandString(UINT_PTR command, UINT type, UINT*, CHAR* name,
                                  UINT size) override {
        // Only the ANSI help text is offered. Requests for verbs or for wide text get E_NOTIMPL.
        if (type != GCS_HELPTEXTA || command > 1 || !name || size == 0)
            return E_NOTIMPL;
        std::snprintf(name, size, "%s", command == 0 ? "Scans the selection" : "Another");
        return S_OK;
    }

private:
    // Private, so that an Extension can only end through Release.
    ~Extension() { --g_live; }
    // Starts at 1, the reference that CreateInstance holds and gives back.
    std::atomic<ULONG> refs_{1};
    std::vector<std::string> paths_;
};

// A single static object that lives as long as the module, so its reference counts are constants
// and QueryInterface hands it out without counting.
class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* e = new Extension;
        HRESULT hr = e->QueryInterface(riid, ppv);
        // Drops the creator's reference. After a successful QueryInterface the count goes from 2
        // to 1 and the caller owns the object; after a failed one it goes from 1 to 0 and the
        // object is deleted.
        e->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};
Factory g_factory;

// Creates the key if needed and writes one string. A null name sets the key's default value.
bool set_text(HKEY root, const std::string& key, const char* name, const std::string& value) {
    HKEY k;
    if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // REG_SZ data includes the terminating zero, hence size() + 1.
    LONG rc = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1));
    RegCloseKey(k);
    return rc == ERROR_SUCCESS;
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // DllRegisterServer needs this handle to find the DLL's own path; a null one would name the
    // host program.
    if (reason == DLL_PROCESS_ATTACH)
        g_instance = instance;
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (clsid != kClass || riid != IID_IClassFactory) {
        *ppv = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() {
    return g_live.load() == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
    char module[MAX_PATH] = {};
    GetModuleFileNameA(g_instance, module, sizeof module);
    const std::string cls = std::string("CLSID\\") + kClassText;
    // The chain stops at the first failure and leaves the earlier entries in place. "Apartment"
    // makes COM create the object directly in a single-threaded caller's apartment, which
    // Initialize then logs as "sta".
    bool ok = set_text(HKEY_LOCAL_MACHINE, kApproved, kClassText, "Test Shell Extension") &&
              set_text(HKEY_CLASSES_ROOT, cls, nullptr, "Test Shell Extension") &&
              set_text(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", nullptr, module) &&
              set_text(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", "ThreadingModel", "Apartment");
    for (const char* type : kHandlerTypes)
        ok = ok && set_text(HKEY_CLASSES_ROOT,
                            std::string(type) + "\\shellex\\ContextMenuHandlers\\TestExt", nullptr,
                            kClassText);
    return ok ? S_OK : E_FAIL;
}

// Results are ignored, so it also succeeds when some or all entries are already gone.
STDAPI DllUnregisterServer() {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApproved, 0, KEY_WRITE, &k) == ERROR_SUCCESS) {
        // The Approved key is shared with other extensions, so only this class's value goes, not
        // the key.
        RegDeleteValueA(k, kClassText);
        RegCloseKey(k);
    }
    RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + kClassText).c_str());
    for (const char* type : kHandlerTypes)
        RegDeleteTreeA(HKEY_CLASSES_ROOT,
                       (std::string(type) + "\\shellex\\ContextMenuHandlers\\TestExt").c_str());
    return S_OK;
}
