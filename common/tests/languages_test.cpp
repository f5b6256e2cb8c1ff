// Product languages, hive names, the ANSI cut of resource strings and the INI wrappers.
#include "common/ini_helpers.h"
#include "common/languages.h"
#include "common/registry_helpers.h"

#include "core/codepage.h"
#include "resource_library.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The registry helper of the tests takes the hive as part of the key's name, so the short hive
// prefix is put before the product's path.
const std::string kProductKey = std::string("HKLM\\") + kProductKeyPath;

TEST(Languages, TheTableAndOutOfRangeNumbers) {
    struct Row {
        DWORD number;
        LANGID langId;
        BYTE charset;
        const char* name;
    } rows[] = {
        {0, 3082, 0, "spa"},    {1, 1033, 0, "eng"},    {2, 2070, 0, "por"},
        {3, 1036, 0, "fre"},    {4, 1031, 0, "ger"},    {5, 1040, 0, "ita"},
        {6, 1035, 0, "fin"},    {7, 1051, 238, "slo"},  {8, 1049, 204, "rus"},
        {9, 1053, 0, "swe"},    {10, 1033, 0, "cat"},   {11, 1046, 0, "por-BR"},
        {12, 2052, 134, "chi"}, {13, 1041, 128, "jpn"}, {14, 1069, 0, "baq"},
        {15, 1032, 161, "gre"}, {16, 1045, 238, "pol"}, {17, 1060, 238, "slv"},
        {18, 1043, 0, "dut"},   {19, 1026, 204, "bul"}, {20, 1028, 136, "chi-TW"},
        {21, 1029, 238, "cze"}, {22, 1038, 238, "hun"}, {23, 1030, 0, "dan"},
        {24, 1042, 129, "kor"}, {25, 1055, 162, "tur"}, {26, 1063, 186, "lit"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ProductLanguageToLangId(r.number), r.langId) << r.number;
        EXPECT_EQ(ProductLanguageToCharset(r.number), r.charset) << r.number;
        EXPECT_EQ(GetLanguageNameString(r.number), r.name);
        // GetLanguageName takes no size, so the caller's buffer must have at least
        // kLanguageNameSize bytes.
        char name[kLanguageNameSize];
        GetLanguageName(r.number, name);
        EXPECT_STREQ(name, r.name);
    }
    // 65539 is 0x10003; its low word is 3, the French row, hence 1036. The charset lookup below
    // does not cut its number: 65544 is out of range and gives 0, not the 204 of row 8.
    EXPECT_EQ(ProductLanguageToLangId(65536 + 3), 1036); // low 16 bits only
    // One past the last row. The language falls back to US English, while the name lookups give an
    // empty string or leave the buffer as it was.
    EXPECT_EQ(ProductLanguageToLangId(27), 1033);
    EXPECT_EQ(ProductLanguageToCharset(65536 + 8), 0);
    EXPECT_FALSE(IsLanguageIndexValid(27));
    EXPECT_FALSE(IsLanguageIndexValid(-1));
    EXPECT_EQ(GetLanguageNameString(27), "");
    char untouched[kLanguageNameSize] = "keep";
    GetLanguageName(27, untouched);
    EXPECT_STREQ(untouched, "keep");
    // Four bytes hold three characters and the terminator, so "por-BR" is cut to "por", which is
    // also the name of row 2.
    char small[4];
    GetLanguageNameN(11, small, sizeof small);
    EXPECT_STREQ(small, "por");
}

TEST(Languages, CodeFromTheProductKey) {
    testsupport::TempRoot root;
    // Room for two letters and the terminator.
    char code[3];
    EXPECT_STREQ(GetLanguageCode(code), "EN"); // unreadable counts as 1
    DWORD language = 99;
    EXPECT_NE(ReadProductLanguage(&language), ERROR_SUCCESS);
    struct Case {
        unsigned value;
        // The code follows its own fallback: 10 is in the language table as "cat" but gives "EN",
        // as do 27 and 1000, which lie outside the table.
        const char* code;
    } cases[] = {{0, "SP"}, {8, "RU"}, {10, "EN"}, {26, "LT"}, {27, "EN"}, {1000, "EN"}};
    for (const Case& c : cases) {
        testsupport::reg_dword(kProductKey, "Language", c.value);
        EXPECT_STREQ(GetLanguageCode(code), c.code) << c.value;
        EXPECT_EQ(ReadProductLanguage(&language), ERROR_SUCCESS);
        // ReadProductLanguage hands back the stored number without a range check, 1000 included,
        // so a caller must check it before using it as an index.
        EXPECT_EQ(language, c.value);
    }
}

