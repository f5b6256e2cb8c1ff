// DIAGCORE.dll over an installed product: the product-module table by PRODUCT_ID, Version,
// Units and the OS kind, and each job against the stand-ins' answers, the settings store and
// the memory bands.
#include "diag_sources.h"
#include "diagcore/diagcore_api.h"

#include "chp_fixture.h"
#include "common/registry_helpers.h"
#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

namespace {

using diag::ProductModuleBits;

const std::string kProduct = std::string("HKLM\\") + kProductKeyPath;

class DiagCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        for (const char* name :
             {"DiagProbe.dll", "KltIM.dll", "kltsrvdl.dll", "CfgStore.dll", "DIAGCORE.dll"}) {
            HMODULE m = LoadLibraryA((install_ + name).c_str());
            ASSERT_NE(m, nullptr) << name;
            modules_[name] = m;
        }
        probe_ = Bind<Control>("DiagProbe.dll", "DiagProbe_TestControl");
        im_ = Bind<Control>("KltIM.dll", "KltIM_TestControl");
        com_ = Bind<Control>("kltsrvdl.dll", "KltComDl_TestControl");
        query_ = Bind<int (*)(DiagUnitInfo*)>("DIAGCORE.dll", "DiagCore_ObtenerInfoPorID");
        Product(1, "2.00.00.0000", 7);
        Memory(512);
    }
    void TearDown() override {
        for (auto& [name, m] : modules_)
            FreeLibrary(m);
    }
    using Control = int (*)(int, const char*, long long, char*, unsigned);
    template <class F> F Bind(const char* module, const char* name) {
        return reinterpret_cast<F>(GetProcAddress(modules_[module], name));
    }
    void Product(unsigned id, const char* version, unsigned units) {
        testsupport::reg_dword(kProduct, "PRODUCT_ID", id);
        testsupport::reg_sz(kProduct, "Version", version);
        testsupport::reg_dword(kProduct, "Units", units);
    }
    void Memory(unsigned mb) {
        testsupport::reg_dword("HKLM\\SYSTEM\\WinLayer", "TotalPhysicalMemoryMB", mb);
    }
    // The characteristics file with these integers; every other resident id reads 0.
    void Characteristics(std::map<uint32_t, uint32_t> values) {
        chptest::File file;
        file.product("Shield", 1, 1);
        for (uint32_t id : {53u, 54u, 55u, 56u, 64u, 70u, 71u, 73u})
            file.integer(id, values.count(id) ? values[id] : 0);
        std::ofstream(root_.host(install_ + kChpFileName), std::ios::binary | std::ios::trunc)
            << std::string(reinterpret_cast<const char*>(file.bytes().data()), file.bytes().size());
    }
    void Settings(std::initializer_list<std::tuple<DWORD, DWORD, DWORD>> values) {
        auto open = Bind<void* (*)()>("CfgStore.dll", "CfgStore_Open");
        auto read = Bind<int (*)(void*, const char*, const char*)>("CfgStore.dll",
                                                                   "CfgStore_ReadConfigFile");
        auto set = Bind<int (*)(void*, DWORD, DWORD, DWORD)>("CfgStore.dll", "CfgStore_SetDWORD");
        auto save = Bind<int (*)(void*, const char*)>("CfgStore.dll", "CfgStore_SaveConfigFile");
        auto close = Bind<void (*)(void*)>("CfgStore.dll", "CfgStore_Close");
        void* h = open();
        ASSERT_NE(h, nullptr);
        read(h, nullptr, nullptr);
        for (auto [section, item, value] : values)
            ASSERT_EQ(set(h, section, item, value), 0) << std::hex << section << " " << item;
        ASSERT_EQ(save(h, nullptr), 0);
        close(h);
    }
    DiagUnitInfo Query(int job) {
        DiagUnitInfo info{job, 77, 9, 9, 9, 9, 9};
        EXPECT_EQ(query_(&info), 0) << job;
        EXPECT_EQ(info.unit, 77) << "the unit is the caller's";
        return info;
    }
    static std::string State(const DiagUnitInfo& i) {
        return "i" + std::to_string(i.installed) + " a" + std::to_string(i.activated) + " r" +
               std::to_string(i.running) + " c" + std::to_string(i.coherence) + " l" +
               std::to_string(i.requirementsLevel);
    }

    testsupport::TempRoot root_;
    std::string install_;
    std::map<std::string, HMODULE> modules_;
    Control probe_ = nullptr, im_ = nullptr, com_ = nullptr;
    int (*query_)(DiagUnitInfo*) = nullptr;
};

