// ctest-label: process
// SetupAid64.exe as a process: the command-line table against exit codes and log lines, the
// firewall actions against the setup library stand-in, driver sections against the service
// manager's records, and program starts behind the publisher check ("/L:", "/La:").
#include "setup_fixture.h"
#include "signing_fixture.h"

#include "support/install.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

const char kLog[] = "C:\\Logs\\SetupAid64_exe.log";
const char kSettings[] = "HKLM\\SOFTWARE\\Qimra Software\\SetupAid64";
const char kSetup[] = "C:\\Setup\\";
const char kProgram[] = "C:\\Prog Files\\rec.exe";
const char kUserA[] = "S-1-5-21-7-7-7-1001";
const char kUserB[] = "S-1-5-21-7-7-7-1002";

// Built on the first call and kept for the rest of the process, so files signed in one place and
// pins written in another refer to the same certificates.
setuptest::TestPki& Pki() {
    static setuptest::TestPki pki;
    return pki;
}

class SetupAid : public ::testing::Test {
protected:
    void SetUp() override {
        install = testsupport::install_build();
        // Sends the helper's log to the folder that kLog points to; the file name there is the
        // program name with its dot turned into an underscore.
        testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Log\\SetupAid64.exe", "LogFilePath",
                            "C:\\Logs");
        Trust({&Pki().publisher});
        // The quotes are part of the stored value. The firewall test expects the plain C:\Qm Dir
        // in the library's calls.
        testsupport::reg_sz("HKLM\\SOFTWARE\\Wow6432Node\\Qimra Software\\Qimra Shield Basic",
                            "Dir", "\"C:\\Qm Dir\"", 64);
        // The child program creates its record file but not the folder, and would end with 90 if
        // this were missing.
        std::filesystem::create_directories(root.host("C:\\Records"));
        // Windows gives every process "windir"; the layer's processes inherit the test's.
        SetEnvironmentVariableA("windir", "C:\\Windows");
    }
    void TearDown() override {
        for (HANDLE p : started) {
            TerminateProcess(p, 0);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
    }
    // The trusted publisher entries: exactly these certificates.
    void Trust(const std::vector<const setuptest::Certificate*>& pins) {
        // Rewrites the three values on each call, so a pin from an earlier call does not stay
        // behind. Entries past the third certificate given are not written.
        for (int i = 0; i < 3; ++i)
            testsupport::reg_sz(kSettings, "TrustedPublisher" + std::to_string(i),
                                i < int(pins.size()) ? setuptest::TestPki::Pin(*pins[i]) : "");
    }
    DWORD Aid(const std::string& arguments) {
        // The old log is deleted first, so Log shows the latest run only. Text expected from an
        // earlier run has to be read before the next call.
        std::filesystem::remove(root.host(kLog));
        return setuptest::Run("\"" + install + "SetupAid64.exe\"" +
                              (arguments.empty() ? "" : " " + arguments));
    }
    std::string Log() { return setuptest::ReadText(root, kLog); }
    // A built file copied into the root and signed by the fixture's publisher.
    void PlaceSigned(const std::string& built, const std::string& target,
                     const setuptest::Certificate* signer = nullptr) {
        // The copy comes before the signing, because the signature is made for the file at its
        // place in the root, and a later copy would replace the file.
        setuptest::CopyTo(root, built, target);
        const auto& pki = Pki();
        setuptest::TestPki::Sign(root.host(target), signer ? *signer : pki.publisher,
                                 {&pki.intermediate, &pki.root});
    }
    void PlaceSetupLibrary(const std::string& built = "", const char* name = "NXWSet64.dll") {
        PlaceSigned(built.empty() ? testsupport::build_bin_dir() + "/NXWSet64.dll" : built,
                    std::string(kSetup) + name);
        setuptest::WriteText(root, std::string(kSetup) + name + ".settings", "");
        setuptest::WriteText(root, std::string(kSetup) + "fw.cfg", "setup file");
    }
    // Keeps whole lines, arguments included. The file grows over several runs, since Aid removes
    // only the log, so a test can check a sequence of runs at once.
    std::vector<std::string> Calls(const char* name = "NXWSet64.dll") {
        std::vector<std::string> out;
        std::istringstream in(setuptest::ReadText(root, std::string(kSetup) + name + ".calls"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Collects what the started programs wrote about themselves, one map per file. They may still
    // be running when the helper ends, so the folder is read again every 20 ms for up to 10
    // seconds, until the expected number is there.
    std::vector<std::map<std::string, std::string>> Records(size_t expected) {
        std::vector<std::map<std::string, std::string>> out;
        for (int i = 0; i < 500; ++i) {
            // Each pass reads the whole folder again, so the results of the previous pass must go,
            // or files would be counted twice.
            out.clear();
            for (const auto& e : std::filesystem::directory_iterator(root.host("C:\\Records"))) {
                std::istringstream in(
                    setuptest::ReadText(root, "C:\\Records\\" + e.path().filename().string()));
                std::map<std::string, std::string> record;
                // Splits at the first equals sign, so a command line that contains another one
                // stays whole.
                for (std::string line; std::getline(in, line);)
                    if (auto eq = line.find('='); eq != std::string::npos)
                        record[line.substr(0, eq)] = line.substr(eq + 1);
                // The command line is the last field the child writes, so a file without it is
                // still empty or unfinished and waits for the next pass.
                if (record.count("cmdline"))
                    out.push_back(record);
            }
            if (out.size() >= expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // nothing more comes
        return out;
    }
    void StartShell(const char* user, DWORD session) {
        HANDLE token =
            winlayer::new_token_handle(winlayer::make_logon_token(user, session), TOKEN_ALL_ACCESS);
        ASSERT_NE(token, nullptr);
        std::string line = "\"C:\\Windows\\explorer.exe\" sleep 60000";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                         nullptr, nullptr, &si, &pi));
        CloseHandle(pi.hThread);
        // The new process has its own reference to the token, so this handle can go.
        CloseHandle(token);
        started.push_back(pi.hProcess);
    }
    // Counts processes by image name until there are enough, for up to 60 seconds (3000 tries, 20
    // ms apart). A helper run before that could miss a session.
    void WaitForShells(DWORD count) {
        std::vector<DWORD> ids(1024);
        for (int i = 0; i < 3000; ++i) {
            DWORD found = 0, size = 0;
            PROCESSENTRY32 e{};
            // Process32First fails unless the structure's size is filled in beforehand.
            e.dwSize = sizeof e;
            HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
            for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e))
                found += _stricmp(e.szExeFile, "explorer.exe") == 0;
            CloseHandle(snap);
            (void)size;
            if (found >= count)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "shells did not start";
    }

    testsupport::TempRoot root;
    std::string install;
    std::vector<HANDLE> started;
};

TEST_F(SetupAid, CommandLineTable) {
    const std::string longValue(272, 'v');
    // The logged text tells the stages apart. A wrong count of words or an overlong value logs the
    // quoted form, a bad switch logs position 1 ("/i:" or the glued "/I:DV"), and a bad kind logs
    // position 2 ("dv"). Command lines that pass these checks reach the action, where a
    // combination that is not implemented ends with 0 or 1 depending on the switch.
    struct Case {
        std::string arguments;
        DWORD code;
        std::string logged;
    } cases[] = {
        {"", 2, "Wrong parameter: \""},
        {"/I:", 2, "Wrong parameter: \""},
        {"/I: DV a b c", 2, "Wrong parameter: \""},
        {"/i: DV a b", 2, "Wrong parameter: 1"},
        {"/I:DV a b", 2, "Wrong parameter: 1"},
        {"/I: dv a b", 2, "Wrong parameter: 2"},
        {"/I: DV " + longValue, 2, "Wrong parameter: \""},
        {"/D: DV a b", 0, "Not implemented (2)"},
        {"/La: DV a b", 0, "Not implemented (6)"},
        {"/I: EX C:\\x.exe", 1, "Not implemented (1)"},
        {"/L: EX", 1, "DoActionExecute - Wrong parameter"},
        {"/R: FW C:\\Setup fw.cfg", 1, "Not implemented (3)"},
        {"/U: EX C:\\x.exe", 1, "Not implemented (4)"},
    };
    // With the library in place, the "/R: FW" row cannot fail merely because there is none to
    // load.
    PlaceSetupLibrary();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(Aid(c.arguments), c.code);
        std::string log = Log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The code in the log must agree with the code the process returned.
        EXPECT_NE(log.find("WinMain - Return code (" + std::to_string(c.code) + ")"),
                  std::string::npos);
        // The closing line shows that the log was released before the process ended, on the error
        // paths too.
        EXPECT_NE(log.find("CLOG::Closing LogFile"), std::string::npos);
    }
}

TEST_F(SetupAid, EnclosingQuotesDropEachOnItsOwn) {
    // The name on the command line is looked up as a section with ".data" added, so "drv" finds
    // [drv.data]. An InfPath entry is enough for code 0, which keeps services out of this test.
    setuptest::WriteText(root, "C:\\Setup\\drv.ini", "[drv.data]\r\nInfPath=C:\\drv.inf\r\n");
    // Literal quotes reach the program as \" on the command line.
    struct Case {
        const char* name;
        DWORD code;
    } cases[] = {
        {"\\\"drv\\\"", 0}, {"\\\"drv", 0}, {"drv\\\"", 0}, {"\\\"\\\"drv", 1}, {"drv", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Aid(std::string("/I: DV ") + c.name + " \"C:\\Setup\\drv.ini\""), c.code);
    }
}

TEST_F(SetupAid, FirewallInstallUpgradeUninstall) {
    PlaceSetupLibrary();
    const std::string key = "7c1e5a90-3b2d-4f61-8e4a-0d9c2b7f6a13";
    EXPECT_EQ(Aid("/U: FW C:\\Setup fw.cfg"), 1u); // nothing installed yet
    EXPECT_NE(Log().find("Error (1605) return by function (NXW_Upgrade)"), std::string::npos);
    EXPECT_EQ(Aid("/I: FW C:\\Setup fw.cfg"), 0u);
    EXPECT_EQ(setuptest::ReadText(root, "C:\\Setup\\NXWSet64.dll.state"), "installed");
    // The folder is given with a closing backslash here and without one elsewhere; both reach the
    // library as C:\Setup\.
    EXPECT_EQ(Aid("/U: FW C:\\Setup\\ fw.cfg"), 0u);
    EXPECT_EQ(setuptest::ReadText(root, "C:\\Setup\\NXWSet64.dll.state"), "upgraded");
    EXPECT_EQ(Aid("/D: FW C:\\Setup fw.cfg"), 0u);
    EXPECT_EQ(setuptest::ReadText(root, "C:\\Setup\\NXWSet64.dll.state"), "removed");
    const std::string variable = "NXW_DefineSetupVariable QMHostclPath|C:\\Qm Dir|1";
    // Four runs in order, the refused upgrade included. The setup variable is defined before the
    // action in each of them. The uninstall call has its own shape: the file comes first, no
    // separate setup folder is passed, and the flags differ.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           variable,
                           "NXW_Upgrade C:\\Setup\\|C:\\Qm Dir|C:\\Setup\\fw.cfg|0x51c60f|" + key,
                           variable,
                           "NXW_Install C:\\Setup\\|C:\\Qm Dir|C:\\Setup\\fw.cfg|0x51c60f|" + key,
                           variable,
                           "NXW_Upgrade C:\\Setup\\|C:\\Qm Dir|C:\\Setup\\fw.cfg|0x51c60f|" + key,
                           variable,
                           "NXW_Uninstall C:\\Setup\\fw.cfg|C:\\Qm Dir|0x1400007|" + key,
                       }));
    // The library's answer reaches the log and the exit code.
    setuptest::WriteText(root, "C:\\Setup\\NXWSet64.dll.settings", "error.NXW_Install=1603\n");
    // The library's 1603 appears in the log only; the process itself ends with 1.
    EXPECT_EQ(Aid("/I: FW C:\\Setup fw.cfg"), 1u);
    EXPECT_NE(Log().find("Error (1603) return by function (NXW_Install)"), std::string::npos);
    // Another caller key (a setting) is passed as configured.
    setuptest::WriteText(root, "C:\\Setup\\NXWSet64.dll.settings", "");
    BYTE other[16] = {1};
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\SetupAid64", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, "CallerKey", 0, REG_BINARY, other, sizeof other);
    RegCloseKey(k);
    EXPECT_EQ(Aid("/I: FW C:\\Setup fw.cfg"), 1u);
    EXPECT_NE(Log().find("Error (5) return by function (NXW_Install)"), std::string::npos);
}

