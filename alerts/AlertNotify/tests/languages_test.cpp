// Languages, string tables, dates and character sets of the alert texts, over the built
// AlertNotify.dll loaded into the test process.
#include "compose.h"
#include "delivery.h"
#include "encoding.h"
#include "language.h"
#include "locks.h"
#include "texts.h"

#include "support/machine_root.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace alertnotify;

// Encodes each UTF-16 unit on its own, in one to three bytes: U+FF1A gives EF BC 9A. Surrogates
// are not joined, so a pair would come out as two three-byte groups and not as one four-byte
// character.
std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Each test loads its own copy of the library from a fresh machine root. TearDown frees the module
// before root_ is destroyed, so the DLL is no longer held from here when its folder's owner goes.
class AlertNotifyTexts : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = root_.host("C:\\Test");
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/AlertNotify.dll",
                                   folder + "/AlertNotify.dll");
        module_ =
            LoadLibraryExA("C:\\Test\\AlertNotify.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module_, nullptr) << GetLastError();
    }
    void TearDown() override {
        // Null when the load failed, or when a test has already freed the module and cleared the
        // pointer; the check prevents a second release.
        if (module_)
            FreeLibrary(module_);
    }
    testsupport::TempRoot root_;
    HMODULE module_ = nullptr;
};

// The rows cover the numbers with a table of their own and those that fall back on English (1033):
// 10, 23, 25 and the far out-of-range 200. Number 0 is not a fallback, it selects 3082. Numbers 12
// and 20 differ in language but share charset, separator and date pattern.
TEST_F(AlertNotifyTexts, LanguageNumbersSelectTableAndCharset) {
    struct Row {
        unsigned number;
        uint16_t language;
        const char* charset;
        const char* separator; // UTF-8
        const char* datePattern;
    };
    const Row rows[] = {
        {3, 1036, "iso-8859-15", " : ", "DD/MM/YYYY hh:mm"},
        {12, 2052, "gb18030", "\xEF\xBC\x9A", "YYYY-MM-DD hh:mm"},
        {20, 1028, "gb18030", "\xEF\xBC\x9A", "YYYY-MM-DD hh:mm"},
        {13, 1041, "iso-2022-jp", ": ", "YYYY/MM/DD hh:mm"},
        {15, 1032, "iso-8859-7", ": ", "DD/MM/YYYY hh:mm"},
        {8, 1049, "windows-1251", ": ", "DD.MM.YYYY hh:mm"},
        {24, 1042, "iso-2022-kr", ": ", "YYYY/MM/DD hh:mm"},
        {0, 3082, "iso-8859-15", ": ", "DD/MM/YYYY hh:mm"},
        {1, 1033, "iso-8859-15", ": ", "MM/DD/YYYY hh:mm"},
        {10, 1033, "iso-8859-15", ": ", "MM/DD/YYYY hh:mm"},
        {23, 1033, "iso-8859-15", ": ", "MM/DD/YYYY hh:mm"},
        {25, 1033, "iso-8859-15", ": ", "MM/DD/YYYY hh:mm"},
        {200, 1033, "iso-8859-15", ": ", "MM/DD/YYYY hh:mm"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.number);
        const AlertTexts t(module_, r.number);
        EXPECT_EQ(t.language(), r.language);
        EXPECT_STREQ(t.charset(), r.charset);
        EXPECT_EQ(Utf8(t.text(8000)), r.separator);
        EXPECT_EQ(Utf8(t.text(9005)), r.datePattern);
        // Texts without a translation are the English ones, in every table.
        EXPECT_EQ(Utf8(t.text(1002)), "%s has detected the following threat:");
        EXPECT_EQ(t.text(10014), t.text(11001));
        EXPECT_EQ(Utf8(t.format(7000, {u"C:"})), "C: drive boot sector");
    }
}

// The ids are samples from the text groups, checked for each language number from 0 to 24; numbers
// without a table pass through the English one. Ids 1000 and 12000 lie outside the texts and
// answer an empty string, not an error.
TEST_F(AlertNotifyTexts, EveryTableHoldsEveryText) {
    const AlertTexts english(module_, 1);
    for (unsigned number = 0; number <= 24; ++number) {
        const AlertTexts t(module_, number);
        for (unsigned id :
             {1001u, 1019u, 2010u, 3017u, 4008u, 5017u, 6005u, 10013u, 10014u, 11005u})
            EXPECT_FALSE(t.text(id).empty()) << number << " " << id;
    }
    EXPECT_TRUE(english.text(1000).empty());
    EXPECT_TRUE(english.text(12000).empty());
}

