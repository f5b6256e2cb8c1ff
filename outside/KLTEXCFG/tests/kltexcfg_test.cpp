// KLTEXCFG.DLL stand-in: the published block, "no configuration yet" and refused blocks.
#include "KLTEXCFG.h"

#include "platform/win32.h"
#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace {

// Checks the configuration library by playing the publishing program: a test creates the named
// mapping, fills it and reads it back through the loaded DLL. SetUp loads a copy from a temporary
// root, finds the three exports and resets the controls, so each test starts without programmed
// answers. The mapping handle is shared between Publish, the tests and TearDown, and the published
// block lasts only while it is open.
class KltexCfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.host("C:\\Program Files\\Test"));
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/KLTEXCFG.DLL",
                                   root.host("C:\\Program Files\\Test\\KLTEXCFG.DLL"));
        lib = LoadLibraryExA("C:\\Program Files\\Test\\KLTEXCFG.DLL", nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib, nullptr);
        init = reinterpret_cast<decltype(init)>(GetProcAddress(lib, "KLTEXCFG_Initialize"));
        get = reinterpret_cast<decltype(get)>(GetProcAddress(lib, "KLTEXCFG_GetCurrentConfig"));
        control = reinterpret_cast<decltype(control)>(GetProcAddress(lib, "KLTEXCFG_TestControl"));
        ASSERT_TRUE(init && get && control);
        control(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    void TearDown() override {
        if (mapping)
            CloseHandle(mapping);
        if (lib)
            FreeLibrary(lib);
    }
    // Publishes a block as the configuring program does.
    void Publish(const std::vector<unsigned char>& block, const char* name) {
        // The handle stays open in the fixture because a named mapping disappears with its last
        // handle and view; the view itself is only needed for the copy.
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     kKltexCfgBlockSize, name);
        ASSERT_NE(mapping, nullptr);
        void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kKltexCfgBlockSize);
        ASSERT_NE(view, nullptr);
        std::memcpy(view, block.data(), kKltexCfgBlockSize);
        UnmapViewOfFile(view);
    }
    // Builds a full-length block whatever size says, so a wrong size field can be tested without a
    // short buffer.
    static std::vector<unsigned char> Block(uint32_t size, uint32_t configured,
                                            unsigned char fill) {
        std::vector<unsigned char> b(kKltexCfgBlockSize, fill);
        std::memcpy(b.data(), &size, 4);
        std::memcpy(b.data() + kKltexCfgConfiguredField, &configured, 4);
        return b;
    }
    static uint32_t U32(const std::vector<unsigned char>& b, size_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }

    testsupport::TempRoot root;
    HMODULE lib = nullptr;
    HANDLE mapping = nullptr;
    int (*init)(int, void*) = nullptr;
    int (*get)(void*) = nullptr;
    int (*control)(int, const char*, long long, char*, unsigned) = nullptr;
};

TEST_F(KltexCfgTest, NothingPublishedIsNoConfigurationYet) {
    EXPECT_EQ(init(1, nullptr), 0);
    // 7 and 0xAB are not zero, so the zeros checked below must come from the call.
    auto block = Block(kKltexCfgBlockSize, 7, 0xAB);
    ASSERT_EQ(get(block.data()), 0);
    EXPECT_EQ(U32(block, 0), kKltexCfgBlockSize);
    EXPECT_EQ(U32(block, kKltexCfgConfiguredField), 0u);
    EXPECT_EQ(block[100], 0);
}

TEST_F(KltexCfgTest, PublishedBlockUnderEitherNameAndRefusedBlocks) {
    for (const char* name : {"Global\\KLTEXCFGFILEMAPPING", "KLTEXCFGFILEMAPPING"}) {
        Publish(Block(kKltexCfgBlockSize, 3, 0x5A), name);
        auto block = Block(kKltexCfgBlockSize, 0, 0);
        ASSERT_EQ(get(block.data()), 0) << name;
        EXPECT_EQ(U32(block, kKltexCfgConfiguredField), 3u) << name;
        EXPECT_EQ(block[100], 0x5A) << name;
        // Closing removes this name before the next pass. Otherwise the prefixed mapping, which is
        // tried first, would answer again and the plain name would go untested. Clearing the
        // handle keeps TearDown from closing it twice.
        CloseHandle(mapping);
        mapping = nullptr;
    }
    // Only the size field says 1000; the buffer still has all 54,032 bytes.
    auto wrong = Block(1000, 0, 0);
    EXPECT_EQ(get(wrong.data()), 1);
    EXPECT_EQ(get(nullptr), 1);
}

} // namespace
