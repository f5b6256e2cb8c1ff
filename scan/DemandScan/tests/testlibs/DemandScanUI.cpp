// The scan window of the tests: its six exports record each call as one line
// ("<call> <values>"), read back with DemandScanUITest_Log. DS_WINDOW_REFUSE makes
// DemandScanUI_Inicializar fail; DS_WINDOW_RESTART is the answer to the restart question.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Calls from the code under test become text in one global string, which has no reset and so runs
// on across every window opened while the library stays loaded. The two environment variables are
// read at the moment of the call, so a test can change an answer between two calls.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string g_log;
struct Entry {
    uint32_t type;
    const char* path;
    uint32_t mailKind;
};
uint32_t U32(const void* p, size_t off) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + off, 4);
    return v;
}
} // namespace

EXPORT int DemandScanUI_Inicializar() {
    // Recorded before the refusal is looked at, so a refused start leaves "init" in the log too.
    g_log += "init\n";
    return std::getenv("DS_WINDOW_REFUSE") ? 0 : 1;
}
EXPORT void DemandScanUI_Finalizar() {
    g_log += "finish\n";
}
EXPORT int DemandScanUI_EstablecerElementosAnalisis(uint32_t type, uint32_t count,
                                                    const Entry* entries, uint32_t option) {
    // Type 4, option 9 and the entries {3, "C:\a"} and {4, null} give "items 4 2 9 3:C:\a 4:". A
    // null path leaves nothing after the colon, and mailKind is not recorded.
    g_log += "items " + std::to_string(type) + " " + std::to_string(count) + " " +
             std::to_string(option);
    for (uint32_t i = 0; i < count; ++i)
        g_log += std::string(" ") + std::to_string(entries[i].type) + ":" +
                 (entries[i].path ? entries[i].path : "");
    g_log += "\n";
    return 1;
}
EXPORT int DemandScanUI_ProcesarMsg(uint32_t code, const void* payload) {
    std::string line = "msg " + std::to_string(code);
    // The code decides how the payload is read, so a code outside 2 to 7 may come with a null
    // payload: code 8 gives just "msg 8". Code 6 logs only the second 32-bit word, at offset 4.
    switch (code) {
    case 2:
    case 3:
        line += " " + std::to_string(*static_cast<const uint8_t*>(payload));
        break;
    case 4:
        line += std::string(" ") + static_cast<const char*>(payload);
        break;
    case 5:
        line += " " + std::to_string(U32(payload, 0));
        break;
    case 6:
        line += " " + std::to_string(U32(payload, 4));
        break;
    case 7:
        line += " " + std::to_string(U32(payload, 0)) + "," + std::to_string(U32(payload, 4));
        break;
    default:
        break;
    }
    g_log += line + "\n";
    return 1;
}
EXPORT int DemandScanUI_EstablecerCallbackAccionesUsuario(void (*callback)(int)) {
    g_log += callback ? "callback set\n" : "callback cleared\n";
    return 1;
}
EXPORT int DemandScanUI_SacarMensaje(int kind) {
    g_log += "ask " + std::to_string(kind) + "\n";
    const char* answer = std::getenv("DS_WINDOW_RESTART");
    return answer ? std::atoi(answer) : 0;
}
EXPORT const char* DemandScanUITest_Log() {
    // The pointer reaches into g_log, so the next recorded call may invalidate it; copy the text
    // before going on.
    return g_log.c_str();
}
