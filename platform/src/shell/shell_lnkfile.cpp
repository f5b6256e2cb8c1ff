// Shortcut files read: every size and offset checked against the file, then liblnk over the
// checked bytes; a target named only by its id list is read from the shell items.
#include "core/byteview.h"
#include "kernel/paths.h"
#include "shell_link.h"
#include "shell_pidl.h"
#include "core/textconv.h"

// After the layer's headers: liblnk's features.h reads WINAPI, which leaves its file-IO
// handle type (and the header it would need) out.
#include <liblnk.h>

#include <cstring>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winlayer {
namespace {

class LnkFile {
public:
    LnkFile() { liblnk_file_initialize(&file_, nullptr); }
    ~LnkFile() {
        if (file_) {
            if (open_)
                liblnk_file_close(file_, nullptr);
            liblnk_file_free(&file_, nullptr);
        }
    }
    LnkFile(const LnkFile&) = delete;
    LnkFile& operator=(const LnkFile&) = delete;

    bool open(const std::string& host) {
        liblnk_error_t* error = nullptr;
        open_ = file_ && liblnk_file_open(file_, host.c_str(), LIBLNK_OPEN_READ, &error) == 1;
        if (error)
            liblnk_error_free(&error);
        return open_;
    }
    liblnk_file_t* get() const { return file_; }

private:
    liblnk_file_t* file_ = nullptr;
    bool open_ = false;
};

using SizeFn = int (*)(liblnk_file_t*, size_t*, liblnk_error_t**);
using TextFn = int (*)(liblnk_file_t*, uint8_t*, size_t, liblnk_error_t**);

// A UTF-8 string of the file; empty when it has none or it cannot be read.
std::string text(liblnk_file_t* f, SizeFn size_fn, TextFn text_fn) {
    liblnk_error_t* error = nullptr;
    size_t size = 0;
    std::string out;
    if (size_fn(f, &size, &error) == 1 && size > 0 && size <= kMaxLinkFile) {
        std::string buf(size, '\0');
        if (text_fn(f, reinterpret_cast<uint8_t*>(buf.data()), size, &error) == 1)
            out.assign(buf.c_str());
    }
    if (error)
        liblnk_error_free(&error);
    return out;
}

template <class T, class Fn> T value(liblnk_file_t* f, Fn fn, T fallback) {
    liblnk_error_t* error = nullptr;
    T v{};
    const bool ok = fn(f, &v, &error) == 1;
    if (error)
        liblnk_error_free(&error);
    return ok ? v : fallback;
}

FILETIME filetime(uint64_t v) {
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(v);
    t.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return t;
}

// The sizes and offsets of a shortcut file's parts all lie inside the file. liblnk trusts the
// link information's size and allocates it before reading, so nothing reaches it unchecked.
bool layout_ok(ByteView f) {
    uint32_t header = 0, flags = 0;
    const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    if (!f.u32(0, header) || header != 0x4C || !f.has(0, 0x4C) ||
        std::memcmp(f.data() + 4, clsid, 16) != 0 || !f.u32(20, flags))
        return false;
    size_t at = 0x4C;
    if (flags & kHasIdList) { // target id list: u16 size, the items and their terminator
        uint16_t size = 0;
        ByteView list;
        size_t length = 0;
        if (!f.u16(at, size) || !f.sub(at + 2, size, list) || !list_length(list, 0, length))
            return false;
        at += 2 + size_t(size);
    }
    if (flags & kHasLinkInfo) {
        uint32_t size = 0, head = 0;
        ByteView info;
        if (!f.u32(at, size) || size < 0x1C || !f.sub(at, size, info) || !info.u32(4, head) ||
            head < 0x1C || head > size)
            return false;
        for (size_t field = 0x0C; field <= 0x18; field += 4) { // volume, base, network, suffix
            uint32_t offset = 0;
            info.u32(field, offset);
            if (offset >= size)
                return false;
        }
        uint32_t volume = 0, network = 0, part = 0;
        info.u32(0x0C, volume);
        info.u32(0x14, network);
        if (volume && (!info.u32(volume, part) || part < 0x10 || !info.has(volume, part)))
            return false;
        if (network && (!info.u32(network, part) || part < 0x14 || !info.has(network, part)))
            return false;
        at += size;
    }
    const bool unicode = (flags & kIsUnicode) != 0;
    for (uint32_t bit :
         {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation}) {
        if (!(flags & bit))
            continue;
        uint16_t count = 0;
        if (!f.u16(at, count) || !f.has(at + 2, size_t(count) * (unicode ? 2 : 1)))
            return false;
        at += 2 + size_t(count) * (unicode ? 2 : 1);
    }
    for (;;) { // extra data blocks up to the terminal block (or the end of the file)
        uint32_t size = 0;
        if (!f.u32(at, size) || size < 4)
            return true;
        if (!f.has(at, size))
            return false;
        at += size;
    }
}

// The path of a target id list as the shell writes it: My Computer's root item, a drive item
// ("C:\") and file entries (an 8.3 name, and the long name in their 0xBEEF0004 extension
// block); empty for any other list.
std::string id_list_path(ByteView list) {
    std::vector<ByteView> items;
    if (!split_list(list, items) || items.size() < 2)
        return {};
    uint8_t type = 0;
    const uint8_t computer[16] = {0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10,
                                  0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
    if (!items[0].u8(2, type) || type != 0x1F || !items[0].has(4, 16) ||
        std::memcmp(items[0].data() + 4, computer, 16) != 0)
        return {};
    uint8_t letter = 0, colon = 0;
    if (!items[1].u8(2, type) || (type & 0x70) != 0x20 || !items[1].u8(3, letter) ||
        !items[1].u8(4, colon) || colon != ':' ||
        !((letter | 0x20) >= 'a' && (letter | 0x20) <= 'z'))
        return {};
    std::string path(1, static_cast<char>(letter & ~0x20));
    path += ":";
    for (size_t i = 2; i < items.size(); ++i) {
        const ByteView& it = items[i];
        if (!it.u8(2, type) || (type & 0x70) != 0x30)
            return {};
        const bool wide = (type & 0x04) != 0;
        // The primary name at 14, NUL-terminated; the extension block at the next even offset.
        size_t at = 14;
        std::string name;
        for (;;) {
            uint16_t c = 0;
            uint8_t b = 0;
            if (wide ? !it.u16(at, c) : !it.u8(at, b))
                return {};
            if (!wide)
                c = b;
            at += wide ? 2 : 1;
            if (c == 0)
                break;
            if (wide)
                append_utf8(name, c);
            else
                name += static_cast<char>(c);
        }
        if (!wide)
            name = acp_to_utf8(name);
        at += at & 1;
        uint16_t size = 0, version = 0;
        uint32_t signature = 0;
        if (it.u16(at, size) && it.u16(at + 2, version) && it.u32(at + 4, signature) &&
            signature == 0xBEEF0004 && version >= 3 && it.has(at, size)) {
            const size_t offset = version >= 9 ? 46 : version >= 8 ? 42 : version >= 7 ? 38 : 20;
            std::u16string longname;
            for (size_t p = at + offset; p + 2 <= at + size; p += 2) {
                uint16_t c = 0;
                it.u16(p, c);
                if (c == 0)
                    break;
                longname.push_back(static_cast<char16_t>(c));
            }
            if (!longname.empty())
                name = utf16_to_utf8(reinterpret_cast<const WCHAR*>(longname.c_str()),
                                     static_cast<ptrdiff_t>(longname.size()));
        }
        if (name.empty() || name.find_first_of("\\/") != std::string::npos || name == "." ||
            name == "..")
            return {};
        path += "\\" + name;
    }
    return items.size() == 2 ? path + "\\" : path;
}

} // namespace

HRESULT read_lnk_file(const std::string& host_path, const std::string& link_folder, LinkData& out) {
    out = LinkData();
    struct stat st {};
    if (::stat(host_path.c_str(), &st) != 0)
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (!S_ISREG(st.st_mode) || st.st_size < 0x4C || size_t(st.st_size) > kMaxLinkFile)
        return E_FAIL;
    std::vector<uint8_t> bytes(size_t(st.st_size));
    {
        std::ifstream raw(host_path, std::ios::binary);
        if (!raw.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
            return E_FAIL;
    }
    const ByteView whole(bytes.data(), bytes.size());
    if (!layout_ok(whole))
        return E_FAIL;
    // liblnk reads the checked bytes from a memory file, never the file again.
    const int fd = memfd_create("lnk", MFD_CLOEXEC);
    if (fd < 0)
        return E_FAIL;
    const bool copied = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    LnkFile lnk;
    const bool opened = copied && lnk.open("/proc/self/fd/" + std::to_string(fd));
    ::close(fd); // liblnk holds its own descriptor
    if (!opened)
        return E_FAIL;
    liblnk_file_t* f = lnk.get();
    out.target = text(f, liblnk_file_get_utf8_local_path_size, liblnk_file_get_utf8_local_path);
    if (out.target.empty())
        out.target =
            text(f, liblnk_file_get_utf8_network_path_size, liblnk_file_get_utf8_network_path);
    out.description =
        text(f, liblnk_file_get_utf8_description_size, liblnk_file_get_utf8_description);
    out.relative_path =
        text(f, liblnk_file_get_utf8_relative_path_size, liblnk_file_get_utf8_relative_path);
    out.working_dir = text(f, liblnk_file_get_utf8_working_directory_size,
                           liblnk_file_get_utf8_working_directory);
    out.arguments = text(f, liblnk_file_get_utf8_command_line_arguments_size,
                         liblnk_file_get_utf8_command_line_arguments);
    out.icon_location =
        text(f, liblnk_file_get_utf8_icon_location_size, liblnk_file_get_utf8_icon_location);
    out.volume_label =
        text(f, liblnk_file_get_utf8_volume_label_size, liblnk_file_get_utf8_volume_label);
    uint32_t flags = 0;
    whole.u32(20, flags);
    if (out.target.empty() && (flags & kHasIdList)) {
        uint16_t size = 0;
        ByteView list;
        if (whole.u16(0x4C, size) && whole.sub(0x4E, size, list))
            out.target = id_list_path(list);
    }
    if (out.target.empty() && !out.relative_path.empty() && !link_folder.empty()) {
        std::string full;
        std::string joined = link_folder;
        if (joined.back() != '\\')
            joined += '\\';
        if (full_windows_path(joined + out.relative_path, full))
            out.target = full;
    }
    out.icon_index = static_cast<int>(value<uint32_t>(f, liblnk_file_get_icon_index, 0));
    // liblnk answers the file size for the show command and the hot key: both come from the
    // fixed header instead.
    whole.u32(0x3C, out.show);
    whole.u16(0x40, out.hotkey);
    out.attributes = value<uint32_t>(f, liblnk_file_get_file_attribute_flags, 0);
    out.size = value<uint32_t>(f, liblnk_file_get_file_size, 0);
    out.created = filetime(value<uint64_t>(f, liblnk_file_get_file_creation_time, 0));
    out.accessed = filetime(value<uint64_t>(f, liblnk_file_get_file_access_time, 0));
    out.written = filetime(value<uint64_t>(f, liblnk_file_get_file_modification_time, 0));
    out.drive_type = value<uint32_t>(f, liblnk_file_get_drive_type, DRIVE_FIXED);
    out.serial = value<uint32_t>(f, liblnk_file_get_drive_serial_number, 0);
    return S_OK;
}

} // namespace winlayer
