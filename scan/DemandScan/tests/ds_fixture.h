// Fixtures of the on-demand scan tests: a temporary machine root with the install folder named
// in the product key, and small builders of requests and items.
#pragma once

#include "common/comunicacion.h"
#include "common/demandscan_api.h"
#include "common/registry_helpers.h"
#include "support/install.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace dstest {

inline const std::string kInstall = "C:\\Program Files\\Qimra\\";

class Root {
public:
    Root() {
        std::filesystem::create_directories(root.host(kInstall));
        testsupport::reg_sz(std::string("HKLM\\") + kProductKeyPath, "Dir", kInstall, 32);
    }
    std::string host(const std::string& path) const { return root.host(path); }
    testsupport::TempRoot root;
};

inline DEMANDSCAN_DATOS_ANALISIS Request(const char* id, bool hidden = false,
                                         const char* config = "") {
    DEMANDSCAN_DATOS_ANALISIS r{};
    std::strcpy(r.scanId, id);
    std::strcpy(r.configFile, config);
    r.hidden = hidden;
    return r;
}

inline DEMANDSCAN_ITEM Item(uint32_t type, const char* path, uint32_t kind = 0,
                            uint32_t detail = 0) {
    return DEMANDSCAN_ITEM{type, const_cast<char*>(path), kind, detail};
}

// Starts `image` (a Windows path) with `args` as `user` in `session`; the process handle, null
// (and a failed expectation) when it does not start.
inline HANDLE StartAs(const std::string& image, const char* user, DWORD session,
                      const std::string& args) {
    HANDLE token =
        winlayer::new_token_handle(winlayer::make_logon_token(user, session), TOKEN_ALL_ACCESS);
    EXPECT_NE(token, nullptr);
    std::string line = "\"" + image + "\" " + args;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                     nullptr, nullptr, &si, &pi))
        << GetLastError();
    if (pi.hThread)
        CloseHandle(pi.hThread);
    CloseHandle(token);
    return pi.hProcess;
}

// Writes the manager service's type library into the root and registers it, as the service's
// setup does (COM initialised by the caller): the test server of class Comunicacion needs it.
inline bool RegisterManagerTypeLibrary(const testsupport::TempRoot& root) {
    const std::string idl = root.host("C:\\ProgramData\\GuardSvc\\GuardSvc.idl");
    std::filesystem::create_directories(std::filesystem::path(idl).parent_path());
    std::ofstream(idl) << kGuardSvcIdl;
    ITypeLib* lib = nullptr;
    if (LoadTypeLibEx(u"C:\\ProgramData\\GuardSvc\\GuardSvc.idl", REGKIND_REGISTER, &lib) != S_OK)
        return false;
    lib->Release();
    return true;
}

// Whether the session's shell, a process "explorer.exe", is listed.
inline bool ShellListed() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32First(snapshot, &entry); more && !found;
         more = Process32Next(snapshot, &entry))
        found = _stricmp(entry.szExeFile, "explorer.exe") == 0;
    CloseHandle(snapshot);
    return found;
}

} // namespace dstest
