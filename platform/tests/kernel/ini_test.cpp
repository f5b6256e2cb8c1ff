// INI files: look-ups ignoring case, list and truncation answers, rewrites, numbers, structs.
#include "support/machine_root.h"

#include "platform/win32.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

// Exercises the private-profile calls on INI files in a temporary machine root. The constructor
// writes a fresh app.ini before each test, with padded, quoted, empty and missing values to look
// up. Read tests compare the returned text, length and last error; write tests also use raw(), so
// that line ends, order and letter case in the stored file count too. Where the last error is
// checked, it is first set to 0xdeadbeef, which tells a code set by the call from one left over.
class Ini : public ::testing::Test {
protected:
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test reads it.
    Ini() {
        std::ofstream(root_.host("C:\\Windows\\app.ini"), std::ios::binary)
            << "[General]\r\nName = Scanner \r\nQuoted=\"  spaced  \"\r\n; "
               "comment=line\r\nCount=42\r\n"
               "Negative=-7\r\nMixed=12abc\r\nEmpty=\r\n\r\n[Paths]\r\nHome=C:\\Program "
               "Files\r\nNoValue\r\n";
    }
    // Goes past the profile calls to the host file's bytes. A file that cannot be opened gives an
    // empty string, so the comparison with the expected text fails.
    std::string raw(const char* win) {
        std::ifstream in(root_.host(win), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    testsupport::TempRoot root_;
};

TEST_F(Ini, LooksUpValuesIgnoringCase) {
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        const char* value;
    } cases[] = {
        {"General", "Name", "x", "Scanner"},
        {"GENERAL", "name", "x", "Scanner"},
        {"general", "Quoted", "x", "  spaced  "},
        {"General", "Empty", "x", ""},
        {"General", "; comment", "def", "def"},
        {"General", "Missing", "fallback  ", "fallback"}, // trailing blanks of the default go
        {"General", "Missing", nullptr, ""},
        {"Nothing", "Name", "d", "d"},
        {"paths", "HOME", "", "C:\\Program Files"},
    };
    for (const Case& k : cases) {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        DWORD n = GetPrivateProfileStringA(k.section, k.key, k.def, buf, sizeof buf, "app.ini");
        EXPECT_STREQ(buf, k.value) << k.section << "/" << k.key;
        EXPECT_EQ(n, strlen(k.value)) << k.section << "/" << k.key;
    }
    char buf[8];
    SetLastError(0xdeadbeef);
    EXPECT_EQ(
        GetPrivateProfileStringA("General", "Name", "", buf, sizeof buf, "C:\\Nowhere\\none.ini"),
        0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    SetLastError(0xdeadbeef);
    // A missing file still yields the default, and 4 is the length of "dflt". The folder exists
    // here, so the error is file not found, not path not found.
    EXPECT_EQ(GetPrivateProfileStringA("General", "Name", "dflt", buf, sizeof buf,
                                       "C:\\Windows\\none.ini"),
              4u);
    EXPECT_STREQ(buf, "dflt");
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetProfileStringA("x", "y", "z", buf, sizeof buf), 1u); // win.ini
}

TEST_F(Ini, TruncationAndLists) {
    char buf[16];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(GetPrivateProfileStringA("General", "Name", "", buf, 4, "app.ini"), 3u); // size - 1
    EXPECT_STREQ(buf, "Sca");
    EXPECT_EQ(buf[4], 'x');

    memset(buf, 'x', sizeof buf);
    DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "", buf, sizeof buf, "app.ini");
    // 8 for "General" and its null plus 6 for "Paths" and its null make 14; the second closing
    // null at index 14 is not counted.
    EXPECT_EQ(n, 14u);
    EXPECT_EQ(std::string(buf, 16), std::string("General\0Paths\0\0x", 16));
    memset(buf, 'x', sizeof buf);
    // Ten bytes less two closing nulls leave eight, which "General" and its null fill exactly, so
    // "Paths" drops out.
    n = GetPrivateProfileStringA(nullptr, nullptr, "", buf, 10, "app.ini"); // size - 2 when cut
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::string(buf, 11), std::string("General\0\0\0x", 11));

    char keys[64];
    memset(keys, 'x', sizeof keys);
    n = GetPrivateProfileStringA("PATHS", nullptr, "", keys, sizeof keys, "app.ini");
    // "Home" and "NoValue" with their nulls take 5 + 8 = 13; a line without an equals sign is
    // listed as a key too.
    EXPECT_EQ(n, 13u);
    EXPECT_EQ(std::string(keys, n + 2), std::string("Home\0NoValue\0\0x", 15));
    n = GetPrivateProfileSectionA("Paths", keys, sizeof keys, "app.ini");
    EXPECT_EQ(std::string(keys, n + 1), std::string("Home=C:\\Program Files\0NoValue\0\0", 31));
    memset(keys, 'x', sizeof keys);
    n = GetPrivateProfileSectionA("Paths", keys, 8, "app.ini");
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(keys[6], 0);
    EXPECT_EQ(keys[7], 0);
    EXPECT_EQ(keys[8], 'x');
}

