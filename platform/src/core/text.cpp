// Code page conversions: MultiByteToWideChar, WideCharToMultiByte and the layer's ANSI <->
// UTF-8 helpers. Single-byte pages are tables built once from iconv; UTF-8 is decoded here;
// double-byte pages go through iconv for every call.
#include "codepage.h"
#include "textconv.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <locale.h>
#include <map>
#include <memory>
#include <mutex>
#include <wctype.h>

#include "root.h"

namespace winlayer {
namespace {

// Converts text between code pages and UTF-16 or UTF-8, and answers questions about pages. The
// exported calls check their arguments, turn pseudo page numbers into real ones with
// resolve_code_page, and hand over to to_wide or from_wide, which choose between UTF-8, byte
// tables and iconv. code_page builds a page's tables on first use and keeps them for good, so its
// pointers can be held. The ANSI and OEM numbers come from the registry, cached per root and per
// thread until forget_code_pages raises the generation. One mutex guards both the built pages and
// the per-root numbers, so it must not be held across a registry read.
struct PageName {
    UINT id;
    const char* iconv_name;
    bool dbcs;
};

constexpr PageName kPages[] = {
    {437, "CP437", false},         {737, "CP737", false},        {775, "CP775", false},
    {850, "CP850", false},         {852, "CP852", false},        {855, "CP855", false},
    {857, "CP857", false},         {860, "CP860", false},        {861, "CP861", false},
    {862, "CP862", false},         {863, "CP863", false},        {864, "CP864", false},
    {865, "CP865", false},         {866, "CP866", false},        {869, "CP869", false},
    {874, "CP874", false},         {1250, "CP1250", false},      {1251, "CP1251", false},
    {1252, "CP1252", false},       {1253, "CP1253", false},      {1254, "CP1254", false},
    {1255, "CP1255", false},       {1256, "CP1256", false},      {1257, "CP1257", false},
    {1258, "CP1258", false},       {10000, "MACINTOSH", false},  {20127, "ANSI_X3.4-1968", false},
    {20866, "KOI8-R", false},      {21866, "KOI8-U", false},     {28591, "ISO-8859-1", false},
    {28592, "ISO-8859-2", false},  {28593, "ISO-8859-3", false}, {28594, "ISO-8859-4", false},
    {28595, "ISO-8859-5", false},  {28596, "ISO-8859-6", false}, {28597, "ISO-8859-7", false},
    {28598, "ISO-8859-8", false},  {28599, "ISO-8859-9", false}, {28603, "ISO-8859-13", false},
    {28605, "ISO-8859-15", false}, {932, "CP932", true},         {936, "CP936", true},
    {949, "CP949", true},          {950, "CP950", true},
};

// Made once and kept. It is null if the C library lacks C.UTF-8, and the character functions below
// then fall back to Latin-1 rules.
locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// Stores each range twice: as low/high pairs, which GetCPInfo copies out, and as one flag per byte
// for quick tests. The ranges must fit into lead_ranges, as k is not checked.
void fill_lead(CodePage& p, std::initializer_list<std::pair<int, int>> ranges) {
    size_t k = 0;
    for (auto [lo, hi] : ranges) {
        p.lead_ranges[k++] = static_cast<BYTE>(lo);
        p.lead_ranges[k++] = static_cast<BYTE>(hi);
        for (int b = lo; b <= hi; ++b)
            p.lead[b] = true;
    }
}

// Asks iconv for each byte on its own, then derives the reverse and case tables from the answers.
// Returns null if iconv does not know the page.
std::unique_ptr<CodePage> build_page(const PageName& name) {
    iconv_t cd = iconv_open("UTF-16LE", name.iconv_name);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return nullptr;
    auto p = std::make_unique<CodePage>();
    p->id = name.id;
    p->iconv_name = name.iconv_name;
    p->dbcs = name.dbcs;
    if (name.id == 932)
        fill_lead(*p, {{0x81, 0x9F}, {0xE0, 0xFC}});
    else if (name.dbcs)
        fill_lead(*p, {{0x81, 0xFE}});
    // 0xFFFF means that no byte exists for the character; it cannot clash with a real entry, since
    // those are at most 255.
    p->from_wide.assign(65536, 0xFFFF);
    for (int b = 0; b < 256; ++b) {
        // A lead byte has no meaning alone, so it stays undefined here.
        if (p->lead[b])
            continue;
        char in = static_cast<char>(b);
        char out[8];
        char* ip = &in;
        char* op = out;
        size_t il = 1, ol = sizeof out;
        // Resets the conversion state, so that a byte that failed cannot affect the next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // Just one UTF-16 unit is accepted, because to_wide has room for one unit per byte.
        if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && op - out == 2) {
            p->to_wide[b] = static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                                  (static_cast<unsigned char>(out[1]) << 8));
            p->defined[b] = true;
        }
    }
    iconv_close(cd);
    if (name.id == 1252) {
        // The five holes of 1252 stand for the C1 controls of the same value.
        for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
            p->to_wide[b] = static_cast<char16_t>(b);
            p->defined[b] = true;
        }
    }
    // Counting down and filling only empty entries means that the highest byte wins where several
    // bytes stand for the same character.
    for (int b = 255; b >= 0; --b)
        if (p->defined[b] && p->from_wide[p->to_wide[b]] == 0xFFFF)
            p->from_wide[p->to_wide[b]] = static_cast<uint16_t>(b);
    for (int b = 0; b < 256; ++b) {
        p->upper[b] = p->lower[b] = static_cast<BYTE>(b);
        if (!p->defined[b] || (p->dbcs && b >= 0x80))
            continue;
        // Case goes from byte to UTF-16 and back: in page 1252, 0xE9 is U+00E9, its capital
        // U+00C9, and that is byte 0xC9. If the page lacks the other case, the byte maps to
        // itself.
        uint16_t u = p->from_wide[wide_upper(p->to_wide[b])];
        uint16_t l = p->from_wide[wide_lower(p->to_wide[b])];
        if (u != 0xFFFF)
            p->upper[b] = static_cast<BYTE>(u);
        if (l != 0xFFFF)
            p->lower[b] = static_cast<BYTE>(l);
    }
    return p;
}

