// Set-up shared by the manager-service benchmarks: a program run through the layer, and a
// machine root with the build installed as the product "Basic", its LiveGuard client block and
// the service registered.
#pragma once

#include "advapi/accounts.h"
#include "chp_fixture.h"
#include "support/install.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include "platform/win32.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace guardbench {

inline constexpr char kService[] = "Qimra Software Controller";

// Runs a program (under a user's token in a session when sid is given), waiting up to a minute
// for it unless wait is false.
inline void Run(const std::string& line, const std::string& sid = "", DWORD session = 0,
                bool wait = true) {
    if (!sid.empty())
        winlayer::set_process_token(winlayer::make_logon_token(sid, session));
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL ok =
        CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    if (!sid.empty())
        winlayer::reset_process_token();
    if (!ok)
        return;
    if (wait)
        WaitForSingleObject(pi.hProcess, 60000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

// Installs the build into the root as the product, writes the LiveGuard client block and
// registers the service; answers the install folder.
inline std::string InstallService(testsupport::TempRoot& root) {
    std::string folder = testsupport::install_build();
    chptest::File f;
    f.product("Basic", 1, 0);
    chptest::write(root, folder + "Qimra.chp", f.bytes());
    HKEY k;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\LiveGuard", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &k, nullptr);
    BYTE block[77];
    std::fill(std::begin(block), std::end(block), BYTE(0x5A));
    DWORD check = 0x1234;
    RegSetValueExA(k, "ClientBlock", 0, REG_BINARY, block, sizeof block);
    RegSetValueExA(k, "ClientCheck", 0, REG_DWORD, reinterpret_cast<BYTE*>(&check), 4);
    RegCloseKey(k);
    Run("\"" + folder + "GuardSvc.exe\" /Service");
    return folder;
}

} // namespace guardbench