TEST_F(AlertNotifyTexts, LoadResourceStringRetriesLongTexts) {
    char16_t small[64];
    // In and out value, in UTF-16 units with the terminator included: the caller gives the room it
    // has, and a call that answers -1 replaces it with the room needed.
    int capacity = 64;
    // 1019 is longer than 63 units: -1 and the needed capacity.
    EXPECT_EQ(LoadResourceString(module_, 1019, small, &capacity, 1033), -1);
    const int needed = capacity;
    ASSERT_GT(needed, 64);
    std::vector<char16_t> big(static_cast<size_t>(needed));
    // The answer counts the text without its terminator, hence one less than the capacity that was
    // asked for.
    EXPECT_EQ(LoadResourceString(module_, 1019, big.data(), &capacity, 1033), needed - 1);
    EXPECT_EQ(big[size_t(needed - 1)], u'\0');
    // Must be set back before small is used again: the failed try left the larger size here, which
    // would promise more room than the 64 units of the array.
    capacity = 64;
    EXPECT_EQ(LoadResourceString(module_, 8000, small, &capacity, 1036), 3);
    EXPECT_EQ(std::u16string(small), u" : ");
    EXPECT_EQ(LoadResourceString(module_, 1000, small, &capacity, 1033), 0);
    EXPECT_EQ(LoadResourceString(module_, 8000, small, &capacity, 1034), 0); // no such table
    EXPECT_EQ(LoadResourceString(nullptr, 8000, small, &capacity, 1033), 0);
    // The whole text arrives through the two tries.
    EXPECT_EQ(Utf8(AlertTexts(module_, 1).format(1019, {u"P"})),
              "P has detected that the following computer does not comply with the security "
              "policy conditions required to connect to the network.");
}

// Without a module argument AlertTexts looks the library up among those loaded in the process.
// After the fixture's reference is dropped the lookup finds nothing, and both text and format
// answer empty strings.
TEST_F(AlertNotifyTexts, ModuleFoundByNameOrNotAtAll) {
    EXPECT_EQ(AlertTexts(1).text(3000), u"Type");
    FreeLibrary(module_);
    module_ = nullptr;
    EXPECT_TRUE(AlertTexts(1).text(3000).empty());
    EXPECT_TRUE(AlertTexts(1).format(1002, {u"P"}).empty());
}

// French and English differ in the separator (" : " against ": "), so a language shared between
// threads would show up in the composed line. Each thread has its own AlertTexts, and a new
// Composer per round keeps text() to a single line; the counter is atomic because both threads
// raise it.
TEST_F(AlertNotifyTexts, TwoLanguagesAtOnceDoNotMix) {
    std::atomic<int> mixed{0};
    auto work = [&](unsigned number, const std::u16string& line) {
        const AlertTexts t(module_, number);
        for (int i = 0; i < 300; ++i) {
            Composer c(t, u"P");
            c.label(3001, u"X");
            if (c.text() != line)
                ++mixed;
        }
    };
    std::thread french(work, 3u, u"Name : X\n");
    std::thread english(work, 1u, u"Name: X\n");
    french.join();
    english.join();
    EXPECT_EQ(mixed.load(), 0);
}

