// LayerSetup64.exe: installs, removes or reinstalls the 64-bit layered provider through
// LayerSetup64.dll, or stays resident ("RESIDENTE"). One instance per machine, under a named
// mutex only LocalSystem and Administrators may open. Exit codes: 0 done, 1 failed or refused,
// 3 another instance is running.
#include "layer_installer.h"
#include "resident.h"

#include "platform/win32.h"

#include <string>

extern const char kSelfProtectionLibrary[] = "KLTSHLD.DLL";

namespace layersetup64 {
namespace {

constexpr char kMutexName[] = "Global\\MutexVentanaLayerSetup";
constexpr int kBusy = 3;

// The command-line text after the program name and the blanks that follow it.
std::string CommandText() {
    const char* line = GetCommandLineA();
    if (!line)
        return {};
    const char* p = line;
    if (*p == '"') {
        ++p;
        while (*p && *p != '"')
            ++p;
        if (*p == '"')
            ++p;
    } else {
        while (*p && *p != ' ' && *p != '\t')
            ++p;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

bool OursOnly(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// True when the existing mutex is one an instance of this program made: its owner, when it has
// one, is LocalSystem or the Administrators, and its access list admits nobody else. A mutex
// that another account made first (with its default security) is refused.
bool MadeByUs(HANDLE mutex) {
    BYTE buffer[2048];
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(mutex, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 buffer, sizeof buffer, &needed))
        return false;
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    if (GetSecurityDescriptorOwner(buffer, &owner, &defaulted) && owner && !OursOnly(owner))
        return false;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(buffer, &present, &dacl, &defaulted) || !present || !dacl)
        return false;
    ACL_SIZE_INFORMATION size{};
    if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation) || size.AceCount == 0)
        return false;
    for (DWORD i = 0; i < size.AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return false;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
            !OursOnly(reinterpret_cast<PSID>(&allowed->SidStart)))
            return false;
    }
    return true;
}

bool Reinstall() {
    DWORD diagnosis = 0;
    bool removed = CallLayerInstaller(Operation::kUninstall, diagnosis);
    bool installed = CallLayerInstaller(Operation::kInstall, diagnosis);
    return removed && installed;
}

bool Run(const std::string& command) {
    DWORD diagnosis = 0;
    if (command == "INSTALAR") {
        if (CallLayerInstaller(Operation::kInstall, diagnosis) && diagnosis <= 1)
            return true;
        return Reinstall();
    }
    if (command == "DESINSTALAR")
        return CallLayerInstaller(Operation::kUninstall, diagnosis);
    if (command == "REINSTALAR")
        return Reinstall();
    if (command == "RESIDENTE")
        return RunResident();
    return false;
}

int Main() {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;GA;;;SY)(A;;GA;;;BA)", 1, &sd,
                                                              nullptr))
        return 1;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE mutex = CreateMutexA(&sa, FALSE, kMutexName);
    DWORD error = GetLastError();
    LocalFree(sd);
    if (!mutex)
        return 1;
    if (error == ERROR_ALREADY_EXISTS) {
        // Another instance works: a caller must not take its run for this one's success. A
        // mutex made by anyone else is refused.
        int code = MadeByUs(mutex) ? kBusy : 1;
        CloseHandle(mutex);
        return code;
    }
    bool ok = Run(CommandText());
    CloseHandle(mutex);
    return ok ? 0 : 1;
}

} // namespace
} // namespace layersetup64

int main() {
    try {
        return layersetup64::Main();
    } catch (...) {
        return 1;
    }
}
