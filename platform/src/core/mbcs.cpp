// The multibyte CRT, "C" locale string functions, user32/kernel32 string helpers, split
// paths and printf with the Windows answers. Multibyte functions follow the ANSI code page
// of the machine root (lead bytes and case tables from codepage.h).
#include "codepage.h"
#include "textconv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using winlayer::CodePage;

namespace {

// Implements C runtime and Win32 string functions on plain byte buffers. The multibyte group and
// the case helpers take the machine root's ANSI page from acp, whose lead-byte and case tables
// decide how far to step and what to map, while the "C" locale group folds ASCII letters alone.
// lstrcmp compares by weights in several passes instead of by byte values. The printf family
// shares render, which rewrites Windows format specs for the host's snprintf and returns a string;
// the wrappers then apply their own length limits.
constexpr int kNlsCmpError = 0x7fffffff; // _NLSCMPERROR: the CRT's answer for bad arguments
constexpr size_t kWsprintfMax = 1024;    // wsprintf writes at most this much with the NUL

// An ANSI page that code_page does not support falls back to the default one, so callers get a
// reference and need no null test. They fetch it once before their loops.
const CodePage& acp() {
    const CodePage* p = winlayer::code_page(winlayer::ansi_code_page());
    if (!p)
        p = winlayer::code_page(winlayer::kDefaultAnsiCodePage);
    return *p;
}

// A lead byte followed by the NUL counts as a single byte. That way a step of two cannot jump over
// the terminator of a string cut in mid-character.
bool lead(const CodePage& p, const unsigned char* s) {
    return p.lead[*s] && s[1] != 0;
}

// The character at s as one number (a double-byte character is lead << 8 | trail).
unsigned int char_at(const CodePage& p, const unsigned char* s, size_t& len) {
    // With 0x82 as a lead byte, 0x82 0xA0 gives 0x82A0 and length 2. Double-byte values are 0x100
    // or more, so they cannot equal a single byte, and the terminator gives 0 with length 1.
    if (lead(p, s)) {
        len = 2;
        return (s[0] << 8) | s[1];
    }
    len = 1;
    return s[0];
}

unsigned int fold_lower(const CodePage& p, unsigned int c) {
    return c < 256 ? p.lower[c] : c;
}

// Sort keys of one character for lstrcmp: base letter class and value, accent, case.
struct Weights {
    uint32_t primary;
    uint32_t accent;
    uint32_t caseweight;
};

// Class 1, 2 or 3 sits above the 16-bit base letter, so other characters sort before digits and
// digits before letters. The letter a gives primary 0x30041, accent 0x41 and case 0; A differs in
// case alone, with 1.
Weights weights(const CodePage& p, unsigned char b) {
    char16_t w = p.defined[b] ? p.to_wide[b] : b;
    char16_t up = winlayer::wide_upper(w);
    char16_t base = winlayer::wide_base_letter(up);
    uint32_t cls = winlayer::wide_is_alpha(base) ? 3 : winlayer::wide_is_digit(base) ? 2 : 1;
    return {cls << 16 | base, up, w != up ? 0u : 1u};
}

// Compares in passes over the whole strings: base letters, then accents, then case. a against B is
// settled in the first pass, a against A in the third, where a comes first; with ignore_case that
// pass is left out and they are equal. A null string sorts before a non-null one.
int compare_words(const char* a, const char* b, bool ignore_case) {
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    const CodePage& p = acp();
    size_t la = std::strlen(a), lb = std::strlen(b);
    for (int level = 0; level < (ignore_case ? 2 : 3); ++level) {
        for (size_t i = 0;; ++i) {
            if (i == la || i == lb) {
                // The first pass settles a difference in length once the common part ties, so ab
                // comes before abc and later passes see strings of equal length.
                if (la != lb)
                    return la < lb ? -1 : 1;
                break;
            }
            Weights wa = weights(p, static_cast<unsigned char>(a[i]));
            Weights wb = weights(p, static_cast<unsigned char>(b[i]));
            uint32_t x = level == 0 ? wa.primary : level == 1 ? wa.accent : wa.caseweight;
            uint32_t y = level == 0 ? wb.primary : level == 1 ? wb.accent : wb.caseweight;
            if (x != y)
                return x < y ? -1 : 1;
        }
    }
    return 0;
}

// ---- printf with Windows size prefixes ----

enum class Arg { Int, Long64, Ptr, Double, NarrowStr, WideStr, NarrowChar, WideChar, Count, None };

// Formats into a string that grows as needed. A spec is read in Windows form and rebuilt in spec
// for the host's snprintf, and the conversion together with the size decides which type is taken
// from args; reading the wrong type would shift the arguments after it. With floats false, the
// floating-point letters are copied out and no argument is read for them.
std::string render(const char* fmt, va_list args, bool floats) {
    std::string out;
    const char* p = fmt;
    while (*p) {
        if (*p != '%') {
            const char* q = std::strchr(p, '%');
            size_t n = q ? static_cast<size_t>(q - p) : std::strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        const char* spec_start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string spec = "%";
        // strchr also finds the terminating NUL, so the test for the end must come first or the
        // loop would run off the format.
        while (*p && std::strchr("-+ #0", *p))
            spec += *p++;
        int width = -1, precision = -1;
        bool has_precision = false;
        if (*p == '*') {
            width = va_arg(args, int);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9')
                spec += *p++;
        }
        if (width != -1) {
            // A negative width from an asterisk means left-justify: -8 becomes the flag - and the
            // width 8.
            if (width < 0) {
                spec += '-';
                width = -width;
            }
            spec += std::to_string(width);
        }
        if (*p == '.') {
            has_precision = true;
            ++p;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                precision = 0;
                while (*p >= '0' && *p <= '9')
                    precision = precision * 10 + (*p++ - '0');
            }
            // A negative precision from an asterisk counts as none given, as in standard printf.
            if (precision >= 0)
                spec += "." + std::to_string(precision);
            else
                has_precision = false;
        }
        // Size prefix.
        enum { None, H, HH, L, LL, Ptr, W } size = None;
        // The longer prefixes are tested before the shorter ones they begin with: I64 and I32
        // before a lone I, hh before h, ll before l. Otherwise the rest of the prefix would be
        // taken for the conversion.
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            size = LL;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            size = None;
            p += 3;
        } else if (*p == 'I' || *p == 'z' || *p == 't' || *p == 'j') {
            size = *p == 'j' ? LL : Ptr;
            ++p;
        } else if (p[0] == 'h' && p[1] == 'h') {
            size = HH;
            p += 2;
        } else if (p[0] == 'l' && p[1] == 'l') {
            size = LL;
            p += 2;
        } else if (*p == 'h') {
            size = H;
            ++p;
        } else if (*p == 'l') {
            // For integers l changes nothing, because long has 32 bits on Windows; for strings and
            // characters it means wide.
            size = L;
            ++p;
        } else if (*p == 'w') {
            size = W;
            ++p;
        } else if (*p == 'L') {
            ++p; // long double is double on Windows
        }
        char conv = *p;
        // The format ended inside a spec, so the text from its percent sign on is output as it
        // stands: 100% stays 100%.
        if (!conv) {
            out.append(spec_start);
            break;
        }
        ++p;
        char buf[512];
        std::string piece;
        // Rebuilds the spec with a standard length modifier and prints one value: %08I64x becomes
        // %08llx. snprintf returns the full length even when buf is too small, which gives the
        // size for the second try; the extra byte is for its NUL and is cut off again.
        auto emit = [&](auto value, const char* length_mod) {
            std::string f = spec + length_mod + conv;
            int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
            if (n >= static_cast<int>(sizeof buf)) {
                std::string big(n + 1, '\0');
                std::snprintf(big.data(), big.size(), f.c_str(), value);
                big.resize(n);
                out += big;
            } else if (n > 0) {
                out.append(buf, n);
            }
        };
        switch (conv) {
        case 'd':
        case 'i':
            // Arguments narrower than int arrive promoted, so h and hh cut them back here: 65535
            // with %hd prints -1.
            if (size == LL || size == Ptr)
                emit(va_arg(args, long long), "ll");
            else if (size == H)
                emit(static_cast<int>(static_cast<short>(va_arg(args, int))), "");
            else if (size == HH)
                emit(static_cast<int>(static_cast<signed char>(va_arg(args, int))), "");
            else
                emit(va_arg(args, int), "");
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (size == LL || size == Ptr)
                emit(va_arg(args, unsigned long long), "ll");
            else if (size == H)
                emit(static_cast<unsigned>(static_cast<unsigned short>(va_arg(args, unsigned))),
                     "");
            else if (size == HH)
                emit(static_cast<unsigned>(static_cast<unsigned char>(va_arg(args, unsigned))), "");
            else
                emit(va_arg(args, unsigned), "");
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (floats)
                emit(va_arg(args, double), "");
            else
                out += conv;
            break;
        case 'p': {
            void* v = va_arg(args, void*);
            std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
            out += buf;
            break;
        }
        case 'c':
        case 'C': {
            // In this narrow printf c is narrow unless l or w is given, and C is wide unless h is.
            bool wide = (conv == 'C' && size != H) || size == L || size == W;
            int v = va_arg(args, int);
            std::string ch;
            if (wide) {
                WCHAR w[2] = {static_cast<WCHAR>(v), 0};
                ch = winlayer::utf8_to_acp(winlayer::utf16_to_utf8(w, 1));
            } else {
                ch = std::string(1, static_cast<char>(v));
            }
            conv = 'c';
            // The converted character may be two bytes long, which %c cannot print, so it goes
            // through %s.
            std::string f = spec + "s";
            std::snprintf(buf, sizeof buf, f.c_str(), ch.c_str());
            // A NUL character is still one character of output.
            if (ch[0] == '\0') {
                std::string padded(std::max(1, width), ' ');
                // %s would stop at the NUL, so the padding is built by hand. An asterisk width of
                // 3 gives two spaces and the NUL, or the NUL first with the - flag.
                padded[spec.find('-') != std::string::npos ? 0 : padded.size() - 1] = '\0';
                out += padded;
            } else {
                out += buf;
            }
            break;
        }
        case 's':
        case 'S': {
            bool wide = (conv == 'S' && size != H) || size == L || size == W;
            const void* v = va_arg(args, const void*);
            std::string s;
            // A narrow string with a precision is read no further than that, so it need not be
            // terminated; the other forms are read up to their NUL.
            if (!v)
                s = "(null)";
            else if (wide)
                s = winlayer::utf8_to_acp(winlayer::utf16_to_utf8(static_cast<const WCHAR*>(v)));
            else if (has_precision)
                s.assign(static_cast<const char*>(v),
                         strnlen(static_cast<const char*>(v), static_cast<size_t>(precision)));
            else
                s = static_cast<const char*>(v);
            std::string f = spec + "s";
            int n = std::snprintf(nullptr, 0, f.c_str(), s.c_str());
            std::string r(n + 1, '\0');
            std::snprintf(r.data(), r.size(), f.c_str(), s.c_str());
            r.resize(n);
            out += r;
            break;
        }
        // The pointer is still taken from the list, so that the arguments after it stay in step.
        case 'n':
            (void)va_arg(args, void*); // never written: a format string is not a write primitive
            break;
        default:
            out.append(spec_start, p - spec_start);
            break;
        }
    }
    return out;
}

} // namespace

