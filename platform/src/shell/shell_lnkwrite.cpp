// Shortcut files written in the shell-link layout: a 76-byte header, link information with
// the volume and the local path (or the share and the rest of a network path) in ANSI and
// UTF-16, the counted UTF-16 strings and the terminal block.
#include "shell_link.h"
#include "core/textconv.h"

namespace winlayer {
namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}
void put_time(std::vector<uint8_t>& out, const FILETIME& t) {
    put32(out, t.dwLowDateTime);
    put32(out, t.dwHighDateTime);
}
void set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_ansi(std::vector<uint8_t>& out, const std::string& utf8) {
    const std::string a = utf8_to_acp(utf8);
    out.insert(out.end(), a.begin(), a.end());
    out.push_back(0);
}
void put_wide(std::vector<uint8_t>& out, const std::string& utf8) {
    for (char16_t c : utf8_to_utf16(utf8))
        put16(out, c);
    put16(out, 0);
}
// A counted string of the string-data section (at most 65535 UTF-16 units).
void put_counted(std::vector<uint8_t>& out, const std::string& utf8) {
    std::u16string w = utf8_to_utf16(utf8);
    if (w.size() > 0xFFFF)
        w.resize(0xFFFF);
    put16(out, static_cast<uint16_t>(w.size()));
    for (char16_t c : w)
        put16(out, c);
}

// The link information of a target: a volume and local path, or a share and the rest.
std::vector<uint8_t> link_info(const LinkData& link) {
    std::vector<uint8_t> out(0x24, 0);
    const bool unc = link.target.size() > 2 && link.target[0] == '\\' && link.target[1] == '\\';
    std::string base = link.target, suffix;
    if (unc) {
        // \\server\share is the network part, the rest the common suffix.
        size_t share = link.target.find('\\', 2);
        size_t rest = share == std::string::npos ? share : link.target.find('\\', share + 1);
        base = link.target.substr(0, rest);
        suffix = rest == std::string::npos ? std::string() : link.target.substr(rest + 1);
    }
    set32(out, 4, 0x24);
    set32(out, 8, unc ? 2u : 1u);
    if (unc) {
        set32(out, 0x10, 0);
        set32(out, 0x14, static_cast<uint32_t>(out.size()));
        std::vector<uint8_t> net;
        put32(net, 0);    // size, below
        put32(net, 0);    // no valid device, no net type
        put32(net, 0x14); // net name
        put32(net, 0);    // device name
        put32(net, 0);    // provider type
        put_ansi(net, base);
        set32(net, 0, static_cast<uint32_t>(net.size()));
        out.insert(out.end(), net.begin(), net.end());
    } else {
        set32(out, 0x0C, static_cast<uint32_t>(out.size()));
        std::vector<uint8_t> vol;
        put32(vol, 0);
        put32(vol, link.drive_type);
        put32(vol, link.serial);
        put32(vol, 0x10);
        put_ansi(vol, link.volume_label);
        set32(vol, 0, static_cast<uint32_t>(vol.size()));
        out.insert(out.end(), vol.begin(), vol.end());
        set32(out, 0x10, static_cast<uint32_t>(out.size()));
        put_ansi(out, base);
    }
    set32(out, 0x18, static_cast<uint32_t>(out.size()));
    put_ansi(out, suffix);
    if (!unc) {
        set32(out, 0x1C, static_cast<uint32_t>(out.size()));
        put_wide(out, base);
    }
    set32(out, 0x20, static_cast<uint32_t>(out.size()));
    put_wide(out, suffix);
    set32(out, 0, static_cast<uint32_t>(out.size()));
    return out;
}
} // namespace

std::vector<uint8_t> build_lnk(const LinkData& link) {
    uint32_t flags = kIsUnicode;
    if (!link.target.empty())
        flags |= kHasLinkInfo;
    if (!link.description.empty())
        flags |= kHasName;
    if (!link.relative_path.empty())
        flags |= kHasRelativePath;
    if (!link.working_dir.empty())
        flags |= kHasWorkingDir;
    if (!link.arguments.empty())
        flags |= kHasArguments;
    if (!link.icon_location.empty())
        flags |= kHasIconLocation;
    std::vector<uint8_t> out;
    put32(out, 0x4C);
    const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    out.insert(out.end(), clsid, clsid + 16);
    put32(out, flags);
    put32(out, link.attributes);
    put_time(out, link.created);
    put_time(out, link.accessed);
    put_time(out, link.written);
    put32(out, link.size);
    put32(out, static_cast<uint32_t>(link.icon_index));
    put32(out, link.show);
    put16(out, link.hotkey);
    put16(out, 0);
    put32(out, 0);
    put32(out, 0);
    if (flags & kHasLinkInfo) {
        std::vector<uint8_t> info = link_info(link);
        out.insert(out.end(), info.begin(), info.end());
    }
    if (flags & kHasName)
        put_counted(out, link.description);
    if (flags & kHasRelativePath)
        put_counted(out, link.relative_path);
    if (flags & kHasWorkingDir)
        put_counted(out, link.working_dir);
    if (flags & kHasArguments)
        put_counted(out, link.arguments);
    if (flags & kHasIconLocation)
        put_counted(out, link.icon_location);
    put32(out, 0); // terminal block
    return out;
}

} // namespace winlayer