TEST_F(SetupAid, FirewallLibraryProblems) {
    const std::string lacking = testsupport::tests_bin_dir() + "/standin-lacking/";
    // The place functions run inside the loop, after the folder has been emptied. A row may
    // therefore leave the library out, use a build that lacks one function, skip the signing, or
    // provide only the older file name, which is accepted when it stands alone.
    struct Case {
        const char* what;
        std::function<void()> place;
        const char* arguments;
        DWORD code;
        const char* logged;
    } cases[] = {
        {"missing", [] {}, "/I: FW C:\\Setup fw.cfg", 1, "Error loading pluging"},
        {"incomplete", [&] { PlaceSetupLibrary(lacking + "NXW_Upgrade/NXWSet64.dll"); },
         "/I: FW C:\\Setup fw.cfg", 1, "Error loading pluging functions"},
        {"no setup variable function",
         [&] { PlaceSetupLibrary(lacking + "NXW_DefineSetupVariable/NXWSet64.dll"); },
         "/I: FW C:\\Setup fw.cfg", 1, "InstalarFW - Error loading pluging functions"},
        {"unsigned",
         [&] {
             // A plain copy without PlaceSigned: the file is the same one that works elsewhere, so
             // the missing signature is what makes the load fail.
             setuptest::CopyTo(root, testsupport::build_bin_dir() + "/NXWSet64.dll",
                               "C:\\Setup\\NXWSet64.dll");
         },
         "/I: FW C:\\Setup fw.cfg", 1, "Error loading pluging"},
        {"older name only",
         [&] { PlaceSetupLibrary(testsupport::build_bin_dir() + "/NXWSetup.dll", "NXWSetup.dll"); },
         "/I: FW C:\\Setup fw.cfg", 0, "WinMain - Return code (0)"},
        {"empty folder", [&] { PlaceSetupLibrary(); }, "/I: FW \"\" fw.cfg", 1,
         "DoActionFirewall - Wrong parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the library, its settings and the setup file together, so a row sees only what
        // its own function places.
        std::filesystem::remove_all(root.host("C:\\Setup"));
        c.place();
        EXPECT_EQ(Aid(c.arguments), c.code);
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
}

TEST_F(SetupAid, DriverSections) {
    // The content does not matter: a file by this name in the drivers folder is enough for the
    // service to be created.
    setuptest::WriteText(root, "C:\\Windows\\System32\\drivers\\qmflt.sys", "driver");
    setuptest::WriteText(
        root, "C:\\Setup\\drv.ini",
        "[qmflt.data]\r\nName=QmFlt\r\nDisplayName=Qm Filter\r\n"
        "BinaryName=qmflt.sys\r\nServiceGroup=FSFilter Activity Monitor\r\n"
        "[inf.data]\r\nInfPath=C:\\qm.inf\r\nName=QmInf\r\nBinaryName=qmflt.sys\r\n"
        "[escape.data]\r\nName=QmEsc\r\nBinaryName=..\\..\\..\\evil.sys\r\n"
        "[absent.data]\r\nName=QmAbsent\r\nBinaryName=absent.sys\r\n");
    EXPECT_EQ(Aid("/I: DV qmflt C:\\Setup\\drv.ini"), 0u) << Log();
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    // The service is looked up under the Name entry, QmFlt, not under the section name given on
    // the command line.
    SC_HANDLE s = OpenServiceA(scm, "QmFlt", SERVICE_QUERY_CONFIG);
    ASSERT_NE(s, nullptr);
    BYTE buffer[8192];
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigA(s, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer),
                                    sizeof buffer, &needed));
    // The strings that config points to lie in the same buffer, so the buffer must outlive the
    // checks below.
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
    // The section names no type, start mode or error control, so these three values come from the
    // helper itself.
    EXPECT_EQ(config->dwServiceType, DWORD(SERVICE_FILE_SYSTEM_DRIVER));
    EXPECT_EQ(config->dwStartType, DWORD(SERVICE_AUTO_START));
    EXPECT_EQ(config->dwErrorControl, DWORD(SERVICE_ERROR_NORMAL));
    // The section gives just the file name; the helper puts the system's drivers folder in front
    // of it.
    EXPECT_STREQ(config->lpBinaryPathName, "C:\\Windows\\System32\\drivers\\qmflt.sys");
    EXPECT_STREQ(config->lpLoadOrderGroup, "FSFilter Activity Monitor");
    EXPECT_STREQ(config->lpDisplayName, "Qm Filter");
    CloseServiceHandle(s);
    // An existing service is not changed: the creation fails.
    EXPECT_EQ(Aid("/I: DV qmflt C:\\Setup\\drv.ini"), 1u);
    EXPECT_NE(Log().find("CreateService (QmFlt,Qm Filter,FSFilter Activity Monitor,)"),
              std::string::npos);
    // The "inf" section has a name and a binary too, but its InfPath wins: code 0 and no service.
    // In "escape" the binary name climbs out of the drivers folder, in "absent" the file does not
    // exist, and both end with 1 and no service.
    struct Case {
        const char* name;
        DWORD code;
        const char* service;
    } cases[] = {{"inf", 0, "QmInf"},
                 {"escape", 1, "QmEsc"},
                 {"absent", 1, "QmAbsent"},
                 {"nosection", 1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Aid(std::string("/I: DV ") + c.name + " C:\\Setup\\drv.ini"), c.code);
        if (*c.service) {
            SC_HANDLE made = OpenServiceA(scm, c.service, SERVICE_QUERY_CONFIG);
            EXPECT_EQ(made, nullptr);
            if (made)
                CloseServiceHandle(made);
        }
    }
    EXPECT_NE(Log().find("GetPrivateProfileString (nosection.data,InfPath,,.....,"),
              std::string::npos);
    CloseServiceHandle(scm);
}

