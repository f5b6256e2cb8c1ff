// ctest-label: process
// Whole tasks of the real task program over the installed build: a visible two-task scan whose
// user task is gone (the LocalSystem task scans, finds its partner's process ended and reports
// the end instead of waiting for it), and agent-ordered scans of product 8 reported to the
// management agent's utility library.
#include "ds_fixture.h"
#include "items_file.h"
#include "scan_map_layout.h"
#include "static_file_map.h"
#include "test_patterns.h"
#include "trust_store.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include "support/tree_path.h"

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

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs one hidden agent-ordered task of product 8 over its items file; the agent library's
// call log afterwards.
std::string AgentTask(testsupport::TempRoot& root, const std::string& install, const char* id) {
    const std::string agent = "C:\\Program Files\\Corvane\\";
    fs::create_directories(root.host(agent + "Common"));
    const std::string library = testsupport::build_bin_dir() + "/AgentLocalUtils.dll";
    fs::copy_file(library, root.host(agent + "Common\\AgentLocalUtils.dll"),
                  fs::copy_options::overwrite_existing);
    fs::remove(root.host(agent + "AgentCalls.log"));
    // The agent library is loaded only when the trust store lists it.
    commontest::write_store(root, install, {{"AgentLocalUtils.dll", ReadAll(library)}});
    for (int view : {32, 64}) {
        testsupport::reg_sz("HKLM\\SOFTWARE\\Qimra Security\\Corvane\\ClientSystem", "InstallPath",
                            agent, view);
        testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "PRODUCT_ID", 8, view);
    }
    fs::create_directories(root.host("C:\\Agent"));
    std::ofstream(root.host("C:\\Agent\\a.txt")) << "clean";
    DEMANDSCAN_DATOS_ANALISIS request = dstest::Request(id, true);
    request.agentTask = 1;
    request.instance = 1;
    ItemList items;
    DEMANDSCAN_ITEM item = dstest::Item(kItemPath, "C:\\Agent");
    EXPECT_TRUE(items.Add(item));
    char path[MAX_PATH + 1] = "";
    EXPECT_TRUE(GenerarFicheroItems(&request, 1, &items, path, sizeof path));
    HANDLE task = nullptr;
    EXPECT_NE(Start("\"" + install + "ScanTasks.exe\" /F:\"" + path + "\"", &task), 0u);
    if (!task)
        return {};
    EXPECT_EQ(WaitForSingleObject(task, 90000), WAIT_OBJECT_0);
    CloseHandle(task);
    EXPECT_FALSE(fs::exists(root.host(path)));
    // The stand-in logs every call, the test control's included: keep the reports.
    std::istringstream log(ReadAll(root.host(agent + "AgentCalls.log")));
    std::string line, reports;
    while (std::getline(log, line))
        if (line.rfind("VQ_", 0) == 0)
            reports += line + "\n";
    return reports;
}

TEST(DsAgent, AgentOrderedScansAreReportedToTheAgent) {
    testsupport::TempRoot root;
    const std::string install = testsupport::install_build();
    std::ofstream(root.host(install + "klt.sig"), std::ios::binary) << testpatterns::test_sigfile();
    fs::copy_file(QUARMANAGER_TESTLIB, root.host(install + "QuarManager.dll"),
                  fs::copy_options::overwrite_existing);
    const std::string suppressions = root.path() + "/lsan.supp";
    std::ofstream(suppressions) << "leak:scancore::AnalysisSystem::Mgc\nleak:MgcBinding\n";
    setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
    // A scan that runs: started, ended without error, then the agent's report round.
    EXPECT_EQ(AgentTask(root, install, "4711"),
              "VQ_ScanStateEvent|VQC|4711|1\nVQ_ScanStateEvent|VQC|4711|0\nVQ_SendReport|\n");
    // Without the scanning library nothing is scanned: the agent hears of an error, once.
    fs::remove(root.host(install + "ScanCore.dll"));
    EXPECT_EQ(AgentTask(root, install, "4712"),
              "VQ_ScanStateEvent|VQC|4712|1\nVQ_ScanStateEvent|VQC|4712|2\nVQ_SendReport|\n");
    unsetenv("LSAN_OPTIONS");
}

} // namespace
