// Trace front end over the log library's stand-in, installed into a temporary machine root.
// The test holds its own load of the library to reach its test control; the front end's load
// and release then show as the layer's load count going from 2 back to 1.
#include "common/trace.h"

#include "kernel/module_table.h"
#include "standin_control.h"
#include "stub_install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using ControlFn = int(int, const char*, long long, char*, unsigned);

const char kFolder[] = "C:\\Program Files\\Test\\";
const char kDump[] = "LogSys_DumpLogFile";

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        commontest::install_file(root, testsupport::build_bin_dir() + "/QmLogSys.dll", kFolder);
        path = std::string(kFolder) + "QmLogSys.dll";
    }
    void TearDown() override {
        if (held_)
            FreeLibrary(held_);
    }

    // Loads the stand-in for the test's own use and resets its control.
    void HoldLibrary() {
        held_ = LoadLibraryA(path.c_str());
        ASSERT_NE(held_, nullptr) << GetLastError();
        control_ = reinterpret_cast<ControlFn*>(GetProcAddress(held_, "QmLogSys_TestControl"));
        ASSERT_NE(control_, nullptr);
        control_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    int Control(int command, const char* name, long long value = 0) {
        return control_(command, name, value, nullptr, 0);
    }
    // What the stand-in recorded for an export, oldest first.
    std::vector<std::string> Records(const char* name = kDump) {
        std::vector<std::string> records;
        int n = Control(STANDIN_RECORD_COUNT, name);
        for (int i = 0; i < n; ++i) {
            std::string text(9000, '\0');
            int len =
                control_(STANDIN_RECORD, name, i, text.data(), static_cast<unsigned>(text.size()));
            text.resize(static_cast<size_t>(len));
            records.push_back(text);
        }
        return records;
    }
    DWORD LoadCount() { return winlayer::module_load_count(held_); }

    testsupport::TempRoot root;
    std::string path;

private:
    HMODULE held_ = nullptr;
    ControlFn* control_ = nullptr;
};

TEST_F(TraceTest, NothingIsBoundWithoutModuleNameLibraryOrRoom) {
    EXPECT_FALSE(QMLOGSYSMOD_Inicializar(kFolder, ""));
    EXPECT_FALSE(QMLOGSYSMOD_Inicializar(kFolder, nullptr));
    EXPECT_FALSE(QMLOGSYSMOD_Inicializar("C:\\Program Files\\Absent\\", "Mod"));
    std::string longFolder = "C:\\" + std::string(250, 'f') + "\\";
    EXPECT_FALSE(QMLOGSYSMOD_Inicializar(longFolder.c_str(), "Mod"));
    // A library without the log exports is refused and released.
    commontest::install_stub(root, "full", "DemandScan.dll", "C:\\Incomplete\\");
    std::filesystem::rename(root.host("C:\\Incomplete\\DemandScan.dll"),
                            root.host("C:\\Incomplete\\QmLogSys.dll"));
    EXPECT_FALSE(QMLOGSYSMOD_Inicializar("C:\\Incomplete\\", "Mod"));
    EXPECT_EQ(GetModuleHandleA("C:\\Incomplete\\QmLogSys.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr);

    EXPECT_EQ(traza(35, "Begin of %s", "x"), -1);
    EXPECT_EQ(QMLOGSYSMOD_DumpLogFile(35, "%s", "x"), -1);
    LOGSYS_HANDLE handle = nullptr;
    EXPECT_EQ(QMLOGSYSMOD_InitializeLogSystem(&handle), -1);
    EXPECT_EQ(QMLOGSYSMOD_FinalizeLogSystem(handle), -1);
    EXPECT_EQ(QMLOGSYSMOD_ConfigureLogFile(handle, nullptr), -1);
    EXPECT_EQ(QMLOGSYSMOD_ConfigureLogDebugMsg(handle, nullptr), -1);
    QMLOGSYSMOD_Finalizar(); // nothing outstanding: nothing happens
}

TEST_F(TraceTest, SecondInitialisationKeepsTheFirstModuleName) {
    HoldLibrary();
    ASSERT_TRUE(QMLOGSYSMOD_Inicializar(kFolder, "First"));
    ASSERT_TRUE(QMLOGSYSMOD_Inicializar("C:\\Elsewhere\\", "Second"));
    EXPECT_GT(traza(kTraceLevelBeginEnd, "Begin of %s", "Scan"), 0);
    EXPECT_EQ(Records(), std::vector<std::string>{"[First]Begin of Scan"});
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "LogSys_InitializeLogSystem"), 1);
    // The configuration carries the first folder and module name.
    EXPECT_EQ(Records("LogSys_ConfigureLogFile"),
              std::vector<std::string>{std::string(kFolder) + "|First"});
    QMLOGSYSMOD_Finalizar();
    QMLOGSYSMOD_Finalizar();
}

