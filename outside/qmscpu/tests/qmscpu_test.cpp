// The CPU usage control stand-in: budgets per thread over a measuring window, modes and
// settings, handle and argument checks; the clocks are set by the test except in the last
// case, which burns real CPU time.
#include "qmscpu.h"

#include "platform/win32.h"
#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <atomic>
#include <thread>

namespace {

// Runs the tests against the built qmscpu.dll, copied into a temporary machine root and loaded
// there, so that calls go through its exported names. Every test gets a root of its own and loads
// the library again.
class QmsCpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = "C:\\Program Files\\Test\\";
        std::filesystem::create_directories(root.host(folder));
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/qmscpu.dll",
                                   root.host(folder + "qmscpu.dll"));
        module =
            LoadLibraryExA((folder + "qmscpu.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module, nullptr);
        control = Get<decltype(qmscpu_TestControl)>("qmscpu_TestControl");
        init = Get<decltype(QMCPU_InitializeCPUSystem)>("QMCPU_InitializeCPUSystem");
        release = Get<decltype(QMCPU_FreeCPUSystem)>("QMCPU_FreeCPUSystem");
        add = Get<decltype(QMCPU_AddThread)>("QMCPU_AddThread");
        remove = Get<decltype(QMCPU_RemoveThread)>("QMCPU_RemoveThread");
        mode = Get<decltype(QMCPU_SetThreadMode)>("QMCPU_SetThreadMode");
        config = Get<decltype(QMCPU_SetThreadConfigInt)>("QMCPU_SetThreadConfigInt");
        allowed = Get<decltype(QMCPU_IsExecutionAllowed)>("QMCPU_IsExecutionAllowed");
        ASSERT_TRUE(control && init && release && add && remove && mode && config && allowed);
    }
    void TearDown() override {
        // module stays null when the load fails, and TearDown runs even then. root is destroyed
        // after this, so the library is unloaded before its folder goes.
        if (module)
            FreeLibrary(module);
    }
    // Fn comes from decltype of the header's declaration, which gives the pointer the declared
    // signature without linking to the library.
    template <class Fn> Fn* Get(const char* name) {
        return reinterpret_cast<Fn*>(GetProcAddress(module, name));
    }
    // Sets both clocks until the next call; in between they stand still. The one CPU value serves
    // whichever thread is asked about.
    void Clocks(long long wall, long long cpu) {
        control(STANDIN_SET, "wall_ms", wall, nullptr, 0);
        control(STANDIN_SET, "cpu_ms", cpu, nullptr, 0);
    }

    testsupport::TempRoot root;
    HMODULE module = nullptr;
    decltype(&qmscpu_TestControl) control = nullptr;
    decltype(&QMCPU_InitializeCPUSystem) init = nullptr;
    decltype(&QMCPU_FreeCPUSystem) release = nullptr;
    decltype(&QMCPU_AddThread) add = nullptr;
    decltype(&QMCPU_RemoveThread) remove = nullptr;
    decltype(&QMCPU_SetThreadMode) mode = nullptr;
    decltype(&QMCPU_SetThreadConfigInt) config = nullptr;
    decltype(&QMCPU_IsExecutionAllowed) allowed = nullptr;
};