TEST_F(SetupAid, PublisherCheckTable) {
    const auto& pki = Pki();
    const std::string child = testsupport::tests_bin_dir() + "/setup_child";
    // The carried certificates travel inside the signature, while the pins are the ones the
    // settings trust. A pin may match the signer or a certificate above it, in any of the three
    // entries, but the chain has to be complete: with the intermediate pinned and not carried, the
    // start is refused. Carrying a pinned certificate does not help a signer that was not issued
    // under it.
    struct Case {
        const char* what;
        const setuptest::Certificate* signer; // null: unsigned
        std::vector<const setuptest::Certificate*> carried;
        std::vector<const setuptest::Certificate*> pins;
        bool tamper;
        DWORD code;
    } cases[] = {
        {"leaf pinned", &pki.publisher, {&pki.intermediate}, {&pki.publisher}, false, 0},
        {"intermediate pinned", &pki.publisher, {&pki.intermediate}, {&pki.intermediate}, false, 0},
        {"root pinned, third entry",
         &pki.publisher,
         {&pki.intermediate, &pki.root},
         {&pki.foreign_root, &pki.foreign_publisher, &pki.root},
         false,
         0},
        {"unsigned", nullptr, {}, {&pki.publisher}, false, 1},
        {"tampered", &pki.publisher, {&pki.intermediate}, {&pki.publisher}, true, 1},
        {"name only", &pki.foreign_publisher, {&pki.foreign_root}, {&pki.publisher}, false, 1},
        {"chain broken", &pki.publisher, {}, {&pki.intermediate}, false, 1},
        {"foreign signer carrying the pinned intermediate",
         &pki.foreign_publisher,
         {&pki.intermediate, &pki.foreign_root},
         {&pki.intermediate},
         false,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous row's program along with anything the signing left beside it, so
        // the unsigned row really starts without a signature.
        std::filesystem::remove_all(root.host("C:\\Prog Files"));
        // Old records would be counted as starts of the current row.
        for (const auto& e : std::filesystem::directory_iterator(root.host("C:\\Records")))
            std::filesystem::remove(e.path());
        setuptest::CopyTo(root, child, kProgram);
        if (c.signer)
            setuptest::TestPki::Sign(root.host(kProgram), *c.signer, c.carried);
        // Done after the signing: a single added byte must make the signature fail.
        if (c.tamper)
            std::ofstream(root.host(kProgram), std::ios::app | std::ios::binary) << "x";
        Trust(c.pins);
        EXPECT_EQ(Aid("/L: EX \"C:\\Prog Files\\rec.exe\""), c.code) << Log();
        auto records = Records(c.code == 0 ? 1 : 0);
        ASSERT_EQ(records.size(), c.code == 0 ? 1u : 0u);
        if (c.code == 0) {
            // The program receives its path in quotes, which matters because the path contains a
            // space.
            EXPECT_EQ(records[0]["cmdline"], "\"C:\\Prog Files\\rec.exe\"");
            // S-1-5-18 is the local system account.
            EXPECT_EQ(records[0]["sid"], "S-1-5-18"); // the helper's own account
        }
    }
}

TEST_F(SetupAid, RevocationListOfTheSettingsIsChecked) {
    const auto& pki = Pki();
    PlaceSigned(testsupport::tests_bin_dir() + "/setup_child", kProgram);
    // Pins the root, not the publisher, so the program is accepted through its chain, and the list
    // issued by the intermediate can then refuse the publisher.
    Trust({&pki.root});
    testsupport::reg_sz(kSettings, "RevocationList", "C:\\Trust\\issuer.crl");
    EXPECT_EQ(Aid("/L: EX \"C:\\Prog Files\\rec.exe\""), 0u); // named but absent: not checked
    std::filesystem::create_directories(root.host("C:\\Trust"));
    // A valid list that names no certificate, so the start goes through; the next list names the
    // publisher.
    setuptest::TestPki::WriteCrl(root.host("C:\\Trust\\issuer.crl"), pki.intermediate, nullptr);
    EXPECT_EQ(Aid("/L: EX \"C:\\Prog Files\\rec.exe\""), 0u);
    setuptest::TestPki::WriteCrl(root.host("C:\\Trust\\issuer.crl"), pki.intermediate,
                                 &pki.publisher);
    EXPECT_EQ(Aid("/L: EX \"C:\\Prog Files\\rec.exe\""), 1u);
    setuptest::WriteText(root, "C:\\Trust\\issuer.crl", "not a list");
    EXPECT_EQ(Aid("/L: EX \"C:\\Prog Files\\rec.exe\""), 1u); // unreadable: refused
    // Two of the four runs started the program: the one with the list absent and the one with the
    // empty list.
    EXPECT_EQ(Records(2).size(), 2u);
}

TEST_F(SetupAid, BuildSignedLibraryPassesTheDefaultPublishers) {
    for (int i = 0; i < 3; ++i) {
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\SetupAid64", 0,
                                KEY_WRITE, &k),
                  ERROR_SUCCESS);
        // With the values gone, not merely blank, the helper falls back on the publishers it was
        // built with.
        RegDeleteValueA(k, ("TrustedPublisher" + std::to_string(i)).c_str());
        RegCloseKey(k);
    }
    // The library comes with the signature file made by the build. PlaceSetupLibrary would sign it
    // again with the fixture's publisher, which is what the last step does to get a refusal.
    for (const char* file : {"NXWSet64.dll", "NXWSet64.dll.p7s"})
        setuptest::CopyTo(root, testsupport::build_bin_dir() + "/" + file,
                          std::string(kSetup) + file);
    setuptest::WriteText(root, "C:\\Setup\\fw.cfg", "setup file");
    EXPECT_EQ(Aid("/I: FW C:\\Setup fw.cfg"), 0u) << Log();
    // The fixture's publisher is not among the build's defaults.
    PlaceSetupLibrary();
    EXPECT_EQ(Aid("/I: FW C:\\Setup fw.cfg"), 1u);
}