// Allocated and not freed, so that it still works while static objects are being destroyed. It is
// not recursive.
std::mutex& pages_mu() {
    static auto* m = new std::mutex;
    return *m;
}

// Registry look-up of the root's pages. The registry itself converts names through the
// ANSI page: while a thread reads the value its own conversions use the default page.
thread_local bool t_reading_pages = false;

UINT read_page_value(const char* value, UINT fallback) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return fallback;
    char buf[16] = {};
    // One byte less than the buffer is offered, so the zero at the end survives and strtoul stops
    // there.
    DWORD type = 0, size = sizeof buf - 1;
    LSTATUS rc = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return fallback;
    char* end = nullptr;
    unsigned long cp = std::strtoul(buf, &end, 10);
    // Only pages that code_page can build are taken. "1251" is accepted, while "65001" is absent
    // from kPages and gives the fallback. This call locks pages_mu, so the caller must not hold
    // it.
    if (end == buf || cp == 0 || cp > 65535 || !code_page(static_cast<UINT>(cp)))
        return fallback;
    return static_cast<UINT>(cp);
}

struct RootPages {
    UINT acp = kDefaultAnsiCodePage;
    UINT oem = kDefaultOemCodePage;
};

// Starts at 1 because a new thread's cache has generation 0 and so cannot match before its first
// look-up.
std::atomic<uint64_t> g_pages_generation{1};

// Pages read per root, shared by the threads; guarded by pages_mu().
std::map<std::string, RootPages>& pages_by_root() {
    static auto* m = new std::map<std::string, RootPages>;
    return *m;
}

