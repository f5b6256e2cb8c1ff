// The scan window of the mail progress tests (DemandScanUI.dll): every call is one line of a
// log, messages with their payload bytes in hex ("msg <code> <hex>"), and the user-action
// callback it was given can be called by the test. MAIL_WINDOW_REFUSE makes the start fail.
#include "hex_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex gLock;
std::string gLog;
void (*gCallback)(int) = nullptr;

struct Item {
    uint32_t type;
    const char* path;
    uint32_t mailKind;
    uint32_t mailDetail;
};

void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(gLock);
    gLog += line + "\n";
}

std::string Hex(const void* bytes, size_t size) {
    return standin::hex_text(std::string(static_cast<const char*>(bytes), size));
}
} // namespace

EXPORT int DemandScanUI_Inicializar() {
    Add("init");
    return std::getenv("MAIL_WINDOW_REFUSE") ? 0 : 1;
}
EXPORT void DemandScanUI_Finalizar() {
    Add("finish");
}
EXPORT int DemandScanUI_EstablecerElementosAnalisis(uint32_t type, uint32_t count,
                                                    const Item* items, uint32_t option) {
    std::string line = "items " + std::to_string(type) + " " + std::to_string(count) + " " +
                       std::to_string(option);
    for (uint32_t i = 0; i < count; ++i)
        line += " " + std::to_string(items[i].type) + ":" + (items[i].path ? items[i].path : "-") +
                ":" + std::to_string(items[i].mailKind);
    Add(line);
    return 1;
}
EXPORT int DemandScanUI_ProcesarMsg(uint32_t code, const void* payload) {
    size_t size = code == 2 || code == 3 ? 1
                  : code == 5            ? 4
                  : code == 6            ? 100
                  : code == 7            ? 348
                  : code == 4 && payload ? std::strlen(static_cast<const char*>(payload))
                                         : 0;
    Add("msg " + std::to_string(code) + (payload && size ? " " + Hex(payload, size) : ""));
    return 1;
}
EXPORT int DemandScanUI_EstablecerCallbackAccionesUsuario(void (*callback)(int)) {
    {
        std::lock_guard<std::mutex> hold(gLock);
        gCallback = callback;
    }
    Add(callback ? "callback set" : "callback cleared");
    return 1;
}
EXPORT int DemandScanUI_SacarMensaje(int kind) {
    Add("ask " + std::to_string(kind));
    return 0;
}
// The log so far, and a fresh one.
EXPORT const char* MailWindow_Log() {
    std::lock_guard<std::mutex> hold(gLock);
    static std::string copy;
    copy = gLog;
    gLog.clear();
    return copy.c_str();
}
// The user acting on the window: 0 when no callback is registered.
EXPORT int MailWindow_UserAction(int action) {
    void (*callback)(int) = nullptr;
    {
        std::lock_guard<std::mutex> hold(gLock);
        callback = gCallback;
    }
    if (!callback)
        return 0;
    callback(action);
    return 1;
}
