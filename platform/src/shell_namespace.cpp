// The shell namespace over the machine root: the desktop (My Computer and the items of the
// user's and the common desktop folders), My Computer (the drives) and file-system folders as
// IShellFolder objects, their enumerators, and the namespace functions.
#include "shell_namespace.h"

#include "com_internal.h"
#include "paths.h"
#include "shell_link.h"
#include "textconv.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

// Models the shell as a tree of places, where an NsNode holds a place's kind, path and absolute
// list, and step moves to a child by decoding a single item. ShellFolder wraps one node and
// resolves the lists it is given by walking from that node; the exported functions start at the
// desktop through resolve_pidl. The way back, from text to items, goes through fs_item, which
// looks up each component on disk and takes its stored spelling. No place is cached, so
// attributes, drives and listings are read anew at each call. The try blocks at the entry points
// turn C++ exceptions into failure results, since callers across the COM boundary cannot handle
// them.
WL_API const IID IID_IEnumIDList = {0x000214F2, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_IShellFolder = {0x000214E6, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_IShellExtInit = {0x000214E8, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_IContextMenu = {0x000214E4, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const CLSID CLSID_MyComputer = {
    0x20D04FE0, 0x3AEA, 0x1069, {0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D}};

namespace winlayer {
namespace {

// The text form of CLSID_MyComputer above, so the two must stay in step. display_name hands this
// string out as the parsing name and ShellFolder::parse accepts it again on the desktop.
constexpr const char* kComputerParsing = "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
constexpr const char* kComputerName = "My Computer";
constexpr const char* kDesktopName = "Desktop";

HRESULT win32_hr(DWORD code) {
    return HRESULT_FROM_WIN32(code);
}

// Drive roots already end in a backslash and other folders do not: "C:\" and "Temp" give
// "C:\Temp", then "C:\Temp" and "a" give "C:\Temp\a" without a doubled separator.
std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '\\')
        return folder + name;
    return folder + "\\" + name;
}

// The length test has to come first, because for a string shorter than the tail the unsigned
// subtraction would wrap and substr would throw.
bool iends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && name_iequal(std::string_view(s).substr(s.size() - n), tail);
}

// The user's (or the common) desktop folder as a Windows path; empty when unknown.
std::string desktop_folder(bool common) {
    char buf[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr,
                                common ? CSIDL_COMMON_DESKTOPDIRECTORY : CSIDL_DESKTOPDIRECTORY,
                                nullptr, SHGFP_TYPE_CURRENT, buf)))
        return {};
    // The names as the disk has them, as for every other item of the namespace.
    std::string path = acp_to_utf8(buf), host;
    // Only a folder that exists can be read back in its stored spelling. Otherwise the configured
    // path is returned as it is, so a non-empty result does not prove that the folder is there.
    if (host_path(path, host) && ::access(host.c_str(), F_OK) == 0)
        return windows_path(host);
    return path;
}

// The fields keep these defaults when the path cannot be mapped or stat fails, so check exists
// before relying on the others.
struct FileFacts {
    bool exists = false;
    bool folder = false;
    uint32_t size = 0;
    uint32_t attributes = 0;
    std::string name; // as stored
};

FileFacts facts_of(const std::string& windows_path) {
    FileFacts f;
    std::string host;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory on the host counts as a folder.
    if (!host_path(windows_path, host) || ::stat(host.c_str(), &st) != 0)
        return f;
    f.exists = true;
    f.folder = S_ISDIR(st.st_mode);
    // The field has 32 bits, so larger sizes are clamped: a 5 GiB file is reported as 0xFFFFFFFF,
    // where a plain cast would wrap to 1 GiB.
    f.size = st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    const std::u16string w = utf8_to_utf16(windows_path);
    const DWORD a = GetFileAttributesW(reinterpret_cast<LPCWSTR>(w.c_str()));
    // The failure value has all bits set and would otherwise read as hidden, read-only and
    // everything else at once.
    f.attributes = a == INVALID_FILE_ATTRIBUTES ? 0 : a;
    const size_t slash = host.find_last_of('/');
    f.name = slash == std::string::npos ? host : host.substr(slash + 1);
    return f;
}

bool has_subfolder(const std::string& windows_path) {
    std::string host;
    if (!host_path(windows_path, host))
        return false;
    // The error_code overloads make an unreadable folder count as one without subfolders instead
    // of throwing. The loop ends at the first directory found, so the cost depends on how early
    // one turns up.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec))
            return true;
    return false;
}

// The item of an existing file or folder `name` inside `folder`.
bool fs_item(const std::string& folder, const std::string& name, bool common, IdBytes& out,
             std::string& path, HRESULT& hr) {
    path = join(folder, name);
    FileFacts f = facts_of(path);
    if (!f.exists) {
        // Reported for whichever component is missing. The callers know the position and replace
        // it with ERROR_PATH_NOT_FOUND when further components follow.
        hr = win32_hr(ERROR_FILE_NOT_FOUND);
        return false;
    }
    ShellItem item;
    item.kind = f.folder ? ShellItem::Folder : ShellItem::File;
    item.common = common;
    item.size = f.folder ? 0 : f.size;
    item.attributes = static_cast<uint16_t>(f.attributes);
    item.name = f.name;
    // Rebuilt with the stored name, so that the next component is joined to the spelling on disk
    // and not to what the caller typed.
    path = join(folder, f.name);
    IdBytes bytes = encode_item(item);
    if (bytes.empty()) {
        hr = E_INVALIDARG;
        return false;
    }
    // Appends instead of assigning: callers pass the same buffer for each component, and the list
    // grows by one item per call.
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

IdBytes root_item() {
    ShellItem item;
    item.kind = ShellItem::Root;
    item.clsid = CLSID_MyComputer;
    return encode_item(item);
}

IdBytes drive_item(char letter) {
    ShellItem item;
    item.kind = ShellItem::Drive;
    item.drive = letter;
    return encode_item(item);
}

// One step down from `at` through the item `id`.
bool step(const NsNode& at, ByteView id, NsNode& out) {
    ShellItem item;
    if (!decode_item(id, item))
        return false;
    // out is reset before at is read, so the two must be different objects. walk and resolve_pidl
    // therefore pass a fresh node for each step.
    out = NsNode();
    out.pidl = at.pidl;
    out.pidl.insert(out.pidl.end(), id.data(), id.data() + id.size());
    const bool fs = item.kind == ShellItem::Folder || item.kind == ShellItem::File;
    // The parent's kind decides which items are valid below it. My Computer takes drives alone,
    // drives and folders take file-system items, the desktop takes My Computer or file-system
    // items, and a file has no children.
    switch (at.kind) {
    case NsNode::Desktop:
        if (item.kind == ShellItem::Root && item.clsid == CLSID_MyComputer) {
            out.kind = NsNode::Computer;
            return true;
        }
        if (!fs)
            return false;
        // The desktop merges two folders, and the flag stored in the item tells which of them it
        // came from. Without it, an item of the common desktop would resolve to a path in the
        // user's folder.
        out.path = desktop_folder(item.common);
        if (out.path.empty())
            return false;
        break;
    case NsNode::Computer:
        if (item.kind != ShellItem::Drive)
            return false;
        out.kind = NsNode::Drive;
        out.path = std::string(1, item.drive) + ":\\";
        return true;
    case NsNode::Drive:
    case NsNode::Folder:
        // A desktop item of the common desktop belongs to that folder only.
        if (!fs || (item.common && !name_iequal(at.path, desktop_folder(true))))
            return false;
        out.path = at.path;
        break;
    case NsNode::File:
        return false;
    }
    // Just file-system items get this far. Kind and name come from the item's bytes without a look
    // at the disk, so a node can stand for something that has since been deleted.
    out.kind = item.kind == ShellItem::Folder ? NsNode::Folder : NsNode::File;
    out.path = join(out.path, item.name);
    return true;
}

// Advances a private copy and assigns out at the end, so a failed walk leaves the caller's node
// unchanged. A list without items yields the starting node itself.
bool walk(const NsNode& from, LPCITEMIDLIST relative, NsNode& out) {
    NsNode at = from;
    for (const ByteView& id : list_items(relative)) {
        NsNode next;
        if (!step(at, id, next))
            return false;
        at = std::move(next);
    }
    out = std::move(at);
    return true;
}

// The desktop's absolute list has no items, so a default node, with its empty pidl and path,
// already is the desktop.
NsNode desktop_node() {
    return NsNode();
}

// The attributes of a place.
SFGAOF attributes_of(const NsNode& n) {
    // The desktop, My Computer and drives get fixed flags without touching the disk. Folders and
    // files fall through to the facts read below.
    switch (n.kind) {
    case NsNode::Desktop:
        return SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_FILESYSANCESTOR | SFGAO_FILESYSTEM;
    case NsNode::Computer:
        return SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_FILESYSANCESTOR;
    case NsNode::Drive:
        return SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_FILESYSANCESTOR | SFGAO_FILESYSTEM |
               SFGAO_CANLINK;
    case NsNode::Folder:
    case NsNode::File:
        break;
    }
    FileFacts f = facts_of(n.path);
    SFGAOF a = SFGAO_FILESYSTEM | SFGAO_CANCOPY | SFGAO_CANLINK;
    if (f.attributes & FILE_ATTRIBUTE_HIDDEN)
        a |= SFGAO_HIDDEN;
    if (f.attributes & FILE_ATTRIBUTE_READONLY)
        a |= SFGAO_READONLY;
    if (f.folder) {
        a |= SFGAO_FOLDER | SFGAO_FILESYSANCESTOR;
        if (has_subfolder(n.path))
            a |= SFGAO_HASSUBFOLDER;
    } else if (iends_with(n.path, ".lnk")) {
        // A shortcut takes the folder attributes of a folder it points at.
        a |= SFGAO_LINK;
        std::string host;
        LinkData link;
        // The folder part of the shortcut's own path, handed to the reader along with the host
        // file.
        const size_t slash = n.path.find_last_of('\\');
        if (host_path(n.path, host) &&
            SUCCEEDED(read_lnk_file(host, n.path.substr(0, slash), link)) && !link.target.empty()) {
            FileFacts t = facts_of(link.target);
            // A target that is gone or is a file adds nothing. SFGAO_FILESYSANCESTOR is not taken
            // over either, and the node remains a File, so BindToObject still refuses a shortcut
            // to a folder.
            if (t.exists && t.folder) {
                a |= SFGAO_FOLDER;
                if (has_subfolder(link.target))
                    a |= SFGAO_HASSUBFOLDER;
            }
        }
    }
    return a;
}

std::string drive_display_name(char letter) {
    const std::string root = std::string(1, letter) + ":\\";
    char label[MAX_PATH] = {};
    std::string name;
    // A non-empty volume label wins; otherwise the drive type supplies the name. A volume D
    // labelled "Data" shows as "Data (D:)", an unlabelled fixed disk C as "Local Disk (C:)".
    if (GetVolumeInformationA(root.c_str(), label, sizeof label, nullptr, nullptr, nullptr, nullptr,
                              0) &&
        label[0])
        name = acp_to_utf8(label);
    else
        switch (GetDriveTypeA(root.c_str())) {
        case DRIVE_REMOVABLE:
            name = "Removable Disk";
            break;
        case DRIVE_CDROM:
            name = "CD Drive";
            break;
        case DRIVE_REMOTE:
            name = "Network Drive";
            break;
        default:
            name = "Local Disk";
        }
    return name + " (" + letter + ":)";
}

std::string last_name(const std::string& path) {
    const size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For C:\Docs\a.lnk the result is the full path with SHGDN_FORPARSING, "a.lnk" when SHGDN_INFOLDER
// is added, and "a" without SHGDN_FORPARSING. The extension is cut in the last case alone, since a
// parsing name has to lead back to the file.
std::string display_name(const NsNode& n, SHGDNF flags) {
    const bool parsing = (flags & SHGDN_FORPARSING) != 0;
    const bool infolder = (flags & SHGDN_INFOLDER) != 0;
    switch (n.kind) {
    case NsNode::Desktop:
        return parsing ? desktop_folder(false) : kDesktopName;
    case NsNode::Computer:
        return parsing ? kComputerParsing : kComputerName;
    case NsNode::Drive:
        return parsing ? n.path : drive_display_name(n.path[0]);
    case NsNode::Folder:
    case NsNode::File:
        break;
    }
    if (parsing)
        return infolder ? last_name(n.path) : n.path;
    std::string name = last_name(n.path);
    if (n.kind == NsNode::File && iends_with(name, ".lnk"))
        name.resize(name.size() - 4); // shortcuts never show their extension
    return name;
}

// The text is copied, with its terminator, into CoTaskMemAlloc memory that passes to the caller
// through the STRRET and has to be freed there. When the allocation fails, out is left untouched.
HRESULT to_strret(const std::string& text, STRRET* out) {
    const std::u16string w = utf8_to_utf16(text);
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR)));
    if (!p)
        return E_OUTOFMEMORY;
    std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    out->uType = STRRET_WSTR;
    out->pOleStr = p;
    return S_OK;
}

