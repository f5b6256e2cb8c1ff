// Stand-in of the splash program KLTW.EXE: it shows nothing here; it appends its command line
// (for example "\"C:\...\KLTW.EXE\" /TIEMPO:3") to KLTW.log beside itself and exits with 0.
#include "platform/win32.h"

#include <string>

int main() {
    char path[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string log = path;
    size_t slash = log.rfind('\\');
    log = (slash == std::string::npos ? std::string() : log.substr(0, slash + 1)) + "KLTW.log";
    std::string line = std::string(GetCommandLineA()) + "\r\n";
    HANDLE file = CreateFileA(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD put = 0;
        WriteFile(file, line.data(), DWORD(line.size()), &put, nullptr);
        CloseHandle(file);
    }
    return 0;
}
