// agentquar_child <install folder> <ready event>: initialises AgentQuar.dll of the install
// folder, sets the event with the result in its exit code's place (0 initialised), and holds
// the plug-in until it is killed; exits with 100 + the result when the initialisation failed.
#include "platform/win32.h"

#include <string>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::string folder = argv[1];
    if (!folder.empty() && folder.back() != '\\')
        folder += '\\';
    HMODULE m = LoadLibraryA((folder + "AgentQuar.dll").c_str());
    if (!m)
        return 3;
    auto init = reinterpret_cast<int (*)()>(GetProcAddress(m, "AgentQuar_Initialize"));
    const int result = init ? init() : -99;
    if (result != 0)
        return 100 + result;
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (ready)
        SetEvent(ready);
    Sleep(120000);
    return 0;
}
