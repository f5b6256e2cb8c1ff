// ctest-label: process
// Signature updates across processes: readers in two other processes wait while an update
// runs and then read the new file; a reader killed inside a channel does not stop the next
// update; an updater gives up on readers that stay; an updater that dies leaves its flag to
// the next reader; the three channels do not hold each other up; failed updates leave the
// old file in force.
#include "fixture.h"
#include "advapi/accounts.h"
#include "advapi/token.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

using namespace eatest;

namespace {

struct ChannelBlock {
    volatile LONG users;
    volatile LONG updateFlag;
    LONG reserved[2];
};
// The reader slots after the block (16 bytes further on): pid, count, start time.
struct Slot {
    volatile LONG pid, count;
    volatile LONG startLow, startHigh;
};
constexpr int kSlotsOffset = 32, kSlots = 254;

Slot* Slots(ChannelBlock* block) {
    return reinterpret_cast<Slot*>(reinterpret_cast<char*>(block) + kSlotsOffset);
}
Slot* FreeSlot(ChannelBlock* block) {
    for (int i = 0; i < kSlots; ++i)
        if (Slots(block)[i].pid == 0)
            return &Slots(block)[i];
    return nullptr;
}
uint64_t StartTime(HANDLE process) {
    FILETIME c{}, e{}, k{}, u{};
    EXPECT_TRUE(GetProcessTimes(process, &c, &e, &k, &u));
    return (uint64_t(c.dwHighDateTime) << 32) | c.dwLowDateTime;
}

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
    // Starts a child that stops inside a channel (1 or 2) and waits until it is there.
    PROCESS_INFORMATION StartInside(int channel) {
        HANDLE inside = CreateEventA(nullptr, TRUE, FALSE, "EA_REC_INSIDE");
        ResetEvent(inside);
        std::string args = std::string("hang \"") + Folder() + "\"";
        if (channel == 2)
            args += std::string(" 2 \"") + kSigFolder + "\"";
        PROCESS_INFORMATION child = Start(args);
        EXPECT_EQ(WaitForSingleObject(inside, 30000), WAIT_OBJECT_0);
        CloseHandle(inside);
        return child;
    }
    void Kill(PROCESS_INFORMATION& child) {
        EXPECT_TRUE(TerminateProcess(child.hProcess, 7));
        EXPECT_EQ(Exit(child), 7u);
    }
    // Waits until an update raised the flag of a channel (bounded only against a hang).
    bool Raised(ChannelBlock* block) {
        for (int i = 0; i < 30000 && block->updateFlag == 0; ++i)
            Sleep(1);
        return block->updateFlag != 0;
    }

    void* ctx_ = nullptr;
    decltype(&AS_UpdateSystem) update_;
};

TEST_F(Channels, ReadersInTwoProcessesWaitAndSeeTheNewFile) {
    setenv("EA_REC_DELAY_VFSCopy", "500", 1); // keeps the update in progress for a while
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

// The channels this process (SYSTEM) made admit a plain user's reader, which reads the file
// inside channel 1 like any other.
TEST_F(Channels, APlainUsersProcessJoinsChannelsSystemMade) {
    std::string user = winlayer::add_account("eauser", false);
    std::string out = root_.path() + "/user_reader.txt";
    winlayer::set_process_token(winlayer::make_logon_token(user, 1));
    PROCESS_INFORMATION r =
        Start(std::string("reader \"") + Folder() + "\" \"" + kSigFolder + "\" " + out);
    winlayer::reset_process_token();
    EXPECT_EQ(Exit(r), 0u);
    EXPECT_EQ(Read(out), "VALID old contents, longer than the new ones");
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

TEST_F(Channels, AnUpdateGivesUpOnReadersThatStay) {
    PROCESS_INFORMATION child = StartInside(1);
    setenv(kTimes, "windup=0,users=200", 1);
    AnalysisUpdateEntry entries[] = {{2, 9}};
    AnalysisUpdateRequest request{1, 1, entries};
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 1), 10);
    EXPECT_EQ(entries[0].status, 0u); // prepared, never refreshed
    EXPECT_EQ(Block(1)->updateFlag, 0);
    EXPECT_EQ(Read(Sig("klt.sig")), "VALID old contents, longer than the new ones");
    EXPECT_FALSE(std::filesystem::exists(Sig("klt.bak")));
    Kill(child);
}

