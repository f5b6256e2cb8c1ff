// Code page conversions, the ANSI page from the registry, the multibyte CRT and printf.
#include "platform/win32.h"

#include "core/codepage.h"
#include "core/textconv.h"
#include "../../tests/support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs the Win32 text calls, the multibyte CRT and the printf family against tables of expected
// text, return values and last-error codes. The fixture owns a temporary root and drops the
// remembered code pages before and after each test, so a page chosen by one test does not reach
// the next. Tests start on ANSI page 1252 and OEM page 850; set_pages writes other numbers to the
// registry and drops the remembered ones, after which the same calls answer for the new page. Many
// buffers are prefilled with a marker, so a write past the expected end shows.
class Text : public ::testing::Test {
protected:
    void SetUp() override { winlayer::forget_code_pages(); }
    void TearDown() override { winlayer::forget_code_pages(); }

    // Writes the machine root's code page values and makes the layer read them again.
    void set_pages(const char* acp, const char* oem) {
        HKEY k = nullptr;
        // A failed ASSERT returns from set_pages only; the calling test goes on with the pages it
        // had.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                  "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // The size of a REG_SZ value counts its terminator: "1251" goes in as 5 bytes.
        RegSetValueExA(k, "ACP", 0, REG_SZ, reinterpret_cast<const BYTE*>(acp),
                       static_cast<DWORD>(strlen(acp) + 1));
        RegSetValueExA(k, "OEMCP", 0, REG_SZ, reinterpret_cast<const BYTE*>(oem),
                       static_cast<DWORD>(strlen(oem) + 1));
        RegCloseKey(k);
        // Without this, pages read before the write could still be the ones in use.
        winlayer::forget_code_pages();
    }

    testsupport::TempRoot root_;
};