TEST_F(SetupAid, OneStartPerInteractiveSession) {
    const std::string child = testsupport::tests_bin_dir() + "/setup_child";
    setuptest::CopyTo(root, child, "C:\\Windows\\explorer.exe");
    PlaceSigned(child, kProgram);
    // The setting has a different letter case and an argument, yet the shells must still be
    // recognised by the image name explorer.exe.
    testsupport::reg_sz("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Shell",
                        "Explorer.EXE /nologo");
    EXPECT_EQ(Aid("/La: EX \"C:\\Prog Files\\rec.exe\""), 1u); // nobody logged on
    EXPECT_TRUE(Records(0).empty());

    StartShell(kUserA, 1);
    // The second user gets two shells in one session, and that session must still see a single
    // start: three shells, two records.
    StartShell(kUserB, 2);
    StartShell(kUserB, 2);
    WaitForShells(3);
    EXPECT_EQ(Aid("/La: EX \"C:\\Prog Files\\rec.exe\""), 0u) << Log();
    auto records = Records(2);
    ASSERT_EQ(records.size(), 2u);
    // Keyed by account, so the checks below tie each user to the session the program ran in. The
    // size check above rules out a duplicate that the map would hide.
    std::map<std::string, std::string> sessionOf;
    for (auto& r : records) {
        sessionOf[r["sid"]] = r["session"];
        EXPECT_EQ(r["cmdline"], "\"C:\\Prog Files\\rec.exe\"");
    }
    EXPECT_EQ(sessionOf[kUserA], "1");
    EXPECT_EQ(sessionOf[kUserB], "2");
}

} // namespace