// ---- multibyte CRT ----

WL_API int _ismbblead(unsigned int c) {
    return c < 256 && acp().lead[c] ? 1 : 0;
}

// count is in bytes. A source that fills it leaves dst without a NUL, and a shorter one is padded
// with NULs up to count.
WL_API unsigned char* _mbsnbcpy(unsigned char* dst, const unsigned char* src, size_t count) {
    if (!dst || !src) {
        errno = EINVAL;
        return nullptr;
    }
    const CodePage& p = acp();
    size_t i = 0;
    while (i < count && src[i]) {
        if (p.lead[src[i]]) {
            // With count 2, the letter a followed by a double-byte character gives a and a NUL,
            // not a and a lone lead byte.
            if (i + 1 >= count || !src[i + 1]) {
                dst[i++] = 0; // no half of a character at the end
                break;
            }
            dst[i] = src[i];
            dst[i + 1] = src[i + 1];
            i += 2;
        } else {
            dst[i] = src[i];
            ++i;
        }
    }
    while (i < count)
        dst[i++] = 0;
    return dst;
}

WL_API unsigned char* _mbsinc(const unsigned char* p) {
    if (!p) {
        errno = EINVAL;
        return nullptr;
    }
    return const_cast<unsigned char*>(p + (lead(acp(), p) ? 2 : 1));
}