TEST_F(Text, MultiByteToWideCharTable) {
    struct Case {
        UINT cp;
        const char* in;
        std::u16string out;
    } cases[] = {
        {CP_ACP, "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
        {1252, "\x81\x9F\xFF", u"\u0081\u0178\u00FF"},
        {CP_OEMCP, "\x82\xD5", u"\u00E9\u0131"},
        {437, "\x82\xE1", u"\u00E9\u00DF"},
        {28591, "\x80\xE9", u"\u0080\u00E9"},
        {CP_UTF8, "caf\xC3\xA9 \xF0\x9F\x98\x80", u"caf\u00E9 \U0001F600"},
        {CP_UTF8, "a\xC3(b\xE2\x82", u"a\uFFFD(b\uFFFD"},
        {932, "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
    };
    // In the malformed UTF-8 row, C3 lacks its continuation byte and becomes one U+FFFD while the
    // following parenthesis is kept; the cut-off E2 82 at the end also gives a single U+FFFD.
    for (const auto& c : cases) {
        WCHAR buf[32];
        // The filler makes the check of buf[n] below meaningful: it must survive just behind the
        // terminator.
        for (auto& w : buf)
            w = 0x7777;
        SetLastError(0xdeadbeef);
        int n = MultiByteToWideChar(c.cp, 0, c.in, -1, buf, 32);
        // Length -1 converts the terminator too. The first row has 6 units, so n is 7; the emoji
        // row has 5 units plus a surrogate pair, so n is 8. It has to be an ASSERT, because n - 1
        // is used as a length and an index next.
        ASSERT_EQ(n, static_cast<int>(c.out.size()) + 1) << c.cp << " " << c.in;
        EXPECT_EQ(std::u16string(buf, n - 1), c.out) << c.cp;
        EXPECT_EQ(buf[n - 1], 0);
        EXPECT_EQ(buf[n], 0x7777);
        // Success leaves the last error as it was, so callers cannot read it as a result.
        EXPECT_EQ(GetLastError(), 0xdeadbeefu);
        // Size query with and without the terminator.
        EXPECT_EQ(MultiByteToWideChar(c.cp, 0, c.in, -1, nullptr, 0), n);
        // An explicit length without the terminator yields no terminator in the count either.
        EXPECT_EQ(MultiByteToWideChar(c.cp, 0, c.in, static_cast<int>(strlen(c.in)), nullptr, 0),
                  n - 1);
    }
}

TEST_F(Text, MultiByteToWideCharErrors) {
    WCHAR buf[4] = {0x7777, 0x7777, 0x7777, 0x7777};
    struct Case {
        UINT cp;
        DWORD flags;
        const char* in;
        // -1 stands for a terminated string; 0 is an error, not an empty conversion.
        int len;
        WCHAR* out;
        // The size is in WCHARs: "abcd" needs 5 with its terminator and so fails with 4.
        int outLen;
        DWORD error;
    } cases[] = {
        {CP_ACP, 0, "abcd", -1, buf, 4, ERROR_INSUFFICIENT_BUFFER},
        {CP_ACP, 0, nullptr, -1, buf, 4, ERROR_INVALID_PARAMETER},
        {CP_ACP, 0, "a", 0, buf, 4, ERROR_INVALID_PARAMETER},
        {CP_ACP, 0, "a", -1, buf, -1, ERROR_INVALID_PARAMETER},
        {CP_ACP, 0, "a", -1, nullptr, 4, ERROR_INVALID_PARAMETER},
        {12345, 0, "a", -1, buf, 4, ERROR_INVALID_PARAMETER},
        {CP_UTF8, MB_PRECOMPOSED, "a", -1, buf, 4, ERROR_INVALID_FLAGS},
        {CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC0\xAF", -1, buf, 4, ERROR_NO_UNICODE_TRANSLATION},
        {CP_UTF8, MB_ERR_INVALID_CHARS, "\xED\xA0\x80", -1, buf, 4, ERROR_NO_UNICODE_TRANSLATION},
        {1253, MB_ERR_INVALID_CHARS, "\xAA", -1, buf, 4, ERROR_NO_UNICODE_TRANSLATION},
        {CP_ACP, MB_PRECOMPOSED | MB_COMPOSITE, "a", -1, buf, 4, ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        SetLastError(0xdeadbeef);
        // Zero is the answer for each kind of failure, so only the last error checked next tells
        // them apart.
        EXPECT_EQ(MultiByteToWideChar(c.cp, c.flags, c.in, c.len, c.out, c.outLen), 0)
            << c.cp << " " << c.flags;
        EXPECT_EQ(GetLastError(), c.error) << c.cp << " " << c.flags;
    }
    // Bytes 1252 leaves unassigned are still characters there.
    EXPECT_EQ(MultiByteToWideChar(1252, MB_ERR_INVALID_CHARS, "\x81", 1, buf, 4), 1);
}

TEST_F(Text, WideCharToMultiByteAndDefaultChar) {
    struct Case {
        UINT cp;
        std::u16string in;
        const char* out;
        // Whether a character had to be replaced by the default character, as reported through the
        // last argument.
        BOOL used;
    } cases[] = {
        {CP_ACP, u"caf\u00E9\u20AC", "caf\xE9\x80", FALSE},
        {CP_ACP, u"\u0100\u4E2D", "??", TRUE},
        {CP_ACP, u"\U0001F600", "?", TRUE},
        {850, u"\u00E9\u20AC", "\x82?", TRUE},
        {932, u"\u65E5a\u00E9",
         "\x93\xFA"
         "a?",
         TRUE},
    };
    for (const auto& c : cases) {
        char buf[16];
        memset(buf, 'x', sizeof buf);
        // 7 is neither TRUE nor FALSE, so a call that forgets to write the flag fails in both
        // kinds of row.
        BOOL used = 7;
        SetLastError(0xdeadbeef);
        int n = WideCharToMultiByte(c.cp, 0, c.in.c_str(), -1, buf, 16, nullptr, &used);
        // A surrogate pair counts as one character: the emoji row gives a single question mark, so
        // n is 2.
        ASSERT_EQ(n, static_cast<int>(strlen(c.out)) + 1) << c.cp;
        EXPECT_STREQ(buf, c.out) << c.cp;
        EXPECT_EQ(buf[n], 'x');
        EXPECT_EQ(used, c.used) << c.cp;
        EXPECT_EQ(GetLastError(), 0xdeadbeefu);
        EXPECT_EQ(WideCharToMultiByte(c.cp, 0, c.in.c_str(), -1, nullptr, 0, nullptr, nullptr), n);
    }
    char buf[8];
    // U+0100 is not in 1252, so the caller's own default character is used. Length 1 means no
    // terminator is written, hence the check of one byte only.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u0100", 1, buf, 8, "#", nullptr), 1);
    EXPECT_EQ(buf[0], '#');

    // UTF-8: lone surrogates, strict mode, and the default-char arguments refused.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\xD800", 1, buf, 8, nullptr, nullptr), 3);
    // The lone surrogate is replaced by U+FFFD, which takes three bytes in UTF-8.
    EXPECT_EQ(std::string(buf, 3), "\xEF\xBF\xBD");
    struct Err {
        UINT cp;
        DWORD flags;
        const char16_t* in;
        int outLen;
        LPCSTR def;
        BOOL* used;
        DWORD error;
    } errs[] = {
        {CP_UTF8, WC_ERR_INVALID_CHARS, u"a\xDC00", 8, nullptr, nullptr,
         ERROR_NO_UNICODE_TRANSLATION},
        {CP_UTF8, 0, u"a", 8, "?", nullptr, ERROR_INVALID_PARAMETER},
        {CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", 8, nullptr, nullptr, ERROR_INVALID_FLAGS},
        {CP_ACP, WC_ERR_INVALID_CHARS, u"a", 8, nullptr, nullptr, ERROR_INVALID_FLAGS},
        {CP_ACP, 0, u"abcdefgh", 8, nullptr, nullptr, ERROR_INSUFFICIENT_BUFFER},
        {CP_ACP, 0, nullptr, 8, nullptr, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& e : errs) {
        SetLastError(0xdeadbeef);
        // buf holds 8 bytes, and "abcdefgh" needs 9 with its terminator.
        EXPECT_EQ(WideCharToMultiByte(e.cp, e.flags, e.in, -1, buf, e.outLen, e.def, e.used), 0)
            << e.cp << " " << e.flags;
        EXPECT_EQ(GetLastError(), e.error) << e.cp << " " << e.flags;
    }
}

TEST_F(Text, AnsiPageComesFromTheRegistry) {
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 850u);
    EXPECT_EQ(winlayer::acp_to_utf8("\xE9\x80"), "\xC3\xA9\xE2\x82\xAC");
    // The second character, U+4E2D, has no place in 1252 and becomes a question mark.
    EXPECT_EQ(winlayer::utf8_to_acp("\xC3\xA9\xE4\xB8\xAD"), "\xE9?");

    set_pages("1251", "866");
    EXPECT_EQ(GetACP(), 1251u);
    EXPECT_EQ(GetOEMCP(), 866u);
    WCHAR w[4];
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC0", 1, w, 4), 1);
    EXPECT_EQ(w[0], 0x0410); // Cyrillic A
    EXPECT_EQ(winlayer::acp_to_utf8("\xC0"), "\xD0\x90");
    CPINFO info;
    ASSERT_TRUE(GetCPInfo(CP_ACP, &info));
    EXPECT_EQ(info.MaxCharSize, 1u);

    // A value that names no page leaves the default.
    set_pages("junk", "0");
    // The fallback is the built-in default for each page, not the last good value: 1251 and 866
    // were in force just before.
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(GetOEMCP(), 850u);
}

TEST_F(Text, CodePageInfo) {
    CPINFO info;
    // With the structure prefilled, the zero expected in LeadByte[4] must come from the call.
    memset(&info, 0xCC, sizeof info);
    ASSERT_TRUE(GetCPInfo(932, &info));
    EXPECT_EQ(info.MaxCharSize, 2u);
    EXPECT_EQ(info.LeadByte[0], 0x81);
    EXPECT_EQ(info.LeadByte[1], 0x9F);
    // Lead bytes are listed as first/last pairs; 932 has two ranges in entries 0 to 3, and a zero
    // ends the list.
    EXPECT_EQ(info.LeadByte[4], 0);
    EXPECT_TRUE(IsDBCSLeadByteEx(932, 0x93));
    EXPECT_FALSE(IsDBCSLeadByte(0x93)); // 1252 is single-byte
    EXPECT_TRUE(IsValidCodePage(CP_UTF8));
    EXPECT_TRUE(IsValidCodePage(28605));
    EXPECT_FALSE(IsValidCodePage(4242));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetCPInfo(4242, &info));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// ---- multibyte CRT and string helpers (1252) ----

using uc = unsigned char;
const uc* U(const char* s) {
    return reinterpret_cast<const uc*>(s);
}

TEST_F(Text, MbcsSingleByte) {
    uc buf[8];
    memset(buf, 'x', sizeof buf);
    _mbsnbcpy(buf, U("ab"), 5);
    EXPECT_EQ(0, memcmp(buf, "ab\0\0\0x", 6)); // padded with zeros up to the count
    memset(buf, 'x', sizeof buf);
    _mbsnbcpy(buf, U("abcdef"), 3);
    EXPECT_EQ(0, memcmp(buf, "abcx", 4)); // no terminator when the count is reached

    const uc* s = U("a\\b\\c");
    EXPECT_EQ(_mbsinc(s), s + 1);
    EXPECT_EQ(_mbsdec(s, s + 3), s + 2);
    // There is nothing before the start, and the answer is null; CharPrevA returns the start
    // instead.
    EXPECT_EQ(_mbsdec(s, s), nullptr);
    EXPECT_EQ(_mbschr(s, '\\'), s + 1);
    EXPECT_EQ(_mbsrchr(s, '\\'), s + 3);
    // Searching for 0 finds the terminator, here behind 5 characters.
    EXPECT_EQ(_mbschr(s, 0), s + 5);
    EXPECT_EQ(_mbschr(s, 'z'), nullptr);
    EXPECT_EQ(_mbsstr(s, U("b\\")), s + 2);
    EXPECT_EQ(_mbsstr(s, U("")), s);
    EXPECT_EQ(_mbslen(U("caf\xE9")), 4u);

    // These comparisons fold case by the ANSI page, so C9 equals E9; _stricmp keeps them apart.
    EXPECT_EQ(_mbsicmp(U("CAF\xC9"), U("caf\xE9")), 0);
    EXPECT_LT(_mbsicmp(U("abc"), U("ABD")), 0);
    EXPECT_GT(_mbsicmp(U("abcd"), U("ABC")), 0);
    EXPECT_EQ(_mbsnbicmp(U("ABCx"), U("abcy"), 3), 0);
    EXPECT_NE(_mbsnbicmp(U("ABCx"), U("abcy"), 4), 0);
    EXPECT_EQ(_mbsicmp(nullptr, U("a")), 0x7fffffff);

    char up[] = "caf\xE9 \xFF\x9A\xB5\xDF";
    // Case pairs come from the page and are not a fixed distance apart: E9 goes to C9, but FF goes
    // to 9F and 9A to 8A.
    _mbsupr(reinterpret_cast<uc*>(up));
    EXPECT_STREQ(up, "CAF\xC9 \x9F\x8A\xB5\xDF"); // micro and sharp s have no capital here
    _mbslwr(reinterpret_cast<uc*>(up));
    EXPECT_STREQ(up, "caf\xE9 \xFF\x9A\xB5\xDF");
}

TEST_F(Text, MbcsDoubleBytePage) {
    set_pages("932", "932");
    // 0x83 0x5C is one character whose trail byte is a backslash.
    const uc* s = U("a\x83\x5C\\b");
    // From the lead byte the step is two bytes, past the trail byte at s + 2.
    EXPECT_EQ(_mbsinc(s + 1), s + 3);
    // The 0x5C at s + 2 belongs to the character before it, so the first real backslash is at s +
    // 3.
    EXPECT_EQ(_mbschr(s, '\\'), s + 3);
    // A double-byte character is passed as lead byte times 256 plus trail byte.
    EXPECT_EQ(_mbsrchr(s, 0x835C), s + 1);
    EXPECT_EQ(_mbslen(s), 4u);
    EXPECT_EQ(_mbsdec(s, s + 3), s + 1);
    uc buf[4];
    memset(buf, 'x', sizeof buf);
    // The count is in bytes: 'a' uses one of the two, and the one left cannot hold a pair.
    _mbsnbcpy(buf, U("a\x83\x5C"), 2);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 0); // the lead byte alone is not copied
    char drive[4], dir[64], fname[64], ext[16];
    // A plain byte scan would take the trail byte for a separator and cut the file name in two.
    _splitpath("C:\\x\x83\x5Cy.txt", drive, dir, fname, ext);
    EXPECT_STREQ(dir, "\\");
    EXPECT_STREQ(fname, "x\x83\x5Cy");
}

TEST_F(Text, CrtAsciiCase) {
    EXPECT_EQ(_stricmp("ABC", "abc"), 0);
    // The underscore is 0x5F, below 'a' (0x61) but above 'A' (0x41), so folding to upper case
    // would reverse the result.
    EXPECT_LT(_stricmp("_", "A"), 0);       // compared in lower case
    EXPECT_NE(_stricmp("\xC9", "\xE9"), 0); // the "C" locale folds ASCII only
    EXPECT_EQ(_strnicmp("abcX", "ABCy", 3), 0);
    char s[] = "MiXed \xC9";
    EXPECT_STREQ(_strlwr(s), "mixed \xC9");
    EXPECT_STREQ(_strupr(s), "MIXED \xC9");
    EXPECT_EQ(_strlwr(nullptr), nullptr);
}

TEST_F(Text, CharAndLstrFunctions) {
    char s[] = "\xE9t\xE9 ok";
    EXPECT_EQ(CharUpperA(s), s);
    EXPECT_STREQ(s, "\xC9T\xC9 OK");
    // A value this small is taken as a single character instead of a pointer, and the converted
    // character comes back in the same form.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(CharUpperA(reinterpret_cast<LPSTR>(0xE9))), 0xC9u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(CharLowerA(reinterpret_cast<LPSTR>('Q'))), 'q');
    CharLowerA(s);
    EXPECT_STREQ(s, "\xE9t\xE9 ok");
    EXPECT_EQ(CharNextA(s), s + 1);
    // s + 6 is the terminator, and stepping stops there.
    EXPECT_EQ(CharNextA(s + 6), s + 6);
    EXPECT_EQ(CharPrevA(s, s + 2), s + 1);
    EXPECT_EQ(CharPrevA(s, s), s);
    EXPECT_TRUE(IsCharAlphaA('\xE9'));
    EXPECT_FALSE(IsCharAlphaA('1'));
    EXPECT_TRUE(IsCharUpperA('\xC9'));

    struct Cmp {
        const char* a;
        const char* b;
        // Expected signs with and without case. The order is by language, not byte value: "a"
        // sorts before "B", E9 falls between "e" and "f", and lower case precedes upper case when
        // nothing else differs.
        int cs;
        int ci;
    } cmps[] = {
        {"abc", "abc", 0, 0},  {"a", "B", -1, -1},    {"a", "A", -1, 0},
        {"e", "\xE9", -1, -1}, {"\xE9", "f", -1, -1}, {"_x", "1", -1, -1},
        {"1", "a", -1, -1},    {"ab", "abc", -1, -1}, {"\xC9T\xC9", "\xE9t\xE9", 1, 0},
    };
    for (const auto& c : cmps) {
        EXPECT_EQ(lstrcmpA(c.a, c.b), c.cs) << c.a << " " << c.b;
        // Swapping the arguments must negate the result, or sorting with it would be inconsistent.
        EXPECT_EQ(lstrcmpA(c.b, c.a), -c.cs) << c.a << " " << c.b;
        EXPECT_EQ(lstrcmpiA(c.a, c.b), c.ci) << c.a << " " << c.b;
    }
    EXPECT_EQ(lstrcmpiA(nullptr, nullptr), 0);
    EXPECT_LT(lstrcmpiA(nullptr, "a"), 0);

    char buf[8];
    memset(buf, 'x', sizeof buf);
    // The count includes the terminator: 4 leaves room for three characters, and the text is
    // always ended, unlike with _mbsnbcpy.
    EXPECT_EQ(lstrcpynA(buf, "abcdef", 4), buf);
    EXPECT_EQ(0, memcmp(buf, "abc\0x", 5));
    EXPECT_EQ(lstrlenA(buf), 3);
    EXPECT_EQ(lstrcatA(buf, "de"), buf);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(lstrcpyA(buf, "z"), buf);
    EXPECT_STREQ(buf, "z");
    EXPECT_EQ(lstrlenA(nullptr), 0);
    EXPECT_EQ(lstrcpyA(nullptr, "a"), nullptr);
    EXPECT_EQ(lstrlenW(u"wide"), 4);
    EXPECT_EQ(lstrlenW(nullptr), 0);
}

TEST_F(Text, MakeAndSplitPath) {
    struct Case {
        // _makepath adds the colon, the backslash after the directory and the dot when they are
        // missing, does not double them when present, and takes null as an empty part.
        const char *drive, *dir, *fname, *ext, *path;
    } cases[] = {
        {"C", "\\Windows", "notepad", "exe", "C:\\Windows\\notepad.exe"},
        {"D:", "dir/", "f", ".txt", "D:dir/f.txt"},
        {"", "", "name", "", "name"},
        {nullptr, "\\a\\b\\", nullptr, nullptr, "\\a\\b\\"},
    };
    for (const auto& c : cases) {
        char path[_MAX_PATH];
        _makepath(path, c.drive, c.dir, c.fname, c.ext);
        EXPECT_STREQ(path, c.path);
    }
    struct Split {
        // The extension starts at the last dot, so "tool.v2.exe" keeps "tool.v2" as its name and
        // ".profile" is all extension.
        const char *path, *drive, *dir, *fname, *ext;
    } splits[] = {
        {"C:\\Program Files\\App\\tool.v2.exe", "C:", "\\Program Files\\App\\", "tool.v2", ".exe"},
        {"relative/file", "", "relative/", "file", ""},
        {"X:", "X:", "", "", ""},
        {".profile", "", "", "", ".profile"},
    };
    for (const auto& s : splits) {
        char drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
        _splitpath(s.path, drive, dir, fname, ext);
        EXPECT_STREQ(drive, s.drive) << s.path;
        EXPECT_STREQ(dir, s.dir) << s.path;
        EXPECT_STREQ(fname, s.fname) << s.path;
        EXPECT_STREQ(ext, s.ext) << s.path;
    }
    char fname[_MAX_FNAME];
    // Parts passed as null are skipped.
    _splitpath("C:\\only\\name.txt", nullptr, nullptr, fname, nullptr);
    EXPECT_STREQ(fname, "name");
    std::string longname(400, 'n');
    _splitpath(longname.c_str(), nullptr, nullptr, fname, nullptr);
    // An overlong name is cut to what the buffer holds with its terminator.
    EXPECT_EQ(strlen(fname), _MAX_FNAME - 1u);
}

TEST_F(Text, SnprintfWindowsAnswers) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(_snprintf(buf, 4, "%s", "abc"), 3);
    EXPECT_STREQ(buf, "abc");
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(_snprintf(buf, 4, "%s", "abcd"), 4); // fills exactly: no terminator
    EXPECT_EQ(0, memcmp(buf, "abcdx", 5));
    memset(buf, 'x', sizeof buf);
    // Too long gives -1 rather than the needed length; the first 4 digits stay, without a
    // terminator.
    EXPECT_EQ(_snprintf(buf, 4, "%d", 123456), -1);
    EXPECT_EQ(0, memcmp(buf, "1234x", 5));
    // With no buffer and size 0 the call only measures: "42" is 2.
    EXPECT_EQ(_snprintf(nullptr, 0, "%d", 42), 2);

    char big[128];
    // The first two values do not fit in 32 bits, so they fail if the I64 prefix is not honoured.
    EXPECT_EQ(_snprintf(big, sizeof big, "%I64d|%I64u|%ld|%Iu", -5000000000LL, 1ULL << 40, (LONG)-7,
                        (size_t)9),
              static_cast<int>(strlen("-5000000000|1099511627776|-7|9")));
    EXPECT_STREQ(big, "-5000000000|1099511627776|-7|9");
    // In a narrow format %S and %C take wide arguments and convert them to the ANSI page, so
    // U+00E9 comes out as the byte E9.
    _snprintf(big, sizeof big, "%S|%ls|%hs|%C|%-4s|%.2s|%5.1f|%%|%03X", u"w\u00E9", u"L", "h",
              (int)u'\u00E9', "ab", "xyz", 2.5, 255);
    EXPECT_STREQ(big, "w\xE9|L|h|\xE9|ab  |xy|  2.5|%|0FF");

    char ws[1100];
    std::string longs(2000, 'a');
    // wsprintfA stops at 1024 bytes including the terminator, whatever the input length; ws is
    // larger than that.
    EXPECT_EQ(wsprintfA(ws, "%s", longs.c_str()), 1023);
    EXPECT_EQ(strlen(ws), 1023u);
    EXPECT_EQ(wsprintfA(ws, "%d-%lu-%s-%c", -1, 4000000000u, "x", 'y'), 17);
    EXPECT_STREQ(ws, "-1-4000000000-x-y");
}

} // namespace
