// Loader of the interface-manager client over its stand-in: path forms, the per-process named
// mutex and its 2 s wait, forwarders while unbound, and request packets reaching the client.
#include "common/imbridge_mod.h"
#include "common/module_paths.h"

#include "kernel/module_table.h"
#include "standin_control.h"
#include "stub_install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using ControlFn = int(int, const char*, long long, char*, unsigned);

// The final backslash makes the loader treat this text as a folder and add the library's file
// name.
const char kFolder[] = "C:\\Program Files\\IM\\";

class ImBridgeLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        commontest::install_file(root, testsupport::build_bin_dir() + "/IMBRIDGE.DLL", kFolder);
        path = std::string(kFolder) + kImBridgeFile;
    }
    void TearDown() override {
        while (IMBRIDGE_MOD_Usos() != 0)
            IMBRIDGE_MOD_Finalizar();
    }
    // GetModuleHandleA takes no reference, so asking does not change the load counts that the
    // tests compare.
    HMODULE Loaded(const std::string& p) { return GetModuleHandleA(p.c_str()); }

    testsupport::TempRoot root;
    std::string path;
};

// The manager handle is null and the calls that return a code give -1. The address of dummy serves
// as a non-null handle, so the answers do not depend on a null argument.
TEST_F(ImBridgeLoaderTest, ForwardersAnswerFixedValuesWhileUnbound) {
    int dummy = 0;
    DWORD size = 4;
    EXPECT_EQ(IMBRIDGE_MOD_ImInitializeInterfaceManager(), nullptr);
    EXPECT_EQ(IMBRIDGE_MOD_ImTerminateInterfaceManager(&dummy), -1);
    EXPECT_EQ(IMBRIDGE_MOD_ImDispatchRequest(&dummy, &dummy), -1);
    EXPECT_EQ(IMBRIDGE_MOD_ImNewUserSession(&dummy, 1, "user", TRUE), -1);
    EXPECT_EQ(IMBRIDGE_MOD_ImDeleteUserSession(&dummy, 1), -1);
    EXPECT_EQ(IMBRIDGE_MOD_ImSetConfig(&dummy, 17, 4, 4, &dummy), -1);
    EXPECT_EQ(IMBRIDGE_MOD_ImSetConfigEx(&dummy, 20000, 555, 9, 4, &dummy), -1);
    EXPECT_EQ(IMBRIDGE_MOD_ImDeleteConfig(&dummy, 20000, 555), -1);
    EXPECT_EQ(IMBRIDGE_MOD_ImEmptyByPID(&dummy, 1), -1);
    EXPECT_EQ(IMBRIDGE_MOD_ImSetGlobalParam(&dummy, 120, &size, &dummy), -1);
    EXPECT_EQ(IMBRIDGE_MOD_ImGetGlobalParam(&dummy, 120, &size, &dummy), -1);
    IMBRIDGE_MOD_Finalizar(); // nothing outstanding: nothing happens
    EXPECT_EQ(IMBRIDGE_MOD_Usos(), 0u);
}

TEST_F(ImBridgeLoaderTest, PathForms) {
    // A folder ending with a backslash gets the file name.
    ASSERT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
    EXPECT_NE(Loaded(path), nullptr);
    IMBRIDGE_MOD_Finalizar();
    EXPECT_EQ(Loaded(path), nullptr);

    // Any other text is the full path of the library, whatever its name.
    const std::string other = "C:\\Other\\client.bin";
    std::filesystem::create_directories(root.host("C:\\Other"));
    std::filesystem::copy_file(root.host(path), root.host(other));
    ASSERT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, other.c_str(), 0, nullptr), 0);
    EXPECT_NE(Loaded(other), nullptr);
    // A working manager shows that the renamed copy was bound, not merely mapped.
    HANDLE manager = IMBRIDGE_MOD_ImInitializeInterfaceManager();
    EXPECT_NE(manager, nullptr);
    EXPECT_EQ(IMBRIDGE_MOD_ImTerminateInterfaceManager(manager), 0);
    IMBRIDGE_MOD_Finalizar();

    // A folder without the file, a folder without backslash, an over-long text: 1, nothing loaded.
    EXPECT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, "C:\\Other\\", 0, nullptr), 1);
    // Without the final backslash the text is taken as the library's own path, and a folder cannot
    // be loaded as one.
    EXPECT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, "C:\\Program Files\\IM", 0, nullptr), 1);
    // 3 + 250 + 1 gives 254 characters; the 12 of IMBRIDGE.DLL would make 266, more than the 260
    // of MAX_PATH.
    std::string tooLong = "C:\\" + std::string(250, 'i') + "\\";
    EXPECT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, tooLong.c_str(), 0, nullptr), 1);
    // No text: the program's folder, which holds no client here.
    EXPECT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, nullptr, 0, nullptr), 1);
    EXPECT_EQ(IMBRIDGE_MOD_Usos(), 0u);
}