// Children of a file-system folder, filtered by SHCONTF flags.
void list_folder(const std::string& folder, bool common, SHCONTF flags, std::vector<IdBytes>& out) {
    const std::u16string pattern = utf8_to_utf16(join(folder, "*"));
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(reinterpret_cast<LPCWSTR>(pattern.c_str()), &fd);
    // A folder that cannot be read contributes no items, so the enumeration comes out shorter but
    // does not fail.
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::string name = utf16_to_utf8(fd.cFileName);
        if (name == "." || name == "..")
            continue;
        const bool dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // Folders and files are asked for by separate flags; a caller that sets neither gets an
        // empty listing.
        if (dir ? !(flags & SHCONTF_FOLDERS) : !(flags & SHCONTF_NONFOLDERS))
            continue;
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) && !(flags & SHCONTF_INCLUDEHIDDEN))
            continue;
        ShellItem item;
        item.kind = dir ? ShellItem::Folder : ShellItem::File;
        item.common = common;
        // A non-zero high word means 4 GiB or more and is clamped as in facts_of, so a listed item
        // and one built by fs_item carry the same size for the same file.
        item.size = dir ? 0 : (fd.nFileSizeHigh ? 0xFFFFFFFFu : fd.nFileSizeLow);
        item.attributes = static_cast<uint16_t>(fd.dwFileAttributes);
        item.name = name;
        IdBytes bytes = encode_item(item);
        // A name that cannot be encoded as an item is left out, and the rest of the folder is
        // still listed.
        if (!bytes.empty())
            out.push_back(std::move(bytes));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

