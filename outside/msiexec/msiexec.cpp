// Stand-in of the Windows Installer program (there is no installer service here), installed by
// tests as C:\Windows\System32\msiexec.exe of the machine root. It appends its command line to
// msiexec.log beside it and exits with the code that msiexec.ini beside it names
// ([Test] ExitCode=<n>, default 0); it changes nothing else.
#include "platform/win32.h"

#include <string>

int main() {
    char folder[MAX_PATH] = "";
    GetSystemDirectoryA(folder, sizeof folder);
    std::string base = std::string(folder) + "\\msiexec.";
    std::string line = std::string(GetCommandLineA()) + "\n";
    HANDLE log = CreateFileA((base + "log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, 0, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        DWORD put = 0;
        WriteFile(log, line.data(), DWORD(line.size()), &put, nullptr);
        CloseHandle(log);
    }
    // The full code reaches the waiting parent only through ExitProcess.
    ExitProcess(GetPrivateProfileIntA("Test", "ExitCode", 0, (base + "ini").c_str()));
}
