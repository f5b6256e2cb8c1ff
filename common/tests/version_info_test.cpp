// Version texts, the product version record, MD5 and the install-folder fingerprint, dotted
// versions and the memory size, over a library compiled from a resource script.
#include "common/md5.h"
#include "common/registry_helpers.h"
#include "common/version_info.h"

#include "resource_library.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Works on exactly 16 bytes, so the result is 32 lowercase digits, the high half of each byte
// first: 0x0c gives "0c".
std::string Hex(const unsigned char* digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 0xF];
    }
    return out;
}

// RFC 1321's test suite, each digest also given by md5sum.
TEST(VersionMd5, Rfc1321Vectors) {
    // The lengths matter as well as the texts. The 62-character text leaves no room for MD5's
    // 8-byte length in its first 64-byte block, so the padding runs into a second one, and the
    // 80-digit text fills a whole block before the end.
    struct Vector {
        std::string text;
        const char* digest;
    } vectors[] = {
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        unsigned char digest[16] = {};
        MD5Buffer(v.text.data(), v.text.size(), digest);
        EXPECT_EQ(Hex(digest), v.digest) << v.text;
        // The same in pieces through a context.
        Md5Context* c = nullptr;
        ASSERT_TRUE(MD5Init(&c));
        // One byte per call makes the context carry a partly filled block from call to call, which
        // the single MD5Buffer call above does not show.
        for (char ch : v.text)
            MD5Update(c, &ch, 1);
        unsigned char pieces[16] = {};
        MD5Final(c, pieces);
        EXPECT_EQ(Hex(pieces), v.digest);
    }
    // A context that is finished without any update gives the digest of the empty message.
    Md5Context* c = nullptr;
    ASSERT_TRUE(MD5Init(&c));
    unsigned char empty[16];
    MD5Final(c, empty);
    EXPECT_EQ(Hex(empty), "d41d8cd98f00b204e9800998ecf8427e");
    // MD5Buffer differs from the context here: with zero length or null data it writes nothing, so
    // the 7 put in the first byte must survive both calls.
    unsigned char untouched[16] = {7};
    MD5Buffer("x", 0, untouched);
    MD5Buffer(nullptr, 4, untouched);
    EXPECT_EQ(untouched[0], 7);
}

