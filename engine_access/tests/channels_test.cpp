// ctest-label: process
// Signature updates across processes: readers in two other processes wait while an update
// runs and then read the new file; a reader killed inside a channel does not stop the next
// update; failed updates leave the old file in force.
#include "fixture.h"

#include <fstream>
#include <thread>

using namespace eatest;

namespace {

struct ChannelBlock {
    volatile LONG users;
    volatile LONG updateFlag;
    LONG reserved[2];
};

class Channels : public EngineAccessTest {
protected:
    void SetUp() override {
        EngineAccessTest::SetUp();
        Write("klt.sig", "VALID old contents, longer than the new ones");
        Write("new.sig", "VALID new");
        ctx_ = EA_BIND(AS_InitializeAnalysisSystem)(nullptr, kSigFolder, 0);
        ASSERT_NE(ctx_, nullptr);
        update_ = EA_BIND(AS_UpdateSystem);
    }
    void TearDown() override {
        EA_BIND(AS_FreeAnalysisSystem)(ctx_);
        EngineAccessTest::TearDown();
    }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(Host(std::string(kSigFolder) + "\\" + name), std::ios::binary) << text;
    }
    std::string Read(const std::string& host) {
        std::ifstream in(host, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string Sig(const char* name) { return Host(std::string(kSigFolder) + "\\" + name); }
    PROCESS_INFORMATION Start(const std::string& args) {
        std::string line = "\"" + testsupport::tests_bin_dir() + "/ea_child\" " + args;
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        return pi;
    }
    DWORD Exit(PROCESS_INFORMATION& pi) {
        WaitForSingleObject(pi.hProcess, 60000);
        DWORD code = 999;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
    }
    ChannelBlock* Block(int n) {
        HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE,
                                    ("Global\\ENGINEACCESS_USH_MEM" + std::to_string(n)).c_str());
        EXPECT_NE(m, nullptr);
        return static_cast<ChannelBlock*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    }
    // The install folder without its last backslash, which would escape the closing quote.
    std::string Folder() {
        std::string f = kFolder;
        return f.substr(0, f.size() - 1);
    }
    std::string NewPath() { return std::string(kSigFolder) + "\\new.sig"; }

    void* ctx_ = nullptr;
    decltype(&AS_UpdateSystem) update_;
};

TEST_F(Channels, ReadersInTwoProcessesWaitAndSeeTheNewFile) {
    setenv("EA_REC_DELAY_VFSCopy", "1500", 1); // keeps the update in progress for a while
    AnalysisUpdateEntry entries[] = {{2, 9}, {9, 9}};
    AnalysisUpdateRequest request{1, 2, entries};
    int result = -1;
    std::thread updater([&] { result = update_(ctx_, NewPath().c_str(), &request, 1); });
    ChannelBlock* block = Block(1);
    ASSERT_NE(block, nullptr);
    while (block->updateFlag == 0)
        Sleep(5);
    std::string out1 = root_.path() + "/reader1.txt", out2 = root_.path() + "/reader2.txt";
    PROCESS_INFORMATION r1 =
        Start(std::string("reader \"") + Folder() + "\" \"" + kSigFolder + "\" " + out1);
    PROCESS_INFORMATION r2 =
        Start(std::string("reader \"") + Folder() + "\" \"" + kSigFolder + "\" " + out2);
    EXPECT_EQ(Exit(r1), 0u);
    EXPECT_EQ(Exit(r2), 0u);
    updater.join();
    unsetenv("EA_REC_DELAY_VFSCopy");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Read(out1), "VALID new");
    EXPECT_EQ(Read(out2), "VALID new");
    // Truncated to the new length; the copy of the old file is gone.
    EXPECT_EQ(Read(Sig("klt.sig")), "VALID new");
    EXPECT_FALSE(std::filesystem::exists(Sig("klt.bak")));
    EXPECT_EQ(entries[0].status, 1u);
    EXPECT_EQ(entries[1].status, 3u);
    EXPECT_EQ(block->updateFlag, 0);
}

TEST_F(Channels, AReaderKilledInsideTheChannelDropsOut) {
    PROCESS_INFORMATION child = Start(std::string("hang \"") + Folder() + "\"");
    HANDLE inside = CreateEventA(nullptr, TRUE, FALSE, "EA_REC_INSIDE");
    ASSERT_EQ(WaitForSingleObject(inside, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(TerminateProcess(child.hProcess, 7));
    EXPECT_EQ(Exit(child), 7u);
    AnalysisUpdateEntry entries[] = {{2, 0}};
    AnalysisUpdateRequest request{1, 1, entries};
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 1), 0);
    EXPECT_EQ(Read(Sig("klt.sig")), "VALID new");
    CloseHandle(inside);
}

TEST_F(Channels, FailedUpdatesLeaveTheOldFile) {
    AnalysisUpdateEntry entries[] = {{2, 0}};
    AnalysisUpdateRequest request{1, 1, entries};
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 0), 3);
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 4), 3);
    EXPECT_EQ(update_(ctx_, "C:\\missing.sig", &request, 1), 5);
    EXPECT_EQ(Read(Sig("klt.sig")), "VALID old contents, longer than the new ones");
    // A copy that fails puts the old contents back.
    ea_rec_answer("VFSCopy", 1);
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 2), 4); // no old file: a failure
    EXPECT_FALSE(std::filesystem::exists(Sig("kltexp.sig")));
    EXPECT_EQ(entries[0].status, 0u);
}

} // namespace