// A byte before cur may be a trail byte or a single one, and its value does not tell which, so the
// walk begins at start and remembers where the last character began. The cost grows with the
// distance.
WL_API unsigned char* _mbsdec(const unsigned char* start, const unsigned char* cur) {
    if (!start || !cur) {
        errno = EINVAL;
        return nullptr;
    }
    if (cur <= start)
        return nullptr;
    const CodePage& p = acp();
    const unsigned char* q = start;
    const unsigned char* prev = start;
    while (q < cur) {
        prev = q;
        q += (p.lead[*q] && q + 1 < cur) ? 2 : 1;
    }
    return const_cast<unsigned char*>(prev);
}

// Compares whole characters, so a trail byte equal to c is not a match; a double-byte c is given
// as lead << 8 | trail. The comparison comes before the end test, so searching for 0 finds the
// terminator.
WL_API unsigned char* _mbschr(const unsigned char* s, unsigned int c) {
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    const CodePage& p = acp();
    for (;;) {
        size_t len;
        unsigned int ch = char_at(p, s, len);
        if (ch == c)
            return const_cast<unsigned char*>(s);
        if (!ch)
            return nullptr;
        s += len;
    }
}

WL_API unsigned char* _mbsrchr(const unsigned char* s, unsigned int c) {
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    const CodePage& p = acp();
    const unsigned char* found = nullptr;
    for (;;) {
        size_t len;
        unsigned int ch = char_at(p, s, len);
        if (ch == c)
            found = s;
        if (!ch)
            return const_cast<unsigned char*>(found);
        s += len;
    }
}

