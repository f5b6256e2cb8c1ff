// Stands in for a test program the service runs and waits for: appends its own file name to
// C:\ProgramData\GuardTest\probe.log and exits with the n-th number of probe.codes (n: the runs
// logged before it; 0 past the end or without the file).
#include "platform/win32.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string ReadAll(const char* path) {
    std::string out;
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return out;
    char buf[512];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0)
        out.append(buf, n);
    CloseHandle(f);
    return out;
}

} // namespace

int main(int, char** argv) {
    const char* log = "C:\\ProgramData\\GuardTest\\probe.log";
    std::string runs = ReadAll(log);
    size_t n = 0;
    for (char c : runs)
        n += c == '\n';
    std::vector<int> codes;
    std::string text = ReadAll("C:\\ProgramData\\GuardTest\\probe.codes");
    for (const char* p = text.c_str(); *p;) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p)
            break;
        codes.push_back(static_cast<int>(v));
        p = end;
    }
    std::string self = argv[0];
    size_t slash = self.find_last_of("\\/");
    if (slash != std::string::npos)
        self = self.substr(slash + 1);
    CreateDirectoryA("C:\\ProgramData\\GuardTest", nullptr);
    HANDLE f = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        const std::string line = self + "\n";
        DWORD written = 0;
        WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(f);
    }
    return n < codes.size() ? codes[n] : 0;
}
