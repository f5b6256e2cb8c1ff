// ctest-label: process
// The scan map across processes: sectors added and counted by other processes, a lock holder
// killed while it holds a sector, a directory corrupted by another process, and the monitor
// and state exports of DemandScan.dll from a third process.
#include "common/demandscan_api.h"
#include "scan_map_fixture.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace demandscan;

namespace {

// Owns the child processes and the loaded library of a test, and releases both in TearDown.
class DsMapProcess : public ::testing::Test {
protected:
    // The absent scan case counts on this value: five pauses of 50 ms make the 250 ms it expects.
    void SetUp() override { setenv("DEMANDSCAN_TEST_TIMES", "open=50", 1); }
    void TearDown() override {
        for (HANDLE p : children) {
            TerminateProcess(p, 0);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
        if (library)
            FreeLibrary(library);
        unsetenv("DEMANDSCAN_TEST_TIMES");
    }

    // CreateProcessA takes a writable command line, hence the named string and its data(). The
    // thread handle is closed at once; the process handle belongs to the fixture.
    HANDLE Start(const std::string& arguments) {
        std::string line = "\"" + testsupport::tests_bin_dir() + "/ds_child\" " + arguments;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        CloseHandle(pi.hThread);
        children.push_back(pi.hProcess);
        return pi.hProcess;
    }
    // The wait ends after 30 seconds. A child still running then yields STILL_ACTIVE (259), and a
    // failed query leaves 99, so neither passes for the 0 that tests expect.
    DWORD Run(const std::string& arguments) {
        HANDLE p = Start(arguments);
        WaitForSingleObject(p, 30000);
        DWORD code = 99;
        GetExitCodeProcess(p, &code);
        return code;
    }
    // Waits until the sector holds `value` in the map (opened when needed).
    bool WaitFor(CStaticFileMap& map, const std::string& name, bool global, uint32_t key,
                 uint32_t value) {
        // Opening and reading may fail at first, because another process has yet to create the map
        // or the sector; both are tried again for about ten seconds. A map opened here stays open
        // for the caller.
        for (int i = 0; i < 500; ++i) {
            uint32_t v = 0;
            if ((map.IsOpen() || map.OpenMap(name.c_str(), global, FILE_MAP_ALL_ACCESS)) &&
                map.ReadU32(key, &v) && v == value)
                return true;
            Sleep(20);
        }
        return false;
    }
    // Loads the library on first use and keeps it, so the returned pointers hold until TearDown.
    // The result is null when the library or the export is not found.
    template <class F> F Export(const char* name) {
        if (!library)
            library = LoadLibraryA((testsupport::build_bin_dir() + "/DemandScan.dll").c_str());
        EXPECT_NE(library, nullptr);
        return library ? reinterpret_cast<F>(GetProcAddress(library, name)) : nullptr;
    }

    testsupport::TempRoot root;
    std::vector<HANDLE> children;
    HMODULE library = nullptr;
};

} // namespace

TEST_F(DsMapProcess, SectorsOfOtherProcessesAndContendedIncrements) {
    CStaticFileMap map;
    ASSERT_TRUE(map.CreateMap("shared", false, 4000));
    uint32_t size = 4;
    ASSERT_TRUE(map.AddSector(7, &size));
    // One child adds 2000 alone, then two add 3000 each at the same time: 2000 + 3000 + 3000 =
    // 8000. An increment lost between the two would leave a smaller sum.
    EXPECT_EQ(Run("increment shared 7 2000"), 0u);
    HANDLE a = Start("increment shared 7 3000");
    HANDLE b = Start("increment shared 7 3000");
    for (HANDLE p : {a, b}) {
        WaitForSingleObject(p, 60000);
        DWORD code = 99;
        GetExitCodeProcess(p, &code);
        EXPECT_EQ(code, 0u);
    }
    uint32_t v = 0;
    ASSERT_TRUE(map.ReadU32(7, &v));
    EXPECT_EQ(v, 8000u);
}

TEST_F(DsMapProcess, KilledLockHolderAndForeignCorruption) {
    CStaticFileMap map;
    ASSERT_TRUE(map.CreateMap("held", false, 4000));
    // Sector 1 is the one to be held; sector 2 serves as the signal from the holder.
    for (uint32_t k : {1u, 2u}) {
        uint32_t size = 4;
        ASSERT_TRUE(map.AddSector(k, &size));
    }
    HANDLE holder = Start("lock held 1");
    // Without this wait the test could reach sector 1 before the child has locked it.
    ASSERT_TRUE(WaitFor(map, "held", false, 2, 1));
    EXPECT_FALSE(map.LockSector(1, 200)); // a running owner keeps it
    TerminateProcess(holder, 9);
    // The owner counts as ended only when its process is really gone, so the wait must come before
    // the write.
    WaitForSingleObject(holder, 10000);
    EXPECT_TRUE(map.WriteU32(1, 5)); // taken over from the ended owner
    uint32_t v = 0;
    EXPECT_TRUE(map.ReadU32(1, &v));
    EXPECT_EQ(v, 5u);

    EXPECT_EQ(Run("corrupt held"), 0u);
    // The map was opened before the damage and was readable a moment ago, so its directory is
    // evidently checked again on access and not just at opening.
    EXPECT_FALSE(map.ReadU32(1, &v));
    EXPECT_FALSE(map.WriteU32(1, 6));
}

TEST_F(DsMapProcess, MonitorAndStateFromAThirdProcess) {
    auto monitor = Export<DemandScan_GetMonitorInfo_t*>("DemandScan_GetMonitorInfo");
    auto change = Export<DemandScan_CambiaEstado_t*>("DemandScan_CambiaEstado");
    ASSERT_TRUE(monitor && change);
    uint32_t progress = 77;
    DEMANDSCAN_CONTADORES counters{};
    // Either output pointer may be null when the scan is absent; the answer is 0 each time.
    EXPECT_EQ(monitor("absent", &progress, &counters), 0);
    EXPECT_EQ(monitor("absent", &progress, nullptr), 0);
    EXPECT_EQ(monitor("absent", nullptr, &counters), 0);
    DWORD start = GetTickCount();
    EXPECT_FALSE(change("absent", kScanPaused));
    EXPECT_GE(GetTickCount() - start, 5 * 50u); // five more tries, each followed by a pause

    // Two tasks: the LocalSystem task with items and progress 40, the user task with 80.
    Start("task scan.1 1 3 40 create 5");
    CStaticFileMap view;
    std::string name = ScanMapName("scan.1");
    // The second task joins, so the map made by the first has to exist before it starts.
    ASSERT_TRUE(WaitFor(view, name, true, kSidBaseTotalProgress + 1, 40));
    Start("task scan.1 0 0 80 join 2");
    ASSERT_TRUE(WaitFor(view, name, true, kSidNumberOfInstances, 2));
    ASSERT_TRUE(WaitFor(view, name, true, kSidBaseTotalProgress + 0, 80));
    // The waits above cover the instances and the progress but not the counters, which are read
    // next. The 5 and 2 that end the two command lines add up to the 7 expected there.
    Sleep(100);
    ASSERT_EQ(monitor("scan.1", &progress, &counters), 1);
    EXPECT_EQ(progress, 120u); // only one task has items: the sum over one
    EXPECT_EQ(counters.value[1], 7u);
    // Now both tasks have items, so the progress becomes (40 + 80) / 2 = 60.
    view.WriteU32(kSidBaseNumberOfItems + 0, 2);
    ASSERT_EQ(monitor("scan.1", &progress, &counters), 1);
    EXPECT_EQ(progress, 60u);

    EXPECT_TRUE(change("scan.1", kScanCancelled));
    uint32_t state = 0;
    EXPECT_TRUE(view.ReadU32(kSidState, &state));
    EXPECT_EQ(state, 2u);
    // The map still exists and is open here; this state value alone makes the monitor answer 0.
    view.WriteU32(kSidState, 0xFFFFFFFFu);
    EXPECT_EQ(monitor("scan.1", &progress, &counters), 0); // absent scan
}