struct ProductRow {
    unsigned id;
    const char* version;
    int units; // -1: absent
    uint32_t bits;
};

// The product-module bits for each row of product values, on the OS kind of this process.
void CheckProductRows(std::initializer_list<ProductRow> rows) {
    for (const auto& r : rows) {
        testsupport::reg_dword(kProduct, "PRODUCT_ID", r.id);
        testsupport::reg_sz(kProduct, "Version", r.version);
        if (r.units >= 0) {
            testsupport::reg_dword(kProduct, "Units", static_cast<unsigned>(r.units));
        } else {
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_SET_VALUE, &key),
                      0);
            RegDeleteValueA(key, "Units");
            RegCloseKey(key);
        }
        EXPECT_EQ(ProductModuleBits(), r.bits) << r.id << " " << r.version << " " << r.units;
    }
}

TEST_F(DiagCoreTest, ProductModuleTable) {
    CheckProductRows({
        {1, "2.00.00.0000", 7, 1 | 2 | 4 | 4096 | 0x20000 | 2048 | 128 | 512},
        {1, "1.99.00.0000", 7, 1 | 2 | 4 | 4096 | 0x20000}, // below the gate: Units 1
        {1, "2.10.00.0000", -1, 0},                         // Units missing
        {1, "2.00.00.0000", 5, 1 | 2 | 4 | 4096 | 0x20000 | 2048},
        {8, "5.00.00.0000", 2, 128 | 512},
        {6, "7.00", 1, 1 | 2 | 4 | 4096 | 0x20000}, // three parts are a version
        {6, "6.00.00.0000", 6, 1 | 2 | 4 | 4096 | 0x20000},
        {10, "2.00.00.0000", 7, 0},
    });
}

// On a server OS the mail, instant-messaging, web and IRC bits are never part of the product.
// (The OS kind is read once per process, so this is a test of its own.)
TEST_F(DiagCoreTest, ProductModuleTableOnAServer) {
    testsupport::reg_sz("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion",
                        "5.2");
    testsupport::reg_sz("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType",
                        "ServerNT");
    CheckProductRows({
        {1, "2.00.00.0000", 7, 1 | 128 | 512},
        {1, "2.00.00.0000", 5, 1},
        {1, "1.99.00.0000", 7, 1}, // below the gate: Units 1
        {8, "5.00.00.0000", 2, 128 | 512},
        {6, "7.00.00.0000", 1, 1},
    });
}

TEST_F(DiagCoreTest, ArgumentsAndUnknownJobs) {
    EXPECT_EQ(query_(nullptr), 3);
    DiagUnitInfo info{7, 1, 5, 5, 5, 5, 5};
    EXPECT_EQ(query_(&info), -1);
    EXPECT_EQ(info.installed, 5);
    EXPECT_EQ(info.requirementsLevel, 5);
}