TEST_F(QmsCpuTest, ThreadOverItsShareIsRefusedUntilWallTimeCatchesUp) {
    QMCPU_HANDLE cpu = init(0);
    ASSERT_NE(cpu, nullptr);
    const DWORD self = GetCurrentThreadId();
    ASSERT_EQ(add(cpu, self), 0);
    ASSERT_EQ(mode(cpu, self, QMCPU_MODE_NORMAL), 0); // 50 %
    // The later readings count from this pair, 10000 ms of wall time and 500 ms of CPU time.
    Clocks(10000, 500);
    EXPECT_EQ(allowed(cpu), 0); // the window opens
    Clocks(10100, 540);         // 40 ms of CPU in 100 ms
    EXPECT_EQ(allowed(cpu), 0);
    Clocks(10200, 640); // 140 in 200
    EXPECT_EQ(allowed(cpu), QMCPU_REFUSED);
    // Only wall time has moved. 140 * 100 equals 50 * 280, and equality is still within the share.
    Clocks(10280, 640); // 140 in 280
    EXPECT_EQ(allowed(cpu), 0);
    // Measured from the old start this would be 600 ms in 1000 ms and refused; the new window
    // makes it 0 in 0.
    Clocks(11000, 1100); // the window of 1000 ms has passed: a new one starts
    EXPECT_EQ(allowed(cpu), 0);
    // Against the new start this is 10 ms in 10 ms, so 1000 against 500.
    Clocks(11010, 1110);
    EXPECT_EQ(allowed(cpu), QMCPU_REFUSED);
    EXPECT_EQ(release(cpu), 0);
}

TEST_F(QmsCpuTest, ModesAndSettingsShapeTheBudget) {
    // Several rows sit right on a limit: in QMCPU_MODE_NORMAL 500 ms passes, as 50000 equals 50 *
    // 1000, while 501 ms gives 50100. In the last row 200 ms is over the 10 % share, 20000 against
    // 10000, and passes only because the grace covers it.
    struct Case {
        int mode;
        int percent;   // -1: not set
        int grace;     // -1: not set
        long long cpu; // used in 1000 ms of wall time
        int maxRefusals;
        int expected;
    } cases[] = {
        {QMCPU_MODE_NORMAL, -1, -1, 500, 0, 0},
        {QMCPU_MODE_NORMAL, -1, -1, 501, 0, QMCPU_REFUSED},
        {QMCPU_MODE_LOW, -1, -1, 250, 0, 0},
        {QMCPU_MODE_LOW, -1, -1, 300, 0, QMCPU_REFUSED},
        {QMCPU_MODE_FREE, -1, -1, 1000, 0, 0},
        {QMCPU_MODE_NORMAL, 80, -1, 800, 0, 0},
        {QMCPU_MODE_NORMAL, 10, -1, 200, 0, QMCPU_REFUSED},
        {QMCPU_MODE_LOW, 10, 200, 200, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.mode << " percent " << c.percent << " cpu " << c.cpu);
        QMCPU_HANDLE cpu = init(0);
        const DWORD self = GetCurrentThreadId();
        ASSERT_EQ(add(cpu, self), 0);
        ASSERT_EQ(mode(cpu, self, c.mode), 0);
        // The window must outlast the 1000 ms step below. With the default of 1000 ms the second
        // question would open a new window and be allowed in every row.
        ASSERT_EQ(config(cpu, self, QMCPU_CFG_WINDOW_MS, 5000), 0);
        if (c.percent >= 0) {
            ASSERT_EQ(config(cpu, self, QMCPU_CFG_PERCENT, c.percent), 0);
        }
        if (c.grace >= 0) {
            ASSERT_EQ(config(cpu, self, QMCPU_CFG_GRACE_MS, c.grace), 0);
        }
        Clocks(0, 0);
        // Opens the window at 0 ms. A change of mode or setting closes it, so this has to follow
        // the calls above.
        ASSERT_EQ(allowed(cpu), 0);
        Clocks(1000, c.cpu);
        EXPECT_EQ(allowed(cpu), c.expected);
        release(cpu);
    }
}

TEST_F(QmsCpuTest, RefusalsInARowAreCappedWhenAsked) {
    QMCPU_HANDLE cpu = init(0);
    const DWORD self = GetCurrentThreadId();
    ASSERT_EQ(add(cpu, self), 0);
    ASSERT_EQ(config(cpu, self, QMCPU_CFG_MAX_REFUSALS, 2), 0);
    Clocks(0, 0);
    ASSERT_EQ(allowed(cpu), 0);
    // 100 ms in 10 ms is far over the share, 10000 against 500. The clocks do not move again, so
    // the answers below change through the refusal count alone.
    Clocks(10, 100);
    EXPECT_EQ(allowed(cpu), QMCPU_REFUSED);
    EXPECT_EQ(allowed(cpu), QMCPU_REFUSED);
    EXPECT_EQ(allowed(cpu), 0); // the third in a row goes through
    // The call let through set the count back to 0, so refusals begin again.
    EXPECT_EQ(allowed(cpu), QMCPU_REFUSED);
    release(cpu);
}

