// The block's defaults and names, and its file copy: round trip, short and invalid files, a
// file mutex held elsewhere.
#include "mailconfig/block_file.h"
#include "mailconfig/config_block.h"

#include "platform/win32.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace mailcfg;

TEST(MailConfigBlock, DefaultsTable) {
    static MailClientConfig block;
    // The 0xEE fill proves the clearing: a field that FillDefaults missed would read 0xEEEEEEEE
    // instead of 0.
    std::memset(block.bytes, 0xEE, kBlockSize);
    FillDefaults(block, "C:\\Program Files\\Qimra\\", 2);
    struct Word {
        size_t offset;
        uint32_t value;
    } words[] = {{0, 54032}, {1708, 4},  {1712, 0},  {24280, 5}, {24284, 3}, {40996, 1},
                 {41000, 1}, {41004, 6}, {42576, 1}, {42580, 2}, {44644, 1}, {44648, 2},
                 {54020, 1}, {54024, 1}, {54028, 0}, {40992, 0}, {42564, 0}};
    for (const Word& w : words)
        EXPECT_EQ(ReadU32(block, w.offset), w.value) << w.offset;
    // The only 0 is at index 5, which is offset 33681; the last entry, index 12, is 33688.
    const uint8_t realTime[] = {1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}; // 33676..33688
    for (size_t i = 0; i < std::size(realTime); ++i)
        EXPECT_EQ(Byte(block, 33676 + i), realTime[i]) << 33676 + i;
    // Ones are expected at 42587 and 42588 here, and at 44655 to 44657 in the next array.
    const uint8_t profile[] = {0, 0, 0, 1, 1, 0}; // 42584..42589
    const uint8_t demand[] = {0, 0, 0, 1, 1, 1};  // 44652..44657
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(Byte(block, 42584 + i), profile[i]);
        EXPECT_EQ(Byte(block, 44652 + i), demand[i]);
    }
    for (size_t offset : {4, 44640, 46706, 54009, 54010, 54011, 54015, 54016})
        EXPECT_EQ(Byte(block, offset), 1) << offset;
    // A sample of bytes that no default touches.
    for (size_t offset : {24288, 24293, 33655, 33663, 41008, 41532, 33653, 40990, 100, 50000})
        EXPECT_EQ(Byte(block, offset), 0) << offset;
    EXPECT_EQ(Text(block, field::kReportPath, 522), "C:\\Program Files\\Qimra\\qimra.rpt");
    EXPECT_EQ(Text(block, field::kProductName, 128), "Qimra Workplace Shield");
}

// The array index is the product code; 0 and 5 lie just outside the known range and expect an
// empty name.
TEST(MailConfigBlock, ProductNamesFillOnlyAnEmptyName) {
    const char* names[] = {"",     "Antivirus",          "Qimra Workplace Shield",
                           "Nyra", "Qimra Fleet Shield", ""};
    static MailClientConfig block;
    for (int code = 0; code <= 5; ++code) {
        // Cleared on each round, since a name left from the previous code would be kept and hide
        // the new one.
        std::memset(block.bytes, 0, kBlockSize);
        FillEmptyProductName(block, code);
        EXPECT_EQ(Text(block, field::kProductName, 128), names[code]) << code;
    }
    // A name already present must survive, and its percent sign must come through as plain text.
    SetText(block, field::kProductName, 128, "100% Mail");
    FillEmptyProductName(block, 1);
    EXPECT_EQ(Text(block, field::kProductName, 128), "100% Mail");
    SetText(block, field::kProductName, 128, std::string(300, 'n'));
    EXPECT_EQ(Text(block, field::kProductName, 128).size(), 127u);
}

class MailBlockFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = UserCopyPath();
        ASSERT_FALSE(path.empty());
        // A short wait keeps the test with the held mutex quick. It takes effect at once because
        // each load or save builds its own SharedMutex, which reads the setting on its first lock.
        testsupport::reg_dword("HKLM\\Software\\Qimra Software\\Qimra Shield Basic",
                               "MailLockWaitMs", 200);
    }
    // Writes raw bytes as the copy (its folder exists after a first save).
    void WriteRaw(const std::string& bytes) {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(file);
    }
    bool Exists(const std::string& p) {
        return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // Members are constructed before SetUp runs, so the root exists by the time the path is looked
    // up.
    testsupport::TempRoot root;
    std::string path;
    MailClientConfig block{};
};

TEST_F(MailBlockFile, RoundTripAndInvalidFiles) {
    EXPECT_EQ(LoadBlockFile(path, block), FileRead::Missing);
    static MailClientConfig saved;
    FillDefaults(saved, "C:\\Q\\", 4);
    ASSERT_TRUE(SaveBlockFile(path, saved));
    // The rename must have used up the temporary file.
    EXPECT_FALSE(Exists(path + ".tmp"));
    ASSERT_EQ(LoadBlockFile(path, block), FileRead::Loaded);
    EXPECT_EQ(std::memcmp(block.bytes, saved.bytes, kBlockSize), 0);

    std::string good(reinterpret_cast<const char*>(saved.bytes), kBlockSize);
    std::string wrongSize = good;
    // 54032 is 0xD310, stored low byte first, so changing the first byte from 0x10 to 0x0F gives
    // 54031.
    wrongSize[0] = static_cast<char>(0x0F); // 54031
    // The first two fail on the byte count, even though their size field is right; the third has
    // full length and fails on the size field alone.
    const std::string cases[] = {good.substr(0, kBlockSize - 1), good.substr(0, 4), wrongSize};
    for (const std::string& bytes : cases) {
        // Written anew for each case, because the load before it deleted the file.
        WriteRaw(bytes);
        // A nonzero fill tells a block that was zeroed from one that was left alone.
        std::memset(block.bytes, 0x11, kBlockSize);
        EXPECT_EQ(LoadBlockFile(path, block), FileRead::Invalid) << bytes.size();
        EXPECT_EQ(ReadU32(block, 0), 0u);
        EXPECT_FALSE(Exists(path)) << "an invalid copy is deleted";
    }
}

TEST_F(MailBlockFile, FileMutexHeldElsewhereIsABoundedFailedWait) {
    std::atomic<bool> held{false}, done{false};
    // The holder has to be another thread: a Windows mutex lets its owner lock it again, so
    // holding it on this thread would not block the calls below.
    std::thread holder([&] {
        SharedMutex mutex(kFileMutexName);
        ASSERT_TRUE(mutex.lock());
        held = true;
        while (!done)
            Sleep(5);
        mutex.unlock();
    });
    // Waits until the mutex is really owned; otherwise the save below could get it first and
    // succeed.
    while (!held)
        Sleep(5);
    static MailClientConfig saved;
    FillDefaults(saved, "C:\\Q\\", 4);
    // Save and load each wait up to the 200 ms from SetUp, then report failure in their own way:
    // false and Busy.
    EXPECT_FALSE(SaveBlockFile(path, saved));
    EXPECT_EQ(LoadBlockFile(path, block), FileRead::Busy);
    // Set before the join, since the holder loops until it sees this flag.
    done = true;
    holder.join();
    // The same save now succeeds, which shows that the held mutex caused the earlier failure.
    EXPECT_TRUE(SaveBlockFile(path, saved));
}

} // namespace