TEST_F(ImBridgeLoaderTest, FailedBindingLeavesNothingLoaded) {
    const std::string lacking = commontest::install_stub(root, "full", "DemandScan.dll", "C:\\L\\");
    const std::string lib = lacking + "DemandScan.dll";
    // The test keeps its own reference so that the load count can still be read after the failed
    // binding. A count of 1 then means the loader gave back its load; 2 would mean it leaked one.
    HMODULE held = LoadLibraryA(lib.c_str());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, lib.c_str(), 0, nullptr), 1);
    EXPECT_EQ(winlayer::module_load_count(held), 1u);
    EXPECT_EQ(IMBRIDGE_MOD_Usos(), 0u);
    EXPECT_EQ(IMBRIDGE_MOD_ImInitializeInterfaceManager(), nullptr);
    FreeLibrary(held);
}

TEST_F(ImBridgeLoaderTest, CountsUsesAndDescargarUnloadsAtOnce) {
    ASSERT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
    ASSERT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
    HMODULE module = Loaded(path);
    // Two initialisations share one system load: the loader counts uses itself, so the first
    // Finalizar only lowers that count and the second unloads.
    EXPECT_EQ(winlayer::module_load_count(module), 1u);
    IMBRIDGE_MOD_Finalizar();
    EXPECT_EQ(Loaded(path), module);
    IMBRIDGE_MOD_Finalizar();
    EXPECT_EQ(Loaded(path), nullptr);

    ASSERT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
    ASSERT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
    HANDLE lock = IMBRIDGE_MOD_Lock();
    ASSERT_NE(lock, nullptr);
    // Called while this thread holds the loader's mutex. Both outstanding uses go in one call,
    // from 2 to 0, where Finalizar would need two. The caller still has to release the mutex and
    // close the handle that Lock returned.
    IMBRIDGE_MOD_Descargar();
    ReleaseMutex(lock);
    CloseHandle(lock);
    EXPECT_EQ(IMBRIDGE_MOD_Usos(), 0u);
    EXPECT_EQ(Loaded(path), nullptr);
    EXPECT_EQ(IMBRIDGE_MOD_ImInitializeInterfaceManager(), nullptr);
}

// Another thread holding the process's mutex makes initialise give up with 1 after its 2 s
// wait, and release do nothing.
TEST_F(ImBridgeLoaderTest, NamedPerProcessMutexWithItsWait) {
    // Builds the name the loader itself uses, the base followed by this process's id, so that the
    // holder thread below contends for the same mutex.
    char name[32];
    ASSERT_NE(AppendProcessIdToName(kImBridgeMutexBase, name, sizeof name), nullptr);
    // Takes one use first, so that the blocked Finalizar further down has a count and a loaded
    // library to leave unchanged.
    ASSERT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);

    HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The holder has to be another thread: a Windows mutex belongs to a thread, and its owner can
    // take it again without waiting, so holding it here would block nothing.
    std::thread holder([&] {
        // The loader closes its handle before returning, so the name is free between calls:
        // create it owned here, and the loader's next call opens this one.
        HANDLE m = CreateMutexA(nullptr, TRUE, name);
        if (!m)
            return;
        SetEvent(taken);
        WaitForSingleObject(done, INFINITE);
        // Only the owning thread can release a mutex, so the holder does it once done is set.
        ReleaseMutex(m);
        CloseHandle(m);
    });
    // Without this wait the loader could take the mutex before the holder does, and the timing
    // below would measure nothing.
    ASSERT_EQ(WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 1);
    auto waited = std::chrono::steady_clock::now() - start;
    // With the 2 s wait this asks for at least 1980 ms; the 20 ms allow for timer granularity. An
    // upper bound would fail on a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(kImBridgeLockWaitMs - 20)); // lower bound only
    EXPECT_EQ(IMBRIDGE_MOD_Lock(), nullptr);
    IMBRIDGE_MOD_Finalizar(); // gives up: the count stays
    EXPECT_EQ(IMBRIDGE_MOD_Usos(), 1u);
    EXPECT_NE(Loaded(path), nullptr);
    SetEvent(done);
    holder.join();
    CloseHandle(taken);
    CloseHandle(done);
    // The mutex is free again, so this release succeeds and drops the use that the blocked one had
    // to leave.
    IMBRIDGE_MOD_Finalizar();
    EXPECT_EQ(Loaded(path), nullptr);
}