TEST_F(Channels, AnUpdaterThatDiedLeavesItsFlagToTheNextReader) {
    // The updater stops while it copies the current file aside, flag raised and mutex held.
    setenv("EA_REC_HANG", "VFSCopy", 1);
    HANDLE inside = CreateEventA(nullptr, TRUE, FALSE, "EA_REC_INSIDE");
    PROCESS_INFORMATION updater =
        Start(std::string("update \"") + Folder() + "\" \"" + kSigFolder + "\" \"" + NewPath() +
              "\" 1 2 " + root_.path() + "/update.txt");
    unsetenv("EA_REC_HANG");
    ASSERT_EQ(WaitForSingleObject(inside, 30000), WAIT_OBJECT_0);
    CloseHandle(inside);
    ChannelBlock* block = Block(1);
    EXPECT_EQ(block->updateFlag, 1);
    // Another updater cannot have the channel meanwhile.
    setenv(kTimes, "windup=0,mutex=100", 1);
    AnalysisUpdateEntry entries[] = {{2, 0}};
    AnalysisUpdateRequest request{1, 1, entries};
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 1), 4);
    Kill(updater);
    // The next reader finds the mutex abandoned, lowers the flag, and its context judges
    // the copy left beside the main file.
    EXPECT_TRUE(std::filesystem::exists(Sig("klt.bak")));
    void* reader = EA_BIND(AS_InitializeAnalysisSystem)(nullptr, kSigFolder, 0);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(block->updateFlag, 0);
    EXPECT_FALSE(std::filesystem::exists(Sig("klt.bak")));
    EXPECT_EQ(Read(Sig("klt.sig")), "VALID old contents, longer than the new ones");
    EA_BIND(AS_FreeAnalysisSystem)(reader);
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 1), 0);
    EXPECT_EQ(Read(Sig("klt.sig")), "VALID new");
}

TEST_F(Channels, AnUpdateHoldsUpOnlyItsOwnChannel) {
    Write("kltexp.sig", "VALID extra");
    Write("kltt.sig", "VALID goodware");
    PROCESS_INFORMATION child = StartInside(2);
    // The update of channel 2 waits for the child, which never leaves.
    AnalysisUpdateEntry entries[] = {{2, 0}};
    AnalysisUpdateRequest request{1, 1, entries};
    std::atomic<int> result{-1};
    std::thread updater([&] { result = update_(ctx_, NewPath().c_str(), &request, 2); });
    ChannelBlock* block = Block(2);
    ASSERT_TRUE(Raised(block));
    // Readers of channels 1 and 3, in this process and another one, come and go meanwhile.
    void* reader = EA_BIND(AS_InitializeAnalysisSystem)(nullptr, kSigFolder, 0);
    EXPECT_NE(reader, nullptr);
    EXPECT_EQ(EA_BIND(UDNA_InitializeUDNASubsystem)(reader, 0), 0); // channels 1 and 3
    EXPECT_EQ(ea_rec_count("UDNAUpdateSystem"), 2);
    EA_BIND(AS_FreeAnalysisSystem)(reader);
    std::string out = root_.path() + "/reader.txt";
    PROCESS_INFORMATION other =
        Start(std::string("reader \"") + Folder() + "\" \"" + kSigFolder + "\" " + out);
    EXPECT_EQ(Exit(other), 0u);
    EXPECT_EQ(Read(out), "VALID old contents, longer than the new ones");
    EXPECT_EQ(block->updateFlag, 1);
    EXPECT_EQ(result, -1);
    Kill(child);
    updater.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Read(Sig("kltexp.sig")), "VALID new");
    EXPECT_EQ(Read(Sig("klt.sig")), "VALID old contents, longer than the new ones");
}

