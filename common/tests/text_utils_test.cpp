// Text utilities: wildcard matchers (pathological patterns included), replacements and their
// sizes, splitting, double-byte stepping and counted strings cut anywhere.
#include "common/str_list.h"
#include "common/text_utils.h"

#include "core/codepage.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the text functions mostly with tables of inputs and expected results, adding separate
// checks for null arguments, exact buffer sizes and damaged files. The two wildcard matchers treat
// question marks differently, so their tables are not interchangeable. In-place edits get local
// arrays with spare room, as several of them lengthen the text. Splitters deliver into a TStrList,
// which Entries turns into a vector for comparison. Tests that need folders, files or another code
// page set up a temporary machine root first, and the code page test drops the cached code pages
// before and after its checks.
std::vector<std::string> Entries(TStrList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list.GetString(i));
    return out;
}

TEST(TextMatch, MatchPatternTable) {
    struct Case {
        const char* pattern;
        const char* text;
        bool cs;
        bool expected;
    } cases[] = {
        {"*.exe", "setup.exe", true, true},
        {"*.exe", "setup.EXE", true, false},
        {"*.exe", "setup.EXE", false, true},
        {"set?p.*", "setup.exe", true, true},
        {"a*b*c", "axxbyyc", true, true},
        {"a*b*c", "axxbyy", true, false},
        {"a*bc", "abcbc", true, true}, // the last piece at the end, not at its first place
        {"abc", "abcd", true, false},
        {"abc", "ab", true, false},
        {"*", "anything", true, true},
        {"a*", "a", true, true},
        {"*a", "", true, false},
        {"", "a", true, false},
        {"*?b", "b", true, true}, // question marks right after an asterisk are skipped
        {"C:\\Temp\\*", "c:\\temp\\x.tmp", false, true},
    };
    // "a*bc" against "abcbc" shows why the last piece is anchored at the end: its first place is
    // offset 1, which would leave "bc" over and fail the match.
    for (const auto& c : cases)
        EXPECT_EQ(MatchPattern(c.pattern, c.text, c.cs), c.expected) << c.pattern << " " << c.text;
    EXPECT_FALSE(MatchPattern(nullptr, "a", true));
    EXPECT_FALSE(MatchPattern("a", nullptr, true));
}