WL_API unsigned char* _mbsstr(const unsigned char* s, const unsigned char* sub) {
    if (!s || !sub) {
        errno = EINVAL;
        return nullptr;
    }
    size_t n = std::strlen(reinterpret_cast<const char*>(sub));
    if (!n)
        return const_cast<unsigned char*>(s);
    const CodePage& p = acp();
    // The bytes are compared at character starts, so a match cannot begin on a trail byte. strncmp
    // stops at the NUL of s, so a short rest is not read past its end.
    while (*s) {
        if (std::strncmp(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(sub), n) ==
            0)
            return const_cast<unsigned char*>(s);
        s += lead(p, s) ? 2 : 1;
    }
    return nullptr;
}

namespace {
// Compares character by character until a difference, the end or max_bytes. Differences are
// ordered by the character number, so double-byte characters come after single bytes; the result
// is -1, 0 or 1, or kNlsCmpError with errno set for a null argument.
int mbs_compare(const unsigned char* a, const unsigned char* b, size_t max_bytes, bool fold) {
    if (!a || !b) {
        errno = EINVAL;
        return kNlsCmpError;
    }
    const CodePage& p = acp();
    size_t used = 0;
    while (used < max_bytes) {
        size_t la, lb;
        unsigned int ca = char_at(p, a, la), cb = char_at(p, b, lb);
        if (used + la > max_bytes || used + lb > max_bytes) {
            // The limit cuts a double-byte character: compare its lead bytes only.
            ca = *a;
            cb = *b;
            la = lb = 1;
        }
        if (fold) {
            ca = fold_lower(p, ca);
            cb = fold_lower(p, cb);
        }
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
        a += la;
        b += lb;
        // Equal characters have equal lengths, since two-byte numbers start above 255 and folding
        // keeps single bytes below 256, so one count serves both strings.
        used += la;
    }
    return 0;
}
} // namespace

WL_API int _mbsicmp(const unsigned char* a, const unsigned char* b) {
    return mbs_compare(a, b, SIZE_MAX, true);
}
WL_API int _mbsnbicmp(const unsigned char* a, const unsigned char* b, size_t count) {
    return mbs_compare(a, b, count, true);
}
WL_API int _mbscmp(const unsigned char* a, const unsigned char* b) {
    return mbs_compare(a, b, SIZE_MAX, false);
}

