// ctest-label: process
// A visible two-task scan whose user task is gone: the LocalSystem task (the real task program
// over the installed build) scans, finds its partner's process ended and reports the end
// instead of waiting for it.
#include "ds_fixture.h"
#include "items_file.h"
#include "scan_map_layout.h"
#include "static_file_map.h"
#include "test_patterns.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace demandscan;

namespace {

namespace fs = std::filesystem;

DWORD Start(const std::string& line, HANDLE* process) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string copy = line;
    if (!CreateProcessA(nullptr, copy.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return 0;
    CloseHandle(pi.hThread);
    *process = pi.hProcess;
    return pi.dwProcessId;
}

TEST(DsPartner, ATaskWhosePartnerDiedEndsTheScan) {
    testsupport::TempRoot root;
    const std::string install = testsupport::install_build();
    fs::copy_file(QUARMANAGER_TESTLIB, root.host(install + "QuarManager.dll"),
                  fs::copy_options::overwrite_existing);
    // The recording quarantine manager keeps what the scanning library hands it until it is
    // unloaded: under the leak checker its allocations are not the task's leaks.
    const std::string suppressions = root.path() + "/lsan.supp";
    std::ofstream(suppressions) << "leak:scancore::AnalysisSystem::Mgc\nleak:MgcBinding\n";
    setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
    std::ofstream(root.host(install + "klt.sig"), std::ios::binary) << testpatterns::test_sigfile();
    fs::create_directories(root.host("C:\\Many"));
    for (int i = 0; i < 400; ++i)
        std::ofstream(root.host("C:\\Many\\f" + std::to_string(i) + ".txt")) << "clean " << i;
    std::ofstream(root.host("C:\\Many\\bad.com"), std::ios::binary) << testpatterns::test_file();

    // The partner: a process that has already ended.
    HANDLE gone = nullptr;
    const DWORD gonePid = Start("\"" + install + "ScanTasks.exe\"", &gone);
    ASSERT_NE(gonePid, 0u);
    ASSERT_EQ(WaitForSingleObject(gone, 30000), WAIT_OBJECT_0);
    CloseHandle(gone);

    // The LocalSystem task's items file of a visible two-task scan.
    DEMANDSCAN_DATOS_ANALISIS request = dstest::Request("PartnerGone");
    request.instance = 1;
    ItemList items;
    DEMANDSCAN_ITEM item = dstest::Item(kItemPath, "C:\\Many");
    ASSERT_TRUE(items.Add(item));
    char path[MAX_PATH + 1] = "";
    ASSERT_TRUE(GenerarFicheroItems(&request, 2, &items, path, sizeof path));
    HANDLE task = nullptr;
    ASSERT_NE(
        Start("\"" + install + "ScanTasks.exe\" /F:\"" + path + "\" /IDScan:PartnerGone", &task),
        0u);

    // Join as the user task as soon as the map is there, holding the scan in pause meanwhile.
    CStaticFileMap map;
    const std::string name = ScanMapName("PartnerGone");
    bool joined = false;
    for (int i = 0; i < 20000 && !joined; ++i) {
        if (map.OpenMap(name.c_str(), true, FILE_MAP_ALL_ACCESS)) {
            // The creator adds the sectors after the block: until then, open again.
            joined = map.WriteU32(kSidState, 1) && map.IncrementSector(kSidNumberOfInstances);
            if (!joined)
                map.CloseMap();
        }
        if (!joined)
            Sleep(1);
    }
    ASSERT_TRUE(joined);
    uint32_t four = 4, area = kEmptyItemsSectorSize;
    ASSERT_TRUE(map.AddSector(kSidBaseNumberOfItems, &four));
    ASSERT_TRUE(map.AddSector(kSidBaseItems, &area));
    four = 4;
    ASSERT_TRUE(map.AddSector(kSidBaseTotalProgress, &four));
    four = 4;
    ASSERT_TRUE(map.AddSector(400, &four));
    ASSERT_TRUE(map.WriteU32(400, gonePid));
    ASSERT_TRUE(map.WriteU32(kSidState, 0));

    // The task ends by itself and reports the end: one summary packet.
    ASSERT_EQ(WaitForSingleObject(task, 90000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(task, &code);
    CloseHandle(task);
    EXPECT_EQ(code, 0u);
    uint32_t finished = 0;
    EXPECT_TRUE(map.ReadU32(kSidFinishedInstances, &finished));
    EXPECT_EQ(finished, 2u);
    std::ifstream journal(root.host(install + "IMBRIDGE.journal"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(journal)), {});
    int summaries = 0;
    for (size_t at = 0; at + 12 <= bytes.size();) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const size_t size = size_t(p[10]) | size_t(p[11]) << 8;
        const int type = p[4] | p[5] << 8;
        if (size < 12)
            break;
        summaries += type == 7836;
        at += size;
    }
    EXPECT_EQ(summaries, 1);
    EXPECT_FALSE(fs::exists(root.host(path)));
    unsetenv("LSAN_OPTIONS");
}

} // namespace