TEST(VersionHash, LowNibbleFirstAndSameFolderSameHash) {
    testsupport::TempRoot root;
    char hash[33];
    // The expected text is the MD5 with the two digits of each byte exchanged: b4 92 55 a9 is
    // written "4b29559a". The buffer needs 33 bytes, 32 digits and the terminator.
    HashShortPath("c:\\nowhere\\x\\", hash);
    EXPECT_STREQ(hash, "4b29559a8823450192b7bc42de19f0cd"); // MD5 b49255a9... nibble-swapped
    // The parent folder may already be there, but the product folder must be newly made, because
    // the hashes below are taken of a folder that exists.
    ASSERT_TRUE(CreateDirectoryA("C:\\Program Files", nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(CreateDirectoryA("C:\\Program Files\\Qimra Shield", nullptr));
    char a[33], b[33], c[33];
    // The three spellings differ in letter case and in the closing backslash, and neither may
    // change the hash. Otherwise one install would get several fingerprints.
    HashShortPath("C:\\Program Files\\Qimra Shield\\", a);
    HashShortPath("c:\\program files\\QIMRA SHIELD", b);
    HashShortPath("C:\\PROGRAM FILES\\qimra shield\\", c);
    EXPECT_EQ(std::strlen(a), 32u);
    EXPECT_STREQ(a, b);
    EXPECT_STREQ(a, c);
}

TEST(VersionText, FileVersionStrings) {
    // Each group becomes two digits taken from its front, not from its value: 2600 gives 26 and 1
    // gives 01. Missing groups and text without digits give 00, and a twenty-digit group is cut
    // the same way, to 12.
    struct Case {
        const char* fileVersion;
        const char* text;
    } cases[] = {
        {"5.1.2600.5512", "05.01.26.55"},    // a four-digit group gives its first two digits
        {"5, 1, 2600, 5512", "05.01.26.55"}, // commas as the resource compiler writes
        {"1.2", "01.02.00.00"},
        {"00.00.00.00", "00.00.00.00"},
        {"", "00.00.00.00"},
        {"garbage", "00.00.00.00"},
        {"12345678901234567890.1", "12.01.00.00"},
        {"7 (build 3)", "07.00.03.00"},
    };
    for (const auto& c : cases) {
        // Four groups of two digits, three dots and the terminator fill the 12 bytes exactly.
        char buffer[12];
        FormatFileVersion(c.fileVersion, buffer);
        EXPECT_STREQ(buffer, c.text) << c.fileVersion;
    }
    char buffer[12];
    // A null path and a file that does not exist are both reported by the return value.
    EXPECT_FALSE(GetFileVersionText(nullptr, buffer));
    EXPECT_FALSE(GetFileVersionText("C:\\absent.exe", buffer));
}

TEST(VersionRecord, VersionTextIsBoundedAt32) {
    testsupport::TempRoot root;
    const std::string kSetup = std::string("HKLM\\") + kSetupKeyPath;
    testsupport::reg_sz(kSetup, "Path", "C:\\Program Files\\Qimra");
    testsupport::reg_sz(kSetup, "Normal", "12.3.4.567");
    testsupport::reg_dword(kSetup, "PRODUCTID", 11);
    ProductVersionInfo info{};
    GetProductVersionInfo("0011", &info);
    EXPECT_EQ(info.size, 12u);
    ASSERT_NE(info.pathHash, nullptr);
    ASSERT_NE(info.versionText, nullptr);
    char hash[33];
    // The registry path has no closing backslash and this one has, yet the hashes must agree, as
    // in VersionHash.
    HashShortPath("C:\\Program Files\\Qimra\\", hash);
    EXPECT_STREQ(info.pathHash, hash);
    // No version resource on the program: the file version reads 00.00.00.00.
    EXPECT_STREQ(info.versionText, "001112030405670011"
                                   "00.00.00.00");
    // Freeing also clears the pointer, and the same record is filled again below.
    FreeProductVersionInfo(&info);
    EXPECT_EQ(info.pathHash, nullptr);

    // Values and a text that would pass 32 characters are cut there.
    testsupport::reg_sz(kSetup, "Normal", "30000.30000.30000.30000");
    testsupport::reg_dword(kSetup, "PRODUCTID", 4000000000u);
    GetProductVersionInfo("a very long caller text", &info);
    ASSERT_NE(info.versionText, nullptr);
    EXPECT_EQ(std::strlen(info.versionText), 32u);
    // The id keeps all ten digits, so four is its least width and not a cut. It is also printed
    // unsigned, since 4000000000 does not fit a signed 32-bit number.
    EXPECT_EQ(std::string(info.versionText).substr(0, 10), "4000000000");
    FreeProductVersionInfo(&info);
}

// The first translation's FileVersion, written with commas and a four-digit group.
TEST(VersionResources, FileVersionTextAndFixedBlock) {
    testsupport::TempRoot root;
    commontest::InstallResourceLibrary(root);
    char text[12] = "";
    ASSERT_TRUE(GetFileVersionText(commontest::kResLibrary, text));
    EXPECT_STREQ(text, "05.01.26.55");

    FixedVersionBlock block{};
    void* data = nullptr;
    ASSERT_TRUE(GetModuleFixedVersion(commontest::kResLibrary, &block, &data));
    EXPECT_EQ(block.signature, kFixedVersionSignature);
    // Each DWORD packs two parts, the earlier one in the high word, so 5.1 goes into MS and
    // 2600.5512 into LS.
    EXPECT_EQ(block.fileVersionMS, (5u << 16) | 1u);
    EXPECT_EQ(block.fileVersionLS, (2600u << 16) | 5512u);
    ASSERT_NE(data, nullptr);
    // The data returned beside the block belongs to the caller, who releases it with free.
    std::free(data);
    // Loaded for the call and freed again.
    EXPECT_EQ(GetModuleHandleA(commontest::kResLibrary), nullptr);
    // A module that is loaded stays loaded.
    HMODULE m = LoadLibraryA(commontest::kResLibrary);
    ASSERT_NE(m, nullptr);
    // The bare file name is enough here because the module is already loaded. The handle check
    // below shows that the call did not drop the reference held by m.
    ASSERT_TRUE(GetModuleFixedVersion("CommonResTest.dll", &block, &data));
    std::free(data);
    EXPECT_EQ(GetModuleHandleA("CommonResTest.dll"), m);
    FreeLibrary(m);

    // Both outputs start with values that are not zero, so the checks prove that a failed call
    // clears them and does not just leave them alone.
    block.signature = 7;
    data = &block;
    EXPECT_FALSE(GetModuleFixedVersion("C:\\absent\\none.dll", &block, &data));
    EXPECT_EQ(block.signature, 0u);
    EXPECT_EQ(data, nullptr);
}

// The program's file of the same name in the setup folder gives the record's file version.
TEST(VersionResources, RecordTakesTheProgramsVersionFromTheSetupFolder) {
    testsupport::TempRoot root;
    const std::string kSetup = std::string("HKLM\\") + kSetupKeyPath;
    testsupport::reg_sz(kSetup, "Path", commontest::kResFolder);
    testsupport::reg_sz(kSetup, "Normal", "7.1.0.12");
    testsupport::reg_dword(kSetup, "PRODUCTID", 1);
    char program[MAX_PATH] = "";
    ASSERT_NE(GetModuleFileNameA(nullptr, program, sizeof program), 0u);
    // Only the part after the last backslash is used for the copy, or the whole text when there is
    // none.
    const char* name = std::strrchr(program, '\\');
    // The test program's name has no extension, and the loader, as Windows', reads such a name
    // with ".dll" appended: the library is there under both names.
    const std::string copy =
        std::string(commontest::kResFolder) + "\\" + (name ? name + 1 : program);
    commontest::InstallResourceLibrary(root, copy);
    commontest::InstallResourceLibrary(root, copy + ".dll");
    ProductVersionInfo info{};
    GetProductVersionInfo("0011", &info);
    ASSERT_NE(info.versionText, nullptr);
    EXPECT_STREQ(info.versionText, "000107010000120011"
                                   "05.01.26.55");
    FreeProductVersionInfo(&info);
}

// The layer's user32.dll answers the machine's UI language as its first translation.
TEST(VersionResources, SystemUiLanguageFromUser32) {
    testsupport::TempRoot root;
    // The registry text is hexadecimal without a prefix, so "0411" must come back as 0x0411. The
    // second round overwrites the first value, so an answer remembered from the first round would
    // fail.
    for (const char* language : {"0c0a", "0411"}) {
        testsupport::reg_sz("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
                            "InstallLanguage", language);
        EXPECT_EQ(GetSystemUILanguage(), LANGID(std::strtoul(language, nullptr, 16))) << language;
    }
}

TEST(VersionParse, ParseAndCompare) {
    // Three or four parts are accepted, each at most 65535, with two parts to a DWORD. In 6.1.7601
    // the missing fourth part counts as 0, and 7601 is 0x1DB1, which gives 0x1DB10000.
    struct Case {
        const char* text;
        bool ok;
        DWORD high, low;
    } cases[] = {
        {"1.2.3.4", true, 0x00010002, 0x00030004},
        {"6.1.7601", true, 0x00060001, 0x1DB10000},
        {"1.2", false, 0, 0},
        {"1.2.3.4.5", false, 0, 0},
        {"1..3", false, 0, 0},
        {"a.b.c", false, 0, 0},
        {"1.2.70000", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        DWORD high = 0, low = 0;
        EXPECT_EQ(ParseVersionString(c.text, &high, &low), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(high, c.high);
            EXPECT_EQ(low, c.low);
        }
    }
    DWORD h, l;
    // The error is cleared first, so the code checked below can only come from the call.
    SetLastError(0);
    EXPECT_FALSE(ParseVersionString(nullptr, &h, &l));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CompareVersionStrings("1.2.3", "1.2.3.0"), 0);
    // The sign tells whether the second version is newer: 1 when it is, -1 when the first one is.
    EXPECT_EQ(CompareVersionStrings("1.2.3.4", "1.2.3.5"), 1);
    EXPECT_EQ(CompareVersionStrings("2.0.0", "1.9.9.9"), -1);
    EXPECT_EQ(CompareVersionStrings("1.65535.0", "2.0.0"), 1);
    // A text that cannot be parsed also gives 0, so a caller cannot tell it from equal versions.
    EXPECT_EQ(CompareVersionStrings("bad", "1.2.3"), 0);
}

TEST(VersionMemory, MegabytesRoundedUpWithAndWithoutTheExtendedCall) {
    MEMORYSTATUSEX ex{};
    ex.dwLength = sizeof ex;
    ASSERT_TRUE(GlobalMemoryStatusEx(&ex));
    // Adding one byte less than a megabyte before the division rounds up: 1048577 bytes count as 2
    // MB, while exactly 1048576 stay 1.
    DWORD expected = static_cast<DWORD>((ex.ullTotalPhys + 1048575) / 1048576);
    EXPECT_EQ(GetTotalPhysicalMemoryMB(), expected);
    testsupport::TempRoot root; // NT 4.0: the 32-bit record
    testsupport::reg_sz("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion",
                        "4.0");
    MEMORYSTATUS status{};
    status.dwLength = sizeof status;
    GlobalMemoryStatus(&status);
    // The sum is made in 64 bits, because a 32-bit size near 4 GB would wrap to a small number
    // when the rounding is added.
    EXPECT_EQ(GetTotalPhysicalMemoryMB(),
              static_cast<DWORD>((static_cast<unsigned long long>(status.dwTotalPhys) + 1048575) /
                                 1048576));
}

} // namespace
