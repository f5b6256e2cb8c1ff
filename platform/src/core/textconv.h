// Conversions between the layer's text forms, used inside every family: narrow API text is
// the ANSI code page, host names and paths are UTF-8, wide API text is UTF-16.
#pragma once

#include "platform/win32.h"

#include <string>
#include <string_view>

namespace winlayer {

// Appends one code point as UTF-8.
void append_utf8(std::string& out, uint32_t c);

std::string utf16_to_utf8(const WCHAR* s, ptrdiff_t len = -1); // lone surrogates become U+FFFD
std::u16string utf8_to_utf16(std::string_view s);

// ANSI code page (CP_ACP of the machine root) to and from UTF-8.
std::string acp_to_utf8(std::string_view s);
std::string utf8_to_acp(std::string_view s); // unmappable characters become '?'

// `s` with the ASCII capitals A-Z made small; other bytes kept.
inline std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace winlayer
