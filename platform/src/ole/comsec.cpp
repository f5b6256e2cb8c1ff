// Call security of COM between processes: the process's descriptor (that of
// CoInitializeSecurity, else the AccessPermission of its AppID), the call context and the
// client's identity.
#include "com_internal.h"
#include "advapi/access.h"
#include "comrpc.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace winlayer {
namespace {

// Decides whether a COM caller may enter this process and tells server code who is calling.
// CoInitializeSecurity stores a descriptor once in the state behind sec(), guarded by sec_lock().
// check_call_access uses that descriptor, or else reads the AppID's and caches it until
// forget_appid_security drops it. The query, impersonate and revert functions work on
// current_call(), so they must run on the thread serving the call and give RPC_E_CALL_COMPLETE
// elsewhere. ServerSecurity only forwards to them.
struct ProcessSecurity {
    // Set by the first successful CoInitializeSecurity. It is separate from has_sd because a call
    // with a null descriptor still uses up the one allowed call, yet leaves access to the AppID.
    bool set = false;
    bool has_sd = false;
    std::vector<uint8_t> sd;
    // The AppID's AccessPermission, read at the first call that needs it (nullopt inside: the
    // AppID has none, every caller is admitted).
    bool appid_read = false;
    std::optional<std::vector<uint8_t>> appid_sd;
    DWORD authn_level = RPC_C_AUTHN_LEVEL_CONNECT;
    DWORD imp_level = RPC_C_IMP_LEVEL_IDENTIFY;
};
// Allocated on first use and never destroyed, so threads still running at process exit can lock
// it.
std::mutex& sec_lock() {
    static auto* m = new std::mutex;
    return *m;
}
// Callers hold sec_lock() for as long as they use the reference.
ProcessSecurity& sec() {
    static auto* s = new ProcessSecurity;
    return *s;
}

// Each slot holds the one right the check asks for, so a generic right in a descriptor counts as
// the right to call.
constexpr AccessMapping kComMapping{COM_RIGHTS_EXECUTE, COM_RIGHTS_EXECUTE, COM_RIGHTS_EXECUTE,
                                    COM_RIGHTS_EXECUTE};

// The call's IServerSecurity: a small object over the thread's call context.
class ServerSecurity final : public SingleInterfaceObject<IServerSecurity, IID_IServerSecurity> {
public:
    STDMETHODIMP QueryBlanket(DWORD* a, DWORD* z, WCHAR** p, DWORD* l, DWORD* i, void** pr,
                              DWORD* c) override {
        return CoQueryClientBlanket(a, z, p, l, i, pr, c);
    }
    STDMETHODIMP ImpersonateClient() override { return CoImpersonateClient(); }
    STDMETHODIMP RevertToSelf() override { return CoRevertToSelf(); }
    STDMETHODIMP_(BOOL) IsImpersonating() override {
        CallContext* c = current_call();
        return c && c->impersonating;
    }
};

// The AccessPermission value of HKCR\AppID\<appid>: nullopt when the value is absent; a value
// that is not a binary descriptor reads as an empty (damaged) one, which admits nobody.
std::optional<std::vector<uint8_t>> access_permission(const std::string& appid) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ("AppID\\" + appid).c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0, size = 0;
    // The first query gets only type and size; the second fills the buffer. If the second fails
    // the vector is cut to empty, and check_call_access then refuses the caller.
    LSTATUS st = RegQueryValueExA(key, "AccessPermission", nullptr, &type, nullptr, &size);
    std::vector<uint8_t> sd;
    if (st == ERROR_SUCCESS && type == REG_BINARY && size > 0) {
        sd.resize(size);
        st = RegQueryValueExA(key, "AccessPermission", nullptr, &type, sd.data(), &size);
        sd.resize(st == ERROR_SUCCESS ? size : 0);
    }
    RegCloseKey(key);
    // Only a missing value means that no permission is set. Other read errors return the empty
    // vector and so deny.
    if (st == ERROR_FILE_NOT_FOUND)
        return std::nullopt;
    return sd;
}

// The process's AppID: that of its program's file name (HKCR\AppID\<name>, value AppID),
// else that of a class it serves; empty when it has none.
std::string process_appid() {
    char path[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, path, sizeof path);
    // For C:\apps\srv.exe the key looked up is AppID\srv.exe; a path without a backslash is used
    // whole.
    const char* name = std::strrchr(path, '\\');
    std::string appid;
    if (classes_value(std::string("AppID\\") + (name ? name + 1 : path), "AppID", appid) &&
        !appid.empty())
        return appid;
    // The first served class with a non-empty AppID wins, so the answer can change when a class is
    // registered.
    for (const CLSID& clsid : local_server_classes())
        if (classes_value("CLSID\\" + guid_text(clsid), "AppID", appid) && !appid.empty())
            return appid;
    return {};
}

} // namespace

void forget_appid_security() {
    std::lock_guard<std::mutex> g(sec_lock());
    sec().appid_read = false;
    sec().appid_sd.reset();
}