TEST_F(ImBridgeLoaderTest, RequestPacketsReachTheClient) {
    ASSERT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
    HMODULE module = Loaded(path);
    auto* control = reinterpret_cast<ControlFn*>(GetProcAddress(module, "IMBRIDGE_TestControl"));
    ASSERT_NE(control, nullptr);
    control(STANDIN_RESET, nullptr, 0, nullptr, 0);

    HANDLE manager = IMBRIDGE_MOD_ImInitializeInterfaceManager();
    ASSERT_NE(manager, nullptr);
    // A packet of 420 bytes: signature at offset 0, type at 4, version at 8 and, at 10, the size,
    // which counts the whole packet. The rest stays zero except byte 116, which gives the
    // comparison below something to find beyond the header.
    std::vector<unsigned char> packet(420, 0);
    uint32_t signature = 0x1ACA64A;
    uint16_t type = 7839, version = 8, size = 420;
    std::memcpy(&packet[0], &signature, 4);
    std::memcpy(&packet[4], &type, 2);
    std::memcpy(&packet[8], &version, 2);
    std::memcpy(&packet[10], &size, 2);
    packet[116] = 9;
    EXPECT_EQ(IMBRIDGE_MOD_ImDispatchRequest(manager, packet.data()), 0);
    // An unusual answer shows that the forwarder returns the client's code unchanged rather than
    // reducing it to 0 or -1.
    control(STANDIN_ANSWER, "ImDispatchRequest", 0x65001, nullptr, 0);
    EXPECT_EQ(IMBRIDGE_MOD_ImDispatchRequest(manager, packet.data()), 0x65001);
    ASSERT_EQ(control(STANDIN_RECORD_COUNT, "ImDispatchRequest", 0, nullptr, 0), 2);
    // One byte larger than the packet, so the returned 420 is the recorded length and not the
    // buffer's limit. No packet byte is 0xEE, so any byte left uncopied breaks the comparison.
    std::vector<unsigned char> copy(421, 0xEE);
    EXPECT_EQ(
        control(STANDIN_RECORD, "ImDispatchRequest", 0, reinterpret_cast<char*>(copy.data()), 421),
        420);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), copy.begin()));

    // The size is passed by pointer in both directions. read starts at 0, so the 10 checked below
    // must come from the client.
    DWORD four = 4, value = 10, read = 0, readSize = 4;
    EXPECT_EQ(IMBRIDGE_MOD_ImSetGlobalParam(manager, 121, &four, &value), 0);
    EXPECT_EQ(IMBRIDGE_MOD_ImGetGlobalParam(manager, 121, &readSize, &read), 0);
    EXPECT_EQ(read, 10u);
    EXPECT_EQ(IMBRIDGE_MOD_ImTerminateInterfaceManager(manager), 0);
    // The library is still loaded here, so this -1 comes from the client rejecting the ended
    // manager, not from an unbound forwarder.
    EXPECT_EQ(IMBRIDGE_MOD_ImDispatchRequest(manager, packet.data()), -1); // handle gone
    IMBRIDGE_MOD_Finalizar();
}

TEST_F(ImBridgeLoaderTest, ReferenceCountsAcrossThreads) {
    // This outer use stays held while the threads run, so their 800 attempts move the count
    // without unloading the library. At the end exactly this use must remain.
    ASSERT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            // Only a successful initialise is paired with a release. One that gave up waiting for
            // the mutex took no use, and releasing after it would drop another thread's.
            for (int i = 0; i < 100; ++i)
                if (IMBRIDGE_MOD_Inicializar(nullptr, kFolder, 0, nullptr) == 0)
                    IMBRIDGE_MOD_Finalizar();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(IMBRIDGE_MOD_Usos(), 1u);
    EXPECT_EQ(winlayer::module_load_count(Loaded(path)), 1u);
    IMBRIDGE_MOD_Finalizar();
    EXPECT_EQ(Loaded(path), nullptr);
}

} // namespace
