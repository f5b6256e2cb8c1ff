/*
 * Loads the Winsock catalog functions on first demand and counts the holders, so the libraries
 * stay loaded until the last one lets go. The functions in `ws` pass through Call, which takes the
 * library's critical section and checks the count before it follows a pointer. A caller brackets
 * its work with StartUp and ShutDown, or with BindWinsock and UnbindWinsock when WSAStartup is not
 * wanted. The critical section comes from the runtime, so Attach must have run before any of this.
 */
#include "winsock_binding.h"

#include "runtime.h"

namespace providercatalog {
namespace {

using StartupFn = int(WINAPI*)(WORD, LPWSADATA);
using CleanupFn = int(WINAPI*)();
using LastErrorFn = int(WINAPI*)();
using EnumProtocolsFn = int(WINAPI*)(LPINT, LPWSAPROTOCOL_INFOW, LPDWORD, LPINT);
using GetProviderPathFn = int(WINAPI*)(LPGUID, LPWSTR, LPINT, LPINT);
using DeinstallProviderFn = int(WINAPI*)(LPGUID, LPINT);
using EnumNameSpaceFn = int(WINAPI*)(LPDWORD, LPWSANAMESPACE_INFOW);
using UnInstallNameSpaceFn = int(WINAPI*)(LPGUID);
using WriteProviderOrderFn = int(WINAPI*)(LPDWORD, DWORD);

// Guarded by Lock().
struct Winsock {
    int state = 0; // 0 unbound, > 0 references, -1 failed
    HMODULE ws2 = nullptr;
    HMODULE sporder = nullptr;
    StartupFn startup = nullptr;
    CleanupFn cleanup = nullptr;
    LastErrorFn last_error = nullptr;
    EnumProtocolsFn enum_protocols = nullptr;
    GetProviderPathFn get_provider_path = nullptr;
    DeinstallProviderFn deinstall_provider = nullptr;
    EnumNameSpaceFn enum_name_space = nullptr;
    UnInstallNameSpaceFn uninstall_name_space = nullptr;
    WriteProviderOrderFn write_provider_order = nullptr;
};
Winsock g_ws;

// Holds the critical section for a scope, so the early returns below release it too. Copying is
// barred because a copy would leave the section a second time.
class Locked {
public:
    Locked() { EnterCriticalSection(&Lock()); }
    ~Locked() { LeaveCriticalSection(&Lock()); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Accepts a null module and then reports failure, which lets Load skip a separate test of
// LoadLibraryA.
template <class F> bool Resolve(HMODULE m, const char* name, F& out) {
    out = m ? reinterpret_cast<F>(GetProcAddress(m, name)) : nullptr;
    return out != nullptr;
}

// Clears the pointers but keeps the state, which BindWinsock and UnbindWinsock manage.
void FreeLibraries() {
    if (g_ws.sporder)
        FreeLibrary(g_ws.sporder);
    if (g_ws.ws2)
        FreeLibrary(g_ws.ws2);
    const int state = g_ws.state;
    g_ws = Winsock{};
    g_ws.state = state;
}

bool Load() {
    g_ws.ws2 = LoadLibraryA("ws2_32.dll");
    bool ok = Resolve(g_ws.ws2, "WSAStartup", g_ws.startup) &&
              Resolve(g_ws.ws2, "WSACleanup", g_ws.cleanup) &&
              Resolve(g_ws.ws2, "WSAGetLastError", g_ws.last_error) &&
              Resolve(g_ws.ws2, "WSCEnumProtocols", g_ws.enum_protocols) &&
              Resolve(g_ws.ws2, "WSCGetProviderPath", g_ws.get_provider_path) &&
              Resolve(g_ws.ws2, "WSCDeinstallProvider", g_ws.deinstall_provider) &&
              Resolve(g_ws.ws2, "WSAEnumNameSpaceProvidersW", g_ws.enum_name_space) &&
              Resolve(g_ws.ws2, "WSCUnInstallNameSpace", g_ws.uninstall_name_space);
    // The ordering function is looked for in ws2_32.dll first and in sporder.dll only if it is
    // absent there. If neither has it, the whole binding fails.
    if (ok && !Resolve(g_ws.ws2, "WSCWriteProviderOrder", g_ws.write_provider_order)) {
        g_ws.sporder = LoadLibraryA("sporder.dll");
        ok = Resolve(g_ws.sporder, "WSCWriteProviderOrder", g_ws.write_provider_order);
    }
    if (!ok)
        FreeLibraries();
    return ok;
}

// Calls fn under the lock when bound, else answers `failure`.
template <class F, class... A> int Call(F Winsock::*fn, int failure, A... args) {
    // The lock is held for the whole call, so another thread's UnbindWinsock cannot unload the
    // library in the middle of it.
    Locked lock;
    if (g_ws.state <= 0 || !(g_ws.*fn))
        return failure;
    return (g_ws.*fn)(args...);
}

} // namespace

// The first call loads and later calls only count: two binds leave the state at 2. A failed load
// sets -1, and from then on the answer is 8 with no further attempt.
int BindWinsock() {
    Locked lock;
    if (g_ws.state < 0)
        return 8;
    if (g_ws.state == 0 && !Load()) {
        g_ws.state = -1;
        return 8;
    }
    ++g_ws.state;
    return 0;
}

// Going from 2 to 1 keeps the libraries, and going from 1 to 0 frees them. A state of 0 or -1 is
// left alone, so a failed binding stays failed.
void UnbindWinsock() {
    Locked lock;
    if (g_ws.state <= 0)
        return;
    if (--g_ws.state == 0)
        FreeLibraries();
}

int StartUp() {
    if (int code = BindWinsock())
        return code;
    // A nonzero answer gives back the reference just taken, so a caller that sees a failure must
    // not call ShutDown.
    if (ws::Startup() != 0) {
        UnbindWinsock();
        return -1;
    }
    return 0;
}

// Cleanup has to come first: once the count reaches 0, Call would refuse it.
void ShutDown() {
    ws::Cleanup();
    UnbindWinsock();
}

namespace ws {
int Startup() {
    WSADATA data{};
    return Call(&Winsock::startup, 10092, static_cast<WORD>(0x0202), &data);
}
int Cleanup() {
    return Call(&Winsock::cleanup, -1);
}
// Ask before the binding is released, as afterwards the answer is just -1.
int LastError() {
    return Call(&Winsock::last_error, -1);
}
int EnumProtocols(LPWSAPROTOCOL_INFOW buffer, LPDWORD length, LPINT error) {
    // The null protocol list asks Winsock for all entries and not for a chosen set of protocols.
    return Call(&Winsock::enum_protocols, -1, static_cast<LPINT>(nullptr), buffer, length, error);
}
int GetProviderPath(LPGUID provider, LPWSTR path, LPINT length, LPINT error) {
    return Call(&Winsock::get_provider_path, -1, provider, path, length, error);
}
int DeinstallProvider(LPGUID provider, LPINT error) {
    return Call(&Winsock::deinstall_provider, -1, provider, error);
}
int EnumNameSpaceProviders(LPDWORD length, LPWSANAMESPACE_INFOW buffer) {
    return Call(&Winsock::enum_name_space, -1, length, buffer);
}
int UnInstallNameSpace(LPGUID provider) {
    return Call(&Winsock::uninstall_name_space, -1, provider);
}
} // namespace ws

} // namespace providercatalog
