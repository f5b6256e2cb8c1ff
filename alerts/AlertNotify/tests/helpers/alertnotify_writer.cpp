// Writer of the end-to-end tests, run from the install folder (so the plug-in's host program
// folder holds AlertSend.dll):
//   anwriter dispatch <packet file> <output>  binds IMBRIDGE.DLL through the common library's
//       loader, dispatches the packet on a new manager handle and terminates it; writes
//       "dispatch <rc>", "terminate <rc>", then "<export> <record>" per record of the
//       stand-in's remote path (Initialize, DoMailAlert, DoNetAlert, Finalize) and "end".
//   anwriter trap <text file> <output>        posts the text as an SNMP trap (mode 64 to
//       127.0.0.1) through AlertSend.dll's queue; writes "post <rc>", "finish <rc>", "end".
// Files are host paths.
#include "AlertSend.h"

#include "common/imbridge_mod.h"
#include "common/module_paths.h"

#include "platform/win32.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int Dispatch(const std::string& packet, std::ofstream& out) {
    if (IMBRIDGE_MOD_Inicializar(nullptr, nullptr, 0, nullptr) != 0) {
        out << "bind-failed\n";
        return 3;
    }
    HANDLE manager = IMBRIDGE_MOD_ImInitializeInterfaceManager();
    out << "dispatch " << IMBRIDGE_MOD_ImDispatchRequest(manager, packet.data()) << "\n";
    out << "terminate " << IMBRIDGE_MOD_ImTerminateInterfaceManager(manager) << "\n";
    using Control = int (*)(int, const char*, long long, char*, unsigned);
    HMODULE bridge = GetModuleHandleA("IMBRIDGE.DLL");
    auto control = bridge
                       ? reinterpret_cast<Control>(GetProcAddress(bridge, "IMBRIDGE_TestControl"))
                       : nullptr;
    for (const char* name : {"Initialize", "DoMailAlert", "DoNetAlert", "Finalize"}) {
        const int count = control ? control(6, name, 0, nullptr, 0) : 0;
        for (int i = 0; i < count; ++i) {
            char text[256] = {};
            control(7, name, i, text, sizeof text);
            out << name << " " << text << "\n";
        }
    }
    IMBRIDGE_MOD_Finalizar();
    return 0;
}

int Trap(const std::string& text, std::ofstream& out) {
    char folder[MAX_PATH] = {};
    if (!GetExeDir(folder))
        return 3;
    HMODULE lib = LoadLibraryExA((std::string(folder) + "AlertSend.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib) {
        out << "load-failed\n";
        return 3;
    }
    auto init = reinterpret_cast<decltype(&KLTALERT_InitAlertAsync)>(
        GetProcAddress(lib, "KLTALERT_InitAlertAsync"));
    auto post =
        reinterpret_cast<decltype(&KLTALERT_PostAlert)>(GetProcAddress(lib, "KLTALERT_PostAlert"));
    auto finish = reinterpret_cast<decltype(&KLTALERT_FinishAlert)>(
        GetProcAddress(lib, "KLTALERT_FinishAlert"));
    auto idle = reinterpret_cast<decltype(&QueryThread)>(GetProcAddress(lib, "QueryThread"));
    if (!init || !post || !finish || !idle)
        return 4;
    init();
    out << "post "
        << post(64, nullptr, text.c_str(), 0, "127.0.0.1", nullptr, nullptr, nullptr, 0, nullptr,
                nullptr, nullptr)
        << "\n";
    // The finish drops what still waits: let the worker take the trap first.
    for (int i = 0; i < 200 && !idle(); ++i)
        Sleep(50);
    out << "finish " << finish() << "\n";
    FreeLibrary(lib);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    const std::string mode = argv[1];
    std::ofstream out(argv[3]);
    const std::string input = ReadAll(argv[2]);
    const int rc = mode == "dispatch" ? Dispatch(input, out)
                   : mode == "trap"   ? Trap(input, out)
                                      : 2;
    out << "end\n";
    return rc;
}
