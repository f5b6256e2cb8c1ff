// The settings file: every body version read and written back, header checks, block sizes,
// scrambled strings, the read cascade and the save with backup.
#include "legacy_file.h"
#include "store_fixture.h"

#include <cstring>

using namespace cfgtest;

namespace {

class FileTest : public StoreTest {};

TEST_F(FileTest, EveryBodyVersionReadsAndWritesBack) {
    for (uint16_t v : {1, 6, 7, 8, 10, 11, 12, 13, 16, 17, 20, 21, 22}) {
        SCOPED_TRACE("version " + std::to_string(v));
        Put("kesw.cfg", LegacyFile({.version = v}).Build());
        std::filesystem::remove(Host("keswBK.cfg"));
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass ? "written back" : "as built");
            CFGSTORE_HANDLE h = CfgStore_Open();
            ASSERT_EQ(CfgStore_ReadConfigFile(h, nullptr, nullptr), 0);
            EXPECT_EQ(CfgStore_GetDWORD(h, 0x1001, 0x9), kJobTimeout);
            EXPECT_EQ(CfgStore_GetDWORD(h, 0x1001, 0x30001), kJobAlert);
            EXPECT_EQ(CfgStore_GetDWORD(h, 1, 0x40010), kNac);
            EXPECT_EQ(Array(h, 0x1001, 0x10003), std::vector<std::string>{kExcludedFile});
            EXPECT_EQ(CfgStore_GetDWORD(h, 0x2001, 0x50001), kModuleOff);
            EXPECT_EQ(CfgStore_GetDWORD(h, 0x2001, 0x50004), v == 1 ? 1u : 0u);
            // Sections the file lacks keep their built-in values and fix-ups.
            EXPECT_EQ(CfgStore_GetDWORD(h, 0x2003, 0x70001), v >= 8 ? 0u : 1u);
            EXPECT_EQ(CfgStore_GetDWORD(h, 0x2004, 0x80001), v >= 10 ? 0u : 1u);
            EXPECT_EQ(CfgStore_GetDWORD(h, 0x2006, 0xA0001), v >= 11 ? 0u : 1u);
            EXPECT_EQ(CfgStore_GetDWORD(h, 0x200C, 0x100002), v >= 13 ? 0u : 1u);
            EXPECT_EQ(CfgStore_GetDWORD(h, 0x200D, 0x110001), v >= 21 ? kQuarantineSize : 200u);
            EXPECT_EQ(Array(h, 1, 0x4B001).size(), v >= 13 ? 1u : 0u);
            EXPECT_EQ(Array(h, 0x200C, 0x109003).size(), v >= 16 ? 1u : 0u);
            if (v < 11) {
                EXPECT_NE(String(h, 0x2008, 0x8001).find("Virus"), std::string::npos);
            }
            // Scrambled from version 9, plain before: the value reads plain either way.
            EXPECT_EQ(String(h, 1, 0x48001), kProxyUser);
            void* elements = nullptr;
            DWORD count = 0;
            EXPECT_EQ(CfgStore_GetStructArray(h, 0x200A, 0xE8001, &elements, &count), 1);
            EXPECT_EQ(count, v >= 17 ? 2u : 0u);
            CfgStore_FreeStructArray(0x200A, 0xE8001, &elements);
            // Write back in the newest version; the second pass reads that file.
            ASSERT_EQ(CfgStore_SaveConfigFile(h, nullptr), 0);
            CfgStore_Close(h);
            auto saved = Get("kesw.cfg");
            ASSERT_GE(saved.size(), 88u);
            EXPECT_EQ(saved[6] | saved[7] << 8, 22);
        }
    }
}

TEST_F(FileTest, FlaggedListsOfOldFilesAreBuiltFromTheirArrays) {
    auto blob = std::vector<uint8_t>{3, 0, 0,   0,   'E', 'X', 'E', 4, 0, 0, 0, 3, 0,
                                     0, 0, 'B', 'A', 'T', 4,   0,   0, 0, 0, 0, 0, 0};
    Put("kesw.cfg", LegacyFile({.version = 6}).Build());
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 0);
    ASSERT_EQ(CfgStore_SetData(h_, 2, 0x2C001, blob.data()), 0);
    // The job's EXE and COM against the defaults EXE and BAT: BAT was removed by the user.
    void* data = CfgStore_GetData(h_, 0x1001, 0x17001);
    ASSERT_NE(data, nullptr);
    char** list = CfgStore_GetArrayData(data, 0x10001, 0);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"EXE", "COM"}));
    CfgStore_FreeArray(&list);
    CfgStore_FreeData(&data);
}