TEST_F(DiagCoreTest, JobsAgainstTheStandIns) {
    Characteristics({{53, 1}, {54, 1}, {55, 1}, {56, 1}, {64, 1}, {70, 1}, {71, 1}, {73, 1}});
    Settings({{0x2001, 0x50001, 1}, {0x2002, 0x6000B, 1}, {0x200B, 0xF0001, 1}});

    // Antivirus: the communication check passes, the "KltSrv" service does not run.
    EXPECT_EQ(State(Query(2)), "i1 a1 r0 c0 l0");
    com_(STANDIN_SET, "health", 2, nullptr, 0);
    EXPECT_EQ(State(Query(2)), "i1 a0 r0 c0 l0") << "an unhealthy resident is not active";
    com_(STANDIN_SET, "health", 1, nullptr, 0);
    com_(STANDIN_SET, "config.error", 3, nullptr, 0);
    EXPECT_EQ(State(Query(2)), "i1 a0 r0 c0 l0");
    com_(STANDIN_RESET, nullptr, 0, nullptr, 0);

    // IRC protection through probe module 18: active but its program does not run.
    probe_(STANDIN_SET, "active.18", 1, nullptr, 0);
    EXPECT_EQ(State(Query(32)), "i1 a1 r0 c0 l0");
    probe_(STANDIN_SET, "active.18", 0, nullptr, 0);
    EXPECT_EQ(State(Query(32)), "i1 a0 r0 c0 l0") << "settings say on, the probe says off";

    // Instant messaging: coherent only with a configured client.
    EXPECT_EQ(State(Query(16)), "i1 a1 r1 c0 l0");
    im_(STANDIN_SET, "configured", 1 << 4, nullptr, 0);
    EXPECT_EQ(State(Query(16)), "i1 a1 r1 c1 l0");

    // Mail: SMTP scanning off in the settings, so only the mail-client part, from the settings
    // (the mail client does not run); with it on, the SMTP part's inactive probe module joins.
    Settings({{0x2002, 0x60001, 1}, {0x2002, 0x60009, 1}});
    EXPECT_EQ(State(Query(4)), "i1 a1 r1 c1 l0");
    Settings({{0x2002, 0x60009, 0}});
    EXPECT_EQ(State(Query(4)), "i1 a0 r0 c0 l0");
    probe_(STANDIN_SET, "active.2", 1, nullptr, 0);
    EXPECT_EQ(State(Query(4)), "i1 a1 r0 c0 l0") << "active, but its program does not run";

    // Web protection: 200 MiB is too little for a product other than 8.
    Memory(200);
    EXPECT_EQ(State(Query(8)), "i0 a0 r0 c1 l0");

    // Firewall with the reboot marker: coherent whatever the state.
    std::filesystem::create_directories(root_.host("C:\\Windows"));
    std::ofstream(root_.host("C:\\Windows\\vEDEV.tmp")) << "";
    DiagUnitInfo firewall = Query(64);
    EXPECT_EQ(firewall.coherence, 1);
    EXPECT_EQ(firewall.installed, 9) << "installed keeps the caller's value";
}