TEST_F(TraceTest, LevelAboveTheMaximumOrTracingOffWritesNothing) {
    HoldLibrary();
    Control(STANDIN_SET, "level", 35);
    ASSERT_TRUE(QMLOGSYSMOD_Inicializar(kFolder, "Mod"));
    EXPECT_EQ(traza(36, "detail"), -1);
    EXPECT_GT(traza(35, "equal"), 0);
    EXPECT_EQ(Records(), std::vector<std::string>{"[Mod]equal"});
    QMLOGSYSMOD_Finalizar();

    // A new load takes the log library's new answer.
    Control(STANDIN_SET, "enabled", 0);
    ASSERT_TRUE(QMLOGSYSMOD_Inicializar(kFolder, "Mod"));
    EXPECT_EQ(traza(1, "off"), -1);
    EXPECT_EQ(Records().size(), 1u);
    QMLOGSYSMOD_Finalizar();
}

TEST_F(TraceTest, PercentSignsInTracedTextAreWrittenUnchanged) {
    HoldLibrary();
    ASSERT_TRUE(QMLOGSYSMOD_Inicializar(kFolder, "Mod"));
    EXPECT_GT(traza(40, "100%% of %s", "C:\\%s%d%n.txt"), 0);
    EXPECT_GT(QMLOGSYSMOD_DumpLogFile(40, "[%s]%s", "Raw", "50%x"), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{"[Mod]100% of C:\\%s%d%n.txt", "[Raw]50%x"}));
    QMLOGSYSMOD_Finalizar();
}

TEST_F(TraceTest, OverlongTextBecomesAnErrorLine) {
    HoldLibrary();
    ASSERT_TRUE(QMLOGSYSMOD_Inicializar(kFolder, "Mod"));
    const std::string fits(kTraceLineSize - 1 - 5, 'a'); // "[Mod]" + text fills the buffer
    const std::string frameTooLong(kTraceLineSize - 1, 'b');
    const std::string textTooLong(kTraceLineSize, 'c');
    EXPECT_GT(traza(40, "%s", fits.c_str()), 0);
    EXPECT_GT(traza(40, "%s", frameTooLong.c_str()), 0);
    EXPECT_GT(traza(40, "%s", textTooLong.c_str()), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{
                             "[Mod]" + fits,
                             "QMLOGSYSMOD_DumpLogFile: Error in system traces",
                             "[Mod]traza: Error in system traces",
                         }));
    QMLOGSYSMOD_Finalizar();
}

TEST_F(TraceTest, LastReleaseFinalisesAndUnloadsOnce) {
    HoldLibrary();
    ASSERT_EQ(LoadCount(), 1u);
    ASSERT_TRUE(QMLOGSYSMOD_Inicializar(kFolder, "Mod"));
    ASSERT_TRUE(QMLOGSYSMOD_Inicializar(kFolder, "Mod"));
    EXPECT_EQ(LoadCount(), 2u); // loaded once for both
    QMLOGSYSMOD_Finalizar();
    EXPECT_EQ(LoadCount(), 2u);
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "LogSys_FinalizeLogSystem"), 0);
    QMLOGSYSMOD_Finalizar();
    EXPECT_EQ(LoadCount(), 1u);
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "LogSys_FinalizeLogSystem"), 1);
    QMLOGSYSMOD_Finalizar();
    EXPECT_EQ(LoadCount(), 1u);
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "LogSys_FinalizeLogSystem"), 1);
    EXPECT_EQ(traza(35, "after"), -1);

    // The count holds 255 outstanding uses; one more is refused instead of wrapping to 0.
    for (unsigned i = 0; i < kTraceMaxUses; ++i)
        ASSERT_TRUE(QMLOGSYSMOD_Inicializar(kFolder, "Mod")) << i;
    EXPECT_FALSE(QMLOGSYSMOD_Inicializar(kFolder, "Mod"));
    for (unsigned i = 0; i < kTraceMaxUses; ++i)
        QMLOGSYSMOD_Finalizar();
    EXPECT_EQ(LoadCount(), 1u);
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "LogSys_FinalizeLogSystem"), 2);
}

// Threads that start and stop tracing while others wait on the loader lock: the library is
// loaded and unloaded many times, and no waiter ever finds its lock closed under it.
TEST_F(TraceTest, ConcurrentStartsAndStopsAllSucceed) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (!QMLOGSYSMOD_Inicializar(kFolder, "Mod"))
                    failures.fetch_add(1);
                else
                    QMLOGSYSMOD_Finalizar();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr);
    EXPECT_EQ(traza(35, "after"), -1);
}

} // namespace
