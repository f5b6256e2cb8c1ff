// Child program of the setup helpers' tests.
//   setup_child sleep <ms>   sleeps, then ends with 0 (the shells of user sessions)
//   setup_child              writes C:\Records\<pid>.txt with the user, session and command line
//   setup_child hold <ms>    creates the installer's mutex Global\MutexVentanaLayerSetup,
//                            sleeps, ends with 0
//   setup_child find         exit 0 when the resident installer window is found, 1 when not,
//                            and when found, 2 when a message to it was refused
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
            LocalFree(s);
        }
    }
    CloseHandle(token);
    return text;
}

int Record() {
    DWORD session = 0xFFFFFFFF;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    char text[2048];
    int n = std::snprintf(text, sizeof text, "sid=%s\nsession=%u\ncmdline=%s\n", UserSid().c_str(),
                          unsigned(session), GetCommandLineA());
    std::string path = "C:\\Records\\" + std::to_string(GetCurrentProcessId()) + ".txt";
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return 90;
    DWORD put = 0;
    WriteFile(f, text, DWORD(n), &put, nullptr);
    CloseHandle(f);
    return 0;
}

int Find() {
    HWND w = FindWindowA("ClaseVentanaLayerSetup", "NombreVentanaLayerSetup");
    if (!w)
        return 1;
    return PostMessageA(w, 1026, 0, 0) ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "sleep") == 0) {
        Sleep(DWORD(std::strtoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) {
        HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\MutexVentanaLayerSetup");
        if (!m)
            return 3;
        Sleep(DWORD(std::strtoul(argv[2], nullptr, 10)));
        CloseHandle(m);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "find") == 0)
        return Find();
    return Record();
}
