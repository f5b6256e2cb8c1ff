// The places of the shell namespace over the machine root: the desktop (My Computer and the
// items of the user's and the common desktop folders), My Computer (the drives) and
// file-system folders; what an item list names, its attributes and display names.
#include "shell_namespace.h"

#include "kernel/paths.h"
#include "shell_link.h"
#include "core/textconv.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

// Turns item lists into places and Windows paths into item lists. Going in, resolve_pidl and walk
// feed one item at a time to step, which makes a child node from a parent node and an item;
// attributes_of and display_name then answer for the node reached. Going out, pidl_from_path
// chains a root, a drive and file items, while list_folder encodes what a directory search finds.
// The functions here keep no state between calls: facts about the disk are looked up again each
// time.
WL_API const IID IID_IShellExtInit = {0x000214E8, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_IContextMenu = {0x000214E4, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const CLSID CLSID_MyComputer = {
    0x20D04FE0, 0x3AEA, 0x1069, {0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D}};

namespace winlayer {
namespace {

constexpr const char* kComputerName = "My Computer";
constexpr const char* kDesktopName = "Desktop";

// Adds a separator only when the folder lacks one, since a drive root already ends in it: "C:\"
// and "Users" give "C:\Users", and so "C:\Users" and "Ann" give "C:\Users\Ann".
std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '\\')
        return folder + name;
    return folder + "\\" + name;
}

bool iends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    // The length test must come first: with a name shorter than the tail, the unsigned subtraction
    // would wrap and substr would throw.
    return s.size() >= n && name_iequal(std::string_view(s).substr(s.size() - n), tail);
}

} // namespace

std::string desktop_folder(bool common) {
    char buf[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr,
                                common ? CSIDL_COMMON_DESKTOPDIRECTORY : CSIDL_DESKTOPDIRECTORY,
                                nullptr, SHGFP_TYPE_CURRENT, buf)))
        return {};
    // The names as the disk has them, as for every other item of the namespace.
    std::string path = acp_to_utf8(buf), host;
    // The trip to the host path and back picks up the stored spelling. It is made only when the
    // folder exists; otherwise the path stays as the system call gave it.
    if (host_path(path, host) && ::access(host.c_str(), F_OK) == 0)
        return windows_path(host);
    return path;
}

namespace {

struct FileFacts {
    bool exists = false;
    bool folder = false;
    uint32_t size = 0;
    uint32_t attributes = 0;
    std::string name; // as stored
};

// Looks a Windows path up through its host path. A path that cannot be mapped or found gives the
// defaults, so callers test exists first or rely on the zeroes. stat follows symbolic links, so a
// link to a directory counts as a folder.
FileFacts facts_of(const std::string& windows_path) {
    FileFacts f;
    std::string host;
    struct stat st {};
    if (!host_path(windows_path, host) || ::stat(host.c_str(), &st) != 0)
        return f;
    f.exists = true;
    f.folder = S_ISDIR(st.st_mode);
    // The item's size field has 32 bits, so larger files are capped instead of wrapping:
    // 0x140000000 bytes becomes 0xFFFFFFFF, not 0x40000000.
    f.size = st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    const std::u16string w = utf8_to_utf16(windows_path);
    const DWORD a = GetFileAttributesW(reinterpret_cast<LPCWSTR>(w.c_str()));
    // The failure value has all bits set and would read as hidden and read-only at once, so it
    // becomes 0.
    f.attributes = a == INVALID_FILE_ATTRIBUTES ? 0 : a;
    const size_t slash = host.find_last_of('/');
    f.name = slash == std::string::npos ? host : host.substr(slash + 1);
    return f;
}

bool has_subfolder(const std::string& windows_path) {
    std::string host;
    if (!host_path(windows_path, host))
        return false;
    std::error_code ec;
    // Stops at the first directory found, so the cost is a full scan only for folders without one.
    // The error_code forms keep an unreadable folder from throwing; it counts as having no
    // subfolder.
    for (std::filesystem::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec))
            return true;
    return false;
}

} // namespace

