// Proxy settings of the installation plug-in.
#include "proxy_config.h"

#include "common/cfgstore_mod.h"
#include "common/trace.h"

#include "platform/win32.h"

#include <cstring>
#include <vector>

namespace agentsetup {

namespace {

// Chooses between the caller's proxy settings and the stored ones. A stored record that differs
// from the caller's is handed back without asking. A missing, unreadable or identical one leads to
// a notification packet, and its answer decides whether the store is read again. Each read opens
// and closes the configuration store for itself, and the records it fills sit in WipedProxy, so
// they are zeroed on every return path. Wiping writes through a volatile pointer because the
// compiler could otherwise drop stores to memory that is about to go out of use.
void Wipe(void* data, size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        p[i] = 0;
}

// Zeroes the record when it leaves scope.
struct WipedProxy {
    ProxySettings value{};
    ~WipedProxy() { Wipe(&value, sizeof value); }
};

// Takes over the text: it goes back to CFGSTORE_MOD_FreeString here, so callers pass a fresh
// string and must not use it again. The target is cleared first and at most size - 1 characters
// are copied, which guarantees the terminator: a 300-character host keeps its first 255. A secret
// is wiped before the release.
void CopyText(char* target, size_t size, char* text, bool secret) {
    std::memset(target, 0, size);
    if (text) {
        std::strncpy(target, text, size - 1);
        if (secret)
            Wipe(text, std::strlen(text));
    }
    CFGSTORE_MOD_FreeString(&text);
}

// The stored proxy: 1 present, 0 neither the proxy nor its authentication on, -1 the store
// cannot be read.
int ReadStoredProxy(ProxySettings& out) {
    out = ProxySettings{};
    if (CFGSTORE_MOD_Inicializar(nullptr, nullptr, 0, "AgentSetup.dll") != 0)
        return -1;
    // Stays -1 when there is no handle or the file cannot be read, so these failures still pass
    // through CFGSTORE_MOD_Finalizar below.
    int present = -1;
    CFGSTORE_HANDLE h = CFGSTORE_MOD_DefaultHandle();
    if (h && CFGSTORE_MOD_ReadConfigFile(h, nullptr, nullptr) == 0) {
        bool proxyOn = CFGSTORE_MOD_GetDWORD(h, 1, 0x40001) != 0;
        bool authOn = CFGSTORE_MOD_GetDWORD(h, 1, 0x40003) != 0;
        if (proxyOn) {
            out.port = CFGSTORE_MOD_GetDWORD(h, 1, 0x40002);
            CopyText(out.host, sizeof out.host, CFGSTORE_MOD_GetString(h, 1, 0x48003), false);
        } else {
            // With authentication on but no proxy, the record has an empty host and port 80, and a
            // caller's record must match both to count as the same.
            out.port = 80;
        }
        if (authOn) {
            out.authentication = 1;
            CopyText(out.user, sizeof out.user, CFGSTORE_MOD_GetString(h, 1, 0x48004), false);
            CopyText(out.password, sizeof out.password, CFGSTORE_MOD_GetString(h, 1, 0x48005),
                     true);
        }
        present = proxyOn || authOn ? 1 : 0;
    }
    CFGSTORE_MOD_Finalizar();
    return present;
}

// Compares field by field, so the padding bytes cannot make equal settings look different. The
// bounds stop at each array's end even without a terminator.
bool Same(const ProxySettings& a, const ProxySettings& b) {
    return std::strncmp(a.host, b.host, sizeof a.host) == 0 && a.port == b.port &&
           a.authentication == b.authentication &&
           std::strncmp(a.user, b.user, sizeof a.user) == 0 &&
           std::strncmp(a.password, b.password, sizeof a.password) == 0;
}

std::vector<BYTE> ProxyPacket() {
    std::vector<BYTE> p(3252, 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&p[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&p[at], &v, 2); };
    put32(0, 0x1ACA64A);
    put16(4, 7833);
    put16(6, 2);
    put16(8, 8);
    // The packet carries its own length, so it follows the vector's size: 3252 is 0x0CB4, stored
    // as B4 0C.
    put16(10, uint16_t(p.size()));
    put32(36, 1);
    put32(40, 3);
    put32(44, 1);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    FILETIME ft{};
    SystemTimeToFileTime(&now, &ft);
    put32(76, ft.dwLowDateTime);
    put32(80, ft.dwHighDateTime);
    put32(116, 5);
    return p;
}

} // namespace

// The record is both input and output. It is overwritten only when the result is 0; a null pointer
// gives 3, answer 0x10001 gives 4007, and another answer or a failed second read gives -1.
int GetInetConfig(ProxySettings* proxy) {
    traza(kTraceLevelBeginEnd, "Comienzo de VQGestorInst::GetInetConfig");
    if (!proxy)
        return 3;
    traza(kTraceLevelDetail, "Datos de entrada.");
    traza(kTraceLevelDetail, "Nombre del proxy: %.255s:%d", proxy->host, int(proxy->port));
    if (proxy->authentication)
        traza(kTraceLevelDetail, "Usuario: %.255s", proxy->user);
    int result = 0;
    WipedProxy stored;
    bool present = ReadStoredProxy(stored.value) == 1;
    // A match means the caller already has what the store offers, so only the user can supply
    // something new. With proxy.lan:8080 stored, a caller holding old.lan:3128 gets the stored
    // record, while one holding the stored record causes the question.
    if (!present || Same(stored.value, *proxy)) {
        traza(kTraceLevelDetail, proxy->host[0]
                                     ? "Mostramos tostada de reconfiguracion de proxy"
                                     : "Mostramos tostada de configuracion inicial de proxy");
        std::vector<BYTE> packet = ProxyPacket();
        int answer = DispatchNotification(packet.data());
        if (answer == 0x65003) {
            traza(kTraceLevelDetail,
                  "El usuario nos ha devuelto datos y los volvemos a leer de la kesw.cfg");
            WipedProxy fresh;
            // Zero is accepted too: after the question, an empty store is a valid choice and means
            // a direct connection.
            if (ReadStoredProxy(fresh.value) >= 0) {
                std::memcpy(proxy, &fresh.value, sizeof *proxy);
                result = 0;
            } else {
                result = -1;
            }
        } else if (answer == 0x10001) {
            result = 4007;
        } else {
            result = -1;
        }
    } else {
        std::memcpy(proxy, &stored.value, sizeof *proxy);
    }
    if (result == 0) {
        if (proxy->host[0]) {
            traza(kTraceLevelBeginEnd, "Datos de Salida:\nNombre del proxy: %.255s:%d", proxy->host,
                  int(proxy->port));
            if (proxy->authentication)
                traza(kTraceLevelBeginEnd, "Usuario: %.255s", proxy->user);
        } else {
            traza(kTraceLevelBeginEnd, "Hay que usar conexion directa, no hay que usar proxy");
        }
    }
    return result;
}

} // namespace agentsetup
