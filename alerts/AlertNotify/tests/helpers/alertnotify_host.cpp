// Host program of the plug-in tests, run from a folder of a machine root that also holds
// AlertNotify.dll and an AlertSend.dll. It reads a case file (host path, first argument) of
// steps, one a line, and writes one line per step and per recorded send to the output file
// (second argument):
//   init | fini                      -> "init <rc>" / "fini <rc>"
//   mail <context> <event>           -> "mail <rc>"   (host paths of the records' bytes)
//   net <context> <event>            -> "net <rc>"
//   null-mail | null-net             -> the call with null records
//   control <command> <name> <value> -> AlertSend_TestControl of the loaded AlertSend.dll
//   sleep <ms>
//   hold <lock base> <ms>            -> another thread owns the process's named mutex for ms
//   abandon <lock base>              -> another thread takes it and ends without releasing
//   records                          -> "send <record>" per KLTALERT_SendAlert, then
//                                       "init-calls <n>" and "finish-calls <n>"
// In records "\n" is written as "\\n".
#include "AlertNotify.h"

#include "common/module_paths.h"

#include "platform/win32.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Control = int (*)(int, const char*, long long, char*, unsigned);

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Control SenderControl() {
    HMODULE m = GetModuleHandleA("AlertSend.dll");
    return m ? reinterpret_cast<Control>(GetProcAddress(m, "AlertSend_TestControl")) : nullptr;
}

struct Holder {
    std::string name;
    DWORD ms;
    HANDLE owned;
};

// Takes the named mutex, says so, keeps it `ms` (0: ends owning it, which abandons it).
DWORD WINAPI HoldLock(LPVOID p) {
    auto* h = static_cast<Holder*>(p);
    HANDLE m = CreateMutexA(nullptr, FALSE, h->name.c_str());
    WaitForSingleObject(m, INFINITE);
    const DWORD ms = h->ms;
    SetEvent(h->owned);
    if (ms == 0)
        return 0;
    Sleep(ms);
    ReleaseMutex(m);
    CloseHandle(m);
    return 0;
}

std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::ifstream steps(argv[1]);
    std::ofstream out(argv[2]);
    char folder[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, folder, sizeof folder);
    std::string plugin = folder;
    plugin = plugin.substr(0, plugin.find_last_of('\\') + 1) + "AlertNotify.dll";
    HMODULE lib = LoadLibraryExA(plugin.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib) {
        out << "load-failed " << GetLastError() << "\n";
        return 3;
    }
    auto init = reinterpret_cast<ALERTNOTIFY_INITIALIZE>(GetProcAddress(lib, "Initialize"));
    auto fini = reinterpret_cast<ALERTNOTIFY_FINALIZE>(GetProcAddress(lib, "Finalize"));
    auto mail = reinterpret_cast<ALERTNOTIFY_DOALERT>(GetProcAddress(lib, "DoMailAlert"));
    auto net = reinterpret_cast<ALERTNOTIFY_DOALERT>(GetProcAddress(lib, "DoNetAlert"));
    if (!init || !fini || !mail || !net) {
        out << "bind-failed\n";
        return 4;
    }
    // AlertSend.dll stays loaded for the record reads even after Finalize.
    char exe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string sender = exe;
    sender = sender.substr(0, sender.find_last_of('\\') + 1) + "AlertSend.dll";
    LoadLibraryExA(sender.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);

    std::vector<std::unique_ptr<Holder>> holders; // kept until the program ends
    std::string line;
    while (std::getline(steps, line)) {
        std::istringstream words(line);
        std::string step;
        words >> step;
        if (step == "init") {
            out << "init " << init() << "\n";
        } else if (step == "fini") {
            out << "fini " << fini() << "\n";
        } else if (step == "mail" || step == "net") {
            std::string c, e;
            words >> c >> e;
            const std::string context = ReadAll(c), event = ReadAll(e);
            const int rc = (step == "mail" ? mail : net)(context.data(), event.data());
            out << step << " " << rc << "\n";
        } else if (step == "null-mail" || step == "null-net") {
            std::string c;
            words >> c;
            const std::string context = ReadAll(c);
            const int a = (step == "null-mail" ? mail : net)(nullptr, context.data());
            const int b = (step == "null-mail" ? mail : net)(context.data(), nullptr);
            out << step << " " << a << " " << b << "\n";
        } else if (step == "control") {
            int command = 0;
            std::string name;
            long long value = 0;
            words >> command >> name >> value;
            Control control = SenderControl();
            out << "control " << (control ? control(command, name.c_str(), value, nullptr, 0) : -9)
                << "\n";
        } else if (step == "sleep") {
            int ms = 0;
            words >> ms;
            Sleep(DWORD(ms));
        } else if (step == "hold" || step == "abandon") {
            std::string base;
            DWORD ms = 0;
            words >> base >> ms;
            char name[32];
            AppendProcessIdToName(base.c_str(), name, sizeof name);
            holders.push_back(std::make_unique<Holder>(Holder{
                name, step == "hold" ? ms : 0, CreateEventA(nullptr, TRUE, FALSE, nullptr)}));
            Holder* h = holders.back().get();

            HANDLE t = CreateThread(nullptr, 0, HoldLock, h, 0, nullptr);
            WaitForSingleObject(h->owned, 10000);
            if (step == "abandon")
                WaitForSingleObject(t, 10000);
            CloseHandle(t);
            out << step << " " << name << "\n";
        } else if (step == "records") {
            Control control = SenderControl();
            if (!control) {
                out << "no-sender\n";
                continue;
            }
            const int count = control(6, "KLTALERT_SendAlert", 0, nullptr, 0);
            for (int i = 0; i < count; ++i) {
                std::vector<char> buffer(65536);
                control(7, "KLTALERT_SendAlert", i, buffer.data(), unsigned(buffer.size()));
                out << "send " << Escaped(buffer.data()) << "\n";
            }
            out << "init-calls " << control(5, "KLTALERT_InitAlertAsync", 0, nullptr, 0) << "\n";
            out << "finish-calls " << control(5, "KLTALERT_FinishAlert", 0, nullptr, 0) << "\n";
        }
        out.flush();
    }
    FreeLibrary(lib);
    out << "end\n";
    return 0;
}
