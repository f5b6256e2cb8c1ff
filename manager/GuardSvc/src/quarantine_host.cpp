// The service as host of the quarantine manager's management services.
#include "quarantine_host.h"

#include "imanager.h"
#include "key_file.h"
#include "machine_id.h"
#include "service_mgmt.h"

#include "common/imbridge_mod.h"
#include "common/registry_helpers.h"
#include "common/request_packet.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace guardsvc::quarantine {
namespace {

using Callback = int (*)(const void*, void*);

// The pointers lead into QuarManager.dll and hold only while module stays loaded. The initialized
// flag tells a library that is merely loaded from one whose initialize returned 0; only the latter
// may be stopped and finalised.
struct Binding {
    HMODULE module = nullptr;
    int (*initialize)(int, char*) = nullptr;
    int (*finalize)() = nullptr;
    int (*setInt)(DWORD, DWORD) = nullptr;
    int (*setString)(DWORD, const char*) = nullptr;
    int (*start)() = nullptr;
    int (*stop)() = nullptr;
    int (*subscribe)(DWORD, Callback, void*) = nullptr;
    int (*unsubscribe)(Callback, void*) = nullptr;
    bool initialized = false;
};

// The binding of the process (one quarantine host per service process).
std::mutex g_lock;
Binding g_binding;
// The library is given this string's buffer at subscription and the same pointer again at
// unsubscription, so the text must not change while bound. It is assigned only when no module is
// bound.
std::string g_folder; // the callback's context

template <class Fn> bool Bind(HMODULE m, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(GetProcAddress(m, name));
    return out != nullptr;
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Writes the low byte first: 0x11223344 is stored as 44 33 22 11.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The buffer starts zeroed and the callers rely on that for each field they leave out. The size
// must be at least 84, since the last word written here ends there.
std::vector<uint8_t> Header(uint16_t type, uint16_t size, const FILETIME& local) {
    namespace rp = common::request_packet;
    std::vector<uint8_t> b(size, 0);
    Put32(b, rp::kOffSignature, rp::kSignature);
    Put16(b, rp::kOffType, type);
    Put16(b, rp::kOffVersion, rp::kVersion);
    Put16(b, rp::kOffSize, size);
    Put32(b, 36, 2);
    Put32(b, 40, 3);
    Put32(b, 76, local.dwLowDateTime);
    Put32(b, 80, local.dwHighDateTime);
    return b;
}

FILETIME LocalNow() {
    FILETIME now{}, local{};
    GetSystemTimeAsFileTime(&now);
    FileTimeToLocalFileTime(&now, &local);
    return local;
}

// Copies the bytes, so the record needs no alignment. No length comes with it: the caller must ask
// only for offsets that the record's kind has.
uint32_t Word(const void* record, size_t at) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + at, 4);
    return v;
}

int Dispatch(const std::string& folder, const std::vector<uint8_t>& packet) {
    return WithInterfaceManager(
        folder, [&](HANDLE im) { return IMBRIDGE_MOD_ImDispatchRequest(im, packet.data()); });
}

DWORD ProductKind(DWORD productCode) {
    switch (productCode) {
    case 1:
        return 1;
    case 6:
        return 2;
    case 8:
        return 5;
    default:
        return 0;
    }
}

} // namespace

std::vector<uint8_t> ElementRemovedPacket(uint32_t subKind, const uint32_t id[4],
                                          const FILETIME& local) {
    std::vector<uint8_t> b =
        Header(common::request_packet::kQuarantineRestore, kRemovedPacketSize, local);
    Put32(b, 44, 1);
    Put32(b, 116, 1);
    // The four words fill 120 to 135, right up to the field at 136.
    for (int i = 0; i < 4; ++i)
        Put32(b, 120 + 4 * i, id[i]);
    Put32(b, 136, 4);
    Put32(b, 144, subKind == 2 ? 4 : 5);
    return b;
}

std::vector<uint8_t> AttentionSizePacket(uint32_t value, const FILETIME& local) {
    std::vector<uint8_t> b = Header(common::request_packet::kGeneric, kSizePacketSize, local);
    Put32(b, 116, 8);
    Put32(b, 120, 14);
    char text[256];
    // A value of 5000 becomes "5000.000000". The largest 32-bit value gives 17 characters, well
    // within both the buffer and the 292 bytes left after offset 128. The terminator is not
    // copied, because the packet is already zero there.
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    std::memcpy(b.data() + 128, text, std::strlen(text));
    return b;
}