// The firewall job against what the probe answers: its filter flags (bit 0 the firewall, bit
// 1 the network filter, bit 2 the extra network filter), whether the programs run, and with
// the shared-file monitor (characteristic 53) its three state bytes.
TEST_F(DiagCoreTest, FirewallJobAgainstTheProbesAnswers) {
    const struct {
        const char* name;
        bool network, extra, driver;
        int filters, running, sharewatch;
        const char* state;
    } rows[] = {
        {"filter on, program runs", false, false, false, 1, 1, 0, "i1 a1 r1 c1 l0"},
        {"filter off", false, false, false, 0, 1, 0, "i1 a0 r1 c0 l0"},
        {"program does not run", false, false, false, 1, 0, 0, "i1 a1 r0 c0 l0"},
        {"network filter wanted, absent", true, false, false, 1, 1, 0, "i1 a0 r1 c0 l0"},
        {"network filter wanted, present", true, false, false, 3, 1, 0, "i1 a1 r1 c1 l0"},
        {"extra filter wanted, absent", false, true, false, 1, 1, 0, "i1 a0 r1 c0 l0"},
        {"extra filter wanted, present", false, true, false, 5, 1, 0, "i1 a1 r1 c1 l0"},
        {"monitor installed only: as without", false, false, true, 1, 1, 1, "i1 a1 r1 c1 l0"},
        {"monitor installed, running, active", false, false, true, 1, 1, 7, "i1 a1 r1 c1 l0"},
        {"monitor not active", false, false, true, 1, 1, 3, "i1 a0 r1 c0 l0"},
        {"monitor not running", false, false, true, 1, 1, 5, "i1 a1 r0 c0 l0"},
        {"monitor missing", false, false, true, 1, 1, 6, "i0 a1 r1 c0 l0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Characteristics({{53, r.driver ? 1u : 0u}, {56, 1}, {64, 1}});
        Settings({{0x2006, 0xA0001, 1},
                  {0x2004, 0x80001, r.network ? 1u : 0u},
                  {0x2006, 0xA0005, r.extra ? 1u : 0u}});
        probe_(STANDIN_RESET, nullptr, 0, nullptr, 0);
        probe_(STANDIN_SET, "filters", r.filters, nullptr, 0);
        probe_(STANDIN_SET, "sharewatch", r.sharewatch, nullptr, 0);
        probe_(STANDIN_ANSWER, "DiagProbe_IsModuleRunning", r.running, nullptr, 0);
        EXPECT_EQ(State(Query(64)), r.state);
    }
    probe_(STANDIN_RESET, nullptr, 0, nullptr, 0);
}

// The mail-client part of job 4 over the real MailStoreCfg.dll: with a client of version 12 or
// less running, the probe's module 5 says whether it is active and running; otherwise (a newer
// client, or none running) the settings do.
TEST_F(DiagCoreTest, MailClientPartByClientVersionAndProgram) {
    Characteristics({{55, 1}});
    Settings({{0x2002, 0x60001, 1}, {0x2002, 0x60009, 1}}); // SMTP scanning off
    const std::string appPaths =
        "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
    auto client = [&](int major) {
        const std::string folder = "C:\\Program Files\\Mail" + std::to_string(major);
        std::filesystem::create_directories(root_.host(folder));
        std::filesystem::copy_file(testsupport::tests_bin_dir() + "/diag_mailclient/" +
                                       std::to_string(major) + "/outlook.exe",
                                   root_.host(folder + "\\outlook.exe"),
                                   std::filesystem::copy_options::overwrite_existing);
        testsupport::reg_sz(appPaths, "Path", folder);
    };
    PROCESS_INFORMATION program{};
    const struct {
        int major;
        bool running;
        int probeActive;
        const char* state;
    } rows[] = {
        {11, false, 1, "i1 a1 r1 c1 l0"}, // from the settings
        {11, true, 0, "i1 a0 r0 c0 l0"},  // the probe: inactive
        {11, true, 1, "i1 a1 r0 c0 l0"},  // the probe: active, "KltMail.exe" does not run
        {14, true, 0, "i1 a1 r1 c1 l0"},  // a newer client: from the settings again
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.major) + (r.running ? " running" : ""));
        client(r.major);
        if (r.running && !program.hProcess) {
            std::filesystem::create_directories(root_.host("C:\\Programs"));
            std::filesystem::copy_file(testsupport::tests_bin_dir() +
                                           "/diag_mailclient/11/outlook.exe",
                                       root_.host("C:\\Programs\\Outlook.exe"));
            STARTUPINFOA si{};
            si.cb = sizeof si;
            char line[] = "\"C:\\Programs\\Outlook.exe\"";
            ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                       &si, &program))
                << GetLastError();
            CloseHandle(program.hThread);
        }
        probe_(STANDIN_SET, "active.5", r.probeActive, nullptr, 0);
        EXPECT_EQ(State(Query(4)), r.state);
    }
    if (program.hProcess) {
        TerminateProcess(program.hProcess, 0);
        WaitForSingleObject(program.hProcess, 30000);
        CloseHandle(program.hProcess);
    }
}

TEST_F(DiagCoreTest, MemoryBands) {
    Characteristics({{53, 1}, {73, 1}, {56, 1}, {64, 1}});
    const struct {
        int job;
        unsigned mb;
        int level;
    } rows[] = {{2, 61, 2},   {2, 62, 0},   {8, 125, 2},  {8, 126, 0},
                {64, 125, 2}, {64, 126, 1}, {64, 447, 1}, {64, 448, 0}};
    for (const auto& r : rows) {
        Memory(r.mb);
        EXPECT_EQ(Query(r.job).requirementsLevel, r.level) << r.job << " " << r.mb;
    }
}

TEST_F(DiagCoreTest, WithoutAProductIdEveryInstalledJobIsIncoherent) {
    testsupport::reg_dword(kProduct, "PRODUCT_ID", 10);
    Characteristics({{53, 1}, {71, 1}});
    Settings({});
    EXPECT_EQ(Query(32).coherence, 0);
    EXPECT_EQ(Query(2).coherence, 0);
}

} // namespace
