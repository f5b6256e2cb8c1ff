// Saves that cannot lose the configuration: a main file refused by the read, or made unreadable
// later, never becomes the backup; a backup that cannot be written stops the save with the
// main file untouched; the install folder is the same for every operation up to 258
// characters; an extension defaults blob without its closing entry is refused.
#include "legacy_file.h"
#include "store_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

using namespace cfgtest;

namespace {

class CfgStoreSaveSafety : public StoreTest {
protected:
    DWORD MarkerRead() {
        CFGSTORE_HANDLE h = CfgStore_Open();
        int rc = CfgStore_ReadConfigFile(h, nullptr, nullptr);
        DWORD marker = rc == 0 ? CfgStore_GetDWORD(h, 0x1001, 0x9) : 0;
        CfgStore_Close(h);
        return marker;
    }
    void ExpectNoTemporaryFiles() {
        EXPECT_FALSE(Exists("kesw.cfg.tmp"));
        EXPECT_FALSE(Exists("keswBK.cfg.tmp"));
    }
};

std::vector<uint8_t> Truncated(std::vector<uint8_t> b) {
    b.resize(b.size() / 2);
    return b;
}

// Main files the read refuses: each is set aside, read from the backup, and the save that
// follows keeps the good backup (the main file it would copy is gone).
TEST_F(CfgStoreSaveSafety, RefusedMainFileNeverBecomesTheBackup) {
    struct Case {
        const char* what;
        std::vector<uint8_t> main;
    } cases[] = {
        {"newest reader 0xFFFF", LegacyFile({.version = 22, .minReader = 0xFFFF}).Build()},
        {"newer reader 23", LegacyFile({.version = 22, .minReader = 23}).Build()},
        {"format mark", LegacyFile({.mark = 2003}).Build()},
        {"truncated", Truncated(LegacyFile({}).Build())},
        {"empty", {}},
    };
    const std::vector<uint8_t> backup = Saved(42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(Host("kesw.cfg.damaged"));
        Put("keswBK.cfg", backup);
        Put("kesw.cfg", c.main);
        CFGSTORE_HANDLE h = CfgStore_Open();
        ASSERT_EQ(CfgStore_ReadConfigFile(h, nullptr, nullptr), 0);
        EXPECT_EQ(CfgStore_GetDWORD(h, 0x1001, 0x9), 42u) << "read from the backup";
        EXPECT_FALSE(Exists("kesw.cfg"));
        EXPECT_EQ(Get("kesw.cfg.damaged"), c.main);
        ASSERT_EQ(CfgStore_SetDWORD(h, 0x1001, 0x9, 43), 0);
        ASSERT_EQ(CfgStore_SaveConfigFile(h, nullptr), 0);
        EXPECT_EQ(Get("keswBK.cfg"), backup);
        EXPECT_EQ(MarkerRead(), 43u);
        // The next save backs up the file just written.
        ASSERT_EQ(CfgStore_SetDWORD(h, 0x1001, 0x9, 44), 0);
        ASSERT_EQ(CfgStore_SaveConfigFile(h, nullptr), 0);
        CfgStore_Close(h);
        std::filesystem::remove(Host("kesw.cfg"));
        EXPECT_EQ(MarkerRead(), 43u) << "from the backup";
        ExpectNoTemporaryFiles();
    }
}

// A main file that became unreadable after the read (another writer, a damaged disk) is
// replaced by the save, and the good backup stays.
TEST_F(CfgStoreSaveSafety, MainFileUnreadableAtSaveTimeKeepsTheBackup) {
    const std::vector<uint8_t> backup = Saved(42);
    Put("kesw.cfg", Saved(41));
    Put("keswBK.cfg", backup);
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 0);
    ASSERT_EQ(CfgStore_GetDWORD(h_, 0x1001, 0x9), 41u);
    for (const auto& unreadable : {LegacyFile({.version = 22, .minReader = 0xFFFF}).Build(),
                                   Truncated(Saved(40)), std::vector<uint8_t>(50, 0x11)}) {
        Put("kesw.cfg", unreadable);
        ASSERT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 0);
        EXPECT_EQ(Get("keswBK.cfg"), backup);
        EXPECT_EQ(MarkerRead(), 41u);
    }
    ExpectNoTemporaryFiles();
}

// The backup path cannot be written (a folder of that name): the save fails with 1 and the
// main file is exactly as it was; once the backup can be written the save goes through.
TEST_F(CfgStoreSaveSafety, FailedBackupStopsTheSave) {
    const std::vector<uint8_t> main = Saved(5);
    Put("kesw.cfg", main);
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 0);
    ASSERT_EQ(CfgStore_SetDWORD(h_, 0x1001, 0x9, 6), 0);
    std::filesystem::create_directory(Host("keswBK.cfg"));
    EXPECT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 1);
    EXPECT_EQ(Get("kesw.cfg"), main);
    EXPECT_TRUE(std::filesystem::is_directory(Host("keswBK.cfg")));
    ExpectNoTemporaryFiles();

    std::filesystem::remove(Host("keswBK.cfg"));
    EXPECT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 0);
    EXPECT_EQ(Get("keswBK.cfg"), main);
    EXPECT_EQ(MarkerRead(), 6u);
}

