// MailStoreCfg.dll: the switches from the mapping, then the user's copy, then nothing; the
// switch table by application; the mail client's version lookups.
#include "mailconfig/block_file.h"
#include "mailconfig/config_block.h"

#include "platform/win32.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace {

using namespace mailcfg;
using Switch = int (*)(int, int*);

// Each test gets its own machine root with a copy of the built library in it, calls the exports
// through pointers, and controls the two configuration sources itself: Publish for the mapping,
// SaveBlockFile for the user's copy.
class MailStoreCfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = "C:\\Program Files\\Qimra\\";
        std::filesystem::create_directories(root.host(folder));
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/MailStoreCfg.dll",
                                   root.host(folder + "MailStoreCfg.dll"));
        // The altered search path makes the loader look for the library's own dependencies
        // starting in the folder it was copied to.
        module = LoadLibraryExA((folder + "MailStoreCfg.dll").c_str(), nullptr,
                                LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module, nullptr);
        av = reinterpret_cast<Switch>(GetProcAddress(module, "MailStoreCfg_GetIsActiveAV"));
        spam = reinterpret_cast<Switch>(GetProcAddress(module, "MailStoreCfg_GetIsActiveSpam"));
        filter = reinterpret_cast<Switch>(
            GetProcAddress(module, "MailStoreCfg_GetIsActiveContentFilter"));
        heuristic =
            reinterpret_cast<Switch>(GetProcAddress(module, "MailStoreCfg_GetIsActiveHeuristico"));
        version = reinterpret_cast<int (*)(int*)>(
            GetProcAddress(module, "MailStoreCfg_GetOutlookVersion"));
        // A missing export stops the test here, before a null pointer could be called.
        ASSERT_TRUE(av && spam && filter && heuristic && version);
    }
    // googletest runs this even when SetUp stopped at an assertion, so both handles may still be
    // null.
    void TearDown() override {
        if (mapping)
            CloseHandle(mapping);
        if (module)
            FreeLibrary(module);
    }
    // Publishes `block` in the mapping as the configuration source does.
    void Publish(const MailClientConfig& block) {
        // The handle is kept open for the whole test because a named mapping disappears with its
        // last handle; later calls overwrite the same bytes in place.
        if (!mapping)
            mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         kBlockSize, KernelName("KLTEXCFGFILEMAPPING").c_str());
        // A failed assertion here leaves only Publish, not the test that called it.
        ASSERT_NE(mapping, nullptr);
        void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kBlockSize);
        ASSERT_NE(view, nullptr);
        std::memcpy(view, block.bytes, kBlockSize);
        UnmapViewOfFile(view);
    }

    testsupport::TempRoot root;
    HMODULE module = nullptr;
    HANDLE mapping = nullptr;
    Switch av = nullptr, spam = nullptr, filter = nullptr, heuristic = nullptr;
    int (*version)(int*) = nullptr;
};

// Application 1 is active on any of three bytes, 2 and 4 need 33676 and 33680 together, and 3
// needs only 33676.
TEST_F(MailStoreCfgTest, SwitchesByApplicationFromTheMapping) {
    static MailClientConfig block;
    // The last row is the unknown application: result 1, with the answer left at its starting 1
    // although nothing was decided.
    struct Case {
        std::vector<size_t> on; // bytes set to 1 in an otherwise zero block
        int application;
        int result, answer;
    } cases[] = {
        {{}, 1, 0, 0},
        {{40996}, 1, 0, 1},
        {{33688}, 1, 0, 1},
        {{33676}, 1, 0, 1},
        {{33676}, 2, 0, 0},
        {{33676, 33680}, 2, 0, 1},
        {{33676, 33680}, 4, 0, 1},
        {{33680}, 4, 0, 0},
        {{33676}, 3, 0, 1},
        {{}, 3, 0, 0},
        {{33676}, 5, 1, 1},
    };
    for (const Case& c : cases) {
        std::memset(block.bytes, 0, kBlockSize);
        // The first four bytes must hold the block size for the block to be accepted; without this
        // the call would go on to the user's copy.
        WriteU32(block, 0, kBlockSize);
        for (size_t offset : c.on)
            block.bytes[offset] = 1;
        Publish(block);
        // -7 is neither answer, so an output the library never wrote would show up.
        int answer = -7;
        EXPECT_EQ(av(c.application, &answer), c.result) << c.application;
        EXPECT_EQ(answer, c.answer) << c.application;
    }
    std::memset(block.bytes, 0, kBlockSize);
    WriteU32(block, 0, kBlockSize);
    Publish(block);
    int answer = -7;
    for (Switch s : {spam, filter, heuristic}) {
        EXPECT_EQ(s(0, &answer), 0);
        EXPECT_EQ(answer, 0);
    }
    // One byte for each switch in turn: 33681 for spam, 41534 as one of the three content filter
    // bytes, 40996 for heuristics.
    block.bytes[33681] = 1;
    block.bytes[41534] = 1;
    block.bytes[40996] = 1;
    Publish(block);
    for (Switch s : {spam, filter, heuristic}) {
        EXPECT_EQ(s(0, &answer), 0);
        EXPECT_EQ(answer, 1);
    }
    EXPECT_EQ(av(1, nullptr), 1);
}

TEST_F(MailStoreCfgTest, MappingThenTheUsersCopyThenNothing) {
    int answer = -7;
    EXPECT_EQ(spam(0, &answer), 2) << "no mapping, no copy";
    static MailClientConfig block;
    // The defaults give a complete block that can be saved; the spam byte is then set to 1 so that
    // the copy and the mapping can be told apart.
    FillDefaults(block, "C:\\Q\\", 2);
    block.bytes[33681] = 1;
    ASSERT_TRUE(SaveBlockFile(UserCopyPath(), block));
    EXPECT_EQ(spam(0, &answer), 0);
    EXPECT_EQ(answer, 1) << "from the user's copy";

    // The mapping now says 0 while the saved copy still says 1, so the answer shows which source
    // was read.
    block.bytes[33681] = 0;
    Publish(block);
    EXPECT_EQ(spam(0, &answer), 0);
    EXPECT_EQ(answer, 0) << "the mapping first";

    WriteU32(block, 0, 12); // a mapping without a valid block falls back to the copy
    Publish(block);
    // The mapping's spam byte is still 0, so an answer of 1 can only have come from the copy.
    EXPECT_EQ(spam(0, &answer), 0);
    EXPECT_EQ(answer, 1);

    const std::string copy = UserCopyPath();
    // The copy is cut to one byte less than a block. The mapping is still invalid from the step
    // before, so the next call has to rely on this file.
    HANDLE file = CreateFileA(copy.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetFilePointer(file, kBlockSize - 1, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    // The file was opened without sharing, so it must be closed before the library tries to read
    // it.
    CloseHandle(file);
    EXPECT_EQ(spam(0, &answer), 2) << "a short copy";
    // The failed load itself removes the short file; the test never deletes it.
    EXPECT_EQ(GetFileAttributesA(copy.c_str()), INVALID_FILE_ATTRIBUTES) << "deleted";
}

TEST_F(MailStoreCfgTest, MailClientVersionLookups) {
    EXPECT_EQ(version(nullptr), 1);
    int major = 0;
    EXPECT_EQ(version(&major), 3) << "no App Paths entry";
    // The value goes into the 64-bit view, which the first open may not see. The change from 3 to
    // -1 shows that the folder was found and only the version read failed.
    testsupport::reg_sz(
        "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE", "Path",
        "C:\\Program Files\\Mail", 64);
    EXPECT_EQ(version(&major), -1) << "found in the 64-bit view; no program file";
}

} // namespace
