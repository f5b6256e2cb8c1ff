// Child program of the process tests. Usage:
//   proc_child exit <code>           ends with ExitProcess(code)
//   proc_child sleep <ms> [code]     sleeps, then ends with code (default 7)
//   proc_child report <host file> [args...]
//                                    writes what it sees as "key=value" lines, then ends with 0
#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string env_value(const char* name) {
    char buf[1024];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    return n && n < sizeof buf ? std::string(buf, n) : std::string("<none>");
}

int report(const char* path) {
    FILE* f = std::fopen(path, "w");
    if (!f)
        return 90;
    char cwd[MAX_PATH + 1] = {};
    GetCurrentDirectoryA(sizeof cwd, cwd);
    STARTUPINFOA si;
    GetStartupInfoA(&si);
    DWORD session = 0xFFFFFFFF;
    ProcessIdToSessionId(static_cast<DWORD>(getpid()), &session);
    std::fprintf(f, "cmdline=%s\n", GetCommandLineA());
    std::fprintf(f, "cwd=%s\n", cwd);
    std::fprintf(f, "var=%s\n", env_value("PROC_TEST_VAR").c_str());
    std::fprintf(f, "desktop=%s\n", si.lpDesktop ? si.lpDesktop : "<null>");
    std::fprintf(f, "title=%s\n", si.lpTitle ? si.lpTitle : "<null>");
    std::fprintf(f, "show=%u flags=%u\n", (unsigned)si.wShowWindow, (unsigned)si.dwFlags);
    std::fprintf(f, "session=%u\n", (unsigned)session);
    std::fprintf(f, "user=%s\n", env_value("WINLAYER_USER_SID").c_str());
    std::fprintf(f, "pid=%u\n", (unsigned)getpid());
    std::fclose(f);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "exit") == 0)
        ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 0)));
    if (argc >= 3 && std::strcmp(argv[1], "sleep") == 0) {
        usleep(static_cast<useconds_t>(std::strtoul(argv[2], nullptr, 10)) * 1000);
        return argc >= 4 ? std::atoi(argv[3]) : 7;
    }
    if (argc >= 3 && std::strcmp(argv[1], "report") == 0)
        return report(argv[2]);
    return 99;
}