// Picks the descriptor in order: the process's own, the cached AppID one, then a fresh registry
// read. It is copied under the lock, so the access check itself runs unlocked.
HRESULT check_call_access(const CallContext& call) {
    std::vector<uint8_t> sd;
    bool read_appid = false;
    {
        std::lock_guard<std::mutex> g(sec_lock());
        if (sec().set && sec().has_sd)
            sd = sec().sd;
        else if (!sec().appid_read)
            read_appid = true;
        else if (!sec().appid_sd)
            return S_OK;
        else
            sd = *sec().appid_sd;
    }
    if (read_appid) {
        // Read outside the lock (the registry may take a while); the first reader's answer is
        // kept.
        const std::string appid = process_appid();
        std::optional<std::vector<uint8_t>> found;
        if (!appid.empty())
            found = access_permission(appid);
        std::lock_guard<std::mutex> g(sec_lock());
        // Another thread may have stored its answer in the meantime. That one is kept and used
        // here too, so both calls are judged by the same descriptor.
        if (!sec().appid_read) {
            sec().appid_read = true;
            sec().appid_sd = found;
        }
        if (!sec().appid_sd)
            return S_OK;
        sd = *sec().appid_sd;
    }
    if (!call.token || sd.empty()) // an empty descriptor is a damaged one
        return E_ACCESSDENIED;
    // The check runs with the caller's token on this thread. The saved token must go back
    // afterwards, or the thread would carry on under the caller's identity.
    auto saved = thread_token();
    set_thread_token(call.token);
    bool ok = check_access(sd.data(), sd.size(), COM_RIGHTS_EXECUTE, kComMapping);
    set_thread_token(saved);
    return ok ? S_OK : E_ACCESSDENIED;
}

} // namespace winlayer

using namespace winlayer;

WL_API HRESULT WINAPI CoInitializeSecurity(PVOID sd, LONG, SOLE_AUTHENTICATION_SERVICE*, void*,
                                           DWORD authnLevel, DWORD impLevel, void*, DWORD, void*) {
    // No C++ exception may cross this C interface, so a failed allocation becomes an HRESULT.
    try {
        if (!com_usable())
            return CO_E_NOTINITIALIZED;
        std::vector<uint8_t> blob;
        if (sd) {
            // The copy is self-relative, one block without pointers, so it does not depend on the
            // caller's memory. A bad descriptor returns before set is touched, and a later call
            // can still succeed.
            blob = to_self_relative(sd);
            if (blob.empty())
                return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> g(sec_lock());
        if (sec().set)
            return RPC_E_TOO_LATE;
        sec().set = true;
        sec().has_sd = sd != nullptr;
        sec().sd = std::move(blob);
        // Zero asks for the default: levels 0 and 0 are stored as CONNECT and IDENTIFY.
        sec().authn_level = authnLevel ? authnLevel : RPC_C_AUTHN_LEVEL_CONNECT;
        sec().imp_level = impLevel ? impLevel : RPC_C_IMP_LEVEL_IDENTIFY;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI CoGetCallContext(REFIID riid, void** ppv) {
    try {
        if (!ppv)
            return E_INVALIDARG;
        *ppv = nullptr;
        if (!current_call())
            return RPC_E_CALL_COMPLETE;
        // QueryInterface adds the caller's reference and Release drops the creating one. If riid
        // is refused, that Release frees the object.
        auto* s = new ServerSecurity;
        HRESULT hr = s->QueryInterface(riid, ppv);
        s->Release();
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI CoQueryClientBlanket(DWORD* authnSvc, DWORD* authzSvc, WCHAR** principal,
                                           DWORD* authnLevel, DWORD* impLevel, void** privs,
                                           DWORD* capabilities) {
    try {
        CallContext* c = current_call();
        if (!c)
            return RPC_E_CALL_COMPLETE;
        // Each output is optional. Those before privs are already written if the name lookup then
        // fails.
        if (authnSvc)
            *authnSvc = RPC_C_AUTHN_WINNT;
        if (authzSvc)
            *authzSvc = RPC_C_AUTHZ_NONE;
        if (principal)
            *principal = nullptr;
        if (authnLevel)
            *authnLevel = c->authn_level;
        if (impLevel)
            *impLevel = RPC_C_IMP_LEVEL_IDENTIFY;
        if (capabilities)
            *capabilities = EOAC_NONE;
        if (privs) {
            *privs = nullptr;
            if (!c->token)
                return E_ACCESSDENIED;
            std::string sid = c->token->snapshot().user_sid;
            char name[256], domain[256];
            DWORD nl = sizeof name, dl = sizeof domain;
            int use = 0;
            PSID psid = nullptr;
            // The SID text stands in when no account name is found; otherwise the result is
            // domain\name.
            std::string who = sid;
            if (ConvertStringSidToSidA(sid.c_str(), &psid)) {
                if (LookupAccountSidA(nullptr, psid, name, &nl, domain, &dl,
                                      reinterpret_cast<SID_NAME_USE*>(&use)))
                    who = std::string(domain) + "\\" + name;
                LocalFree(psid);
            }
            auto* w = static_cast<WCHAR*>(CoTaskMemAlloc((who.size() + 1) * sizeof(WCHAR)));
            if (!w)
                return E_OUTOFMEMORY;
            // The loop includes the terminating zero. Going through unsigned char keeps a byte
            // such as 0xE9 at 0x00E9 instead of sign-extending it to 0xFFE9.
            for (size_t i = 0; i <= who.size(); ++i)
                w[i] = static_cast<unsigned char>(who.c_str()[i]);
            *privs = w;
        }
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI CoImpersonateClient(void) {
    try {
        CallContext* c = current_call();
        if (!c)
            return RPC_E_CALL_COMPLETE;
        if (!c->token)
            return E_ACCESSDENIED;
        // Works on a copy of the token data, so the token in the call context, which later checks
        // and queries read, stays unchanged.
        TokenData d = c->token->snapshot();
        d.type = 2;                // TokenImpersonation
        d.impersonation_level = 1; // SecurityIdentification: checks only
        set_thread_token(std::make_shared<Token>(d));
        c->impersonating = true;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI CoRevertToSelf(void) {
    try {
        CallContext* c = current_call();
        if (!c)
            return RPC_E_CALL_COMPLETE;
        // With no thread token the thread acts under the process's own token. Reverting without
        // impersonating first also gives S_OK.
        set_thread_token(nullptr);
        c->impersonating = false;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
