// The shortcut object of CLSID_ShellLink: IShellLinkA over the fields of a .lnk file and
// IPersistFile to load and save one (saves replace the file atomically).
#include "ole/com_internal.h"
#include "kernel/paths.h"
#include "shell_link.h"
#include "shell_namespace.h"
#include "core/textconv.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

// Holds one shortcut in memory as LinkData and offers it through two COM interfaces on the same
// object. Load fills the fields, the setters change them and mark the object dirty, and Save
// writes them back. SetPath and SetIDList meet in set_target, which completes the path and records
// facts about the target; Save reads those facts again. Resolve can look for a moved target only
// once file_ is known from Load or a remembered Save. Strings are kept as UTF-8 and converted from
// and to the ANSI code page in the IShellLinkA methods.
WL_API const IID IID_IShellLinkA = {0x000214EE, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_IPersist = {0x0000010C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_IPersistFile = {0x0000010B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const CLSID CLSID_ShellLink = {0x00021401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace winlayer {
namespace {

// Cuts text that is too long and still ends it with a zero: "abcde" into a buffer of 4 gives
// "abc", and the result is S_OK all the same. Sizes below 1 are refused first because size_t(size)
// - 1 would wrap around at 0.
HRESULT copy_out(const std::string& utf8, LPSTR buf, int size) {
    if (!buf || size <= 0)
        return E_INVALIDARG;
    const std::string a = utf8_to_acp(utf8);
    const size_t n = a.size() < size_t(size) - 1 ? a.size() : size_t(size) - 1;
    std::memcpy(buf, a.data(), n);
    buf[n] = 0;
    return S_OK;
}

// A null string counts as empty, so passing null to one of the plain text setters clears the
// field.
std::string from_acp(LPCSTR s) {
    return s ? acp_to_utf8(s) : std::string();
}

// Uses the wide call, so a name with characters outside the ANSI code page is found as well.
bool exists(const std::string& windows_path) {
    const std::u16string w = utf8_to_utf16(windows_path);
    return GetFileAttributesW(reinterpret_cast<LPCWSTR>(w.c_str())) != INVALID_FILE_ATTRIBUTES;
}

// "C:\a\x.lnk" gives "C:\a". A path without a backslash, such as an empty file_, gives an empty
// string, which Resolve takes as "no folder to search from".
std::string folder_of(const std::string& windows_path) {
    const size_t slash = windows_path.find_last_of('\\');
    if (slash == std::string::npos)
        return {};
    return windows_path.substr(0, slash == 2 ? 3 : slash); // "C:\" keeps its backslash
}

// Writes `bytes` to a temporary file beside `host`, flushes it and renames it over `host`.
HRESULT write_atomically(const std::string& host, const std::vector<uint8_t>& bytes) {
    // The temporary file must be in the same directory because rename cannot cross file systems.
    // The process id keeps two processes that save the same shortcut from sharing it.
    const std::string temp = host + ".wltmp" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EACCES ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        // write may take less than it was given: if 4096 of 10000 bytes go out, the next round
        // offers the other 5904. An interrupted call is simply repeated.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += size_t(n);
    }
    // The data must be on disk before the rename. Otherwise a crash could leave the final name on
    // a file whose content was never written.
    ok = ok && ::fsync(fd) == 0;
    // close stands before "&& ok" so that the descriptor is closed after an earlier failure as
    // well.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), host.c_str()) != 0) {
        // Saved at once, since unlink may overwrite errno.
        const int err = errno;
        ::unlink(temp.c_str());
        return err == EACCES ? E_ACCESSDENIED : E_FAIL;
    }
    return S_OK;
}

class ShellLink final : public IShellLinkA, public IPersistFile {
public:
    // IUnknown (both bases)
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        // Both bases contain an IUnknown. It is answered with the IShellLinkA pointer through
        // either interface, because COM clients compare IUnknown pointers to tell whether two
        // interfaces belong to one object.
        if (riid == IID_IUnknown || riid == IID_IShellLinkA)
            *ppv = static_cast<IShellLinkA*>(this);
        else if (riid == IID_IPersistFile || riid == IID_IPersist)
            *ppv = static_cast<IPersistFile*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is kept in a local because refs_ is gone after delete.
        ULONG r = --refs_;
        if (r == 0)
            delete this;
        return r;
    }

    // IShellLinkA
    STDMETHODIMP GetPath(LPSTR file, int size, WIN32_FIND_DATAA* data, DWORD flags) override {
        try {
            if (!file || size <= 0)
                return E_INVALIDARG;
            // Cleared before the target is checked, so the caller finds zeros, not old data, when
            // the result is S_FALSE.
            if (data)
                std::memset(data, 0, sizeof *data);
            if (link_.target.empty()) {
                file[0] = 0;
                return S_FALSE;
            }
            std::string path = utf8_to_acp(link_.target);
            if (flags & SLGP_SHORTPATH) {
                char shortp[MAX_PATH] = {};
                // The result is 0 on failure and the needed size when the buffer is too small.
                // Only a value from 1 to 259 means that shortp holds the path; otherwise the long
                // path is returned.
                DWORD n = GetShortPathNameA(path.c_str(), shortp, sizeof shortp);
                if (n > 0 && n < sizeof shortp)
                    path = shortp;
            }
            // These values are the ones recorded in the link, not a new look at the disk, so they
            // also work for a target that is gone.
            if (data) {
                data->dwFileAttributes = link_.attributes;
                data->ftCreationTime = link_.created;
                data->ftLastAccessTime = link_.accessed;
                data->ftLastWriteTime = link_.written;
                data->nFileSizeLow = link_.size;
                const std::string name = utf8_to_acp(
                    link_.target.substr(link_.target.find_last_of('\\') == std::string::npos
                                            ? 0
                                            : link_.target.find_last_of('\\') + 1));
                std::snprintf(data->cFileName, sizeof data->cFileName, "%s", name.c_str());
            }
            const size_t n = path.size() < size_t(size) - 1 ? path.size() : size_t(size) - 1;
            std::memcpy(file, path.data(), n);
            file[n] = 0;
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    STDMETHODIMP GetIDList(PIDLIST_ABSOLUTE* pidl) override {
        try {
            if (!pidl)
                return E_POINTER;
            *pidl = nullptr;
            IdBytes bytes;
            HRESULT hr = S_OK;
            // A link without a target and a target that has no ID list give the same answer:
            // S_FALSE and a null list.
            if (link_.target.empty() || !pidl_from_path(link_.target, bytes, hr))
                return S_FALSE;
            *pidl = make_list(bytes);
            return *pidl ? S_OK : E_OUTOFMEMORY;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    STDMETHODIMP SetIDList(PCIDLIST_ABSOLUTE pidl) override {
        try {
            NsNode n;
            // The link stores its target as a path, so a place in the namespace that has none
            // cannot be a target here.
            if (!pidl || !resolve_pidl(list_bytes(pidl), n) || n.path.empty())
                return E_INVALIDARG;
            return set_target(n.path);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    STDMETHODIMP GetDescription(LPSTR name, int size) override {
        return get(link_.description, name, size);
    }
    STDMETHODIMP SetDescription(LPCSTR name) override { return set(link_.description, name); }
    STDMETHODIMP GetWorkingDirectory(LPSTR dir, int size) override {
        return get(link_.working_dir, dir, size);
    }
    STDMETHODIMP SetWorkingDirectory(LPCSTR dir) override { return set(link_.working_dir, dir); }
    STDMETHODIMP GetArguments(LPSTR args, int size) override {
        return get(link_.arguments, args, size);
    }
    STDMETHODIMP SetArguments(LPCSTR args) override { return set(link_.arguments, args); }
    STDMETHODIMP GetHotkey(WORD* hotkey) override {
        if (!hotkey)
            return E_POINTER;
        *hotkey = link_.hotkey;
        return S_OK;
    }
    STDMETHODIMP SetHotkey(WORD hotkey) override {
        link_.hotkey = hotkey;
        dirty_ = true;
        return S_OK;
    }
    STDMETHODIMP GetShowCmd(int* show) override {
        if (!show)
            return E_POINTER;
        *show = static_cast<int>(link_.show);
        return S_OK;
    }
    STDMETHODIMP SetShowCmd(int show) override {
        link_.show = static_cast<uint32_t>(show);
        dirty_ = true;
        return S_OK;
    }
    STDMETHODIMP GetIconLocation(LPSTR path, int size, int* index) override {
        if (!index)
            return E_POINTER;
        *index = link_.icon_index;
        return get(link_.icon_location, path, size);
    }
    STDMETHODIMP SetIconLocation(LPCSTR path, int index) override {
        link_.icon_index = index;
        return set(link_.icon_location, path);
    }
    STDMETHODIMP SetRelativePath(LPCSTR path, DWORD) override {
        return set(link_.relative_path, path);
    }
    STDMETHODIMP Resolve(HWND, DWORD flags) override {
        try {
            if (link_.target.empty())
                return E_FAIL;
            if (exists(link_.target))
                return S_OK;
            // A moved target is looked for by the relative path from the shortcut's folder.
            std::string found;
            const std::string folder = folder_of(file_);
            // The conditions run from left to right: full_windows_path has to fill found before
            // exists looks at it. For C:\a\x.lnk and the relative path ..\b\t.exe it is given
            // C:\a\..\b\t.exe.
            if (!(flags & SLR_NOSEARCH) && !link_.relative_path.empty() && !folder.empty() &&
                full_windows_path(folder + "\\" + link_.relative_path, found) && exists(found)) {
                link_.target = found;
                // Marked before the optional save, so the new target still counts as unsaved when
                // SLR_UPDATE is not given.
                dirty_ = true;
                // Save with a null name writes to file_ and clears dirty_ when it succeeds.
                if ((flags & SLR_UPDATE) && !file_.empty())
                    Save(nullptr, TRUE);
                return S_OK;
            }
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    STDMETHODIMP SetPath(LPCSTR file) override {
        try {
            if (!file || !*file)
                return E_INVALIDARG;
            return set_target(from_acp(file));
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    // IPersistFile
    STDMETHODIMP GetClassID(CLSID* clsid) override {
        if (!clsid)
            return E_POINTER;
        *clsid = CLSID_ShellLink;
        return S_OK;
    }
    STDMETHODIMP IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
    STDMETHODIMP Load(LPCOLESTR file, DWORD) override {
        try {
            if (!file)
                return E_INVALIDARG;
            std::string full, host;
            if (!full_windows_path(utf16_to_utf8(file), full) || !host_path(full, host))
                return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
            // Reads into a local first. If the file cannot be read, the object keeps its earlier
            // fields, file name and dirty state.
            LinkData link;
            HRESULT hr = read_lnk_file(host, folder_of(full), link);
            if (FAILED(hr))
                return hr;
            link_ = std::move(link);
            file_ = full;
            dirty_ = false;
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    STDMETHODIMP Save(LPCOLESTR file, BOOL remember) override {
        try {
            // A null name means the current file; if there is none either, full stays empty and
            // the call is refused.
            std::string full = file_, host;
            if (file && !full_windows_path(utf16_to_utf8(file), full))
                return E_INVALIDARG;
            if (full.empty())
                return E_INVALIDARG;
            if (!host_path(full, host))
                return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
            // Brings size, times and volume up to date just before they are written. If the target
            // cannot be read, the recorded values are written again.
            refresh_target_facts();
            HRESULT hr = write_atomically(host, build_lnk(link_));
            if (FAILED(hr))
                return hr;
            // Saving under another name without remember only writes a copy: the object stays tied
            // to its old file and keeps its dirty state.
            if (remember || !file) {
                file_ = full;
                dirty_ = false;
            }
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    STDMETHODIMP SaveCompleted(LPCOLESTR) override { return S_OK; }
    STDMETHODIMP GetCurFile(LPOLESTR* file) override {
        if (!file)
            return E_POINTER;
        *file = nullptr;
        if (file_.empty())
            return S_FALSE;
        const std::u16string w = utf8_to_utf16(file_);
        // The string passes to the caller, who frees it with CoTaskMemFree. The size includes the
        // terminating zero: 8 characters take 18 bytes.
        auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR)));
        if (!p)
            return E_OUTOFMEMORY;
        std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
        *file = p;
        return S_OK;
    }

private:
    // Private, so that code outside the class cannot delete the object and Release remains the way
    // to end it.
    ~ShellLink() = default;

    HRESULT get(const std::string& field, LPSTR buf, int size) {
        try {
            return copy_out(field, buf, size);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT set(std::string& field, LPCSTR value) {
        try {
            // The conversion comes first: if it throws, neither the field nor dirty_ has changed.
            field = from_acp(value);
            dirty_ = true;
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT set_target(const std::string& path) {
        std::string full = path;
        // Paths that begin with two backslashes are kept as given, without going through
        // full_windows_path.
        const bool unc = path.size() > 2 && path[0] == '\\' && path[1] == '\\';
        if (!unc && !full_windows_path(path, full))
            return E_INVALIDARG;
        // "C:\dir\" is stored as "C:\dir", but a root such as "C:\" has just 3 characters and
        // keeps its backslash, without which it would no longer name the root.
        if (full.size() > 3 && full.back() == '\\')
            full.pop_back();
        link_.target = full;
        dirty_ = true;
        refresh_target_facts();
        return S_OK;
    }

    // Attributes, size and times of an existing target, and its volume.
    void refresh_target_facts() {
        if (link_.target.empty())
            return;
        WIN32_FILE_ATTRIBUTE_DATA fa;
        if (!GetFileAttributesExA(utf8_to_acp(link_.target).c_str(), GetFileExInfoStandard, &fa))
            return;
        link_.attributes = fa.dwFileAttributes;
        // The field has 32 bits. A 5 GiB file (0x140000000) is recorded as 0xFFFFFFFF, because its
        // low half alone would pass for 1 GiB.
        link_.size = fa.nFileSizeHigh ? 0xFFFFFFFFu : fa.nFileSizeLow;
        link_.created = fa.ftCreationTime;
        link_.accessed = fa.ftLastAccessTime;
        link_.written = fa.ftLastWriteTime;
        // Volume facts are read for drive paths only: "D:\games\x.exe" asks about "D:\". For other
        // targets the volume fields stay as they are.
        if (link_.target.size() >= 2 && link_.target[1] == ':') {
            const std::string root = link_.target.substr(0, 2) + "\\";
            link_.drive_type = GetDriveTypeA(root.c_str());
            char label[MAX_PATH] = {};
            DWORD serial = 0;
            if (GetVolumeInformationA(root.c_str(), label, sizeof label, &serial, nullptr, nullptr,
                                      nullptr, 0)) {
                link_.serial = serial;
                link_.volume_label = acp_to_utf8(label);
            }
        }
    }

    // Starts at 1: the creator holds the first reference and has to release it.
    std::atomic<ULONG> refs_{1};
    LinkData link_;
    std::string file_; // the loaded or saved file (Windows path)
    // Set by the setters and by a successful search in Resolve, cleared by Load and by a Save that
    // remembers its file.
    bool dirty_ = false;
};

} // namespace

HRESULT shell_link_class_object(REFIID riid, void** ppv) {
    // A single factory, built on the first call and kept until the process ends, serves all
    // requests.
    static BuiltinClassFactory<ShellLink> factory;
    return factory.QueryInterface(riid, ppv);
}

} // namespace winlayer