// Looks in the thread's copy, then in the shared map, then in the registry. The root is compared
// on every call because machine_root may change its answer.
RootPages root_pages() {
    struct Cached {
        std::string root;
        uint64_t generation = 0;
        RootPages pages;
    };
    thread_local Cached t_cached;
    // Reached when the registry read below converts a name itself. Returning the defaults here
    // ends what would otherwise be endless recursion.
    if (t_reading_pages)
        return RootPages{};
    std::string root = machine_root();
    uint64_t gen = g_pages_generation.load(std::memory_order_acquire);
    if (t_cached.generation == gen && t_cached.root == root)
        return t_cached.pages;
    auto* shared = &pages_by_root();
    {
        std::lock_guard<std::mutex> lock(pages_mu());
        auto it = shared->find(root);
        if (it != shared->end()) {
            // Tagged with the generation read before the look-up: if the pages were forgotten in
            // between, the tag is already out of date and the next call looks again.
            t_cached = {root, gen, it->second};
            return it->second;
        }
    }
    RootPages pages;
    t_reading_pages = true;
    // A conversion may run in the middle of another API call, so the registry read must not
    // disturb the caller's last error.
    DWORD saved = GetLastError();
    // Exceptions are swallowed so that the flag and the last error are restored. A page not yet
    // read then keeps its default.
    try {
        pages.acp = read_page_value("ACP", kDefaultAnsiCodePage);
        pages.oem = read_page_value("OEMCP", kDefaultOemCodePage);
    } catch (...) {
    }
    SetLastError(saved);
    t_reading_pages = false;
    std::lock_guard<std::mutex> lock(pages_mu());
    // If forget_code_pages ran during the read, these values may be old and are not shared. It
    // clears the map and raises the generation under this same mutex, so neither can slip in
    // between check and store.
    if (g_pages_generation.load() == gen)
        (*shared)[root] = pages;
    t_cached = {root, gen, pages};
    return pages;
}

} // namespace

// Gives null for a number outside kPages, which includes CP_UTF8 and pseudo numbers such as
// CP_ACP; callers handle UTF-8 and resolve the others beforehand. Pages are not removed once
// built, so the pointer stays valid without the lock.
const CodePage* code_page(UINT cp) {
    static std::map<UINT, std::unique_ptr<CodePage>>* built =
        new std::map<UINT, std::unique_ptr<CodePage>>;
    // Repeated use of one page by a thread skips both the table search and the mutex.
    thread_local const CodePage* t_last = nullptr;
    if (t_last && t_last->id == cp)
        return t_last;
    const PageName* name = nullptr;
    for (const auto& n : kPages)
        if (n.id == cp)
            name = &n;
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> lock(pages_mu());
    auto it = built->find(cp);
    if (it == built->end()) {
        auto page = build_page(*name);
        // A failure is not remembered, so the next call tries to build the page again.
        if (!page)
            return nullptr;
        it = built->emplace(cp, std::move(page)).first;
    }
    t_last = it->second.get();
    return t_last;
}

UINT ansi_code_page() {
    return root_pages().acp;
}

UINT oem_code_page() {
    return root_pages().oem;
}

void forget_code_pages() {
    std::lock_guard<std::mutex> lock(pages_mu());
    pages_by_root().clear();
    // Makes every thread's own copy out of date; clearing the shared map alone would not reach
    // them.
    g_pages_generation.fetch_add(1);
}

UINT resolve_code_page(UINT cp) {
    switch (cp) {
    case CP_ACP:
    case CP_THREAD_ACP:
        return ansi_code_page();
    case CP_OEMCP:
        return oem_code_page();
    case CP_MACCP:
        // The Macintosh entry of kPages.
        return 10000;
    default:
        return cp;
    }
}

char16_t wide_upper(char16_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
    if (locale_t l = utf8_locale())
        return static_cast<char16_t>(towupper_l(c, l));
    // In Latin-1 the cases lie 32 apart: U+00E9 becomes U+00C9. U+00F7 is the division sign and
    // stays as it is, and U+00FF has its capital outside the block.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return static_cast<char16_t>(c - 32);
    return c == 0xFF ? u'\u0178' : c;
}