TEST(TextMatch, MatchWildcardNoCaseTable) {
    struct Case {
        const char* pattern;
        const char* text;
        bool expected;
    } cases[] = {
        {"a?b", "axb", true}, // one character between
        {"a?b", "ab", true},  // or none
        {"a?b", "axxb", false},
        {"a??b", "axxb", true}, // a run matches exactly as many
        {"a??b", "axb", false},
        {"ab??", "abx", false}, // the text ends inside the run
        {"A*C", "abbbc", true},
        {"a*c", "ac", true},
        {"a*", "a", true},   // trailing asterisks
                             // match the end
        {"a*?", "a", false}, // what follows needs a non-empty rest
        {"a*?", "ab", true},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
        {"x?", "x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchWildcardNoCase(c.pattern, c.text), c.expected) << c.pattern << " " << c.text;
}

TEST(TextMatch, PathologicalPatternsFinish) {
    // A matcher that retries at each earlier asterisk would go through about 6.7e15 placements of
    // the four 'a' pieces in 20000 characters before giving up on the missing 'b'. The test then
    // would not end in practice.
    std::string run(20000, 'a');
    EXPECT_FALSE(MatchPattern("*a*a*a*a*b", run.c_str(), true));
    EXPECT_FALSE(MatchPattern("*a*a*a*a*b", run.c_str(), false));
    EXPECT_FALSE(MatchWildcardNoCase("*a*a*a*a*b", run.c_str()));
    EXPECT_TRUE(MatchWildcardNoCase("*a*a*a*a*", run.c_str()));
    std::string tail = run + "b";
    EXPECT_TRUE(MatchPattern("*a*a*a*a*b", tail.c_str(), true));
    EXPECT_TRUE(MatchWildcardNoCase("*a*a*a*a*b", tail.c_str()));
}

TEST(TextSearch, FindsAndCompares) {
    const char* text = "Hello World";
    EXPECT_EQ(FindNoCase(text, "WORLD"), text + 6);
    EXPECT_EQ(FindNoCase(text, "xyz"), nullptr);
    // FindWithWildcardQ respects case, so "W?r" is found and "w?r" is not. The searches return a
    // pointer into the text they were given.
    EXPECT_EQ(FindWithWildcardQ(text, "W?r"), text + 6);
    EXPECT_EQ(FindWithWildcardQ(text, "w?r"), nullptr);
    EXPECT_EQ(FindWithWildcardQ(text, "?ell"), text);
    EXPECT_EQ(FindWildcardNoCase(text, "o*d"), text + 4);
    // A leading asterisk absorbs whatever comes before the 'W', so the match begins at the start
    // of the text.
    EXPECT_EQ(FindWildcardNoCase(text, "*w"), text);
    EXPECT_EQ(CompareWildcardN("abc", "a?c", 3), 0);
    // The sign is the reverse of strncmp: 1 means the first text sorts before the second.
    EXPECT_EQ(CompareWildcardN("abc", "abd", 3), 1);
    EXPECT_EQ(CompareWildcardN("abd", "abc", 3), -1);
    EXPECT_EQ(CompareWildcardN("abd", "abc", 2), 0);
    EXPECT_EQ(CompareWildcardNoCaseN("ABC", "abc", 3), 0);
    // Occurrences do not overlap; counting overlapping ones would give 3.
    EXPECT_EQ(CountOccurrences("aaaa", "aa"), 2);
}

TEST(TextEdit, ReplaceAllIntoSizesExactAndOneShort) {
    const char* text = "a.b.c";
    DWORD needed = 0;
    EXPECT_FALSE(ReplaceAllInto(text, ".", "--", nullptr, &needed));
    EXPECT_EQ(needed, 8u); // 5 + 2 x (2 - 1) + 1
    std::vector<char> out(needed);
    DWORD size = needed - 1;
    EXPECT_FALSE(ReplaceAllInto(text, ".", "--", out.data(), &size));
    EXPECT_EQ(size, needed);
    size = needed;
    ASSERT_TRUE(ReplaceAllInto(text, ".", "--", out.data(), &size));
    EXPECT_STREQ(out.data(), "a--b--c");
    // With nothing to replace, the call also returns FALSE, but sets the size to 0. That is how a
    // caller tells it from a short buffer, where the size becomes the needed one.
    size = 50;
    EXPECT_FALSE(ReplaceAllInto(text, "x", "y", out.data(), &size));
    EXPECT_EQ(size, 0u);
}

TEST(TextEdit, ReplaceAllExCountsWhatItReplaces) {
    struct Case {
        const char* text;
        const char* find;
        const char* replacement;
        bool cs;
        int count;
        const char* result;
    } cases[] = {
        {"a1b2c3", "?", "", true, 6, ""},
        {"x1y x2y", "x?y", "Z", true, 2, "Z Z"}, // a wildcard occurrence is replaced too
        {"ABab", "ab", "-", false, 2, "--"},
        {"ABab", "ab", "-", true, 1, "AB-"},
        {"none", "zz", "y", true, 0, "none"},
    };
    for (const auto& c : cases) {
        char out[64];
        // A nonzero error is planted first, so the later check for 0 proves that the call itself
        // clears it, even when it replaces nothing.
        SetLastError(5);
        EXPECT_EQ(ReplaceAllEx(c.text, out, sizeof out, c.find, c.replacement, c.cs), c.count)
            << c.text;
        EXPECT_STREQ(out, c.result);
        EXPECT_EQ(GetLastError(), 0u);
    }
    char out[8];
    // Four times "bb" and the terminator make 9 bytes, and only 4 are offered.
    EXPECT_EQ(ReplaceAllEx("aaaa", out, 4, "a", "bb", true), -1); // needs 9
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(ReplaceAllEx("aa", out, 3, "a", "b", true), 2); // exact size
    EXPECT_EQ(ReplaceAllEx(nullptr, out, 3, "a", "b", true), -1);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ReplaceAllEx("a", out, 0, "a", "b", true), -1);
}

TEST(TextEdit, InPlaceEdits) {
    char a[32] = "\"C:\\Program Files\\x.exe\"";
    EXPECT_STREQ(StripQuotes(a), "C:\\Program Files\\x.exe");
    // A lone opening quote is removed without a closing one.
    char b[32] = "\"only";
    EXPECT_STREQ(StripQuotes(b), "only");
    char c[32] = "mid";
    EXPECT_STREQ(QuoteWith(c, '\''), "'mid'");
    char d[32] = " \t pad \t";
    EXPECT_STREQ(TrimRight(TrimLeft(d)), "pad");
    char e[32] = "line\r\nnext";
    EXPECT_STREQ(CutAtLineEnd(e), "line");
    char f[32] = "aXbXc";
    EXPECT_EQ(RemoveChar(f, 'X'), 2);
    EXPECT_STREQ(f, "abc");
    char g[32] = "fooBARfoobar";
    // The result is 0 although two occurrences go, so it is no count, unlike that of RemoveChar
    // above.
    EXPECT_EQ(RemoveAllNoCase(g, "bar"), 0);
    EXPECT_STREQ(g, "foofoo");
    char h[32] = "one two one";
    // The result is the start of the buffer, or null when the text does not occur.
    EXPECT_EQ(RemoveFirstOccurrence(h, "one "), h);
    EXPECT_STREQ(h, "two one");
    EXPECT_EQ(RemoveFirstOccurrence(h, "zz"), nullptr);
    char i[32] = "Hello";
    // True means ignore case here, the opposite of the case flag in MatchPattern and ReplaceAllEx.
    // "LL" therefore removes "ll", and "E" with false finds nothing in "Heo".
    EXPECT_TRUE(RemoveSubstringOnce(i, "LL", true));
    EXPECT_STREQ(i, "Heo");
    EXPECT_FALSE(RemoveSubstringOnce(i, "E", false));
    char j[32] = "C:\\dir";
    EXPECT_STREQ(AppendBackslashPlain(j), "C:\\dir\\");
    // A second call adds nothing, as the backslash is already there.
    EXPECT_STREQ(AppendBackslashPlain(j), "C:\\dir\\");
    char k[4] = "";
    EXPECT_EQ(AppendBackslashPlain(k), nullptr);
    char l[32] = "abcdef";
    ReplaceTailAt(l, "XY", 3);
    EXPECT_STREQ(l, "abcXY");
    // Offset 0 and an offset equal to the length, here 5, leave the text unchanged.
    ReplaceTailAt(l, "no", 0);
    ReplaceTailAt(l, "no", 5);
    EXPECT_STREQ(l, "abcXY");
    EXPECT_FALSE(IsValidFileNameChar('.'));
    EXPECT_FALSE(IsValidFileNameChar('|'));
    EXPECT_TRUE(IsValidFileNameChar('a'));
    EXPECT_TRUE(IsExecutableExtension("C:\\a\\b.ScR"));
    EXPECT_FALSE(IsExecutableExtension("C:\\a\\b.dll"));
}

TEST(TextSplit, PiecesAndQuotes) {
    TStrList plain;
    // Empty pieces are dropped, so leading, doubled and trailing separators add no entries.
    EXPECT_EQ(SplitByChars(&plain, ",a,,b;c,", ",;"), 0);
    EXPECT_EQ(Entries(plain), (std::vector<std::string>{"a", "b", "c"}));
    TStrList quoted;
    // Unlike SplitByChars, this one keeps the empty piece between two commas. The comma inside the
    // quotes does not split, and the quotes and the blanks around a piece are removed.
    EXPECT_EQ(SplitQuotedList(&quoted, "one, \"two, three\" ,,four", ","), 0);
    EXPECT_EQ(Entries(quoted), (std::vector<std::string>{"one", "two, three", "", "four"}));
    EXPECT_EQ(SplitByChars(nullptr, "a", ","), -1);
}

TEST(TextSplit, CutCommandArgumentsKeepsFoldersWithBlanks) {
    testsupport::TempRoot root;
    ASSERT_TRUE(CreateDirectoryA("C:\\Program Files", nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    // The folder has to exist, because the blanks in its name are told from the one before the
    // arguments by what is on disk. "C:\No Such" is never created, so that path is cut at its
    // first blank.
    ASSERT_TRUE(CreateDirectoryA("C:\\Program Files\\My App", nullptr));
    char a[MAX_PATH] = "C:\\Program Files\\My App\\run.exe -silent /x";
    EXPECT_EQ(CutCommandArguments(a), 0);
    EXPECT_STREQ(a, "C:\\Program Files\\My App\\run.exe");
    char b[MAX_PATH] = "C:\\No Such\\run.exe -x";
    CutCommandArguments(b);
    EXPECT_STREQ(b, "C:\\No");
    char c[4] = "x";
    CutCommandArguments(c);
    EXPECT_STREQ(c, "");
    EXPECT_EQ(CutCommandArguments(nullptr), -1);
}

// Double-byte stepping in code page 932: a trail byte equal to a backslash or a searched
// character is never matched on its own.
TEST(TextDbcs, TrailBytesAreNotCharacters) {
    testsupport::TempRoot root;
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                            0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    // The size of 4 covers the three digits and the terminator, as REG_SZ data should.
    RegSetValueExA(key, "ACP", 0, REG_SZ, reinterpret_cast<const BYTE*>("932"), 4);
    RegCloseKey(key);
    // Without this, a code page cached earlier could still be in use and the new registry value
    // would go unnoticed.
    winlayer::forget_code_pages();
    ASSERT_EQ(GetACP(), 932u);
    const char so[] = "\x83\x5C"; // one character whose trail byte is a backslash
    EXPECT_FALSE(EndsWithBackslash(so));
    // The first 5C belongs to the character begun by 83; only the second is a backslash.
    EXPECT_EQ(CountOccurrences("\x83\x5C\x5C", "\\"), 1);
    EXPECT_TRUE(MatchWildcardNoCase("?", so)); // one question mark, one character
    // The literal is split because 'b' is a hexadecimal digit and would otherwise be read as part
    // of the \x5C escape. The same holds for "cd" further down.
    EXPECT_TRUE(MatchPattern("a?b",
                             "a\x83\x5C"
                             "b",
                             true));
    char tail[16] = "ab\x83\x5C"
                    "cd";
    ReplaceTailAt(tail, "!", 3); // offset 3 splits the character: cut from 2
    EXPECT_STREQ(tail, "ab!");
    // Keeps code page 932 from staying cached for the tests that follow.
    winlayer::forget_code_pages();
}

TEST(TextCounted, RoundTripAndCutFiles) {
    testsupport::TempRoot root;
    std::string host = root.host("C:\\counted.bin");
    // The null pointer ends the array and is not a string in it. The empty string before it must
    // not end it early.
    const char* strings[] = {"first", "", "third", nullptr};
    FILE* out = std::fopen(host.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(WriteStringArray(out, const_cast<char**>(strings)));
    // A null string is written as an empty one, so it reads back as "" and not as null.
    EXPECT_TRUE(WriteCountedString(out, nullptr));
    std::fclose(out);

    FILE* in = std::fopen(host.c_str(), "rb");
    char** array = nullptr;
    ASSERT_TRUE(ReadStringArray(in, &array));
    ASSERT_NE(array, nullptr);
    EXPECT_STREQ(array[0], "first");
    EXPECT_STREQ(array[1], "");
    EXPECT_STREQ(array[2], "third");
    EXPECT_EQ(array[3], nullptr);
    // Releases the strings together with the array and clears the caller's pointer.
    FreeStringArray(&array);
    EXPECT_EQ(array, nullptr);
    char* text = nullptr;
    ASSERT_TRUE(ReadCountedString(in, &text));
    EXPECT_STREQ(text, "");
    // The string belongs to the caller and is released with free.
    std::free(text);
    EXPECT_FALSE(ReadCountedString(in, &text));
    std::fclose(in);

    // The whole file cut at every length: each read fails or succeeds, none reads past it.
    in = std::fopen(host.c_str(), "rb");
    std::string bytes;
    // The int keeps a 0xFF byte distinct from EOF.
    for (int ch; (ch = std::fgetc(in)) != EOF;)
        bytes.push_back(static_cast<char>(ch));
    std::fclose(in);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        FILE* f = std::fopen(host.c_str(), "wb");
        std::fwrite(bytes.data(), 1, cut, f);
        std::fclose(f);
        f = std::fopen(host.c_str(), "rb");
        char** part = nullptr;
        // The 26 bytes fit a four-byte count, three four-byte lengths and the 10 letters of
        // "first" and "third". Cuts from 26 on only shorten the string stored after the array, so
        // the array still reads whole.
        EXPECT_EQ(ReadStringArray(f, &part), cut >= 26) << cut; // the array ends at 26
        // Runs after failed reads too, so a failed read must leave a pointer that can be released
        // here.
        FreeStringArray(&part);
        std::fclose(f);
    }
    // Lengths and counts far beyond the file.
    FILE* f = std::fopen(host.c_str(), "wb");
    // The first number serves as a string length and, after the rewind, as an array count. The
    // file holds only 8 bytes, so both reads must fail instead of relying on the number.
    uint32_t huge[2] = {0x7FFFFFFF, 0x41414141};
    std::fwrite(huge, 4, 2, f);
    std::fclose(f);
    f = std::fopen(host.c_str(), "rb");
    EXPECT_FALSE(ReadCountedString(f, &text));
    std::rewind(f);
    EXPECT_FALSE(ReadStringArray(f, &array));
    std::fclose(f);
}

} // namespace