TEST_F(Channels, RefreshStatusesByKindAndChannel) {
    Write("kltexp.sig", "VALID extra");
    Write("kltt.sig", "VALID goodware");
    struct {
        int channel;
        std::vector<uint32_t> kinds, statuses;
        const char* notCalled; // a refresh that must not reach its library
    } cases[] = {
        {1, {1, 2, 3, 4, 5, 6, 7}, {1, 1, 1, 1, 1, 1, 2}, nullptr},
        {2, {2, 6}, {1, 2}, "UDNAUpdateSystem"},
        {3, {2, 6}, {2, 1}, "AVSUpdateSystem"},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.channel);
        Write("new.sig", "VALID new");
        std::vector<AnalysisUpdateEntry> entries;
        for (uint32_t k : t.kinds)
            entries.push_back({k, 9});
        AnalysisUpdateRequest request{1, static_cast<uint32_t>(entries.size()), entries.data()};
        ea_rec_reset();
        EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, t.channel), 0);
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i].status, t.statuses[i]) << "kind " << entries[i].kind;
        if (t.notCalled) {
            EXPECT_EQ(ea_rec_count(t.notCalled), 0);
        }
    }
    // The older product's driver takes no updates on this system, even when asked to.
    ea_rec_answer("U23", 1);
    AnalysisUpdateEntry driver[] = {{7, 0}};
    AnalysisUpdateRequest request{1, 1, driver};
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 1), 0);
    EXPECT_EQ(driver[0].status, 2u);
}

TEST_F(Channels, FailedUpdatesLeaveTheOldFile) {
    AnalysisUpdateEntry entries[] = {{2, 0}};
    AnalysisUpdateRequest request{1, 1, entries};
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 0), 3);
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 4), 3);
    EXPECT_EQ(update_(ctx_, "C:\\missing.sig", &request, 1), 5);
    EXPECT_EQ(Read(Sig("klt.sig")), "VALID old contents, longer than the new ones");
    // The copy of the old file stays until the next context judges it; nothing else is left.
    EXPECT_FALSE(std::filesystem::exists(Sig("klt.tmp")));
    EXPECT_EQ(Read(Sig("klt.bak")), "VALID old contents, longer than the new ones");
    void* next = EA_BIND(AS_InitializeAnalysisSystem)(nullptr, kSigFolder, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(std::filesystem::exists(Sig("klt.bak")));
    EA_BIND(AS_FreeAnalysisSystem)(next);
    // A copy that fails puts the old contents back.
    ea_rec_answer("VFSCopy", 1);
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 2), 4); // no old file: a failure
    EXPECT_FALSE(std::filesystem::exists(Sig("kltexp.sig")));
    EXPECT_EQ(entries[0].status, 0u);
}

TEST_F(Channels, AFailedInstallKeepsTheOldFile) {
    // The copy of the old file is made; then the new contents cannot be staged, or the staged
    // file cannot be moved over the current one.
    struct {
        const char* failing;
        int calls; // calls that work first
    } cases[] = {{"VFSCopy", 1}, {"VFSMove", 0}};
    for (auto& t : cases) {
        SCOPED_TRACE(t.failing);
        ea_rec_reset();
        ea_rec_answer_after(t.failing, t.calls, 4);
        AnalysisUpdateEntry entries[] = {{2, 0}};
        AnalysisUpdateRequest request{1, 1, entries};
        EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 1), 4);
        EXPECT_EQ(Read(Sig("klt.sig")), "VALID old contents, longer than the new ones");
        EXPECT_FALSE(std::filesystem::exists(Sig("klt.bak")));
        EXPECT_FALSE(std::filesystem::exists(Sig("klt.tmp")));
        EXPECT_EQ(entries[0].status, 0u);
    }
    // And the next update goes through.
    ea_rec_reset();
    AnalysisUpdateEntry entries[] = {{2, 0}};
    AnalysisUpdateRequest request{1, 1, entries};
    EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 1), 0);
    EXPECT_EQ(Read(Sig("klt.sig")), "VALID new");
}

