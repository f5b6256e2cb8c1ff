// Child of the manager's process tests that serves the store: it starts the management
// services, registers a callback for kinds 1, 2, 4 and 8 and writes into the Windows path
// <file> a line "started <result>", then one line "<kind> <value> <identifier>" per record,
// until the event "Global\QM_TEST_SERVER_STOP" is set (or 60 s pass).
//   qm_server <file>
// Exit code 0, or the start's result's low byte.
#include "mgc_api.h"

#include <mutex>
#include <string>

namespace {

std::mutex g_lock;
std::string g_text;
std::string g_path;

void Flush() {
    HANDLE o = CreateFileA(g_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           0, nullptr);
    if (o == INVALID_HANDLE_VALUE)
        return;
    DWORD n = 0;
    WriteFile(o, g_text.data(), static_cast<DWORD>(g_text.size()), &n, nullptr);
    CloseHandle(o);
}

int Take(const void* record, void*) {
    const auto* r = static_cast<const qmtest::Record*>(record);
    UUID id{};
    memcpy(&id, r->id, sizeof(id));
    std::lock_guard<std::mutex> g(g_lock);
    g_text +=
        std::to_string(r->kind) + " " + std::to_string(r->value) + " " + qmtest::IdText(id) + "\n";
    Flush();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    g_path = argv[1];
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "Global\\QM_TEST_SERVER_STOP");
    qmtest::Mgc m;
    if (!m.Load())
        return 3;
    if (int r = m.Initialize(3, qmtest::kStoreFolder))
        return r & 0xFF;
    int started = m.StartServices();
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_text = "started " + std::to_string(started) + "\n";
        Flush();
    }
    if (started != 0) {
        m.Finalize();
        return started & 0xFF ? started & 0xFF : 1;
    }
    m.RegisterCallback(15, &Take, nullptr);
    WaitForSingleObject(stop, 60000);
    m.UnregisterCallback(15, &Take, nullptr);
    m.StopServices();
    m.Finalize();
    return 0;
}
