// AgentSetupExtra.dll: the two entry points the installation tooling expects beside the other
// agent components; both share one body and keep no state.
#include "platform/win32.h"

namespace {
int Succeed() {
    return 0;
}
} // namespace

extern "C" {
int AgentSetupExtra_Initialize() {
    return Succeed();
}
int AgentSetupExtra_Finalize() {
    return Succeed();
}
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
}
