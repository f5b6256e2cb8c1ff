// The manager utilities by their vectors: the checksum step, SID texts, MD5, folder
// placeholders, folder creation, the OS table, the engine access holders.
#include "account.h"
#include "bindings.h"
#include "codes.h"
#include "test_host.h"
#include "utilities.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace qelement;
namespace fs = std::filesystem;

// Returns the standard output of a shell command without trailing newlines and spaces. If the
// command cannot be started or prints nothing, the result is empty, so callers should check for
// that before parsing it.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

TEST(QeUtilities, CrcStepHasNoInversionAndMatchesZlibWhenInverted) {
    EXPECT_EQ(Crc32Update("abc", 0, 3), 0xCA6598D0u);
    // Starting from all ones and inverting the result gives the usual CRC-32. The function does
    // neither itself, which lets a caller feed data in pieces by passing the last result back in.
    EXPECT_EQ(~Crc32Update("abc", 0xFFFFFFFFu, 3), 0x352441C2u);
    // With length 0 the starting value comes back unchanged.
    EXPECT_EQ(Crc32Update("abc", 1234, 0), 1234u);
    std::string text = "The quick brown fox jumps over the lazy dog";
    std::string z =
        run("python3 -c 'import zlib,sys; print(zlib.crc32(sys.argv[1].encode()))' '" + text + "'");
    ASSERT_FALSE(z.empty());
    // Python prints the checksum in decimal, which is the base stoul assumes.
    EXPECT_EQ(~Crc32Update(text.data(), 0xFFFFFFFFu, text.size()), std::stoul(z));
}

TEST(QeUtilities, SidTextsOfWellKnownAndHexadecimalAuthorities) {
    struct Row {
        const char* sddl; // what ConvertStringSidToSidA makes the SID from
        const char* text;
    } rows[] = {{"S-1-5-18", "S-1-5-18"}, {"S-1-5-32-544", "S-1-5-32-544"}};
    for (const auto& r : rows) {
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidA(r.sddl, &sid)) << r.sddl;
        char* text = nullptr;
        ASSERT_TRUE(SidToText(sid, &text));
        EXPECT_STREQ(text, r.text);
        // The caller owns both the text and the converted SID, and each is released with
        // LocalFree.
        LocalFree(text);
        LocalFree(sid);
    }
    // An authority with non-zero upper bytes is written as 0x and all six bytes, 12 digits, where
    // the small authority 5 above is written in decimal.
    SID_IDENTIFIER_AUTHORITY hex = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
    PSID sid = nullptr;
    // The count of 2 means that only 7 and 42 are used; the zeros fill the unused places. A SID
    // made by this call is released with FreeSid, not LocalFree.
    ASSERT_TRUE(AllocateAndInitializeSid(&hex, 2, 7, 42, 0, 0, 0, 0, 0, 0, &sid));
    char* text = nullptr;
    ASSERT_TRUE(SidToText(sid, &text));
    EXPECT_STREQ(text, "S-1-0x010203040506-7-42");
    LocalFree(text);
    FreeSid(sid);
    EXPECT_FALSE(SidToText(nullptr, &text));
}

