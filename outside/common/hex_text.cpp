/*
 * Turns bytes into hex digits, high half first, and reads such digits back in pairs, so that
 * decoding an encoded text returns the same bytes.
 */
#include "hex_text.h"

namespace standin {

std::string hex_text(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // The unsigned loop variable keeps the index within 0 to 15: byte 0xAF gives 'a', then
        // 'f'.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool bytes_of_hex(const std::string& text, std::string& out) {
    auto nibble = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    if (text.size() % 2)
        return false;
    out.clear();
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        // On a bad digit out keeps the bytes decoded so far.
        if (hi < 0 || lo < 0)
            return false;
        out += char(hi << 4 | lo);
    }
    return true;
}

} // namespace standin
