// ctest-label: process
// The installation plug-ins through the test agent host: installer exit codes against results
// and registry values, refused product codes, the installer package path from packed product
// codes, the pending-reboot check with the interface manager's answers, AgentSetupExtra.
#include "agent_root.h"
#include "chp_fixture.h"

#include "common/registry_helpers.h"

#include <gtest/gtest.h>

namespace {

using namespace agenttest;
namespace fs = std::filesystem;

// Runs the plug-in inside a separate host process and judges it by what it leaves behind: printed
// results, registry values, the msiexec log, the calls recorded by the manager and the packets
// sent to the interface manager. The fixture prepares a product with no units installed, a test
// msiexec.exe in the system folder and a valid product code, and each test then changes what it
// needs. The host prints one line each for the path and the calls, so with init first the tested
// call is at index 2, and recorded packets follow the results. Table-driven tests share one
// environment across their cases, so they clear registry values, logs or markers before each run.
const char kProductCode[] = "{12345678-ABCD-EF01-2345-6789ABCDEF01}";
const std::string kSetupKey = "HKLM\\SOFTWARE\\Qimra Software\\Setup";

class AgentSetupPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        chptest::File f;
        // Ids 53, 56 and 64 are written as 0, so asking for unit 1 counts as adding a unit and a
        // request that masks to 0 equals what is installed.
        f.product("Basic", 1, 0);
        for (uint32_t id : {53u, 56u, 64u})
            f.integer(id, 0); // nothing installed yet
        chptest::write(env.root, env.install + "Qimra.chp", f.bytes());
        fs::create_directories(env.host("C:\\Windows\\System32"));
        fs::copy_file(testsupport::tests_bin_dir() + "/msiexec.exe",
                      env.host("C:\\Windows\\System32\\msiexec.exe"),
                      fs::copy_options::overwrite_existing);
        testsupport::reg_sz(kSetupKey, "ProductCodeMSI", kProductCode);
    }
    std::string Plugin() const { return env.install + "AgentSetup.dll"; }
    // Rewrites the ini file beside msiexec.exe, so the code applies to the runs that follow and
    // replaces the previous one.
    void ExitCode(int code) {
        std::ofstream(env.host("C:\\Windows\\System32\\msiexec.ini"))
            << "[Test]\nExitCode=" << code << "\n";
    }
    // One entry per installer run, holding its command line, so the size tells how often the
    // installer was started.
    std::vector<std::string> Installer() {
        return Lines(ReadAll(env.host("C:\\Windows\\System32\\msiexec.log")));
    }
    // Also serves as a presence check: false means the value could not be read, which the tests
    // take as deleted or never written.
    static bool Value(const char* name, DWORD* v) {
        return RegReadDwordHKLM(kProductKeyPath, name, v);
    }
    // A missing key or value is ignored, so a case can call this before anything has been written.
    static void Delete(const char* name) {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_SET_VALUE, &k) == 0) {
            RegDeleteValueA(k, name);
            RegCloseKey(k);
        }
    }
    AgentRoot env{true};
};