TEST(AlertNotifyDates, PatternTable) {
    // The two halves of a 64-bit time in units of 100 ns. The added 90000000 units are 9 seconds,
    // which take 07:04:00 to 07:04:09 so that the seconds can be told from a zero.
    const uint32_t low = 2400808960u + 90000000u, high = 29990240u; // 5 March 2009 07:04:09
    struct Row {
        const char16_t* pattern;
        const char16_t* expected;
    };
    // Letters are case-sensitive: MM is the month, mm the minute, and dd is plain text. YYYY is
    // taken whole before YY is tried, or it would print the year twice; both give four digits.
    // Leftovers stay as they are: DDD is DD plus a literal D, and YYY is YY plus a literal Y.
    const Row rows[] = {
        {u"MM/DD/YYYY hh:mm", u"03/05/2009 07:04"},
        {u"DD.MM.YYYY hh:mm", u"05.03.2009 07:04"},
        {u"YY-MM", u"2009-03"},
        {u"hh:mm:ss", u"07:04:09"},
        {u"x D y", u"x D y"},
        {u"DDD", u"05D"},
        {u"dd mm", u"dd 04"},
        {u"YYY", u"2009Y"},
        {u"", u""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(FormatAlertDate(low, high, r.pattern), r.expected) << Utf8(r.pattern);
    // Zero: the local time of the call (the minute may turn while it runs).
    SYSTEMTIME before{}, after{};
    GetLocalTime(&before);
    const std::u16string now = FormatAlertDate(0, 0, u"YYYY-MM-DD hh:mm");
    GetLocalTime(&after);
    auto text = [](const SYSTEMTIME& s) {
        char b[32];
        std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u", s.wYear, s.wMonth, s.wDay, s.wHour,
                      s.wMinute);
        return std::string(b);
    };
    EXPECT_TRUE(Utf8(now) == text(before) || Utf8(now) == text(after)) << Utf8(now);
    // Never longer than 127 units.
    EXPECT_EQ(FormatAlertDate(low, high, std::u16string(300, u'x')).size(), 127u);
}

TEST(AlertNotifyEncoding, FinishedTextInTheDeclaredCharset) {
    struct Row {
        const char16_t* text;
        const char* charset;
        std::string expected;
    };
    // A character the charset lacks becomes one "?", and so does a lone surrogate or a whole
    // surrogate pair. The iso-2022-jp rows switch in with ESC $ B and must switch back with ESC (
    // B before ASCII follows or the text ends; the bytes between, "F|", are the character. An
    // unknown charset name keeps only the ASCII characters.
    const Row rows[] = {
        {u"caf\u00E9 \u20AC", "iso-8859-15", "caf\xE9 \xA4"},
        {u"a\u4E2Db", "iso-8859-15", "a?b"},
        {u"Name\uFF1AX", "gb18030", "Name\xA3\xBAX"},
        {u"\u03A9", "iso-8859-7", "\xD9"},
        {u"\u0416", "windows-1251", "\xC6"},
        {u"a\u65E5b", "iso-2022-jp", "a\x1B$BF|\x1B(Bb"},
        {u"a\u00E9\u65E5", "iso-2022-jp", "a?\x1B$BF|\x1B(B"},
        {u"x\xD800y", "iso-8859-15", "x?y"},
        {u"x\U0001F600y", "iso-8859-15", "x?y"},
        {u"\u00E9t\u00E9", "no-such-set", "?t?"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ToCharset(r.text, r.charset), r.expected) << r.charset;
}

TEST(AlertNotifyNames, ProcessObjectNames) {
    char name[32];
    std::memset(name, 'x', sizeof name);
    // A null base or a size of zero must leave the buffer untouched, which the 'x' filling shows;
    // a null buffer must simply be survived.
    MakeProcessObjectName(nullptr, name, sizeof name);
    EXPECT_EQ(name[0], 'x');
    MakeProcessObjectName(kInitLockBase, name, 0);
    EXPECT_EQ(name[0], 'x');
    MakeProcessObjectName(kInitLockBase, nullptr, 32);
    MakeProcessObjectName(kInitLockBase, name, sizeof name);
    std::string digits;
    // Builds the process id in base 36, most significant digit first: 1000 is 27 * 36 + 28, so
    // "rs".
    for (DWORD pid = GetCurrentProcessId(); pid; pid /= 36)
        digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[pid % 36]);
    const std::string made = name;
    EXPECT_LE(made.size(), 31u);
    // The base name gives way, never the digits, since they keep the names of two processes apart.
    // With id 1000 and 32 bytes, up to 29 characters of the base are followed by "rs" and the
    // terminator.
    EXPECT_EQ(made, std::string(kInitLockBase).substr(0, 31 - digits.size()) + digits);
    // A 32-bit id needs at most seven base-36 digits, so even this buffer holds them all beside
    // the terminator.
    char tiny[8];
    MakeProcessObjectName(kAccessLockBase, tiny, sizeof tiny);
    EXPECT_EQ(std::string(tiny).size(), 7u);
    EXPECT_EQ(std::string(tiny).substr(7 - digits.size()), digits);
}

// Blanks and tabs are trimmed around each entry and entries left empty are dropped, so doubled or
// trailing semicolons add no recipient. A space inside a name does not split it.
TEST(AlertNotifyRecipients, SplitTable) {
    using V = std::vector<std::string>;
    EXPECT_EQ(SplitRecipients("a@x;;b@y;"), (V{"a@x", "b@y"}));
    EXPECT_EQ(SplitRecipients(" a ; ;\tb\t"), (V{"a", "b"}));
    EXPECT_EQ(SplitRecipients(";;"), V{});
    EXPECT_EQ(SplitRecipients(""), V{});
    EXPECT_EQ(SplitRecipients("Mapi User"), V{"Mapi User"});
}

// Only %s takes an argument and %% gives one percent sign; %d, %n and a lone % are copied as text.
// A %s without an argument becomes empty instead of reading past the list. In "%s %%s %s" the
// middle one is an escaped percent followed by s, so the count is 2.
TEST(AlertNotifyTextsFill, PlaceholdersAreTheOnlyFormat) {
    EXPECT_EQ(FillPlaceholders(u"%s and %s", {u"a", u"b"}), u"a and b");
    EXPECT_EQ(FillPlaceholders(u"%s and %s", {u"a"}), u"a and ");
    EXPECT_EQ(FillPlaceholders(u"100%% %d %n %", {u"a"}), u"100% %d %n %");
    EXPECT_EQ(CountPlaceholders(u"%s %%s %s"), 2u);
}

} // namespace