TEST_F(Channels, SlotsAndCountsThatNoLiveReaderHoldsDoNotBlockAnUpdate) {
    Write("kltexp.sig", "VALID extra");
    PROCESS_INFORMATION child = StartInside(2); // alive, and outside channel 1
    const LONG childPid = static_cast<LONG>(child.dwProcessId);
    const uint64_t childStart = StartTime(child.hProcess);
    const LONG self = static_cast<LONG>(GetCurrentProcessId());
    const uint64_t selfStart = StartTime(GetCurrentProcess());
    struct {
        const char* what;
        LONG users;     // the users word
        LONG pid;       // a slot written as another process would, unless 0
        uint64_t start; // its start time
        LONG count;
        int want;
    } cases[] = {
        {"a live reader holds the channel", 0, childPid, childStart, 1, 10},
        {"the child's pid, started at another time", 0, childPid, childStart + 10000, 1, 0},
        {"this process's pid, started at another time", 0, self, selfStart - 10000, 1, 0},
        {"a live process's count beyond any reader count", 0, childPid, childStart, 0x40000000, 0},
        {"a users word below 0", -1, 0, 0, 0, 0},
        {"a users word beyond any reader count", 0x7FFFFFFF, 0, 0, 0, 0},
    };
    ChannelBlock* block = Block(1);
    ASSERT_NE(block, nullptr);
    setenv(kTimes, "windup=0,users=1000", 1);
    for (auto& t : cases) {
        SCOPED_TRACE(t.what);
        Write("new.sig", "VALID new");
        Write("klt.sig", "VALID old");
        Slot* slot = nullptr;
        if (t.pid) {
            slot = FreeSlot(block);
            ASSERT_NE(slot, nullptr);
            slot->count = t.count;
            slot->startLow = static_cast<LONG>(static_cast<uint32_t>(t.start));
            slot->startHigh = static_cast<LONG>(static_cast<uint32_t>(t.start >> 32));
            slot->pid = t.pid;
        }
        block->users = t.users;
        AnalysisUpdateEntry entries[] = {{2, 0}};
        AnalysisUpdateRequest request{1, 1, entries};
        EXPECT_EQ(update_(ctx_, NewPath().c_str(), &request, 1), t.want);
        EXPECT_EQ(Read(Sig("klt.sig")), t.want == 0 ? "VALID new" : "VALID old");
        // Corrupt counts were put right, not only passed over.
        EXPECT_EQ(block->users, 0);
        if (slot) {
            if (t.count > 1) {
                EXPECT_EQ(slot->count, 0);
            }
            slot->count = 0;
            slot->pid = 0;
        }
    }
    Kill(child);
}

// A channel mapping that another process made before this one: the bare 16-byte block is
// used as it is, one that is too small, read-only or a private copy is refused.
class ChannelMappings : public EngineAccessTest {};

TEST_F(ChannelMappings, AMappingMadeElsewhereIsCheckedBeforeUse) {
    std::ofstream(Host(std::string(kSigFolder) + "\\klt.sig"), std::ios::binary) << "VALID old";
    std::ofstream(Host(std::string(kSigFolder) + "\\new.sig"), std::ios::binary) << "VALID new";
    struct {
        DWORD protect;
        DWORD size;
        bool usable;
    } cases[] = {
        {PAGE_READWRITE, 16, true},
        {PAGE_READWRITE, 8, false},
        {PAGE_READONLY, 4096, false},
        {PAGE_WRITECOPY, 4096, false},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.protect) + " " + std::to_string(t.size));
        if (lib_)
            FreeLibrary(lib_); // the channels go with the module
        Load();
        HANDLE squat = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, t.protect, 0, t.size,
                                          "Global\\ENGINEACCESS_USH_MEM1");
        ASSERT_NE(squat, nullptr) << GetLastError();
        void* c = EA_BIND(AS_InitializeAnalysisSystem)(nullptr, kSigFolder, 0);
        EXPECT_EQ(c != nullptr, t.usable);
        if (c) {
            auto* block =
                static_cast<ChannelBlock*>(MapViewOfFile(squat, FILE_MAP_ALL_ACCESS, 0, 0, 0));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->users, 0); // the reader of the creation has left
            AnalysisUpdateEntry entries[] = {{2, 0}};
            AnalysisUpdateRequest request{1, 1, entries};
            EXPECT_EQ(EA_BIND(AS_UpdateSystem)(c, (std::string(kSigFolder) + "\\new.sig").c_str(),
                                               &request, 1),
                      0);
            EXPECT_EQ(block->updateFlag, 0);
            UnmapViewOfFile(block);
            EA_BIND(AS_FreeAnalysisSystem)(c);
        }
        CloseHandle(squat);
    }
}

} // namespace