// 1603, 1638 and 3010 are Windows Installer codes for a fatal error, another version already
// installed and a restart required; 42 covers a code without a result of its own. Each case needs
// a clean registry and log, since a value or run left by the one before would satisfy or spoil its
// checks.
TEST_F(AgentSetupPlugin, InstallerExitCodesAgainstResultsAndRegistryValues) {
    env.StartRecordingManager();
    struct Case {
        int exitCode, result;
        bool unitsStay; // unidadGestionada left for the reboot check
    } cases[] = {
        {0, 0, false}, {1603, 4000, true}, {1638, 4002, true}, {3010, 4004, true}, {42, -1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exitCode);
        ExitCode(c.exitCode);
        Delete("unidadGestionada");
        Delete("accionMSI");
        std::remove(env.ComLog().c_str());
        std::remove(env.host("C:\\Windows\\System32\\msiexec.log").c_str());
        auto out = env.Host({"--path", Plugin(), "init|1", "setup.action|1", "fini"});
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[2], "setup.action -> " + std::to_string(c.result));
        auto runs = Installer();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_NE(runs[0].find(std::string("/i ") + kProductCode + " /qn UNITS=1"),
                  std::string::npos)
            << runs[0];
        // Index 1 means a single character precedes the full system path. A bare msiexec.exe,
        // which would depend on the search order, fails here.
        EXPECT_EQ(runs[0].find("C:\\Windows\\System32\\msiexec.exe"), 1u) << runs[0];
        // 99 is neither expected value, so a variable that was never filled cannot pass for a 0 or
        // 1 read from the registry.
        DWORD units = 99, action = 99;
        EXPECT_EQ(Value("unidadGestionada", &units), c.unitsStay);
        if (c.unitsStay) {
            EXPECT_EQ(units, 1u);
        }
        ASSERT_TRUE(Value("accionMSI", &action));
        EXPECT_EQ(action, 0u); // a unit was added
        // Only a completed run reloads the units' modules (0x21007).
        EXPECT_EQ(env.ManagerCalls(), c.exitCode == 0 ? std::vector<std::string>{"reload|135175"}
                                                      : std::vector<std::string>{});
    }
}

// The log is not cleared between cases, so one check after the loop proves that none of them
// started the installer.
TEST_F(AgentSetupPlugin, RefusalsBeforeAnyInstallerRun) {
    struct Case {
        const char* what;
        const char* productCode; // null: none
        std::string call;
        int result;
    } cases[] = {
        {"no units", kProductCode, "setup.action|0", 4005},
        {"the installed units", kProductCode, "setup.action|4", 4002}, // 4 & 3 == 0 == installed
        {"no product code", nullptr, "setup.action|1", 3},
        {"a command in the product code", "{12345678-ABCD-EF01-2345-6789ABCDEF01} /x evil",
         "setup.action|1", 3},
        {"no braces", "12345678-ABCD-EF01-2345-6789ABCDEF01", "setup.action|1", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The value is removed first because the fixture and the earlier cases have written one;
        // otherwise the case without a product code would find the old text.
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Setup", 0, KEY_SET_VALUE,
                          &k) == 0) {
            RegDeleteValueA(k, "ProductCodeMSI");
            RegCloseKey(k);
        }
        if (c.productCode)
            testsupport::reg_sz(kSetupKey, "ProductCodeMSI", c.productCode);
        Delete("unidadGestionada");
        auto out = env.Host({"--path", Plugin(), "init|1", c.call, "fini"});
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[2], "setup.action -> " + std::to_string(c.result));
        DWORD v = 0;
        // A refused request must not leave a unit marked as handled, since the reboot check works
        // from that value.
        EXPECT_FALSE(Value("unidadGestionada", &v));
    }
    EXPECT_TRUE(Installer().empty());
    // The installer missing from the system folder: 3.
    testsupport::reg_sz(kSetupKey, "ProductCodeMSI", kProductCode);
    // Comes after the log check and with a valid product code restored, so the result 3 can only
    // come from the absent executable.
    fs::remove(env.host("C:\\Windows\\System32\\msiexec.exe"));
    auto out = env.Host({"--path", Plugin(), "init|1", "setup.action|1", "fini"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2], "setup.action -> 3");
    // A caller outside Administrators initialises nothing, so no installer runs.
    testsupport::reg_sz(kSetupKey, "ProductCodeMSI", kProductCode);
    // Puts the installer back so that its absence cannot explain the empty log below. Without an
    // overwrite option copy_file fails on an existing target, which holds here because the file
    // was just removed.
    fs::copy_file(testsupport::tests_bin_dir() + "/msiexec.exe",
                  env.host("C:\\Windows\\System32\\msiexec.exe"));
    HANDLE user =
        env.StartAs(testsupport::tests_bin_dir() + "/AgentHost.exe", "S-1-5-21-7-7-7-1001", 1,
                    "--path \"" + Plugin() + "\" init|1 setup.action|1 fini");
    // The output of this process is not collected, so the log is the evidence, and it may be read
    // only once the process has ended.
    EXPECT_EQ(WaitForSingleObject(user, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(Installer().empty());
}

// Packing reverses the first three groups as a whole and swaps the digits of each pair in the
// rest: 12345678 becomes 87654321, ABCD becomes DCBA, EF01 becomes 10FE, 2345 becomes 3254 and
// 6789ABCDEF01 becomes 7698BADCFE10. The lower-case code must lead to the same key.
TEST_F(AgentSetupPlugin, InstallerPathFromPackedProductCodes) {
    struct Case {
        const char* code;
        const char* packed;
    } cases[] = {
        {"{12345678-ABCD-EF01-2345-6789ABCDEF01}", "87654321DCBA10FE32547698BADCFE10"},
        {"{12345678-abcd-ef01-2345-6789abcdef01}", "87654321DCBA10FE32547698BADCFE10"},
        {"{00000000-0000-0000-C000-000000000046}", "00000000000000000C00000000000064"},
    };
    // Only Source2 holds the package, so the lookup has to pass over entry 1, whose folder has no
    // such file, and go on to entry 2. Entry 2 has no trailing backslash, so the expected path
    // also proves that the separator is added.
    fs::create_directories(env.host("C:\\Setup\\Source2"));
    std::ofstream(env.host("C:\\Setup\\Source2\\Product.msi")) << "package";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        testsupport::reg_sz(kSetupKey, "ProductCodeMSI", c.code);
        std::string key = std::string("HKCR\\Installer\\Products\\") + c.packed + "\\SourceList";
        testsupport::reg_sz(key, "PackageName", "Product.msi");
        testsupport::reg_sz(key + "\\Net", "1", "C:\\Setup\\Source1\\"); // no package there
        testsupport::reg_sz(key + "\\Net", "2", "C:\\Setup\\Source2");
        auto out = env.Host({"--path", Plugin(), "init|1", "setup.path", "fini"});
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[2], "setup.path -> 0 C:\\Setup\\Source2\\Product.msi");
        // The first two codes share one packed key, so it is removed after each case. This also
        // leaves nothing for the last call, whose product code is still valid: its result 4 means
        // no source was found.
        RegDeleteTreeA(HKEY_CLASSES_ROOT,
                       (std::string("Installer\\Products\\") + c.packed).c_str());
    }
    auto out = env.Host({"--path", Plugin(), "init|1", "setup.path", "fini"});
    EXPECT_EQ(out[2], "setup.path -> 4");
}