WL_API size_t _mbslen(const unsigned char* s) {
    if (!s) {
        errno = EINVAL;
        return 0;
    }
    const CodePage& p = acp();
    size_t n = 0;
    while (*s) {
        s += lead(p, s) ? 2 : 1;
        ++n;
    }
    return n;
}

namespace {
unsigned char* mbs_map(unsigned char* s, bool up) {
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    const CodePage& p = acp();
    for (unsigned char* q = s; *q;) {
        // A trail byte can have the value of a letter. Mapping the second byte of 0x83 0x61 to
        // 0x41 would turn it into another character.
        if (lead(p, q)) {
            q += 2;
            continue;
        }
        *q = up ? p.upper[*q] : p.lower[*q];
        ++q;
    }
    return s;
}
} // namespace

WL_API unsigned char* _mbsupr(unsigned char* s) {
    return mbs_map(s, true);
}
WL_API unsigned char* _mbslwr(unsigned char* s) {
    return mbs_map(s, false);
}

// ---- "C" locale CRT ----

namespace {
int ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}
} // namespace

WL_API int _strnicmp(const char* a, const char* b, size_t count) {
    if (!a || !b) {
        errno = EINVAL;
        return kNlsCmpError;
    }
    for (size_t i = 0; i < count; ++i) {
        int x = ascii_lower(static_cast<unsigned char>(a[i]));
        int y = ascii_lower(static_cast<unsigned char>(b[i]));
        // Returns the difference of the lower-cased bytes, so Z against _ gives 122 - 95 = 27.
        // When both are zero the strings have ended together and the difference is 0.
        if (x != y || !x)
            return x - y;
    }
    return 0;
}

WL_API int _stricmp(const char* a, const char* b) {
    return _strnicmp(a, b, SIZE_MAX);
}

WL_API char* _strlwr(char* s) {
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    for (char* q = s; *q; ++q)
        if (*q >= 'A' && *q <= 'Z')
            *q = static_cast<char>(*q + 32);
    return s;
}

WL_API char* _strupr(char* s) {
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    for (char* q = s; *q; ++q)
        if (*q >= 'a' && *q <= 'z')
            *q = static_cast<char>(*q - 32);
    return s;
}

// ---- user32 / kernel32 string helpers ----

WL_API LPSTR WINAPI CharUpperA(LPSTR s) { // ANSI page case table
    const CodePage& p = acp();
    // A value below 0x10000 is no address but a character in the low byte, and the mapped
    // character comes back in the same form: 0x61 gives 0x41. Null takes this path too and is not
    // dereferenced.
    if ((reinterpret_cast<uintptr_t>(s) >> 16) == 0)
        return reinterpret_cast<LPSTR>(
            static_cast<uintptr_t>(p.upper[reinterpret_cast<uintptr_t>(s) & 0xFF]));
    mbs_map(reinterpret_cast<unsigned char*>(s), true);
    return s;
}

WL_API LPSTR WINAPI CharLowerA(LPSTR s) { // ANSI page case table
    const CodePage& p = acp();
    if ((reinterpret_cast<uintptr_t>(s) >> 16) == 0)
        return reinterpret_cast<LPSTR>(
            static_cast<uintptr_t>(p.lower[reinterpret_cast<uintptr_t>(s) & 0xFF]));
    mbs_map(reinterpret_cast<unsigned char*>(s), false);
    return s;
}

WL_API DWORD WINAPI CharUpperBuffA(LPSTR s, DWORD len) { // ANSI page case table
    if (!s)
        return 0;
    const CodePage& p = acp();
    // len alone ends the loop: a NUL inside the buffer does not, and none is needed at the end.
    for (DWORD i = 0; i < len; ++i)
        s[i] = static_cast<char>(p.upper[static_cast<unsigned char>(s[i])]);
    return len;
}

WL_API DWORD WINAPI CharLowerBuffA(LPSTR s, DWORD len) { // ANSI page case table
    if (!s)
        return 0;
    const CodePage& p = acp();
    for (DWORD i = 0; i < len; ++i)
        s[i] = static_cast<char>(p.lower[static_cast<unsigned char>(s[i])]);
    return len;
}

