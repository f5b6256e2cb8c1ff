// A machine root with the build installed for the manager service: product characteristics,
// the resident-protection library's identification and journal, a trust store naming the
// programs the tests let the service start, and the service registered and started through
// the layer's control manager.
#pragma once

#include "chp_fixture.h"
#include "kernel/paths.h"
#include "support/install.h"
#include "support/machine_root.h"
#include "advapi/token.h"
#include "advapi/accounts.h"

#include "platform/win32.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace guardtest {

inline const char kService[] = "Qimra Software Controller";
inline const char kLiveGuardKey[] = "HKLM\\Software\\Qimra Software\\LiveGuard";
inline const char kProductKey[] = "HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic";

// The digest comes out as lower-case hex, two digits per byte, so 64 characters for SHA-256. A
// file that cannot be opened reads as no data and yields the digest of empty input, not an error.
inline std::string Sha256(const std::string& hostFile) {
    std::ifstream in(hostFile, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

// A missing file and an empty one both give an empty vector.
inline std::vector<std::string> Lines(const std::string& hostFile) {
    std::vector<std::string> out;
    std::ifstream in(hostFile);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

// The members are constructed before the constructor body runs, so the machine root already exists
// when the build is installed into it and the registry is written.
class GuardRoot {
public:
    // Installs the build, the characteristics file (every module present unless `absent`
    // lists it), the identification and the trust store.
    explicit GuardRoot(std::vector<uint32_t> absent = {}) {
        folder = testsupport::install_build();
        chptest::File f;
        f.product("Basic", 1, 0);
        for (uint32_t id : absent)
            f.integer(id, 0);
        chptest::write(root, folder + "Qimra.chp", f.bytes());
        // 77 times "5a" makes 154 hex digits, a block of 77 bytes.
        std::string block;
        for (int i = 0; i < 77; ++i)
            block += "5a";
        Reg("binary", kLiveGuardKey, "ClientBlock", block);
        testsupport::reg_dword(kLiveGuardKey, "ClientCheck", 0x1234);
        testsupport::reg_dword(kLiveGuardKey, "Journal", 1);
        // Programs the service may start: the recorder under the names it starts.
        std::string recorder = testsupport::tests_bin_dir() + "/guard_recorder";
        for (const char* name : {"ScanTasks.exe", "RepairTool.exe"})
            Copy(recorder, folder + name);
        // One line per program, the digest and then the name. The digests are taken from the
        // installed copies, so this has to follow the copying above; a test that later replaces
        // one of these programs leaves its line stale.
        std::ofstream store(root.host(folder + "KltVTS.Dat"));
        for (const char* name : {"ScanTasks.exe", "RepairTool.exe", "GuardSvc.exe"})
            store << Sha256(root.host(folder + name)) << " " << name << "\n";
        // The same bytes as ScanTasks.exe, so its digest does occur in the store; what the store
        // lacks is a line with this name.
        Copy(testsupport::tests_bin_dir() + "/guard_recorder", folder + "Untrusted.exe");
    }

    // The source is a host path, the target a Windows path that the root maps. The mode is set
    // explicitly so that the copy is executable whatever the source's mode was. A failing copy
    // throws.
    void Copy(const std::string& hostSource, const std::string& windowsTarget) {
        std::filesystem::copy_file(hostSource, root.host(windowsTarget),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(root.host(windowsTarget), std::filesystem::perms::owner_all);
    }

    static void Reg(const std::string& type, const std::string& key, const std::string& name,
                    const std::string& value) {
        // The single quotes keep the shell from touching the backslashes and spaces of key, name
        // and value, so none of them may contain a single quote itself. The assertion leaves only
        // this function; the caller carries on after a failure.
        std::string cmd = testsupport::tests_bin_dir() + "/../tools/winroot reg set '" + key +
                          "' '" + name + "' " + type + " '" + value + "' >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    // Runs GuardSvc.exe with the arguments and waits for it.
    DWORD RunProgram(const std::string& args) {
        std::string line = "\"" + folder + "GuardSvc.exe\" " + args;
        // CreateProcessA may write to its command line, hence a mutable, terminated copy.
        std::vector<char> cmd(line.begin(), line.end());
        cmd.push_back('\0');
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi))
            return 0xFFFFFFFF;
        // A program still running after 20 s is not ended; the exit code then reads STILL_ACTIVE
        // (259), so a caller expecting 0 still fails. 0xFFFFFFFF above means it never started.
        WaitForSingleObject(pi.hProcess, 20000);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
    }

    // Reads the log afresh on each call; empty while there is no log.
    std::string Journal() const {
        std::ifstream in(root.host("C:\\ProgramData\\LiveGuard\\journal.log"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    testsupport::TempRoot root;
    std::string folder;
};

// The service through the control manager.
class Service {
public:
    // The service must be registered already, which the tests do with RunProgram("/Service").
    // Otherwise h stays null: Start answers false, State and Pid answer 0, and WaitState runs into
    // its bound.
    Service() {
        scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (scm)
            h = OpenServiceA(scm, kService, SERVICE_ALL_ACCESS);
    }
    // Kills a service that a test left running, so that it does not outlive the test. The check
    // for a process id above 0 matters: kill with 0 would signal the test's own process group.
    ~Service() {
        SERVICE_STATUS_PROCESS st{};
        DWORD needed = 0;
        if (h &&
            QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                                 sizeof st, &needed) &&
            st.dwProcessId > 0 && st.dwCurrentState != SERVICE_STOPPED)
            ::kill(static_cast<pid_t>(st.dwProcessId), SIGKILL);
        if (h)
            CloseServiceHandle(h);
        if (scm)
            CloseServiceHandle(scm);
    }
    bool Start() { return h && StartServiceA(h, 0, nullptr); }
    // 0 is none of the SERVICE_ states, the lowest being SERVICE_STOPPED with 1, so it marks a
    // failed query; `out` is then left untouched.
    DWORD State(SERVICE_STATUS* out = nullptr) {
        SERVICE_STATUS st{};
        if (!h || !QueryServiceStatus(h, &st))
            return 0;
        if (out)
            *out = st;
        return st.dwCurrentState;
    }
    // Waits (bounded by ms) for the state; the elapsed milliseconds, or -1.
    long WaitState(DWORD state, DWORD ms) {
        // Polls every 20 ms, so a state held for less can be missed. An immediate match may answer
        // 0, so callers test for >= 0, not for true.
        ULONGLONG start = GetTickCount64();
        while (GetTickCount64() - start < ms) {
            if (State() == state)
                return static_cast<long>(GetTickCount64() - start);
            Sleep(20);
        }
        return -1;
    }
    DWORD Pid() {
        SERVICE_STATUS_PROCESS st{};
        DWORD needed = 0;
        if (!h || !QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                                        sizeof st, &needed))
            return 0;
        return st.dwProcessId;
    }
    SC_HANDLE scm = nullptr, h = nullptr;
};

// A client process under a token (null: this process's own).
struct Identity {
    std::string sid; // empty: LocalSystem
    // Used only together with a sid.
    DWORD session = 0;
};

class Client {
public:
    Client(const Identity& who, const std::string& out, const std::vector<std::string>& args) {
        // The token is put on the test process itself just for the creation of the child, and
        // reset below whether or not that succeeded.
        if (!who.sid.empty())
            winlayer::set_process_token(winlayer::make_logon_token(who.sid, who.session));
        // The output path becomes the client's argv[1] and args[0] its command. Quoting keeps
        // spaces and empty arguments intact, but quotes inside an argument are not escaped.
        std::string line = "\"" +
                           winlayer::windows_path(testsupport::tests_bin_dir() + "/guard_client") +
                           "\" \"" + out + "\"";
        for (const std::string& a : args)
            line += " \"" + a + "\"";
        std::vector<char> cmd(line.begin(), line.end());
        cmd.push_back('\0');
        STARTUPINFOA si{};
        si.cb = sizeof si;
        started_ = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &si, &pi_) != FALSE;
        if (!who.sid.empty())
            winlayer::reset_process_token();
    }
    ~Client() {
        if (started_) {
            if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(pi_.hProcess, 9);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
    }
    bool Wait(DWORD ms) {
        return started_ && WaitForSingleObject(pi_.hProcess, ms) == WAIT_OBJECT_0;
    }
    // Ends the client abruptly: an advising one gets no chance to call Unadvise or Release. The
    // handles stay open for the destructor.
    void Kill() {
        if (started_)
            TerminateProcess(pi_.hProcess, 9);
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION pi_{};
};

// Runs one client call to its end (bounded) and answers its output line.
inline std::string Call(const Identity& who, const std::string& hostOut,
                        const std::vector<std::string>& args, DWORD ms = 20000) {
    // The client appends to its output file, so a line from an earlier call would otherwise pass
    // for this call's answer.
    std::filesystem::remove(hostOut);
    Client c(who, hostOut, args);
    // Also the answer when the client could not be started. On a real timeout the destructor of
    // `c` terminates it.
    if (!c.Wait(ms))
        return "timeout";
    auto l = Lines(hostOut);
    // Only the last line counts: for "twice" that is the "second" one. Empty means the client
    // ended without writing.
    return l.empty() ? "" : l.back();
}

} // namespace guardtest
