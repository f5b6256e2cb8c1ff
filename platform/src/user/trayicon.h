// The request Shell_NotifyIcon sends to the tray host (WM_COPYDATA, dwData kTrayCopyData),
// read by platform/tools/wltray through one bounds-checked reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace winlayer {

inline constexpr uintptr_t kTrayCopyData = 0x4E495459; // "NITY"
// Sent to "Shell_TrayWnd" when the root's TrayEdge changed: the host moves to that edge.
inline constexpr unsigned kTrayEdgeChanged = 0x0400 + 0x7A1;

struct TrayRequest {
    uint32_t message = 0; // NIM_*
    uint32_t hwnd = 0;
    uint32_t id = 0;
    uint32_t flags = 0;
    uint32_t callback = 0;
    uint32_t version = 0;
    uint32_t state = 0;
    std::string tip; // UTF-8
    std::string info;
    std::string info_title;
    // NIF_ICON: the icon's pixels (premultiplied ARGB, at most kTrayIconSide square), so that
    // the host can draw an icon of another process.
    uint32_t icon_width = 0;
    uint32_t icon_height = 0;
    std::vector<uint32_t> icon;
};

inline constexpr uint32_t kTrayIconSide = 64;

// Fixed part: 7 little-endian u32, then three texts each as u32 length + bytes, then, when
// the request carries an icon, its width and height (u32) and its pixels (u32 each).
inline std::string encode_tray_request(const TrayRequest& r) {
    std::string out;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    for (uint32_t v : {r.message, r.hwnd, r.id, r.flags, r.callback, r.version, r.state})
        u32(v);
    for (const std::string* s : {&r.tip, &r.info, &r.info_title}) {
        u32(static_cast<uint32_t>(s->size()));
        out += *s;
    }
    if (r.icon_width && r.icon_height && r.icon.size() == size_t(r.icon_width) * r.icon_height) {
        u32(r.icon_width);
        u32(r.icon_height);
        for (uint32_t px : r.icon)
            u32(px);
    }
    return out;
}

// False for bytes that are not one request (short, a length past the end).
inline bool decode_tray_request(const void* data, size_t size, TrayRequest& r) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t pos = 0;
    auto u32 = [&](uint32_t& v) {
        if (size - pos < 4)
            return false;
        v = static_cast<uint32_t>(p[pos]) | static_cast<uint32_t>(p[pos + 1]) << 8 |
            static_cast<uint32_t>(p[pos + 2]) << 16 | static_cast<uint32_t>(p[pos + 3]) << 24;
        pos += 4;
        return true;
    };
    if (!data)
        return false;
    for (uint32_t* v : {&r.message, &r.hwnd, &r.id, &r.flags, &r.callback, &r.version, &r.state})
        if (!u32(*v))
            return false;
    for (std::string* s : {&r.tip, &r.info, &r.info_title}) {
        uint32_t n = 0;
        if (!u32(n) || size - pos < n)
            return false;
        s->assign(reinterpret_cast<const char*>(p + pos), n);
        pos += n;
    }
    if (pos == size)
        return true;
    if (!u32(r.icon_width) || !u32(r.icon_height) || r.icon_width == 0 || r.icon_height == 0 ||
        r.icon_width > kTrayIconSide || r.icon_height > kTrayIconSide ||
        (size - pos) / 4 != size_t(r.icon_width) * r.icon_height || (size - pos) % 4)
        return false;
    r.icon.resize(size_t(r.icon_width) * r.icon_height);
    for (uint32_t& px : r.icon)
        u32(px);
    return pos == size;
}

} // namespace winlayer