char16_t wide_lower(char16_t c) {
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
    if (locale_t l = utf8_locale())
        return static_cast<char16_t>(towlower_l(c, l));
    // The reverse of the fallback in wide_upper; U+00D7 is the multiplication sign and has no
    // lower case.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return static_cast<char16_t>(c + 32);
    return c == 0x178 ? u'\u00FF' : c;
}

bool wide_is_alpha(char16_t c) {
    // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 0x61, while '['
    // (0x5B) becomes 0x7B, just past 'z'.
    if (c < 0x80)
        return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (locale_t l = utf8_locale())
        return iswalpha_l(c, l) != 0;
    return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

bool wide_is_digit(char16_t c) {
    return c >= '0' && c <= '9';
}

char16_t wide_base_letter(char16_t c) {
    // Latin-1 letters with accents, from U+00C0: the base letter, or 0 to keep the character.
    static const char kLatin1[] = "AAAAAAACEEEEIIII"
                                  "DNOOOOO\0OUUUUY\0s"
                                  "aaaaaaaceeeeiiii"
                                  "dnooooo\0ouuuuy\0y";
    if (c >= 0xC0 && c <= 0xFF) {
        // U+00C9 is index 9, an 'E'. The zero entries are the multiplication and division signs
        // and both forms of thorn, which are returned unchanged.
        char b = kLatin1[c - 0xC0];
        return b ? static_cast<char16_t>(b) : c;
    }
    switch (c) {
    case 0x160:
        return u'S';
    case 0x161:
        return u's';
    case 0x17D:
        return u'Z';
    case 0x17E:
        return u'z';
    case 0x152:
        return u'O';
    case 0x153:
        return u'o';
    case 0x178:
        return u'Y';
    default:
        return c;
    }
}

namespace {

// UTF-8 decoding with the maximal-subpart rule: each invalid sequence is one error.
// Calls emit(code point) for every character, and error() for every invalid sequence.
template <class Emit, class Error>
void decode_utf8(const unsigned char* s, size_t n, Emit emit, Error error) {
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            emit(b);
            ++i;
            continue;
        }
        size_t len;
        uint32_t c;
        // These limits apply to the second byte only. After E0 and F0 the raised lower limit bars
        // overlong forms, after ED the lowered upper limit bars surrogates, and after F4 it bars
        // values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            c = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0;
            if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            c = b & 0x07;
            if (b == 0xF0)
                lo = 0x90;
            if (b == 0xF4)
                hi = 0x8F;
        } else {
            // A stray continuation byte, C0, C1 or F5 and above cannot start a character and
            // counts as one error by itself.
            error();
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            unsigned char cb = s[i + k];
            if (cb < (k == 1 ? lo : 0x80) || cb > (k == 1 ? hi : 0xBF))
                break;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            c = (c << 6) | (cb & 0x3F);
        }
        // Also taken when the input ends early. Only the bytes that fitted are skipped, and the
        // one that broke the sequence is read again: E2 82 41 gives one error and then 'A'.
        if (k < len) {
            error();
            i += k;
            continue;
        }
        emit(c);
        i += len;
    }
}

void append_utf16(std::u16string& out, uint32_t c) {
    if (c >= 0x10000) {
        // U+1F600 leaves 0xF600, whose upper ten bits are 0x3D and lower ten 0x200, giving D83D
        // DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

// Converts with iconv in one go; invalid input becomes U+FFFD (or fails when strict).
bool dbcs_to_wide(const CodePage& p, const char* src, size_t n, bool strict, std::u16string& out) {
    iconv_t cd = iconv_open("UTF-16LE", p.iconv_name);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string buf(4 * n + 8, '\0');
    char* ip = const_cast<char*>(src);
    size_t il = n;
    bool ok = true;
    while (il > 0) {
        char* op = buf.data();
        size_t ol = buf.size();
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        // The units are put together byte by byte, so the result does not depend on the host's
        // byte order.
        for (char* q = buf.data(); q + 1 < op; q += 2)
            out += static_cast<char16_t>(static_cast<unsigned char>(q[0]) |
                                         (static_cast<unsigned char>(q[1]) << 8));
        // E2BIG only means that the buffer is full, and the loop goes on with the rest. On other
        // errors iconv leaves ip at the offending byte, so one byte is replaced and conversion
        // resumes after it; what came before is already in out.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            if (strict) {
                ok = false;
                break;
            }
            out += u'\uFFFD';
            ++ip;
            --il;
        }
    }
    iconv_close(cd);
    return ok;
}