TEST_F(FileTest, BlocksShorterOrLongerThanKnown) {
    // A 1400-byte general block keeps the built-in values of its last 68 bytes; a 3000-byte
    // item array is read to its known 2685 bytes and the rest skipped.
    Put("kesw.cfg", LegacyFile({.generalBytes = 1400, .itemArrayBytes = 3000}).Build());
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 0);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 1, 0x40010), kNac);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 1, 0x40014), 1u);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 1, 0x40015), 1u);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 1, 0x40004), 0u);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x1001, 0x30001), kJobAlert);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x2001, 0x50001), kModuleOff);
}

TEST_F(FileTest, HeaderChecks) {
    Put("keswBK.cfg", Saved(42));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool setAside;
    } cases[] = {
        {"newer reader", LegacyFile({.version = 22, .minReader = 23}).Build(), true},
        {"format mark", LegacyFile({.mark = 2003}).Build(), true},
        {"truncated",
         [] {
             auto b = LegacyFile({}).Build();
             b.resize(b.size() - 1);
             return b;
         }(),
         true},
        {"offset",
         [] {
             auto b = LegacyFile({}).Build();
             b[36] += 1;
             return b;
         }(),
         true},
        {"count past the end",
         [] {
             auto b = LegacyFile({}).Build();
             b[88 + 4 + 4 + 1868] = 0xFF;
             return b;
         }(),
         true},
        {"empty", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(Host("kesw.cfg.damaged"));
        Put("kesw.cfg", c.bytes);
        CFGSTORE_HANDLE h = CfgStore_Open();
        EXPECT_EQ(CfgStore_ReadConfigFile(h, nullptr, nullptr), 0);
        EXPECT_EQ(CfgStore_GetDWORD(h, 0x1001, 0x9), 42u) << "read from the backup";
        CfgStore_Close(h);
        EXPECT_EQ(Exists("kesw.cfg"), !c.setAside);
        EXPECT_EQ(Exists("kesw.cfg.damaged"), c.setAside);
        EXPECT_TRUE(Exists("keswBK.cfg"));
    }
}

TEST_F(FileTest, ReadCascade) {
    auto bad = std::vector<uint8_t>(50, 0x11);
    Put("keswDEF.cfg", Saved(7));
    // Main bad, backup good.
    Put("kesw.cfg", bad);
    Put("keswBK.cfg", Saved(6));
    EXPECT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 0);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x1001, 0x9), 6u);
    // Both bad: the defaults file, which is never touched.
    Put("kesw.cfg", bad);
    Put("keswBK.cfg", bad);
    EXPECT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    EXPECT_EQ(CfgStore_GetConfigState(h_), 8);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x1001, 0x9), 7u);
    EXPECT_TRUE(Exists("keswDEF.cfg"));
    EXPECT_TRUE(Exists("keswBK.cfg.damaged"));
    // All bad: the built-in tables.
    Put("keswDEF.cfg", bad);
    EXPECT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x1001, 0x9), 1000u);
    EXPECT_TRUE(Exists("keswDEF.cfg"));
}

TEST_F(FileTest, MainFileInUseIsNotDestroyed) {
    auto main = Saved(5);
    Put("kesw.cfg", main);
    Put("keswBK.cfg", Saved(4));
    std::string path = std::string(kInstall) + "kesw.cfg";
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 0);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x1001, 0x9), 4u);
    CloseHandle(held);
    // Open for reading by someone else, it cannot be written: 5, the backup holds a copy of the
    // main file, the main file is unchanged.
    held = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                       nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::filesystem::remove(Host("keswBK.cfg"));
    EXPECT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 5);
    CloseHandle(held);
    EXPECT_EQ(Get("kesw.cfg"), main);
    EXPECT_EQ(Get("keswBK.cfg"), main);
}

