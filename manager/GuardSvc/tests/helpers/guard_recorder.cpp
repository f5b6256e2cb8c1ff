// Stands in for a program the service starts: appends one line with its arguments, session,
// user and current folder to C:\ProgramData\GuardTest\recorder.log, then ends.
#include "platform/win32.h"

#include <string>

// Gathers facts about its own process into one line of the form
// args=...|session=...|user=...|cwd=... and appends it to the log, so a reader can tell how it was
// started. A session or user that cannot be read keeps its default, 0 or "?", and the line is
// still written; exit code 1 means the log could not be opened.
int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? " " : "") + argv[i];
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    HANDLE token = nullptr;
    std::string sid = "?";
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        BYTE buf[256];
        DWORD size = 0;
        if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) {
            char* text = nullptr;
            if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
                sid = text;
                LocalFree(text);
            }
        }
        CloseHandle(token);
    }
    char cwd[MAX_PATH] = {};
    GetCurrentDirectoryA(sizeof cwd, cwd);
    std::string text = "args=" + line + "|session=" + std::to_string(session) + "|user=" + sid +
                       "|cwd=" + cwd + "\n";
    CreateDirectoryA("C:\\ProgramData\\GuardTest", nullptr);
    // FILE_APPEND_DATA without FILE_WRITE_DATA puts the write at the end of the file, so the lines
    // of earlier runs stay.
    HANDLE f = CreateFileA("C:\\ProgramData\\GuardTest\\recorder.log", FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    return 0;
}