// One UTF-16 character (a unit or a pair) into a double-byte page; false when unmappable.
bool dbcs_from_wide(iconv_t cd, const char16_t* w, size_t units, std::string& out) {
    // Room for two units, so the caller must pass 1 or 2.
    char in[4];
    for (size_t k = 0; k < units; ++k) {
        in[2 * k] = static_cast<char>(w[k] & 0xFF);
        in[2 * k + 1] = static_cast<char>(w[k] >> 8);
    }
    char obuf[8];
    char* ip = in;
    char* op = obuf;
    size_t il = units * 2, ol = sizeof obuf;
    // The descriptor is shared by the whole string; this clears whatever a failed character left
    // behind.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
        return false;
    out.append(obuf, op - obuf);
    return true;
}

// Multibyte -> UTF-16 into `out`; false with the last error set.
bool to_wide(UINT cp, DWORD flags, const char* src, size_t n, std::u16string& out) {
    const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
    if (cp == CP_UTF8) {
        // For UTF-8 the strict flag is the only one accepted.
        if (flags & ~MB_ERR_INVALID_CHARS) {
            SetLastError(ERROR_INVALID_FLAGS);
            return false;
        }
        bool bad = false;
        decode_utf8(
            reinterpret_cast<const unsigned char*>(src), n,
            [&](uint32_t c) { append_utf16(out, c); },
            [&] {
                bad = true;
                out += u'\uFFFD';
            });
        // Tested after the whole input is decoded, so on failure out holds partial text that the
        // caller must drop.
        if (bad && strict) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return false;
        }
        return true;
    }
    const DWORD allowed = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
    if ((flags & ~allowed) || ((flags & MB_PRECOMPOSED) && (flags & MB_COMPOSITE))) {
        SetLastError(ERROR_INVALID_FLAGS);
        return false;
    }
    const CodePage* p = code_page(cp);
    if (!p) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (p->dbcs) {
        if (!dbcs_to_wide(*p, src, n, strict, out)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return false;
        }
        return true;
    }
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = static_cast<unsigned char>(src[i]);
        // Covers bytes with no character in the page; strict mode fails at the first one.
        if (!p->defined[b]) {
            if (strict) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return false;
            }
            out += u'\uFFFD';
            continue;
        }
        out += p->to_wide[b];
    }
    return true;
}

bool is_high(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// UTF-16 -> multibyte into `out`; false with the last error set.
bool from_wide(UINT cp, DWORD flags, const char16_t* src, size_t n, LPCSTR def, bool* used,
               std::string& out) {
    // Expects a resolved page number. The caller must pass a valid `used` set to false, as it is
    // only ever raised here.
    if (cp == CP_UTF8) {
        if (flags & ~WC_ERR_INVALID_CHARS) {
            SetLastError(ERROR_INVALID_FLAGS);
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            uint32_t c = src[i];
            if (is_high(src[i]) && i + 1 < n && is_low(src[i + 1])) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (src[i + 1] - 0xDC00);
                ++i;
            } else if (is_high(src[i]) || is_low(src[i])) {
                if (flags & WC_ERR_INVALID_CHARS) {
                    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                    return false;
                }
                // An unpaired surrogate has no UTF-8 form, so the replacement character is written
                // unless the strict flag is set.
                c = 0xFFFD;
            }
            append_utf8(out, c);
        }
        return true;
    }
    const DWORD allowed =
        WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
    if (flags & ~allowed) {
        SetLastError(ERROR_INVALID_FLAGS);
        return false;
    }
    const CodePage* p = code_page(cp);
    if (!p) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Only the first byte counts, or the first two for a double-byte page; without a default, '?'
    // is used.
    std::string defchar = def ? std::string(def, strnlen(def, p->dbcs ? 2 : 1)) : "?";
    // A default that begins with the terminator means a zero byte, so an unmappable character
    // still produces output.
    if (defchar.empty())
        defchar = std::string(1, '\0');
    if (p->dbcs) {
        iconv_t cd = iconv_open(p->iconv_name, "UTF-16LE");
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            size_t units = (is_high(src[i]) && i + 1 < n && is_low(src[i + 1])) ? 2 : 1;
            // ASCII is copied directly and saves the iconv call.
            if (src[i] < 0x80) {
                out += static_cast<char>(src[i]);
            } else if (!dbcs_from_wide(cd, src + i, units, out)) {
                out += defchar;
                *used = true;
            }
            // Steps over the low half of a pair, which was converted or replaced together with the
            // high half.
            i += units - 1;
        }
        iconv_close(cd);
        return true;
    }
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint16_t b = p->from_wide[src[i]];
        if (is_high(src[i]) && i + 1 < n && is_low(src[i + 1])) {
            ++i; // a character outside the BMP: one default character
            b = 0xFFFF;
        }
        if (b == 0xFFFF) {
            out += defchar;
            *used = true;
        } else {
            out += static_cast<char>(b);
        }
    }
    return true;
}

} // namespace

