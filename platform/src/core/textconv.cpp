// UTF-8 <-> UTF-16 conversion used inside the layer.
#include "textconv.h"

namespace winlayer {

// The size of c picks one to four bytes: the first byte carries the length mark and the top bits,
// each later one six bits under 0x80. So 0x20AC becomes E2 82 AC. Nothing here rejects surrogates,
// so utf16_to_utf8 replaces lone ones before it calls.
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf16_to_utf8(const WCHAR* s, ptrdiff_t len) {
    std::string out;
    if (!s)
        return out;
    // A negative length means the text ends at its first zero unit; with an explicit length, zero
    // units inside are converted like others.
    if (len < 0) {
        len = 0;
        while (s[len])
            ++len;
    }
    for (ptrdiff_t i = 0; i < len; ++i) {
        uint32_t c = s[i];
        // The i + 1 < len test keeps the look-ahead inside the given length. D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            n = 4;
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // A sequence cut off by the end of the input yields one U+FFFD and ends the conversion.
        if (i + n > s.size()) {
            out += u'\uFFFD';
            break;
        }
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (cb & 0x3F);
        }
        // Just the lead byte is skipped, so the byte that broke the sequence is read again as a
        // possible lead: E2 41 42 gives U+FFFD, A, B.
        if (!ok) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        i += n;
        // Code points past the BMP need a surrogate pair: 0x1F600 leaves 0xF600, whose upper ten
        // bits give D83D and lower ten DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

} // namespace winlayer