TEST_F(Ini, Numbers) {
    // A number ends at the first other character, so 12abc gives 12, and -7 wraps to the unsigned
    // 4294967289. Text without digits gives 0, not the default 5; the default serves an empty
    // value or a missing key.
    struct Case {
        const char* key;
        INT def;
        UINT value;
    } cases[] = {
        {"Count", 0, 42}, {"negative", 0, static_cast<UINT>(-7)},
        {"Mixed", 0, 12}, {"Name", 5, 0},
        {"Empty", 9, 9},  {"Missing", 3, 3},
    };
    for (const Case& k : cases)
        EXPECT_EQ(GetPrivateProfileIntA("General", k.key, k.def, "app.ini"), k.value) << k.key;
}

TEST_F(Ini, WritesCreateReplaceAndDelete) {
    const char* file = "C:\\Windows\\new.ini";
    SetLastError(0xdeadbeef);
    ASSERT_TRUE(WritePrivateProfileStringA("Main", "Key", "one", file));
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_EQ(raw(file), "[Main]\r\nKey=one\r\n");
    ASSERT_TRUE(WritePrivateProfileStringA("MAIN", "key", "two",
                                           "new.ini")); // bare names live in C:\Windows
    ASSERT_TRUE(WritePrivateProfileStringA("main", "Other", "3", file));
    ASSERT_TRUE(WritePrivateProfileStringA("Second", "A", "b", file));
    EXPECT_EQ(raw(file), "[Main]\r\nKey=two\r\nOther=3\r\n[Second]\r\nA=b\r\n");
    ASSERT_TRUE(WritePrivateProfileStringA("Main", "KEY", nullptr, file)); // null value: key goes
    ASSERT_TRUE(
        WritePrivateProfileStringA("second", nullptr, nullptr, file)); // null key: section goes
    EXPECT_EQ(raw(file), "[Main]\r\nOther=3\r\n");

    // The literal's own null follows the one written after y=2, giving the double null that ends
    // the list. The new lines replace all that the section held, here Other=3.
    ASSERT_TRUE(WritePrivateProfileSectionA("Main", "x=1\0y=2\0", file));
    EXPECT_EQ(raw(file), "[Main]\r\nx=1\r\ny=2\r\n");
    // Keys added to an existing section go after its last line, before the blank ones.
    ASSERT_TRUE(WritePrivateProfileStringA("General", "Added", "1", "app.ini"));
    EXPECT_NE(raw("C:\\Windows\\app.ini").find("Empty=\r\nAdded=1\r\n\r\n[Paths]"),
              std::string::npos);

    SetLastError(0xdeadbeef);
    EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", "C:\\Missing\\x.ini"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(WritePrivateProfileStringA(nullptr, "k", "v", file));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Ini, StructsCarryAChecksum) {
    // The sum 0x120 does not fit one byte, so the stored text ends in its low byte, 20.
    BYTE data[3] = {0x01, 0xA0, 0x7F};
    ASSERT_TRUE(WritePrivateProfileStructA("S", "Blob", data, sizeof data, "app.ini"));
    char text[32];
    GetPrivateProfileStringA("S", "Blob", "", text, sizeof text, "app.ini");
    EXPECT_STREQ(text, "01A07F20"); // 0x01 + 0xA0 + 0x7F = 0x120
    BYTE back[3] = {};
    ASSERT_TRUE(GetPrivateProfileStructA("S", "blob", back, sizeof back, "app.ini"));
    EXPECT_EQ(memcmp(back, data, 3), 0);

    // The text needs two digits per byte and two for the checksum: size 3 takes 8 digits and size
    // 2 takes 6, so the second and third cases fail on length. G is not a hex digit.
    struct Case {
        const char* stored;
        UINT size;
        DWORD error;
    } cases[] = {
        {"01A07F21", 3, ERROR_INVALID_DATA}, // wrong checksum
        {"01A07F20", 2, ERROR_BAD_LENGTH},
        {"01A07F", 3, ERROR_BAD_LENGTH},
        {"01G07F20", 3, ERROR_INVALID_DATA},
    };
    for (const Case& k : cases) {
        WritePrivateProfileStringA("S", "Bad", k.stored, "app.ini");
        BYTE out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(GetPrivateProfileStructA("S", "Bad", out, k.size, "app.ini")) << k.stored;
        EXPECT_EQ(GetLastError(), k.error) << k.stored;
        // A refused read must not have started to fill the caller's buffer.
        EXPECT_EQ(out[0], 0xEE);
    }
    SetLastError(0xdeadbeef);
    // A key that is absent answers file not found although app.ini itself exists.
    EXPECT_FALSE(GetPrivateProfileStructA("S", "None", back, sizeof back, "app.ini"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

} // namespace