std::string acp_to_utf8(std::string_view s) {
    const CodePage* p = code_page(ansi_code_page());
    std::string out;
    out.reserve(s.size() + s.size() / 4);
    // Double-byte pages take the longer way through UTF-16. If there is no page or the conversion
    // fails, the input is returned unchanged.
    if (!p || p->dbcs) {
        std::u16string w;
        if (!p || !to_wide(p->id, 0, s.data(), s.size(), w))
            return std::string(s);
        return utf16_to_utf8(w.data(), static_cast<ptrdiff_t>(w.size()));
    }
    for (unsigned char b : s) {
        if (b < 0x80) {
            out += static_cast<char>(b);
            continue;
        }
        uint32_t c = p->defined[b] ? p->to_wide[b] : 0xFFFD;
        // Table characters are single UTF-16 units, so three bytes are enough. In page 1252, 0xE9
        // is U+00E9 and becomes C3 A9.
        if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf8_to_acp(std::string_view s) {
    const CodePage* p = code_page(ansi_code_page());
    std::string out;
    out.reserve(s.size());
    if (!p || p->dbcs) {
        std::u16string w = utf8_to_utf16(s);
        bool used = false;
        if (!p || !from_wide(p->id, 0, w.data(), w.size(), nullptr, &used, out))
            return std::string(s);
        return out;
    }
    decode_utf8(
        reinterpret_cast<const unsigned char*>(s.data()), s.size(),
        [&](uint32_t c) {
            // The table covers 65536 characters, so anything above must be caught before indexing.
            // It becomes one '?', as does each invalid sequence.
            uint16_t b = c < 0x10000 ? p->from_wide[c] : 0xFFFF;
            out += b == 0xFFFF ? '?' : static_cast<char>(b);
        },
        [&] { out += '?'; });
    return out;
}

} // namespace winlayer

using namespace winlayer;

// Table look-up (single-byte pages), own UTF-8 decoder, iconv (double-byte pages).
WL_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen,
                                      LPWSTR dst, int dstLen) {
    try {
        // A length of -1 means zero-terminated; 0 and other negative lengths are errors. The same
        // pointer for both buffers is refused too.
        if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst) ||
            (dst && static_cast<const void*>(src) == static_cast<const void*>(dst))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // With -1 the terminator is converted and counted, so "Hi" gives 3. With an explicit
        // length no terminator is added.
        size_t n = srcLen == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
        std::u16string out;
        if (!to_wide(resolve_code_page(codePage), flags, src, n, out))
            return 0;
        if (out.size() > static_cast<size_t>(INT32_MAX)) {
            SetLastError(ERROR_ARITHMETIC_OVERFLOW);
            return 0;
        }
        // A size query: the full conversion has run, and only its length is returned.
        if (dstLen == 0)
            return static_cast<int>(out.size());
        if (out.size() > static_cast<size_t>(dstLen)) {
            // A short buffer still receives the units that fit, without a terminator, but the call
            // reports failure.
            std::memcpy(dst, out.data(), dstLen * sizeof(WCHAR));
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(dst, out.data(), out.size() * sizeof(WCHAR));
        return static_cast<int>(out.size());
    } catch (...) {
        // Stops exceptions, such as a failed allocation, from leaving through the C interface.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

// Table look-up (single-byte pages), own UTF-8 encoder, iconv (double-byte pages).
WL_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen,
                                      LPSTR dst, int dstLen, LPCSTR defaultChar,
                                      LPBOOL usedDefaultChar) {
    try {
        if (!src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst) ||
            (dst && static_cast<const void*>(src) == static_cast<const void*>(dst))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        UINT cp = resolve_code_page(codePage);
        // The test uses the resolved number. These two pages take no default character, so even
        // asking whether one was used is an error.
        if ((cp == CP_UTF8 || cp == CP_UTF7) && (defaultChar || usedDefaultChar)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        size_t n = 0;
        if (srcLen == -1) {
            // Counts the units up to the terminator and then includes it, as MultiByteToWideChar
            // does.
            while (src[n])
                ++n;
            ++n;
        } else {
            n = static_cast<size_t>(srcLen);
        }
        std::string out;
        bool used = false;
        if (!from_wide(cp, flags, src, n, defaultChar, &used, out))
            return 0;
        if (out.size() > static_cast<size_t>(INT32_MAX)) {
            SetLastError(ERROR_ARITHMETIC_OVERFLOW);
            return 0;
        }
        // Set before the size checks, so a size query or a short buffer also reports whether a
        // default was needed.
        if (usedDefaultChar)
            *usedDefaultChar = used ? TRUE : FALSE;
        if (dstLen == 0)
            return static_cast<int>(out.size());
        if (out.size() > static_cast<size_t>(dstLen)) {
            std::memcpy(dst, out.data(), dstLen);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(dst, out.data(), out.size());
        return static_cast<int>(out.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

WL_API UINT WINAPI GetACP(void) {
    return ansi_code_page();
} // registry of the machine root
WL_API UINT WINAPI GetOEMCP(void) {
    return oem_code_page();
} // registry of the machine root

WL_API BOOL WINAPI IsValidCodePage(UINT codePage) { // the pages of the table iconv converts
    // The number is not resolved first, so CP_ACP itself gives FALSE. A listed page that iconv
    // cannot open is invalid too.
    return (codePage == CP_UTF8 || code_page(codePage)) ? TRUE : FALSE;
}

WL_API BOOL WINAPI GetCPInfo(UINT codePage, LPCPINFO info) { // from the page table
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    UINT cp = resolve_code_page(codePage);
    // Filled before the page is looked up, so an unknown page leaves a cleared structure with '?'
    // as its default character.
    std::memset(info, 0, sizeof *info);
    info->DefaultChar[0] = '?';
    if (cp == CP_UTF8) {
        info->MaxCharSize = 4;
        return TRUE;
    }
    const CodePage* p = code_page(cp);
    if (!p) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->MaxCharSize = p->dbcs ? 2 : 1;
    // Copies as many bytes as LeadByte has, so lead_ranges must be at least that long.
    std::memcpy(info->LeadByte, p->lead_ranges, sizeof info->LeadByte);
    return TRUE;
}

WL_API BOOL WINAPI IsDBCSLeadByteEx(UINT codePage, BYTE c) { // lead-byte table of the page
    // CP_UTF8 has no CodePage and therefore ends in the error below, while a single-byte page
    // answers FALSE without one.
    const CodePage* p = code_page(resolve_code_page(codePage));
    if (!p) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return p->lead[c] ? TRUE : FALSE;
}

WL_API BOOL WINAPI IsDBCSLeadByte(BYTE c) {
    return IsDBCSLeadByteEx(CP_ACP, c);
} // ANSI page
