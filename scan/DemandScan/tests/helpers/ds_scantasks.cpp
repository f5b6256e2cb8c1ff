// The recording task program of the launch tests, installed as ScanTasks.exe. It writes
// C:\Records\<pid>.txt with its command line, token user, session, working folder, desktop and
// the fields of the items file named by "/F:" (read as the library reads it). A LocalSystem
// task (instance 1) then creates the scan map as the first task does and stays for 20 s.
#include "common/demandscan_api.h"
#include "items_file.h"
#include "scan_map_fixture.h"
#include "security.h"

#include "platform/win32.h"

#include <cstdio>
#include <string>

using namespace demandscan;

int main(int, char**) {
    std::string line = GetCommandLineA();
    std::string items;
    size_t f = line.find("/F:\"");
    if (f != std::string::npos) {
        size_t end = line.find('"', f + 4);
        if (end != std::string::npos)
            items = line.substr(f + 4, end - f - 4);
    }
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    std::string sid = token ? TokenUserSid(token) : "";
    if (token)
        CloseHandle(token);
    DWORD session = 0xFFFFFFFF;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    char cwd[MAX_PATH + 1] = "";
    GetCurrentDirectoryA(sizeof cwd, cwd);
    STARTUPINFOA si;
    GetStartupInfoA(&si);

    DEMANDSCAN_DATOS_ANALISIS request{};
    ItemList list;
    uint32_t tasks = 0;
    bool loaded = !items.empty() && CargarFicheroItems(items.c_str(), &tasks, &request, &list);
    std::string text = "cmdline=" + line + "\nsid=" + sid + "\nsession=" + std::to_string(session) +
                       "\ncwd=" + cwd + "\ndesktop=" + (si.lpDesktop ? si.lpDesktop : "") +
                       "\nloaded=" + (loaded ? "1" : "0") + "\ntasks=" + std::to_string(tasks) +
                       "\ninstance=" + std::to_string(request.instance) +
                       "\nshow=" + std::to_string(request.showWindow) +
                       "\nhidden=" + std::to_string(request.hidden) + "\nid=" + request.scanId +
                       "\nitems=" + std::to_string(list.size()) + "\n";
    for (const auto& item : list)
        text += "item=" + std::to_string(item.type) + ":" + (item.path ? item.path : "") + "\n";
    std::string path = "C:\\Records\\" + std::to_string(GetCurrentProcessId()) + ".txt";
    std::string part = path + ".part";
    HANDLE out = CreateFileA(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return 90;
    DWORD put = 0;
    WriteFile(out, text.data(), DWORD(text.size()), &put, nullptr);
    CloseHandle(out);
    MoveFileExA(part.c_str(), path.c_str(), 0);
    if (loaded && request.instance == 1 && line.find("/IDScan:") != std::string::npos) {
        CStaticFileMap map;
        dstest::CreateTaskMap(map, request.scanId, 1, uint32_t(list.size()));
        Sleep(20000);
    }
    return 0;
}