TEST(QeUtilities, Md5OfLongInputMatchesMd5sum) {
    testsupport::TempRoot root;
    std::string data;
    // 5000 bytes are 78 full MD5 blocks of 64 and 8 bytes more, so both the block loop and the
    // padding are exercised. The pattern runs through all 256 byte values, zero included: i = 219
    // gives 1536, whose low byte is 0.
    for (int i = 0; i < 5000; ++i)
        data.push_back(static_cast<char>((i * 7 + 3) & 0xff));
    std::string file = root.path() + "/md5.bin";
    FILE* f = fopen(file.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    // Closing the file writes out the buffered bytes, which md5sum needs to see the whole input.
    fclose(f);
    std::string want = run("md5sum '" + file + "' | cut -d' ' -f1");
    uint8_t digest[16];
    ASSERT_EQ(ComputeMD5(data.data(), data.size(), digest), 0);
    char hex[33];
    // Each step writes two digits and a null that the next step overwrites. The last null lands at
    // index 32, hence the 33 characters; lower case matches the output of md5sum.
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(std::string(hex), want);
    EXPECT_EQ(ComputeMD5(nullptr, 3, digest), kInvalidParameter);
}

TEST(QeUtilities, FolderPlaceholdersAndFolderCreation) {
    testsupport::TempRoot root;
    const std::string cv = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion";
    testsupport::reg_sz(cv, "ProgramFilesDir", "C:\\Programas");
    // An environment value would win over the registry, so it is cleared to make the answer come
    // from ProgramFilesDir.
    unsetenv("ProgramFiles");
    char buf[261];
    DWORD size = sizeof(buf);
    ASSERT_TRUE(ExpandFolderPlaceholder("%ProgramFiles%\\Qimra\\Restore", buf, &size));
    EXPECT_STREQ(buf, "C:\\Programas\\Qimra\\Restore");
    // On success the size counts the terminating null.
    EXPECT_EQ(size, strlen(buf) + 1);
    // The environment comes first.
    setenv("QTESTFOLDER", "C:\\FromEnv", 1);
    size = sizeof(buf);
    ASSERT_TRUE(ExpandFolderPlaceholder("%QTESTFOLDER%\\x", buf, &size));
    EXPECT_STREQ(buf, "C:\\FromEnv\\x");
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("QTESTFOLDER");
    // Without placeholders: copied; the size answered is rounded up to 4.
    size = 3;
    // "C:\\abc" needs 7 bytes with its null, which is rounded up to 8; the 3 bytes offered are too
    // few.
    EXPECT_FALSE(ExpandFolderPlaceholder("C:\\abc", buf, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kInsufficientBuffer));
    EXPECT_EQ(size, 8u);
    EXPECT_FALSE(ExpandFolderPlaceholder(nullptr, buf, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kInvalidParameter));

    // None of the three levels exists yet, so the call has to create the parents as well.
    EXPECT_EQ(CreateFolderPath("C:\\One\\Two\\Three", nullptr), 0);
    EXPECT_TRUE(fs::is_directory(root.host("C:\\One\\Two\\Three")));
    EXPECT_EQ(CreateFolderPath("C:\\One\\Two\\Three", nullptr), 0); // already there
    EXPECT_EQ(CreateFolderPath(nullptr, nullptr), kInvalidParameter);
}

TEST(QeUtilities, OsTableFromVersionValues) {
    // Version numbers alone do not decide the name: 6.0 is Vista for a workstation and Server 2008
    // for product 3. The suite then picks the edition, as with the two XP rows, which share code
    // 32.
    struct Row {
        DWORD platform, major, minor;
        BYTE product;
        WORD suite;
        uint32_t code;
        const char* name;
    } rows[] = {
        {2, 5, 1, VER_NT_WORKSTATION, 0, 32, "Microsoft Windows XP Professional"},
        {2, 5, 1, VER_NT_WORKSTATION, VER_SUITE_PERSONAL, 32, "Microsoft Windows XP Home Edition"},
        {2, 5, 2, 3, VER_SUITE_ENTERPRISE, 64, "Microsoft Windows Server 2003, Enterprise Edition"},
        {2, 5, 2, 3, VER_SUITE_BLADE, 64, "Microsoft Windows Server 2003, Web Edition"},
        {2, 5, 0, 2, VER_SUITE_DATACENTER, 16, "Microsoft Windows 2000 Datacenter Server"},
        {2, 6, 0, VER_NT_WORKSTATION, 0, 128, "Microsoft Windows Vista Professional"},
        {2, 6, 0, 3, 0, 512, "Microsoft Windows Server 2008"},
        {2, 6, 1, VER_NT_WORKSTATION, 0, 256, "Microsoft Windows 7 Professional"},
        {2, 6, 1, 3, 0, 1024, "Microsoft Windows Server 2008 R2"},
        {2, 4, 0, 3, VER_SUITE_ENTERPRISE, 8,
         "Microsoft Windows NT Server 4.0, Enterprise Edition"},
        {1, 4, 10, 0, 0, 2, "Microsoft Windows 98"},
        {1, 4, 90, 0, 0, 4, "Microsoft Windows Millennium Edition"},
    };
    for (const auto& r : rows) {
        OSVERSIONINFOEXA v{};
        v.dwOSVersionInfoSize = sizeof(v);
        v.dwPlatformId = r.platform;
        v.dwMajorVersion = r.major;
        v.dwMinorVersion = r.minor;
        v.wProductType = r.product;
        v.wSuiteMask = r.suite;
        ManagerOSInfo info;
        ClassifyOS(v, true, info);
        EXPECT_EQ(info.os_code, r.code) << r.name;
        EXPECT_STREQ(info.name, r.name);
    }
    // 98 SE from the service text's second character.
    OSVERSIONINFOEXA v{};
    v.dwPlatformId = 1;
    v.dwMajorVersion = 4;
    v.dwMinorVersion = 10;
    // The table's 4.10 row has an empty service text and gives plain Windows 98. Here index 0 is a
    // space and index 1 is the A that selects SE.
    strcpy(v.szCSDVersion, " A");
    ManagerOSInfo info;
    ClassifyOS(v, true, info);
    EXPECT_STREQ(info.name, "Microsoft Windows 98 SE");
}

TEST(QeUtilities, DetectedOsComesFromTheLayersRegistryValues) {
    // The root is not mentioned again, but it must stay alive while the registry values are read.
    testsupport::TempRoot root;
    ManagerOSInfo info;
    ASSERT_EQ(GetManagerOSInfo(&info), 0);
    EXPECT_EQ(info.os_code, 32u); // the layer's default machine: XP Professional SP3
    EXPECT_STREQ(info.name, "Microsoft Windows XP Professional");
    EXPECT_EQ(info.service_pack, 3u);
    EXPECT_EQ(GetManagerOSInfo(nullptr), kInvalidParameter);
}

TEST(QeUtilities, NamedMutexWaitsAreBounded) {
    testsupport::TempRoot root;
    NamedMutex a("QTEST_MUTEX");
    ASSERT_TRUE(a.Valid());
    // A timeout of 0 never blocks; the mutex is free, so the wait takes it at once and Release
    // gives it back.
    EXPECT_EQ(a.Wait(0), 0);
    EXPECT_EQ(a.Release(), 0);
}

class QeHolders : public ::testing::Test {
protected:
    void SetUp() override { qetest::InstallEngine(); }
    testsupport::TempRoot root_;
};

TEST_F(QeHolders, FiveHoldersBindTheirListsFromTheFolder) {
    // Each holder is declared inside the macro's own block, so it is destroyed before the next one
    // is built.
    EXPECT_NO_THROW(bind::AnalysisSystem a(qetest::kEngineFolder));
    EXPECT_NO_THROW(bind::FileScanning f(qetest::kEngineFolder)); // no FSS_FindFirstMM needed
    EXPECT_NO_THROW(bind::DefinitionFiles m(qetest::kEngineFolder));
    EXPECT_NO_THROW(bind::QuarantineHandling q(qetest::kEngineFolder));
    EXPECT_NO_THROW(bind::SmartCleaning s(qetest::kEngineFolder));
    // A try block is used because the error code is checked too, and EXPECT_THROW looks only at
    // the type. ADD_FAILURE is reached only if the constructor did not throw.
    try {
        bind::QuarantineHandling q("C:\\Nowhere\\");
        ADD_FAILURE() << "bound without a library";
    } catch (const DllException& e) {
        EXPECT_NE(e.GetErrorCode(), 0u);
    }
}

TEST_F(QeHolders, LongFolderGives87WithoutALoad) {
    // 3 characters and 252 make 255. With the 16 of "EngineAccess.dll" the path would have 271,
    // more than the 260 of MAX_PATH.
    std::string folder = "C:\\" + std::string(252, 'a');
    ASSERT_EQ(folder.size(), 255u);
    HMODULE m = nullptr;
    EXPECT_EQ(bind::LoadModuleFromFolder(&m, folder.c_str(), "EngineAccess.dll"),
              kInvalidParameter);
    EXPECT_EQ(m, nullptr);
    try {
        bind::AnalysisSystem a(folder.c_str());
        ADD_FAILURE();
    } catch (const DllException& e) {
        // The holder passes on the code that LoadModuleFromFolder returned above:
        // kInvalidParameter is 87.
        EXPECT_EQ(e.GetErrorCode(), 87u);
    }
}

} // namespace
