// ctest-label: process
// Several processes on the same settings files: saves and reads serialised by the store mutex,
// a saver killed in the middle of its work, a second thread on a busy object.
#include "store.h"
#include "store_fixture.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace cfgtest;

namespace {

pid_t Start(const std::vector<std::string>& args) {
    std::string program = testsupport::tests_bin_dir() + "/cfgstore_child";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The store starts from the built-in tables with the two items the children compare set alike.
class ConcurrencyTest : public StoreTest {
protected:
    void SaveInitial() {
        ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
        ASSERT_EQ(CfgStore_SetDWORD(h_, 0x1001, 0x9, 1), 0);
        ASSERT_EQ(CfgStore_SetDWORD(h_, 0x200D, 0x110001, 1), 0);
        ASSERT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 0);
    }
};

TEST_F(ConcurrencyTest, SaversAndReadersNeverSeeATornFile) {
    SaveInitial();
    pid_t saver1 = Start({"save", kInstall, "1", "40"});
    pid_t saver2 = Start({"save", kInstall, "1000", "40"});
    pid_t reader = Start({"read", kInstall, "80"});
    ASSERT_GT(saver1, 0);
    ASSERT_GT(saver2, 0);
    ASSERT_GT(reader, 0);
    EXPECT_EQ(Wait(saver1), 0);
    EXPECT_EQ(Wait(saver2), 0);
    EXPECT_EQ(Wait(reader), 0);
    EXPECT_FALSE(Exists("kesw.cfg.damaged"));
    EXPECT_FALSE(Exists("keswBK.cfg.damaged"));
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 0);
    DWORD last = CfgStore_GetDWORD(h_, 0x1001, 0x9);
    EXPECT_TRUE(last == 40 || last == 1039) << last;
}

TEST_F(ConcurrencyTest, KilledSaverLosesOnlyItsLastSave) {
    SaveInitial();
    std::string progress = Host("progress.txt");
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove(progress);
        unsigned first = 100 * (round + 1);
        pid_t saver = Start({"save", kInstall, std::to_string(first), "0", progress});
        ASSERT_GT(saver, 0);
        // Let it complete a few saves, then kill it wherever it is.
        for (int i = 0; i < 2000 && !std::filesystem::exists(progress); ++i)
            usleep(1000);
        usleep(3000 + 1700 * round);
        kill(saver, SIGKILL);
        Wait(saver);
        unsigned done = 0;
        if (FILE* f = std::fopen(progress.c_str(), "r")) {
            if (std::fscanf(f, "%u", &done) != 1)
                done = 0;
            std::fclose(f);
        }
        ASSERT_GE(done, first);
        // The next read finds the main file or falls back to the backup: nothing but the save
        // in progress is lost, and the abandoned store mutex does not block it.
        CFGSTORE_HANDLE h = CfgStore_Open();
        EXPECT_EQ(CfgStore_ReadConfigFile(h, nullptr, nullptr), 0);
        DWORD a = CfgStore_GetDWORD(h, 0x1001, 0x9);
        EXPECT_EQ(a, CfgStore_GetDWORD(h, 0x200D, 0x110001));
        EXPECT_TRUE(a == done || a == done + 1 || a + 1 == done) << a << " after " << done;
        CfgStore_Close(h);
    }
}

TEST_F(ConcurrencyTest, BusyObjectAnswersAsForAnUnknownItem) {
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    // Another thread holds the object's lock longer than 2000 ms.
    HANDLE lock = static_cast<cfgstore::SettingsStore*>(h_)->lock();
    ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
    std::thread other([&] {
        EXPECT_EQ(CfgStore_SetDWORD(h_, 0x1001, 0x9, 5), 1);
        EXPECT_EQ(CfgStore_GetDWORD(h_, 0x1001, 0x9), 0u);
        EXPECT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 12);
    });
    other.join();
    ReleaseMutex(lock);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x1001, 0x9), 1000u);
}

TEST_F(ConcurrencyTest, StoreMutexHeldElsewhereMakesFileOperationsBusy) {
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\_CFGSTORE_");
    ASSERT_NE(m, nullptr);
    std::thread holder([&] {
        ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 0) << "the owner may go on";
        Sleep(16000);
        ReleaseMutex(m);
    });
    Sleep(200);
    EXPECT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 12);
    holder.join();
    CloseHandle(m);
}

} // namespace