// Appends one item to out, leaving what is already there, so a caller can build a list by repeated
// calls. On failure out is unchanged and hr says why; on success hr is not touched. path is
// overwritten either way.
bool fs_item(const std::string& folder, const std::string& name, bool common, IdBytes& out,
             std::string& path, HRESULT& hr) {
    path = join(folder, name);
    FileFacts f = facts_of(path);
    if (!f.exists) {
        hr = win32_hr(ERROR_FILE_NOT_FOUND);
        return false;
    }
    ShellItem item;
    item.kind = f.folder ? ShellItem::Folder : ShellItem::File;
    item.common = common;
    item.size = f.folder ? 0 : f.size;
    item.attributes = static_cast<uint16_t>(f.attributes);
    item.name = f.name;
    // The path is rebuilt with the stored name, so asking for "windows" in "C:\" when the disk has
    // "Windows" returns "C:\Windows", in agreement with the encoded item.
    path = join(folder, f.name);
    IdBytes bytes = encode_item(item);
    if (bytes.empty()) {
        hr = E_INVALIDARG;
        return false;
    }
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

// Goes one level down, accepting only the item kinds that the parent can hold: My Computer or file
// items under the desktop, drives under My Computer, file items under drives and folders, nothing
// under a file. The child itself is not looked up on disk, so a node can name something that is
// gone.
bool step(const NsNode& at, ByteView id, NsNode& out) {
    ShellItem item;
    if (!decode_item(id, item))
        return false;
    // out is reset before at is read, so the two must not be the same object; walk and
    // resolve_pidl pass a separate next for this reason. After a failure out may be partly filled.
    out = NsNode();
    out.pidl = at.pidl;
    out.pidl.insert(out.pidl.end(), id.data(), id.data() + id.size());
    const bool fs = item.kind == ShellItem::Folder || item.kind == ShellItem::File;
    switch (at.kind) {
    case NsNode::Desktop:
        if (item.kind == ShellItem::Root && item.clsid == CLSID_MyComputer) {
            out.kind = NsNode::Computer;
            return true;
        }
        if (!fs)
            return false;
        // The desktop merges two directories, and the item's common mark tells which of them holds
        // it. File items leave the switch with out.path set to the parent folder, and the shared
        // tail adds the name.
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
    out.kind = item.kind == ShellItem::Folder ? NsNode::Folder : NsNode::File;
    out.path = join(out.path, item.name);
    return true;
}

// Follows a relative list from a given node. Work happens on a copy and out is assigned only after
// the last step, so a failure leaves out as it was, and out may be the same object as from.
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

NsNode desktop_node() {
    return NsNode();
}

SFGAOF attributes_of(const NsNode& n) {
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
        const size_t slash = n.path.find_last_of('\\');
        if (host_path(n.path, host) &&
            SUCCEEDED(read_lnk_file(host, n.path.substr(0, slash), link)) && !link.target.empty()) {
            // Only the target's own facts are read. A shortcut to another shortcut sees a plain
            // file and stops there, so shortcuts that point at each other cannot cause a loop.
            FileFacts t = facts_of(link.target);
            if (t.exists && t.folder) {
                a |= SFGAO_FOLDER;
                if (has_subfolder(link.target))
                    a |= SFGAO_HASSUBFOLDER;
            }
        }
    }
    return a;
}

namespace {

std::string drive_display_name(char letter) {
    const std::string root = std::string(1, letter) + ":\\";
    char label[MAX_PATH] = {};
    std::string name;
    // A non-empty volume label wins, as in "Data (D:)". When the call fails or the label is empty,
    // the drive type supplies the words, as in "Local Disk (C:)".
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

} // namespace

// Parsing names are paths, cut to the last component when the in-folder flag is also set; that
// flag matters only for folders and files. Otherwise the name is for show: the file "Notes.lnk"
// appears as "Notes", while a folder of that name keeps it whole.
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

// On success the string belongs to the caller, who releases it with CoTaskMemFree. When allocation
// fails, out is not written.
HRESULT to_strret(const std::string& text, STRRET* out) {
    const std::u16string w = utf8_to_utf16(text);
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR)));
    if (!p)
        return E_OUTOFMEMORY;
    // The extra unit copies the terminating NUL.
    std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    out->uType = STRRET_WSTR;
    out->pOleStr = p;
    return S_OK;
}

// Appends one encoded item for each entry that passes the flags. A folder that cannot be searched
// adds nothing, just like an empty one.
void list_folder(const std::string& folder, bool common, SHCONTF flags, std::vector<IdBytes>& out) {
    const std::u16string pattern = utf8_to_utf16(join(folder, "*"));
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(reinterpret_cast<LPCWSTR>(pattern.c_str()), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return;
    // The first search call has already filled fd, so the body runs before FindNextFileW. A
    // continue jumps to the loop condition and therefore still advances.
    do {
        const std::string name = utf16_to_utf8(fd.cFileName);
        if (name == "." || name == "..")
            continue;
        const bool dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (dir ? !(flags & SHCONTF_FOLDERS) : !(flags & SHCONTF_NONFOLDERS))
            continue;
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) && !(flags & SHCONTF_INCLUDEHIDDEN))
            continue;
        ShellItem item;
        item.kind = dir ? ShellItem::Folder : ShellItem::File;
        item.common = common;
        item.size = dir ? 0 : (fd.nFileSizeHigh ? 0xFFFFFFFFu : fd.nFileSizeLow);
        item.attributes = static_cast<uint16_t>(fd.dwFileAttributes);
        item.name = name;
        IdBytes bytes = encode_item(item);
        if (!bytes.empty())
            out.push_back(std::move(bytes));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

bool resolve_pidl(const IdBytes& absolute, NsNode& out) {
    std::vector<ByteView> items;
    IdBytes list = absolute;
    // The stored bytes carry no terminator, but split_list expects a complete list, so the two
    // zero bytes that end one are added to a copy.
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

// Builds the absolute list from the desktop down: "c:\Users\Ann" gives My Computer, drive C,
// "Users" and "Ann", and "C:\" gives just the first two. Paths that do not start with a drive are
// refused. On failure out is empty and hr is set.
bool pidl_from_path(const std::string& windows_path, IdBytes& out, HRESULT& hr) {
    out.clear();
    std::string full;
    if (windows_path.empty() || !full_windows_path(windows_path, full)) {
        hr = E_INVALIDARG;
        return false;
    }
    std::vector<std::string> comps = split_windows_path(full);
    if (comps.empty() || comps[0].size() != 2 || comps[0][1] != ':') {
        hr = E_INVALIDARG;
        return false;
    }
    char letter = comps[0][0];
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
    const std::string root = std::string(1, letter) + ":\\";
    // The search is case-sensitive, which is why the letter is put in upper case first.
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
            // A failure before the last component means the way there is broken, so it is reported
            // as path not found. Only the last component keeps the code that fs_item gave, such as
            // file not found.
            if (i + 1 < comps.size())
                hr = win32_hr(ERROR_PATH_NOT_FOUND);
            out.clear();
            return false;
        }
        path = next;
    }
    return true;
}

} // namespace winlayer