int OnNotification(const void* record, void* context) {
    try {
        if (!context || !record)
            return -1;
        const std::string folder = static_cast<const char*>(context);
        const uint32_t kind = Word(record, 0), subKind = Word(record, 4);
        if (kind == 2) {
            if (subKind != 2 && subKind != 3)
                return 0;
            const uint32_t id[4] = {Word(record, 8), Word(record, 12), Word(record, 16),
                                    Word(record, 20)};
            return Dispatch(folder, ElementRemovedPacket(subKind, id, LocalNow()));
        }
        if (kind == 8)
            return Dispatch(folder, AttentionSizePacket(Word(record, 24), LocalNow()));
        return kUnknownKind;
    } catch (...) {
        // Building the folder text or a packet can throw, and no exception may unwind into the
        // library that made the call.
        return -1;
    }
}

bool IniciarServidorCuarentena(DWORD productCode) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_binding.module)
        return true;
    g_folder = InstallFolder();
    Binding b;
    // The altered search path makes Windows look for the library's own dependencies in its folder
    // instead of the folder of the service's executable. It needs the full path built here.
    b.module = LoadLibraryExA((g_folder + "QuarManager.dll").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!b.module)
        return false;
    if (!Bind(b.module, "MGC_Initialize", b.initialize) ||
        !Bind(b.module, "MGC_Finalize", b.finalize) ||
        !Bind(b.module, "MGC_SetConfigInt", b.setInt) ||
        !Bind(b.module, "MGC_SetConfigString", b.setString) ||
        !Bind(b.module, "MGC_StartManagementServices", b.start) ||
        !Bind(b.module, "MGC_StopManagementServices", b.stop) ||
        !Bind(b.module, "MGC_RegisterNotificationCallback", b.subscribe)) {
        FreeLibrary(b.module);
        return false;
    }
    // This export is optional: when it is absent the pointer stays null and the shutdown skips the
    // unsubscription.
    Bind(b.module, "MGC_UnregisterNotificationCallback", b.unsubscribe);
    // Stored before initialize runs, so that FinalizarServidorCuarentena can free the library even
    // when the initialisation fails.
    g_binding = b;
    if (b.initialize(3, nullptr) != 0)
        return false; // bound until FinalizarServidorCuarentena
    g_binding.initialized = true;
    char version[64] = {};
    if (!GetProductVersionText(version, sizeof version))
        version[0] = '\0';
    b.setInt(4098, ProductKind(productCode));
    b.setString(4099, version);
    b.setInt(9, productCode == 8 ? 2 : 1);
    // Only product 8 hands over a public key. If generating or reading it fails, settings 5 and 6
    // are left unset and the start goes on.
    if (productCode == 8 && GenerarFicheroClaves()) {
        int size = 0, sizeBytes = 0;
        char* key = nullptr;
        if (LeerClavePublica(&size, &key, &sizeBytes)) {
            b.setInt(6, static_cast<DWORD>(sizeBytes));
            b.setString(5, key);
            LiberarClave(&key);
        }
    }
    b.setInt(4100, 2);
    char muid[37] = {};
    if (ObtenerMUID(nullptr, muid) == 0)
        b.setString(4101, muid);
    // A failed start only leaves out the subscription; the result is still true, because the
    // library is bound and initialised.
    if (b.start() == 0)
        b.subscribe(kNotifyMask, OnNotification, const_cast<char*>(g_folder.c_str()));
    return true;
}

void FinalizarServidorCuarentena() {
    std::lock_guard<std::mutex> g(g_lock);
    Binding& b = g_binding;
    if (!b.module)
        return;
    // Notices are cut off before the services stop, and the library is freed last because each of
    // these calls runs inside it. OnNotification does not take g_lock, so a notice under way never
    // waits for this function.
    if (b.initialized) {
        if (b.unsubscribe)
            b.unsubscribe(OnNotification, const_cast<char*>(g_folder.c_str()));
        b.stop();
        b.finalize();
    }
    FreeLibrary(b.module);
    b = Binding{};
}

} // namespace guardsvc::quarantine