// Without the marker file no packet is sent. With it, answer 0x65001 grants the restart, 0x10001
// and 0x65100 put it off with result 0, and an unknown answer such as 7 gives -1. The event is 12
// when accionMSI is 1, and 6 when it is 0 or absent. accionMSI survives when a question did not
// end in a restart, so that the next check can ask again with the same event.
TEST_F(AgentSetupPlugin, RebootMarkerWithTheInterfaceManagersAnswers) {
    env.StartRecordingManager();
    const std::string imbridge = env.install + "IMBRIDGE.DLL";
    struct Case {
        bool marker;
        int action;       // accionMSI; -1 none
        long long answer; // interface manager's answer
        int result, reboot;
        int event; // packet's event code; 0 no packet
        bool actionStays;
    } cases[] = {
        {false, 1, 0, 0, 0, 0, false},      {true, 1, 0x65001, 0, 1, 12, false},
        {true, 0, 0x65001, 0, 1, 6, false}, {true, 1, 0x10001, 0, 0, 12, true},
        {true, 1, 0x65100, 0, 0, 12, true}, {true, -1, 0x65001, 0, 1, 6, false},
        {true, 1, 7, -1, 0, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.marker) + " " + std::to_string(c.action) + " " +
                     std::to_string(c.answer));
        std::remove(env.host("C:\\Windows\\vEDEV.tmp").c_str());
        if (c.marker)
            std::ofstream(env.host("C:\\Windows\\vEDEV.tmp")) << "";
        // Deleted even when a value follows, so that -1 really tests an absent one and nothing is
        // carried over from the previous case.
        Delete("accionMSI");
        if (c.action >= 0)
            testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "accionMSI",
                                   unsigned(c.action));
        testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "unidadGestionada", 1);
        std::remove(env.ComLog().c_str());
        auto out =
            env.Host({"--control", imbridge + "|ImDispatchRequest|2|" + std::to_string(c.answer),
                      "--records", imbridge + "|ImDispatchRequest", "--path", Plugin(), "init|1",
                      "setup.reboot", "fini"});
        // At least four, because a recorded packet adds its own line after the results.
        ASSERT_GE(out.size(), 4u);
        EXPECT_EQ(out[2],
                  "setup.reboot -> " + std::to_string(c.result) + " " + std::to_string(c.reboot));
        std::vector<std::string> packets;
        for (const auto& l : out)
            if (l.rfind("record ImDispatchRequest ", 0) == 0)
                packets.push_back(l.substr(25));
        if (c.event) {
            ASSERT_EQ(packets.size(), 1u);
            const std::string& hex = packets[0];
            // Two hex digits per byte: 840 digits are 420 bytes, and byte n starts at digit 2n.
            // The type at byte 4 is therefore read at digit 8, where 7839, or 0x1E9F, appears low
            // byte first as 9f1e.
            ASSERT_EQ(hex.size(), 840u);
            EXPECT_EQ(hex.substr(8, 4), "9f1e");                                    // type 7839
            EXPECT_EQ(hex.substr(232, 8), c.event == 12 ? "0c000000" : "06000000"); // at 116
        } else {
            EXPECT_TRUE(packets.empty());
        }
        DWORD v = 0;
        EXPECT_EQ(Value("accionMSI", &v), c.actionStays);
        // The unit mark is used up whatever the answer, unlike accionMSI.
        EXPECT_FALSE(Value("unidadGestionada", &v));
        // The units' modules reloaded, with RecargarConfiguracion only without a restart.
        EXPECT_EQ(env.ManagerCalls(), c.reboot ? std::vector<std::string>{}
                                               : std::vector<std::string>{"reload|135175"});
    }
}