// Owns a snapshot of the items, so changes on disk after EnumObjects do not show up. next_ is the
// cursor and stays within 0 and items_.size() in each method.
class IdEnumerator final : public SingleInterfaceObject<IEnumIDList, IID_IEnumIDList> {
public:
    explicit IdEnumerator(std::vector<IdBytes> items) : items_(std::move(items)) {}

    STDMETHODIMP Next(ULONG count, PITEMID_CHILD* items, ULONG* fetched) override {
        try {
            // fetched may be null for a count of at most one, because with more the caller could
            // not tell how many slots were filled.
            if (!items || (count > 1 && !fetched))
                return E_POINTER;
            ULONG n = 0;
            while (n < count && next_ < items_.size()) {
                items[n] = make_list(items_[next_]);
                // An allocation failure ends the batch with the cursor still on this item. The
                // lists already delivered remain the caller's, and the next call tries the item
                // again.
                if (!items[n])
                    break;
                ++n;
                ++next_;
            }
            if (fetched)
                *fetched = n;
            // A short batch is not an error: with 5 items left and a count of 8, five lists are
            // delivered with S_FALSE.
            return n == count ? S_OK : S_FALSE;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    STDMETHODIMP Skip(ULONG count) override {
        // Limiting the move to what is left keeps the cursor from passing the end: with 3 items
        // left, Skip(5) advances by 3 and returns S_FALSE.
        const size_t left = items_.size() - next_;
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
        // The clone has its own copy of the items and starts at the same position; from then on
        // the two cursors move independently.
        e->next_ = next_;
        *out = e;
        return S_OK;
    }

private:
    std::vector<IdBytes> items_;
    size_t next_ = 0;
};

// Declared ahead because BindToObject creates further ShellFolder objects through it, while its
// definition needs the complete class.
HRESULT make_folder(const NsNode& node, REFIID riid, void** ppv);

// One class serves the desktop, My Computer, drives and folders, with self_.kind selecting the
// behaviour. self_ does not change after construction, and the lists passed in are resolved
// relative to it through walk.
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
            // Works in two passes: parse turns the text into item bytes, then walk follows those
            // bytes to a node. The second pass confirms that the new list resolves from this
            // folder and supplies the place whose attributes are reported.
            HRESULT hr = parse(text, relative);
            if (FAILED(hr))
                return hr;
            // walk expects a terminated list, while relative is kept without its terminator for
            // make_list. The temporary made by with_end lives until the call returns, so the
            // pointer stays valid long enough.
            if (!walk(self_, reinterpret_cast<LPCITEMIDLIST>(with_end(relative).data()), target))
                return E_INVALIDARG;
            // On entry the value holds the bits the caller asks about, so the result is masked and
            // not assigned.
            if (attributes)
                *attributes &= attributes_of(target);
            // Counted in UTF-16 units, as the caller's string is UTF-16 and the size of the UTF-8
            // text would be too large for non-ASCII names.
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
                // The user's folder is listed before the common one. A name present in both
                // appears twice, and the common flag keeps the two items apart.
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
            // An empty list would name this folder itself and is refused, so a successful bind
            // leads at least one level down.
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
            // Puts folders, drives and My Computer before files, whatever their names are.
            auto rank = [](const NsNode& n) {
                return n.kind == NsNode::File ? 2 : n.kind == NsNode::Desktop ? 0 : 1;
            };
            int r = rank(na) - rank(nb);
            if (r == 0) {
                // Compares the resolved paths and not the item bytes, so a changed size or
                // attribute inside an item does not affect the order. Folding makes the comparison
                // ignore case.
                const std::string fa = name_fold(na.path), fb = name_fold(nb.path);
                r = fa < fb ? -1 : fa > fb ? 1 : 0;
                // Places with the same path but different kinds must not compare as equal, so the
                // kind decides last.
                if (r == 0 && na.kind != nb.kind)
                    r = na.kind < nb.kind ? -1 : 1;
            }
            // The order travels in the low word of a success code, which the caller reads back as
            // a signed short: -1 is returned as 0x0000FFFF.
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
            // Starting from all bits set, the loop keeps only what the items have in common; a
            // count of zero asks about this folder itself. The result is then masked with the
            // caller's bits, and a list that fails to resolve leaves them unchanged.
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
            if (riid != IID_IDataObject)
                return E_NOINTERFACE;
            // The data object is created from the folder's absolute list plus the child items.
            // This copy is needed just for the call and is freed whether or not the call succeeds.
            LPITEMIDLIST self = make_list(self_.pidl);
            if (!self)
                return E_OUTOFMEMORY;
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
        // Setting bit 0x20 turns an upper-case ASCII letter into lower case, 'C' (0x43) into 'c'
        // (0x63), so one range test covers both.
        const bool absolute = text.size() >= 2 && text[1] == ':' &&
                              ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z');
        switch (self_.kind) {
        case NsNode::Desktop:
        case NsNode::Computer: {
            IdBytes full;
            if (self_.kind == NsNode::Desktop && name_iequal(text, kComputerParsing)) {
                relative = root_item();
                return S_OK;
            }
            // Relative text on the desktop is looked up in the user's desktop folder. My Computer
            // has no folder behind it and takes absolute paths only.
            if (!absolute)
                return self_.kind == NsNode::Desktop
                           ? parse_below(desktop_folder(false), text, relative)
                           : E_INVALIDARG;
            if (!pidl_from_path(text, full, hr))
                return hr;
            // The list built from a path starts at the desktop. Seen from My Computer its first
            // item has to go: for C:\Temp, the items My Computer, C:, Temp become C:, Temp.
            if (self_.kind == NsNode::Computer) {
                const size_t skip = root_item().size();
                full.erase(full.begin(), full.begin() + static_cast<ptrdiff_t>(skip));
            }
            relative = std::move(full);
            return S_OK;
        }
        case NsNode::Drive:
        case NsNode::Folder:
            // The result must be relative to this folder, which the list of an absolute path is
            // not.
            if (absolute)
                return E_INVALIDARG;
            return parse_below(self_.path, text, relative);
        case NsNode::File:
            break;
        }
        return hr;
    }

