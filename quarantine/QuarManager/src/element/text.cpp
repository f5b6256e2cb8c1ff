/*
 * Compares, parses and formats short strings, each function working from its arguments alone with
 * no shared state. Malformed input is reported by a false return, and letter case is folded byte
 * by byte through tolower.
 */
#include "text.h"

#include <cctype>
#include <cstdio>

namespace qelement {

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool IsTrueText(const std::string& t) {
    return EqualNoCase(t, "True") || EqualNoCase(t, "Yes");
}

bool ParseDecimal(const std::string& t, uint32_t& out) {
    // Ten digits are the most a uint32_t needs, and the limit also keeps v from overflowing:
    // 4294967295 passes, 4294967296 fails the range check below.
    if (t.empty() || t.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

std::string HexUpper(const uint8_t* bytes, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[bytes[i] >> 4]);
        s.push_back(d[bytes[i] & 15]);
    }
    return s;
}

bool ParseHex16(const std::string& t, uint8_t out[16]) {
    // Only the first 32 characters count and later ones are ignored; a bad digit leaves the bytes
    // before it already written to out.
    if (t.size() < 32)
        return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (int i = 0; i < 16; ++i) {
        int a = nib(t[2 * i]), b = nib(t[2 * i + 1]);
        if (a < 0 || b < 0)
            return false;
        out[i] = static_cast<uint8_t>(a << 4 | b);
    }
    return true;
}

std::string AfterLastBackslash(const std::string& t) {
    size_t s = t.rfind('\\');
    return s == std::string::npos ? t : t.substr(s + 1);
}

std::string WithBackslash(const std::string& t) {
    // Empty text becomes a single backslash.
    return !t.empty() && t.back() == '\\' ? t : t + "\\";
}

} // namespace qelement