TEST(Languages, HiveNames) {
    HKEY hive = nullptr;
    // Lower case is accepted, but the name must be the full one: the short form gives -2 and a
    // null name gives -1.
    EXPECT_EQ(HiveFromName("hkey_local_machine", &hive), 0);
    EXPECT_EQ(hive, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(HiveFromName("HKEY_PERFORMANCE_DATA", &hive), 0);
    EXPECT_EQ(hive, HKEY_PERFORMANCE_DATA);
    EXPECT_EQ(HiveFromName("HKLM", &hive), -2);
    EXPECT_EQ(HiveFromName(nullptr, &hive), -1);
}

// The cut keeps whole characters within size - 1 bytes, in a single-byte and a double-byte page.
TEST(Languages, WideCutNeverSplitsACharacter) {
    testsupport::TempRoot root;
    const WCHAR latin[] = u"twenty characters!!!";
    char out[5];
    // The result is a count of characters, not bytes, and leaves out the terminator: 5 bytes hold
    // 4 characters here.
    EXPECT_EQ(CutWideToAnsi(reinterpret_cast<const WCHAR*>(latin), 20, out, sizeof out), 4);
    EXPECT_STREQ(out, "twen");

    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                            0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    RegSetValueExA(key, "ACP", 0, REG_SZ, reinterpret_cast<const BYTE*>("936"), 4);
    RegCloseKey(key);
    // The code page is remembered once read, so the new registry value counts only after this
    // call. The same call at the end keeps page 936 from reaching later tests.
    winlayer::forget_code_pages();
    const WCHAR chinese[] = u"a\x4E2D\x6587\x5B57"; // one byte, then three of two bytes each
    char dbcs[5];
    std::memset(dbcs, '#', sizeof dbcs);
    // The room is 4 bytes: 1 for 'a' and 2 for the next character make 3, and a further one would
    // need 5. So 2 characters are kept and one byte of room stays unused.
    EXPECT_EQ(CutWideToAnsi(reinterpret_cast<const WCHAR*>(chinese), 4, dbcs, sizeof dbcs), 2);
    EXPECT_EQ(std::strlen(dbcs), 3u); // 'a' and one double-byte character; the next would pass 4
    // The four characters take 1 + 2 + 2 + 2 = 7 bytes, so 8 is the smallest buffer that holds
    // them all with the terminator.
    char exact[8];
    EXPECT_EQ(CutWideToAnsi(reinterpret_cast<const WCHAR*>(chinese), 4, exact, sizeof exact), 4);
    EXPECT_EQ(std::strlen(exact), 7u);
    winlayer::forget_code_pages();
}

void SetAnsiCodePage(const char* page) {
    HKEY key;
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // with the code page it had.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                            0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    RegSetValueExA(key, "ACP", 0, REG_SZ, reinterpret_cast<const BYTE*>(page),
                   DWORD(std::strlen(page) + 1));
    RegCloseKey(key);
    winlayer::forget_code_pages();
}

// Strings of a library compiled from a resource script, in exactly the language asked for (the
// manager's build never falls back), cut into a 5-byte output.
TEST(LanguagesStrings, ExactLanguageOnlyAndCutOutputs) {
    testsupport::TempRoot root;
    commontest::InstallResourceLibrary(root);
    // Mapped as data: its resources can be read but none of its code is run.
    HMODULE m = LoadLibraryExA(commontest::kResLibrary, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m, nullptr);
    struct Case {
        // String tables are stored in blocks of 16, and a string's block is id / 16 + 1: string 2
        // is in block 1, 17 in block 2 and 40 in block 3. A language can have one block and lack
        // another.
        UINT id;
        LANGID language;
        int size;
        int result;
        const char* text;
    } cases[] = {
        {1, 1033, 64, 12, "Scan with %s"},
        {1, 3082, 64, 15, "Analizar con %s"},
        {17, 3082, 64, 12, "Diecisiete \xF1"}, // a second block, in code page 1252
        {17, 1033, 64, 9, "Seventeen"},
        {2, 1033, 5, 4, "twen"}, // 20 characters into 5 bytes
        {2, 1033, 21, 20, "twenty characters!!!"},
        {2, 3082, 64, 0, "keep"},  // the Spanish block has no string 2
        {40, 1033, 64, 0, "keep"}, // no such block
        {1, 1031, 64, 0, "keep"},  // no German table
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + std::to_string(c.language));
        // Set afresh for each case, so "keep" in the table means that a result of 0 left the
        // output untouched.
        char out[64] = "keep";
        EXPECT_EQ(LoadStringLang(m, c.id, out, c.size, c.language), c.result);
        EXPECT_STREQ(out, c.text);
    }
    char out[8] = "keep";
    EXPECT_EQ(LoadStringLang(m, 1, nullptr, 8, 1033), 0);
    EXPECT_EQ(LoadStringLang(m, 1, out, 0, 1033), 0);
    EXPECT_EQ(LoadStringLang(nullptr, 1, out, 8, 1033), 0); // the test program has no strings
    EXPECT_STREQ(out, "keep");
    FreeLibrary(m);
}