WL_API LPSTR WINAPI CharNextA(LPCSTR p) { // lead bytes of the ANSI page
    // At the terminator the pointer stays put, unlike in _mbsinc, so a loop cannot run past the
    // end.
    if (!p || !*p)
        return const_cast<LPSTR>(p);
    auto* u = reinterpret_cast<const unsigned char*>(p);
    return const_cast<LPSTR>(p + (lead(acp(), u) ? 2 : 1));
}

WL_API LPSTR WINAPI CharPrevA(LPCSTR start, LPCSTR p) { // walks from start
    // At or before the start the answer is start, where _mbsdec would answer null.
    if (!start || !p || p <= start)
        return const_cast<LPSTR>(start);
    return reinterpret_cast<LPSTR>(_mbsdec(reinterpret_cast<const unsigned char*>(start),
                                           reinterpret_cast<const unsigned char*>(p)));
}

namespace {
char16_t wide_of(CHAR c) {
    const CodePage& p = acp();
    unsigned char b = static_cast<unsigned char>(c);
    return p.defined[b] ? p.to_wide[b] : 0;
}
} // namespace

WL_API BOOL WINAPI IsCharAlphaA(CHAR c) { // Unicode class of the ANSI character
    return winlayer::wide_is_alpha(wide_of(c)) ? TRUE : FALSE;
}
WL_API BOOL WINAPI IsCharAlphaNumericA(CHAR c) {
    char16_t w = wide_of(c);
    return (winlayer::wide_is_alpha(w) || winlayer::wide_is_digit(w)) ? TRUE : FALSE;
}
WL_API BOOL WINAPI IsCharUpperA(CHAR c) {
    char16_t w = wide_of(c);
    return winlayer::wide_is_alpha(w) && winlayer::wide_lower(w) != w ? TRUE : FALSE;
}
WL_API BOOL WINAPI IsCharLowerA(CHAR c) {
    char16_t w = wide_of(c);
    return winlayer::wide_is_alpha(w) && winlayer::wide_upper(w) != w ? TRUE : FALSE;
}

WL_API int WINAPI lstrcmpA(LPCSTR a, LPCSTR b) {
    return compare_words(a, b, false);
}
WL_API int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) {
    return compare_words(a, b, true);
}

WL_API int WINAPI lstrlenA(LPCSTR s) {
    return s ? static_cast<int>(std::strlen(s)) : 0;
}

WL_API LPSTR WINAPI lstrcpyA(LPSTR dst, LPCSTR src) { // strcpy
    if (!dst || !src)
        return nullptr;
    std::memmove(dst, src, std::strlen(src) + 1);
    return dst;
}

WL_API LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int maxChars) { // bounded copy, terminated
    if (!dst || !src)
        return nullptr;
    // maxChars counts the NUL: 4 with abcdef gives abc, and 0 writes nothing. The cast to UINT
    // makes a negative value a very large count, so it does not limit the copy.
    size_t count = static_cast<size_t>(static_cast<UINT>(maxChars));
    size_t i = 0;
    while (count > 1 && src[i]) {
        dst[i] = src[i];
        ++i;
        --count;
    }
    if (count)
        dst[i] = 0;
    return dst;
}

WL_API LPSTR WINAPI lstrcatA(LPSTR dst, LPCSTR src) { // strcat
    if (!dst || !src)
        return nullptr;
    std::strcat(dst, src);
    return dst;
}

WL_API int WINAPI lstrlenW(LPCWSTR s) {
    if (!s)
        return 0;
    int n = 0;
    while (s[n])
        ++n;
    return n;
}

// ---- split paths ----

WL_API void _makepath(char* path, const char* drive, const char* dir, const char* fname,
                      const char* ext) {
    if (!path)
        return;
    // Built aside first, so path may be the same buffer as one of the parts. C, \dir, f and txt
    // give C:\dir\f.txt.
    std::string out;
    if (drive && *drive) {
        out += drive[0];
        out += ':';
    }
    if (dir && *dir) {
        out += dir;
        char last = out.back();
        if (last != '\\' && last != '/')
            out += '\\';
    }
    if (fname)
        out += fname;
    if (ext && *ext) {
        if (*ext != '.')
            out += '.';
        out += ext;
    }
    if (out.size() > _MAX_PATH - 1)
        out.resize(_MAX_PATH - 1);
    std::memcpy(path, out.c_str(), out.size() + 1);
}

