// Fixture of the agent plug-in tests: a temporary machine root with the product's install
// folder and the agent's folder (its AgentLocalUtils.dll stand-in in Common\), libraries
// copied in from the build, the recording manager service, and the test agent host.
#pragma once

#include "common/comunicacion.h"
#include "support/install.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace agenttest {

inline const std::string kInstall = "C:\\Program Files\\Qimra Software\\Qimra Shield Basic\\";
inline const std::string kAgent = "C:\\Program Files\\Qimra Security\\Agent\\";
inline const std::string kProductKey = "HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic";
inline const std::string kAgentKey = "HKLM\\SOFTWARE\\Qimra Security\\Corvane\\ClientSystem";

inline std::string ReadAll(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

class AgentRoot {
public:
    // installBuild: the whole build installed as the product installs it (install names the
    // folder); otherwise an empty install folder named in the product key.
    explicit AgentRoot(bool installBuild = false) {
        namespace fs = std::filesystem;
        if (installBuild) {
            install = testsupport::install_build();
        } else {
            fs::create_directories(root.host(kInstall));
            for (int view : {32, 64}) {
                testsupport::reg_sz(kProductKey, "Dir", kInstall, view);
                testsupport::reg_dword(kProductKey, "PRODUCT_ID", 1, view);
            }
        }
        fs::create_directories(root.host(kAgent + "Common"));
        testsupport::reg_sz(kAgentKey, "InstallPath", kAgent);
        InstallAgentUtilities();
    }
    ~AgentRoot() {
        for (HANDLE p : started) {
            TerminateProcess(p, 0);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
    }

    std::string host(const std::string& path) const { return root.host(path); }

    // Copies a file of the build (or of another host folder) into a Windows folder.
    void Install(const std::string& name, const std::string& folder = kInstall,
                 const std::string& from = "") {
        std::string src = (from.empty() ? testsupport::build_bin_dir() : from) + "/" + name;
        ASSERT_TRUE(std::filesystem::exists(src)) << src;
        std::filesystem::copy_file(src, root.host(folder + name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void InstallAgentUtilities(const std::string& from = "") {
        Install("AgentLocalUtils.dll", kAgent + "Common\\", from);
    }

    // A server OS (Windows Server 2003) for the rest of this root.
    static void MakeServer() {
        testsupport::reg_sz("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            "CurrentVersion", "5.2");
        testsupport::reg_sz("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                            "ProductType", "ServerNT");
    }

    // Starts the recording Comunicacion server as LocalSystem and waits for it.
    void StartRecordingManager() {
        namespace fs = std::filesystem;
        std::string idl = root.host("C:\\ProgramData\\GuardSvc\\GuardSvc.idl");
        fs::create_directories(fs::path(idl).parent_path());
        std::ofstream(idl) << kGuardSvcIdl;
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ITypeLib* lib = nullptr;
        ASSERT_EQ(LoadTypeLibEx(u"C:\\ProgramData\\GuardSvc\\GuardSvc.idl", REGKIND_REGISTER, &lib),
                  S_OK);
        lib->Release();
        CoUninitialize();
        fs::create_directories(root.host("C:\\Records"));
        setenv("WINLAYER_TEST_TIMES", "com_start=2000", 1);
        StartAs(testsupport::tests_bin_dir() + "/ds_comserver", "S-1-5-18", 0, "");
        for (int i = 0; i < 500 && ReadAll(ComLog()).find("ready") == std::string::npos; ++i)
            Sleep(20);
        ASSERT_NE(ReadAll(ComLog()).find("ready"), std::string::npos);
    }
    std::string ComLog() const { return root.host("C:\\Records\\com.log"); }
    // The manager calls recorded so far ("reload|<mask>", "language", ...).
    std::vector<std::string> ManagerCalls() const {
        std::vector<std::string> out;
        for (const std::string& l : Lines(ReadAll(ComLog())))
            if (l != "ready")
                out.push_back(l);
        return out;
    }

    HANDLE StartAs(const std::string& image, const char* user, DWORD session,
                   const std::string& args) {
        HANDLE token =
            winlayer::new_token_handle(winlayer::make_logon_token(user, session), TOKEN_ALL_ACCESS);
        std::string line = "\"" + image + "\" " + args;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                         nullptr, nullptr, &si, &pi))
            << GetLastError();
        CloseHandle(pi.hThread);
        CloseHandle(token);
        started.push_back(pi.hProcess);
        return pi.hProcess;
    }

    // Runs the test agent host with the arguments (each quoted) and answers its output lines.
    std::vector<std::string> Host(const std::vector<std::string>& args) {
        std::string cmd = "'" + testsupport::tests_bin_dir() + "/AgentHost.exe'";
        for (const std::string& a : args)
            cmd += " '" + a + "'";
        std::vector<std::string> lines;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return lines;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        hostExit = pclose(p);
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    testsupport::TempRoot root;
    std::string install = kInstall;
    std::vector<HANDLE> started;
    int hostExit = 0;
};

} // namespace agenttest
