// Child program of the session-launch tests. Usage:
//   session_child sleep <ms>          sleeps, then ends with 0 (shells and sleepers)
//   session_child record <folder>     writes <folder>\<pid>.txt with what it runs as, ends with 0
#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string UserSid() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return "<none>";
    BYTE buffer[256];
    DWORD size = sizeof buffer;
    std::string text = "<none>";
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        LPSTR s = nullptr;
        if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &s)) {
            text = s;
            // The system allocated this string; it is freed only after text has its copy.
            LocalFree(s);
        }
    }
    CloseHandle(token);
    return text;
}

int Record(const char* folder) {
    char cwd[MAX_PATH + 1] = {};
    GetCurrentDirectoryA(sizeof cwd, cwd);
    STARTUPINFOA si;
    GetStartupInfoA(&si);
    // Stays in place if the lookup fails, and is then printed as 4294967295.
    DWORD session = 0xFFFFFFFF;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    char profile[MAX_PATH] = "<none>";
    GetEnvironmentVariableA("USERPROFILE", profile, sizeof profile);
    char text[2048];
    int n = std::snprintf(text, sizeof text,
                          "sid=%s\nsession=%u\ndesktop=%s\nprofile=%s\ncwd=%s\ncmdline=%s\n",
                          UserSid().c_str(), static_cast<unsigned>(session),
                          si.lpDesktop ? si.lpDesktop : "<null>", profile, cwd, GetCommandLineA());
    // The folder comes without a trailing backslash. The process id keeps children that share a
    // folder apart: process 1234 writes 1234.txt.
    std::string path = std::string(folder) + "\\" + std::to_string(GetCurrentProcessId()) + ".txt";
    // Share mode 0 keeps other processes from opening the file until it is closed, so they cannot
    // read a half-written record.
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return 90;
    DWORD put = 0;
    WriteFile(f, text, static_cast<DWORD>(n), &put, nullptr);
    CloseHandle(f);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "sleep") == 0) {
        Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "record") == 0)
        return Record(argv[2]);
    // Exit code 2 marks an unknown or incomplete command line, apart from the 90 of a record file
    // that could not be created.
    return 2;
}