// In a double-byte code page the cut keeps whole characters within size - 1 bytes.
TEST(LanguagesStrings, DoubleByteCodePageNeverSplitsACharacter) {
    testsupport::TempRoot root;
    commontest::InstallResourceLibrary(root);
    // The strings are stored as wide characters and converted when loaded, so the page must be set
    // before the first LoadStringLang.
    SetAnsiCodePage("936");
    HMODULE m = LoadLibraryExA(commontest::kResLibrary, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m, nullptr);
    const char16_t chinese[] = u"a\x4E2D\x6587\x5B57";
    char whole[16] = {};
    // Lets the system's own conversion supply the expected bytes; the cut results below are
    // compared with the first 3, 5 or 7 of them.
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const WCHAR*>(chinese), 4, whole,
                                  sizeof whole, nullptr, nullptr),
              7);
    char five[5];
    std::memset(five, '#', sizeof five);
    EXPECT_EQ(LoadStringLang(m, 1, five, sizeof five, 2052), 2); // 'a' and one character
    EXPECT_EQ(std::string(five), std::string(whole, 3));
    char eight[8];
    EXPECT_EQ(LoadStringLang(m, 1, eight, sizeof eight, 2052), 4);
    EXPECT_EQ(std::string(eight), std::string(whole, 7));
    char seven[7];
    // Seven bytes leave room for 6: 1 + 2 + 2 = 5 fit, and the last character would make 7. The
    // result is 3 characters in 5 bytes.
    EXPECT_EQ(LoadStringLang(m, 1, seven, sizeof seven, 2052), 3);
    EXPECT_EQ(std::string(seven), std::string(whole, 5));
    FreeLibrary(m);
    winlayer::forget_code_pages();
}

TEST(IniHelpers, TruncationAndNullChecks) {
    testsupport::TempRoot root;
    const char* file = "C:\\Windows\\test.ini";
    ASSERT_TRUE(IniWriteString(file, "S", "exact", "abcd"));
    ASSERT_TRUE(IniWriteString(file, "S", "long", "abcdefgh"));
    // Both values come out of these 5 bytes as "abcd", so only the result tells an exact fit from
    // a cut one.
    char buffer[5];
    EXPECT_TRUE(IniReadString(file, "S", "exact", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_FALSE(IniReadString(file, "S", "long", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "abcd"); // the cut value stays
    // A missing key is not an error: the call succeeds and empties the buffer, so it looks the
    // same as a key with an empty value.
    EXPECT_TRUE(IniReadString(file, "S", "absent", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");

    // Above the largest int, 2147483647. The int read back holds 4000000000 - 4294967296 =
    // -294967296, and the cast to unsigned restores the number.
    ASSERT_TRUE(IniWriteUInt(file, "S", "n", 4000000000u));
    int n = 0;
    EXPECT_TRUE(IniReadInt(file, "S", "n", &n));
    EXPECT_EQ(static_cast<unsigned>(n), 4000000000u);
    const unsigned char data[3] = {1, 2, 250};
    ASSERT_TRUE(IniWriteStruct(file, "S", "st", data, sizeof data));
    unsigned char back[3] = {};
    EXPECT_TRUE(IniReadStruct(file, "S", "st", back, sizeof back));
    EXPECT_EQ(std::memcmp(back, data, 3), 0);
    // The text holds the same three bytes in hex, 01 02 FA, followed by a checksum byte that does
    // not match, so the read must fail although the length is right.
    ASSERT_TRUE(IniWriteString(file, "S", "st", "0102FA00")); // wrong checksum
    EXPECT_FALSE(IniReadStruct(file, "S", "st", back, sizeof back));

    // A null file, section or output gives false in the wrappers, not a crash or a write
    // elsewhere.
    EXPECT_FALSE(IniWriteString(nullptr, "S", "k", "v"));
    EXPECT_FALSE(IniWriteString(file, nullptr, "k", "v"));
    EXPECT_FALSE(IniWriteUInt(file, nullptr, "k", 1));
    EXPECT_FALSE(IniWriteStruct(nullptr, "S", "k", data, 3));
    EXPECT_FALSE(IniReadInt(file, "S", "n", nullptr));
    EXPECT_FALSE(IniReadStruct(file, nullptr, "k", back, 3));
}

} // namespace