// The new file cannot be created next to the main file: 5, the main file untouched, the
// backup a copy of it.
TEST_F(CfgStoreSaveSafety, NewFileThatCannotBeCreatedLeavesTheMainFile) {
    const std::vector<uint8_t> main = Saved(5);
    Put("kesw.cfg", main);
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 0);
    ASSERT_EQ(CfgStore_SetDWORD(h_, 0x1001, 0x9, 6), 0);
    std::filesystem::create_directory(Host("kesw.cfg.tmp"));
    EXPECT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 5);
    EXPECT_EQ(Get("kesw.cfg"), main);
    EXPECT_EQ(Get("keswBK.cfg"), main);
    std::filesystem::remove(Host("kesw.cfg.tmp"));
    EXPECT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 0);
    EXPECT_EQ(MarkerRead(), 6u);
}

std::string DaclText(const std::string& path) {
    char buffer[1024];
    DWORD needed = 0;
    if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, buffer, sizeof buffer, &needed))
        return "<unreadable>";
    char* sddl = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
            buffer, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr))
        return "<unconvertible>";
    std::string text = sddl;
    LocalFree(sddl);
    return text;
}

// The main file is replaced by a new file: it keeps the descriptor the main file had, and the
// backup gets the same.
TEST_F(CfgStoreSaveSafety, ReplacedMainFileKeepsItsDescriptor) {
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    ASSERT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 0);
    const std::string main = std::string(kInstall) + "kesw.cfg";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "D:P(A;;FA;;;SY)(A;;FR;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    ASSERT_TRUE(SetFileSecurityA(main.c_str(), DACL_SECURITY_INFORMATION, sd));
    LocalFree(sd);
    const std::string before = DaclText(main);
    ASSERT_NE(before.find("WD"), std::string::npos) << before;
    ASSERT_EQ(CfgStore_SetDWORD(h_, 0x1001, 0x9, 77), 0);
    ASSERT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 0);
    EXPECT_EQ(MarkerRead(), 77u);
    EXPECT_EQ(DaclText(main), before);
    EXPECT_EQ(DaclText(std::string(kInstall) + "keswBK.cfg"), before);
}

// "Dir" values up to 258 characters name the install folder for the defaults as they do for
// the files; 259 characters do not fit and count as missing everywhere.
TEST(CfgStoreInstallFolder, DirUpTo258CharactersIsTheInstallFolderForEveryOperation) {
    for (size_t chars : {size_t(254), size_t(255), size_t(256), size_t(258), size_t(259)}) {
        SCOPED_TRACE(chars);
        testsupport::TempRoot root;
        std::string dir = "C:\\" + std::string(120, 'a') + "\\";
        dir += std::string(chars - dir.size() - 1, 'b') + "\\";
        ASSERT_EQ(dir.size(), chars);
        testsupport::reg_sz(kProductKey, "Dir", dir, 32);
        const bool fits = chars <= 258;
        const std::string works = fits ? dir + "Works\\BOProt.XML" : "Works\\BOProt.XML";
        CFGSTORE_HANDLE h = CfgStore_Open();
        ASSERT_EQ(CfgStore_GetDefaultConfig(h, nullptr), 8);
        EXPECT_EQ(String(h, 0x2005, 0x98002), works.substr(0, 261));
        ASSERT_EQ(CfgStore_ReadConfigFile(h, nullptr, nullptr), 8);
        EXPECT_EQ(String(h, 0x2005, 0x98002), works.substr(0, 261));
        CfgStore_Close(h);
    }
}

// A blob placed at the very end of readable memory.
class GuardedBlob {
public:
    GuardedBlob() {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        void* p =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        base_ = static_cast<uint8_t*>(p);
        mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~GuardedBlob() {
        if (base_)
            munmap(base_, 2 * page_);
    }
    bool ok() const { return base_ != nullptr; }
    // The bytes copied so that they end where the readable page ends.
    void* Place(const std::vector<uint8_t>& bytes) {
        uint8_t* at = base_ + page_ - bytes.size();
        std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }

private:
    size_t page_ = 0;
    uint8_t* base_ = nullptr;
};

class CfgStoreSetData : public StoreTest {};

// The blob is read no further than its closing entry; one that lacks it within readable memory
// is refused and the previous list stays.
TEST_F(CfgStoreSetData, UnterminatedBlobIsRefused) {
    GuardedBlob guard;
    ASSERT_TRUE(guard.ok());
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    // A closing entry ending exactly where memory ends is read.
    ASSERT_EQ(CfgStore_SetData(h_, 2, 0x2C001, guard.Place(ExtensionBlob({{"EXE", 2}}, 4))), 0);
    EXPECT_EQ(Array(h_, 2, 0x20002), (std::vector<std::string>{"EXE"}));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"no closing entry", ExtensionBlob({{"DLL", 2}}, 0)},
        {"half a closing entry", ExtensionBlob({{"DLL", 2}}, 2)},
        {"text running past the end", {3, 0, 0, 0, 'D', 'L'}},
        {"mask running past the end", {3, 0, 0, 0, 'D', 'L', 'L', 2}},
        {"length running past the end", {3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CfgStore_SetData(h_, 2, 0x2C001, guard.Place(c.bytes)), 0);
        EXPECT_EQ(Array(h_, 2, 0x20002), (std::vector<std::string>{"EXE"}));
    }
}

} // namespace