namespace {
// cap counts the NUL and must be at least 1, or cap - 1 would wrap. Longer parts are cut without
// an error, and a null dst means that the caller does not want the part.
void put_part(char* dst, size_t cap, const char* s, size_t n) {
    if (!dst)
        return;
    n = std::min(n, cap - 1);
    std::memcpy(dst, s, n);
    dst[n] = 0;
}
} // namespace

// C:\dir\a.b.txt gives C:, \dir\, a.b and .txt: the directory keeps its last separator and the
// extension its dot.
WL_API void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext) {
    if (!path) {
        errno = EINVAL;
        for (char* p : {drive, dir, fname, ext})
            if (p)
                *p = 0;
        return;
    }
    const char* rest = path;
    if (path[0] && path[1] == ':') {
        put_part(drive, _MAX_DRIVE, path, 2);
        rest = path + 2;
    } else {
        put_part(drive, _MAX_DRIVE, "", 0);
    }
    const char* last_sep = nullptr;
    const CodePage& p = acp();
    // Walks by character because a trail byte may have the value of a backslash.
    for (const char* q = rest; *q;) {
        if (*q == '\\' || *q == '/')
            last_sep = q;
        q += lead(p, reinterpret_cast<const unsigned char*>(q)) ? 2 : 1;
    }
    const char* name = last_sep ? last_sep + 1 : rest;
    put_part(dir, _MAX_DIR, rest, static_cast<size_t>(name - rest));
    // Searched in the name alone, so a dot in a directory starts no extension. A name such as
    // .profile is all extension, with an empty fname.
    const char* dot = std::strrchr(name, '.');
    size_t name_len = std::strlen(name);
    if (dot) {
        put_part(fname, _MAX_FNAME, name, static_cast<size_t>(dot - name));
        put_part(ext, _MAX_EXT, dot, name_len - static_cast<size_t>(dot - name));
    } else {
        put_part(fname, _MAX_FNAME, name, name_len);
        put_part(ext, _MAX_EXT, "", 0);
    }
}

// ---- printf ----

WL_API int _vsnprintf(char* buf, size_t count, const char* fmt, va_list args) { // own engine
    if (!fmt || (!buf && count)) {
        errno = EINVAL;
        return -1;
    }
    try {
        va_list copy;
        // render uses up the list it is given; the copy leaves the caller's untouched.
        va_copy(copy, args);
        std::string s = render(fmt, copy, true);
        va_end(copy);
        if (!buf)
            return static_cast<int>(s.size());
        // With count 3, abcd writes abc and returns -1, and abc writes abc and returns 3; neither
        // gets a NUL, so callers must terminate. A NUL is added when a byte is left for it.
        if (s.size() > count) {
            std::memcpy(buf, s.data(), count);
            return -1;
        }
        std::memcpy(buf, s.data(), s.size());
        if (s.size() < count)
            buf[s.size()] = 0;
        return static_cast<int>(s.size());
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

WL_API int _snprintf(char* buf, size_t count, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = _vsnprintf(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

WL_API int WINAPI wvsprintfA(LPSTR buf, LPCSTR fmt, va_list args) { // own engine, no floats
    if (!buf || !fmt)
        return 0;
    try {
        va_list copy;
        va_copy(copy, args);
        std::string s = render(fmt, copy, false);
        va_end(copy);
        // The text is cut to 1023 characters, so a buffer of 1024 bytes is enough for whatever the
        // format gives.
        if (s.size() > kWsprintfMax - 1)
            s.resize(kWsprintfMax - 1);
        std::memcpy(buf, s.c_str(), s.size() + 1);
        return static_cast<int>(s.size());
    } catch (...) {
        buf[0] = 0;
        return 0;
    }
}

WL_API int WINAPIV wsprintfA(LPSTR buf, LPCSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = wvsprintfA(buf, fmt, ap);
    va_end(ap);
    return r;
}
