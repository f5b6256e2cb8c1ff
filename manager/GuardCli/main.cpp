// GuardCli.exe: the tray client of a session. "RegServer" / "UnregServer" (after "-" or "/")
// register or remove its AppID and type library and end; otherwise it runs until its window
// closes or the session ends.
#include "client.h"
#include "registration.h"

#include "common/security_helpers.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace {

bool Switch(int argc, char** argv, const char* word) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if ((a[0] == '-' || a[0] == '/') && strcasecmp(a + 1, word) == 0)
            return true;
    }
    return false;
}

// Calls into this process (the manager's events) from SYSTEM, Administrators and this user
// only; owner and group those of the token.
void InitializeSecurity() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return;
    PSID user = nullptr;
    char* text = nullptr;
    if (GetTokenUserSidCopy(token, &user) && SidToString(user, &text)) {
        std::string sddl = std::string("O:") + text + "G:" + text +
                           "D:(A;;0x1;;;SY)(A;;0x1;;;BA)(A;;0x1;;;" + text + ")";
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), 1, &sd, nullptr)) {
            CoInitializeSecurity(sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                 RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
            LocalFree(sd);
        }
    }
    if (text)
        LocalFree(text);
    if (user)
        HeapFree(GetProcessHeap(), 0, user);
    CloseHandle(token);
}

} // namespace

int main(int argc, char** argv) {
    SetProcessShutdownParameters(256, 0);
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return 1;
    const bool reg = Switch(argc, argv, "RegServer");
    if (reg || Switch(argc, argv, "UnregServer")) {
        HRESULT hr = guardcli::RegisterServer(reg);
        CoUninitialize();
        return FAILED(hr) ? 1 : 0;
    }
    InitializeSecurity();
    int exitCode = 0;
    {
        guardcli::CDeskWardCliente client;
        if (!client.Inicializar(GetModuleHandleA(nullptr), &exitCode)) {
            CoUninitialize();
            return exitCode ? exitCode : 1;
        }
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    CoUninitialize();
    return 0;
}
