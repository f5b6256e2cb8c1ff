// Call security of COM between processes: the process's descriptor, the call context and
// the client's identity.
#include "com_internal.h"
#include "access.h"
#include "comrpc.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace winlayer {
namespace {

// Holds the call security that a process sets once through CoInitializeSecurity, and decides from
// it whether a caller is admitted. check_call_access tests the caller's token against the stored
// descriptor. While a call runs, current_call supplies its context, from which the client
// functions report the caller's identity and switch the thread to it and back; without a context
// they return RPC_E_CALL_COMPLETE. ServerSecurity offers these functions as an interface. The
// process settings are guarded by sec_lock, while the context belongs to the thread running the
// call.
struct ProcessSecurity {
    bool set = false;
    bool has_sd = false;
    std::vector<uint8_t> sd;
    DWORD authn_level = RPC_C_AUTHN_LEVEL_CONNECT;
    DWORD imp_level = RPC_C_IMP_LEVEL_IDENTIFY;
};
std::mutex& sec_lock() {
    // Neither the mutex nor the settings are freed, so a call still running at process exit can
    // use them.
    static auto* m = new std::mutex;
    return *m;
}
ProcessSecurity& sec() {
    static auto* s = new ProcessSecurity;
    return *s;
}

// There is a single right to hold here, so each generic right maps to execute.
constexpr AccessMapping kComMapping{COM_RIGHTS_EXECUTE, COM_RIGHTS_EXECUTE, COM_RIGHTS_EXECUTE,
                                    COM_RIGHTS_EXECUTE};

// The call's IServerSecurity: a small object over the thread's call context.
class ServerSecurity final : public SingleInterfaceObject<IServerSecurity, IID_IServerSecurity> {
public:
    STDMETHODIMP QueryBlanket(DWORD* a, DWORD* z, WCHAR** p, DWORD* l, DWORD* i, void** pr,
                              DWORD* c) override {
        // The object stores nothing about the call; its methods act on whatever call the current
        // thread is running.
        return CoQueryClientBlanket(a, z, p, l, i, pr, c);
    }
    STDMETHODIMP ImpersonateClient() override { return CoImpersonateClient(); }
    STDMETHODIMP RevertToSelf() override { return CoRevertToSelf(); }
    STDMETHODIMP_(BOOL) IsImpersonating() override {
        CallContext* c = current_call();
        return c && c->impersonating;
    }
};

} // namespace

HRESULT check_call_access(const CallContext& call) {
    std::vector<uint8_t> sd;
    {
        std::lock_guard<std::mutex> g(sec_lock());
        // Without CoInitializeSecurity, or after it was given a null descriptor, callers are
        // admitted without a check.
        if (!sec().set || !sec().has_sd)
            return S_OK;
        // Copied so that the access check runs without holding the lock.
        sd = sec().sd;
    }
    // Once there is a descriptor, a caller whose token is unknown is refused.
    if (!call.token)
        return E_ACCESSDENIED;
    // check_access takes no token and judges the thread's, so the caller's is put on the thread
    // for the check and the previous one restored afterwards.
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
    try {
        if (!com_usable())
            return CO_E_NOTINITIALIZED;
        std::vector<uint8_t> blob;
        if (sd) {
            // Converted before the settings are touched, so a bad descriptor leaves them unset and
            // the process may try again.
            blob = to_self_relative(sd);
            if (blob.empty())
                return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> g(sec_lock());
        // The first successful call fixes the settings for the life of the process.
        if (sec().set)
            return RPC_E_TOO_LATE;
        sec().set = true;
        sec().has_sd = sd != nullptr;
        sec().sd = std::move(blob);
        // A level of 0 asks for the default: connect for authentication, identify for
        // impersonation.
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
        auto* s = new ServerSecurity;
        HRESULT hr = s->QueryInterface(riid, ppv);
        // Drops the creator's reference. After a successful QueryInterface the caller's reference
        // keeps the object alive; after a failed one this frees it.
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
        // The output pointers are optional, and a null one is skipped.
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
            // The outputs above are already filled at this point; just the caller's name needs the
            // token.
            if (!c->token)
                return E_ACCESSDENIED;
            std::string sid = c->token->snapshot().user_sid;
            char name[256], domain[256];
            DWORD nl = sizeof name, dl = sizeof domain;
            int use = 0;
            PSID psid = nullptr;
            // The SID text stands in when the account cannot be looked up; otherwise the name has
            // the form domain\name.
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
            // Runs to size() inclusive to copy the terminator. The cast stops sign extension: byte
            // 0xE9 becomes 0x00E9, not 0xFFE9.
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
        // Works on a copy, so the token in the call context keeps its own type and level.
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
        // Takes the impersonation token off the thread; it also succeeds when the thread was not
        // impersonating.
        set_thread_token(nullptr);
        c->impersonating = false;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