TEST_F(FileTest, SaveCreatesTheMainFileWithItsDescriptorThenKeepsABackup) {
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    ASSERT_EQ(CfgStore_SetString(h_, 1, 0x48001, kProxyUser), 0);
    ASSERT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 0);
    EXPECT_FALSE(Exists("keswBK.cfg"));
    auto first = Get("kesw.cfg");

    std::string path = std::string(kInstall) + "kesw.cfg";
    char buffer[1024];
    DWORD needed = 0;
    ASSERT_TRUE(
        GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, buffer, sizeof buffer, &needed))
        << GetLastError();
    char* sddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        buffer, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr));
    std::string text = sddl;
    LocalFree(sddl);
    EXPECT_NE(text.find("SY"), std::string::npos) << text;
    EXPECT_NE(text.find("BA"), std::string::npos) << text;
    EXPECT_NE(text.find(";AU)"), std::string::npos) << text;
    EXPECT_EQ(text.find("WD"), std::string::npos) << text;

    // Scrambled in the file, plain in the object.
    const size_t general = first[28] | first[29] << 8 | first[30] << 16;
    EXPECT_EQ(first[general + 4 + 1], uint8_t('p' ^ 0xA5));
    EXPECT_EQ(String(h_, 1, 0x48001), kProxyUser);

    ASSERT_EQ(CfgStore_SetDWORD(h_, 0x1001, 0x9, 99), 0);
    ASSERT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 0);
    EXPECT_EQ(Get("keswBK.cfg"), first);
    CFGSTORE_HANDLE h = CfgStore_Open();
    EXPECT_EQ(CfgStore_ReadConfigFile(h, nullptr, nullptr), 0);
    EXPECT_EQ(CfgStore_GetDWORD(h, 0x1001, 0x9), 99u);
    EXPECT_EQ(String(h, 1, 0x48001), kProxyUser);
    // Array 0x10001 of 0x200A is held but never written.
    ASSERT_EQ(SetArray(h, 0x200A, 0x10001, {"x"}), 0);
    ASSERT_EQ(CfgStore_SaveConfigFile(h, nullptr), 0);
    ASSERT_EQ(CfgStore_ReadConfigFile(h, nullptr, nullptr), 0);
    EXPECT_EQ(CfgStore_GetArray(h, 0x200A, 0x10001), nullptr);
    CfgStore_Close(h);
}

TEST_F(FileTest, InstallFolderRules) {
    // "Dir" without its backslash (and quoted) still names the folder.
    std::string bare = std::string(kInstall).substr(0, std::strlen(kInstall) - 1);
    testsupport::reg_sz(kProductKey, "Dir", "\"" + bare + "\"", 32);
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    ASSERT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 0);
    EXPECT_TRUE(Exists("kesw.cfg"));
    // A folder named by the caller without its backslash, and a named file (no backup).
    std::string other = "C:\\Data\\Store";
    MakeFolders(other + "\\");
    ASSERT_EQ(CfgStore_SaveConfigFile(h_, other.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(root_.host(other + "\\kesw.cfg")));
    std::string file = other + "\\mine.cfg";
    ASSERT_EQ(CfgStore_SaveConfigFile(h_, file.c_str()), 0);
    ASSERT_EQ(CfgStore_SaveConfigFile(h_, file.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(root_.host(other + "\\keswBK.cfg")));
    EXPECT_EQ(CfgStore_ReadConfigFile(h_, file.c_str(), nullptr), 0);

    // Without "Dir": no file in the current folder; reads take the built-in tables.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(key, "Dir"), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_TRUE(SetCurrentDirectoryA(other.c_str()));
    std::filesystem::remove(root_.host(other + "\\kesw.cfg"));
    EXPECT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 5);
    EXPECT_FALSE(std::filesystem::exists(root_.host(other + "\\kesw.cfg")));
    EXPECT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
}

TEST_F(FileTest, DefaultsFileFeedsTheDefaultListsAndCopies) {
    // A defaults file whose lists are set: the default lists come from it without C.
    CFGSTORE_HANDLE h = CfgStore_Open();
    ASSERT_EQ(CfgStore_GetDefaultConfig(h, nullptr), 8);
    ASSERT_EQ(SetArray(h, 0x2001, 0x10001, {"EXE", "ZIP", "SCR"}), 0);
    ASSERT_EQ(CfgStore_SetDWORD(h, 0x2004, 0x80001, 0), 0);
    std::string defaults = std::string(kInstall) + "keswDEF.cfg";
    ASSERT_EQ(CfgStore_SaveConfigFile(h, defaults.c_str()), 0);
    CfgStore_Close(h);
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    EXPECT_EQ(Array(h_, 2, 0x20002), (std::vector<std::string>{"EXE", "SCR"}));
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x2704, 0x80001), 0u);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x2004, 0x80001), 0u);
    // A defaults file whose list holds compressed extensions only is unusable: 9.
    h = CfgStore_Open();
    ASSERT_EQ(CfgStore_GetDefaultConfig(h, nullptr), 8);
    ASSERT_EQ(SetArray(h, 0x2001, 0x10001, {"ZIP", "rar"}), 0);
    ASSERT_EQ(CfgStore_SaveConfigFile(h, defaults.c_str()), 0);
    CfgStore_Close(h);
    EXPECT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 9);
    EXPECT_EQ(CfgStore_GetConfigState(h_), 8);
    EXPECT_EQ(CfgStore_GetDefaultConfig(h_, nullptr), 9);
}

} // namespace