    static HRESULT parse_below(const std::string& base, const std::string& text,
                               IdBytes& relative) {
        if (base.empty())
            return E_INVALIDARG;
        std::string path = base;
        std::vector<std::string> comps;
        std::string rest = text;
        // Both separators are accepted, so "a/b" and "a\b" lead to the same two items.
        std::replace(rest.begin(), rest.end(), '/', '\\');
        comps = split_windows_path(rest);
        if (comps.empty())
            return E_INVALIDARG;
        for (size_t i = 0; i < comps.size(); ++i) {
            // Each item means one step down, so a list has no way to express the current or the
            // parent folder.
            if (comps[i] == "." || comps[i] == "..")
                return E_INVALIDARG;
            HRESULT hr = S_OK;
            std::string next;
            // For "a\b\c", a missing b gives ERROR_PATH_NOT_FOUND and a missing c gives
            // ERROR_FILE_NOT_FOUND. relative may already hold the leading items by then, so it is
            // of use only after success.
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
    // QueryInterface takes the caller's reference and Release drops the one from creation. If the
    // interface is not supported, that Release destroys the object.
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}

} // namespace

bool resolve_pidl(const IdBytes& absolute, NsNode& out) {
    std::vector<ByteView> items;
    IdBytes list = absolute;
    // IdBytes carry no terminator, so the two zero bytes are added to a copy before the list is
    // split.
    list.push_back(0);
    list.push_back(0);
    if (!split_list(ByteView(list.data(), list.size()), items))
        return false;
    NsNode at = desktop_node();
    for (const ByteView& id : items) {
        NsNode next;
        if (!step(at, id, next))
            return false;
        at = std::move(next);
    }
    out = std::move(at);
    return true;
}

bool pidl_from_path(const std::string& windows_path, IdBytes& out, HRESULT& hr) {
    out.clear();
    std::string full;
    if (windows_path.empty() || !full_windows_path(windows_path, full)) {
        hr = E_INVALIDARG;
        return false;
    }
    std::vector<std::string> comps = split_windows_path(full);
    // The first component must be a drive such as "C:", since each list built here passes through
    // My Computer and a drive.
    if (comps.empty() || comps[0].size() != 2 || comps[0][1] != ':') {
        hr = E_INVALIDARG;
        return false;
    }
    char letter = comps[0][0];
    // The letter is made upper case before the search in present_drives and before encoding, so
    // "c:\" and "C:\" give identical items.
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
    const std::string root = std::string(1, letter) + ":\\";
    if (present_drives().find(letter) == std::string::npos) {
        hr = win32_hr(ERROR_PATH_NOT_FOUND);
        return false;
    }
    out = root_item();
    IdBytes drive = drive_item(letter);
    out.insert(out.end(), drive.begin(), drive.end());
    std::string path = root;
    for (size_t i = 1; i < comps.size(); ++i) {
        std::string next;
        if (!fs_item(path, comps[i], false, out, next, hr)) {
            if (i + 1 < comps.size())
                hr = win32_hr(ERROR_PATH_NOT_FOUND);
            // The leading items were already appended; clearing them keeps a failed call from
            // handing out the list of a parent folder. hr is written on failure only, so success
            // shows in the return value alone.
            out.clear();
            return false;
        }
        path = next;
    }
    return true;
}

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
        // Drops the option bits, so that the comparisons below see the bare folder number.
        csidl &= ~CSIDL_FLAG_MASK;
        if (csidl == CSIDL_DRIVES) {
            // For CSIDL_DESKTOP neither branch runs and bytes stays empty, which is the desktop's
            // own list.
            bytes = root_item();
        } else if (csidl != CSIDL_DESKTOP) {
            char path[MAX_PATH] = {};
            HRESULT hr = SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
            if (FAILED(hr))
                return hr;
            // S_FALSE reports a folder that does not exist, yet it is a success code that FAILED
            // lets through, so it needs its own test.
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
        // Cleared before anything can fail, so once both arguments are present a FALSE result
        // leaves an empty string in the buffer.
        path[0] = 0;
        NsNode n;
        if (!resolve_pidl(list_bytes(pidl), n))
            return FALSE;
        std::string text;
        // The desktop's node has no path and borrows the user's desktop folder. My Computer has no
        // path in the file system at all, so the call fails for it.
        if (n.kind == NsNode::Desktop)
            text = desktop_folder(false);
        else if (n.kind == NsNode::Computer)
            return FALSE;
        else
            text = n.path;
        // The length is tested after the conversion, because the byte count can differ between
        // UTF-8 and the ANSI code page. With the terminator the text must fit MAX_PATH bytes,
        // which leaves 259 for the path.
        text = utf8_to_acp(text);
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
        // For a list without items, parent keeps its default value, so the desktop is bound as its
        // own parent.
        if (!items.empty()) {
            IdBytes bytes = list_bytes(pidl);
            // Cutting the size of the last item off the end leaves the list of the parent.
            bytes.resize(bytes.size() - items.back().size());
            NsNode child;
            // The child node itself is not used; the step only proves that the last item is valid
            // below this parent.
            if (!resolve_pidl(bytes, parent) || !step(parent, items.back(), child))
                return E_INVALIDARG;
            if (parent.kind == NsNode::File)
                return E_INVALIDARG;
        }
        HRESULT hr = make_folder(parent, riid, ppv);
        // Points into the caller's own list, so it must not be freed and is valid only as long as
        // pidl is.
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
        // Equality is that of places, not of bytes: a file reached through the desktop equals the
        // same file reached through My Computer and its drive. A list that does not resolve is
        // equal to nothing, not even to itself.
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
            // HRESULTs made from Win32 codes have 0x8007 in the high word and the code in the low
            // one, so 0x80070002 sets the last error to 2. E_INVALIDARG, 0x80070057, has the same
            // form and yields ERROR_INVALID_PARAMETER.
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