TEST_F(QmsCpuTest, ArgumentsAndHandlesAreChecked) {
    QMCPU_HANDLE cpu = init(0);
    const DWORD self = GetCurrentThreadId();
    int local = 0;
    // The thread is live, so the handle check is reached, and the address of local is not in the
    // library's set.
    EXPECT_EQ(add(&local, self), ERROR_INVALID_HANDLE);
    EXPECT_EQ(allowed(cpu), ERROR_INVALID_PARAMETER); // no thread added yet
    EXPECT_EQ(add(cpu, 0x7ffffff0u), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(add(cpu, self), 0);
    EXPECT_EQ(add(cpu, self), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(mode(cpu, self, 7), ERROR_INVALID_PARAMETER);
    // The mode is valid here; self + 1 fails because it was not added to this system.
    EXPECT_EQ(mode(cpu, self + 1, QMCPU_MODE_LOW), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(config(cpu, self, QMCPU_CFG_PERCENT, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(config(cpu, self, QMCPU_CFG_PERCENT, 101), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(config(cpu, self, QMCPU_CFG_WINDOW_MS, 99), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(config(cpu, self, 4, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(remove(cpu, self), 0);
    EXPECT_EQ(remove(cpu, self), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(release(cpu), 0);
    // The handle has left the set, so the second release is refused without touching the freed
    // memory.
    EXPECT_EQ(release(cpu), ERROR_INVALID_HANDLE);
    EXPECT_EQ(allowed(cpu), ERROR_INVALID_HANDLE);

    control(STANDIN_FAIL_NEXT, "QMCPU_InitializeCPUSystem", 1, nullptr, 0);
    EXPECT_EQ(init(0), nullptr);
    // Two calls: the init at the top of the test and the one forced to fail, which counts as well.
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "QMCPU_InitializeCPUSystem", 0, nullptr, 0), 2);
}

// Reads the calling thread's own clock, so it has to run inside the worker it measures.
long long ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Real clocks: a thread that burns 50 ms of CPU is over a 1 % share (it would need five
// seconds of wall time to be let on), and the answer is the same when another thread asks.
TEST_F(QmsCpuTest, RealThreadCpuTimeIsMeasured) {
    QMCPU_HANDLE cpu = init(0);
    std::atomic<int> ownAnswer{-1};
    // Keeps the worker alive until the main thread has asked, because its CPU clock can't be read
    // once it has ended.
    std::atomic<bool> asked{false};
    std::thread worker([&] {
        const DWORD self = GetCurrentThreadId();
        add(cpu, self);
        config(cpu, self, QMCPU_CFG_PERCENT, 1);
        // Keeps one window open through the burn; a new one would start at 0 ms used and allow the
        // thread.
        config(cpu, self, QMCPU_CFG_WINDOW_MS, 60000);
        // Must follow the settings, which close the window, and come before the burn, so that the
        // 50 ms are counted.
        allowed(cpu); // opens the window
        const long long start = ThreadCpuMs();
        volatile unsigned long sink = 0;
        while (ThreadCpuMs() - start < 50)
            sink = sink + 1;
        ownAnswer = allowed(cpu);
        while (!asked)
            std::this_thread::yield();
    });
    while (ownAnswer == -1)
        std::this_thread::yield();
    // The library reads the worker's CPU clock from outside here, through the clock id it builds
    // from the thread id.
    const int otherAnswer = allowed(cpu); // this thread was not added: the worker's budget
    asked = true;
    worker.join();
    EXPECT_EQ(ownAnswer, QMCPU_REFUSED);
    EXPECT_EQ(otherAnswer, QMCPU_REFUSED);
    release(cpu);
}

} // namespace