TEST_F(AgentSetupPlugin, ProxyFromTheStoreOrFromTheUser) {
    const std::string imbridge = env.install + "IMBRIDGE.DLL";
    // Each call starts a new host process with the interface manager's answer fixed in advance, so
    // the plug-in keeps nothing in memory from one run to the next and reads the store afresh.
    auto run = [&](long long answer, const std::string& call) {
        return env.Host({"--control", imbridge + "|ImDispatchRequest|2|" + std::to_string(answer),
                         "--records", imbridge + "|ImDispatchRequest", "--path", Plugin(), "init|1",
                         call, "fini"});
    };
    // Nothing stored: the question is asked; dismissed 4007, no answer -1.
    auto out = run(0x10001, "setup.inet||80|0||");
    // Four result lines and then the recorded packet at index 4, which shows that the question was
    // really sent.
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[2].substr(0, 20), "setup.inet -> 4007 :");
    ASSERT_EQ(out[4].substr(0, 25), "record ImDispatchRequest ");
    EXPECT_EQ(out[4].size(), 25u + 2 * 3252);
    // The 25 characters are the record prefix; digit 20 is byte 10, the packet's length field.
    EXPECT_EQ(out[4].substr(25 + 20, 4), "b40c");    // 3252 bytes
    EXPECT_EQ(out[4].substr(25 + 8, 8), "991e0200"); // type 7833, subtype 2
    // With nothing stored, the caller's own proxy does not spare the question, and 5 is not an
    // answer the plug-in knows.
    EXPECT_EQ(run(5, "setup.inet|old.lan|3128|0||")[2].substr(0, 17), "setup.inet -> -1 ");

    // A stored proxy with authentication.
    HMODULE store = LoadLibraryExA((env.install + "CfgStore.dll").c_str(), nullptr,
                                   LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(store, nullptr);
    using Open = void* (*)();
    using Read = int (*)(void*, const char*, const char*);
    using SetD = int (*)(void*, DWORD, DWORD, DWORD);
    using SetS = int (*)(void*, DWORD, DWORD, const char*);
    using Save = int (*)(void*, const char*);
    using Close = void (*)(void*);
    // The order matters: the settings are changed on the open handle and reach the plug-in only
    // once saved, because it reads the file from another process.
    void* h = reinterpret_cast<Open>(GetProcAddress(store, "CfgStore_Open"))();
    reinterpret_cast<Read>(GetProcAddress(store, "CfgStore_ReadConfigFile"))(h, nullptr, nullptr);
    auto setD = reinterpret_cast<SetD>(GetProcAddress(store, "CfgStore_SetDWORD"));
    auto setS = reinterpret_cast<SetS>(GetProcAddress(store, "CfgStore_SetString"));
    // These are the ids that ReadStoredProxy asks for: 0x40001 and 0x40003 switch the proxy and
    // its authentication on, and the others hold port, host, user and password. With either switch
    // off, its fields would not be read.
    EXPECT_EQ(setD(h, 1, 0x40001, 1), 0);
    EXPECT_EQ(setD(h, 1, 0x40002, 8080), 0);
    EXPECT_EQ(setS(h, 1, 0x48003, "proxy.lan"), 0);
    EXPECT_EQ(setD(h, 1, 0x40003, 1), 0);
    EXPECT_EQ(setS(h, 1, 0x48004, "alice"), 0);
    EXPECT_EQ(setS(h, 1, 0x48005, "pw"), 0);
    EXPECT_EQ(reinterpret_cast<Save>(GetProcAddress(store, "CfgStore_SaveConfigFile"))(h, nullptr),
              0);
    reinterpret_cast<Close>(GetProcAddress(store, "CfgStore_Close"))(h);
    // Released after the close call, since that function lives in the library.
    FreeLibrary(store);

    // Another proxy tried: the stored one, no question.
    out = run(0x10001, "setup.inet|old.lan|3128|0||");
    // Exactly four lines means no packet was recorded. Had the question been asked, the prepared
    // answer 0x10001 would have given 4007.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2], "setup.inet -> 0 proxy.lan:8080 1 alice set");
    // The stored one failed: the user is asked and the store read again.
    out = run(0x65003, "setup.inet|proxy.lan|8080|1|alice|pw");
    // The fifth line is the packet. The store has not changed since, so the second read returns
    // the same settings and the result is still 0.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[2], "setup.inet -> 0 proxy.lan:8080 1 alice set");
    // The password never reaches the trace.
    std::string trace = ReadAll(env.host("C:\\Windows\\Temp\\QmLogSys\\AgentSetup.log"));
    // Searches the whole log, so it covers every run above that wrote to it. Any trace text
    // containing these two letters would fail it as well.
    EXPECT_EQ(trace.find("pw"), std::string::npos);
}

// Unlike the tests above, this loads the library into the test process itself. Finalising before
// any initialisation and repeating either call must also give 0, so neither depends on being
// paired with the other.
TEST_F(AgentSetupPlugin, AdditionalPluginAnswersZero) {
    HMODULE m = LoadLibraryExA((env.install + "AgentSetupExtra.dll").c_str(), nullptr,
                               LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(m, nullptr);
    auto init = reinterpret_cast<int (*)()>(GetProcAddress(m, "AgentSetupExtra_Initialize"));
    auto fini = reinterpret_cast<int (*)()>(GetProcAddress(m, "AgentSetupExtra_Finalize"));
    ASSERT_TRUE(init && fini);
    EXPECT_EQ(fini(), 0);
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(fini(), 0);
    EXPECT_EQ(fini(), 0);
    FreeLibrary(m);
}

} // namespace
