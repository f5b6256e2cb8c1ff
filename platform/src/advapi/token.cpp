// Tokens: the process's primary token, per-thread impersonation, token handles and their
// information classes, privileges.
#include "token.h"

#include "access.h"
#include "accounts.h"
#include "core/objects.h"
#include "kernel/procobj.h"
#include "proctoken.h"
#include "secutil.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <strings.h>

namespace winlayer {
namespace {

// Holds only the low half of a LUID. The high half is 0 for the whole table, which is why the
// lookups insist on a HighPart of 0.
struct PrivilegeName {
    DWORD luid;
    const char* name;
};
// LUIDs of the well-known privileges as Windows numbers them.
constexpr PrivilegeName kPrivileges[] = {
    {2, "SeCreateTokenPrivilege"},
    {3, "SeAssignPrimaryTokenPrivilege"},
    {4, "SeLockMemoryPrivilege"},
    {5, "SeIncreaseQuotaPrivilege"},
    {6, "SeMachineAccountPrivilege"},
    {7, "SeTcbPrivilege"},
    {8, "SeSecurityPrivilege"},
    {9, "SeTakeOwnershipPrivilege"},
    {10, "SeLoadDriverPrivilege"},
    {11, "SeSystemProfilePrivilege"},
    {12, "SeSystemtimePrivilege"},
    {13, "SeProfileSingleProcessPrivilege"},
    {14, "SeIncreaseBasePriorityPrivilege"},
    {15, "SeCreatePagefilePrivilege"},
    {16, "SeCreatePermanentPrivilege"},
    {17, "SeBackupPrivilege"},
    {18, "SeRestorePrivilege"},
    {19, "SeShutdownPrivilege"},
    {20, "SeDebugPrivilege"},
    {21, "SeAuditPrivilege"},
    {22, "SeSystemEnvironmentPrivilege"},
    {23, "SeChangeNotifyPrivilege"},
    {24, "SeRemoteShutdownPrivilege"},
    {25, "SeUndockPrivilege"},
    {26, "SeSyncAgentPrivilege"},
    {27, "SeEnableDelegationPrivilege"},
    {28, "SeManageVolumePrivilege"},
    {29, "SeImpersonatePrivilege"},
    {30, "SeCreateGlobalPrivilege"},
};
// These numbers must agree with the rows of kPrivileges above.
constexpr DWORD kTcb = 7;
constexpr DWORD kChangeNotify = 23;
constexpr DWORD kImpersonate = 29;
constexpr DWORD kCreateGlobal = 30;

// The usual state of a group in a built token: mandatory, enabled by default and enabled, which
// makes 7. kPrivOn is the same idea for privileges and makes 3.
constexpr DWORD kGroupOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
constexpr DWORD kPrivOn = SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED;

// The mutex guards the pointer, not the token behind it. Callers receive their own shared pointer,
// so replacing the token does not pull it away from someone still using it.
struct ProcessTokenState {
    std::mutex lock;
    std::shared_ptr<Token> token;
};
ProcessTokenState& process_state() {
    static auto* s = new ProcessTokenState; // process-wide by nature, never destroyed
    return *s;
}
// Empty while the thread is not impersonating. Being thread-local, it needs no lock, and one
// thread's impersonation is not seen by the others.
thread_local std::shared_ptr<Token> t_thread_token;
thread_local bool t_building = false;

// The session given by the environment, 0 when none.
DWORD env_session() {
    const char* s = std::getenv("WINLAYER_SESSION_ID");
    // An unset, empty or non-numeric variable gives session 0.
    return s && *s ? static_cast<DWORD>(std::strtoul(s, nullptr, 10)) : 0;
}

// The token the environment describes (see token.h); `registry` false builds a user's token
// without reading the accounts store.
TokenData token_from_environment(bool registry) {
    // A complete serialised token wins over the single variables. One that does not parse is
    // ignored, and the token is built from the user SID below.
    if (const char* t = std::getenv(kTokenEnvVar); t && *t) {
        TokenData d;
        if (parse_token(t, d))
            return d;
    }
    const char* sid = std::getenv("WINLAYER_USER_SID");
    std::string user = sid && *sid ? sid_normalise(sid) : std::string();
    if (user.empty())
        user = "S-1-5-18";
    // Sets nothing but user and session, so this token has no groups, privileges or owner. It
    // avoids make_logon_token, which looks up the account.
    if (!registry) {
        TokenData d;
        d.user_sid = user;
        d.session_id = env_session();
        return d;
    }
    return make_logon_token(user, env_session());
}

std::shared_ptr<TokenHandle> handle_of(HANDLE h) {
    return handle_get<TokenHandle>(h, ObjKind::Token);
}

ACCESS_MASK map_token_access(ACCESS_MASK a) {
    // Replaces the whole request instead of adding to it, so MAXIMUM_ALLOWED ends up as full
    // access.
    if (a & MAXIMUM_ALLOWED)
        a = TOKEN_ALL_ACCESS;
    if (a & GENERIC_READ)
        a |= kTokenMapping.read;
    if (a & GENERIC_WRITE)
        a |= kTokenMapping.write;
    if (a & GENERIC_EXECUTE)
        a |= kTokenMapping.execute;
    if (a & GENERIC_ALL)
        a |= kTokenMapping.all;
    // The generic bits are dropped once expanded. A handle's stored mask therefore has specific
    // rights only, and token_with can compare bits directly.
    return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Access rights belong to the handle, the data to the token: several handles with different rights
// may share one Token and see each other's changes.
HANDLE insert_token(std::shared_ptr<Token> t, ACCESS_MASK access) {
    return handle_insert(std::make_shared<TokenHandle>(std::move(t), map_token_access(access)));
}

void add_priv(TokenData& d, DWORD luid, DWORD attrs) {
    d.privileges.push_back({luid, attrs});
}

// Append-only writer of a token information record: fixed part, then the SIDs it points at.
class InfoWriter {
public:
    explicit InfoWriter(size_t fixed) : buf_(fixed) {}
    // Returns an offset and not a pointer, because appending may move the buffer.
    // GetTokenInformation turns offsets into pointers once the data is in its final place.
    size_t add_sid(const std::string& text) {
        auto b = sid_parse(text);
        size_t off = buf_.size();
        if (b)
            buf_.insert(buf_.end(), b->begin(), b->end());
        offsets_.push_back(off);
        return off;
    }
    // Ask for data() anew after each add_sid; a pointer kept from before may refer to the old
    // storage.
    Bytes& bytes() { return buf_; }

private:
    Bytes buf_;
    std::vector<size_t> offsets_;
};

} // namespace

// ---------------------------------------------------------------------------------------------

std::shared_ptr<Token> process_token() {
    ProcessTokenState& s = process_state();
    std::lock_guard<std::mutex> g(s.lock);
    // Built on first use and then kept. After reset_process_token the next call comes here again
    // and reads the environment afresh.
    if (!s.token) {
        if (t_building) // the accounts store asked for a token while we build one
            return std::make_shared<Token>(token_from_environment(false));
        t_building = true;
        try {
            s.token = std::make_shared<Token>(token_from_environment(true));
        } catch (...) {
            // The failed build left s.token empty, so a later call tries again. If the flag stayed
            // set, that call would return the reduced token and store nothing.
            t_building = false;
            throw;
        }
        t_building = false;
    }
    return s.token;
}

std::shared_ptr<Token> thread_token() {
    return t_thread_token;
}

std::shared_ptr<Token> effective_token() {
    // Impersonation takes precedence, so checks made through this function judge a thread by the
    // token it has assumed.
    if (t_thread_token)
        return t_thread_token;
    return process_token();
}

bool process_identity(std::string& user_sid, DWORD& session) {
    ProcessTokenState& s = process_state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Does not start a build: it uses the kept token if there is one and otherwise only what
        // the environment says. The outputs are filled either way; the result tells which source
        // they came from.
        if (s.token) {
            TokenData d = s.token->snapshot();
            user_sid = d.user_sid;
            session = d.session_id;
            return true;
        }
    }
    // The lock is released by now, and the reduced form is enough because only user and session
    // are wanted.
    TokenData d = token_from_environment(false);
    user_sid = d.user_sid;
    session = d.session_id;
    return false;
}

HANDLE current_process_token() {
    // The handle refers to the live process token, not a copy, so adjustments made through it
    // change the process.
    return insert_token(process_token(), TOKEN_ALL_ACCESS);
}

std::shared_ptr<Token> token_from_handle(HANDLE token) {
    auto h = handle_of(token);
    // Checks only that the handle is a token and asks for no access right, unlike token_with.
    return h ? h->token : nullptr;
}

void set_process_token(const TokenData& t) {
    ProcessTokenState& s = process_state();
    std::lock_guard<std::mutex> g(s.lock);
    // Puts a new object in place rather than editing the old one. Handles and threads that already
    // hold the earlier token keep it unchanged.
    s.token = std::make_shared<Token>(t);
}

void reset_process_token() {
    ProcessTokenState& s = process_state();
    std::lock_guard<std::mutex> g(s.lock);
    s.token.reset();
}

void set_thread_token(std::shared_ptr<Token> t) {
    t_thread_token = std::move(t);
}

std::string serialize_token(const TokenData& t) {
    std::ostringstream o;
    // Writes key=value fields split by ';', with list entries as name:attributes split by ','.
    // SIDs and numbers contain none of these characters, so nothing is escaped. A group reads like
    // "S-1-1-0:7" and a privilege like "23:3". A new field needs a matching branch in parse_token.
    o << "v=1;u=" << t.user_sid << ";s=" << t.session_id << ";o=" << t.owner_sid
      << ";pg=" << t.primary_group_sid << ";et=" << t.elevation_type
      << ";e=" << (t.elevated ? 1 : 0) << ";il=" << t.integrity_rid << ";t=" << t.type
      << ";l=" << t.impersonation_level << ";g=";
    for (size_t i = 0; i < t.groups.size(); ++i)
        o << (i ? "," : "") << t.groups[i].sid << ':' << t.groups[i].attributes;
    o << ";p=";
    for (size_t i = 0; i < t.privileges.size(); ++i)
        o << (i ? "," : "") << t.privileges[i].luid << ':' << t.privileges[i].attributes;
    return o.str();
}

bool parse_token(const std::string& text, TokenData& out) {
    // Everything is collected in a local copy, so `out` stays untouched when the text is refused
    // halfway.
    TokenData d;
    bool version = false;
    std::istringstream in(text);
    std::string field;
    auto num = [](const std::string& v, DWORD& x) {
        char* end = nullptr;
        unsigned long n = std::strtoul(v.c_str(), &end, 10);
        // The whole value must be a decimal number: "12" passes, while "12x" and an empty value
        // are refused.
        if (v.empty() || *end)
            return false;
        x = static_cast<DWORD>(n);
        return true;
    };
    // Fields may come in any order. A key without a branch below is skipped, but a field without
    // '=' makes the whole text invalid.
    while (std::getline(in, field, ';')) {
        size_t eq = field.find('=');
        if (eq == std::string::npos)
            return false;
        std::string k = field.substr(0, eq), v = field.substr(eq + 1);
        DWORD n = 0;
        if (k == "v") {
            version = v == "1";
        } else if (k == "u") {
            d.user_sid = sid_normalise(v);
            if (d.user_sid.empty())
                return false;
        } else if (k == "s") {
            if (!num(v, d.session_id))
                return false;
        } else if (k == "o") {
            // Unlike the user SID, a bad or empty owner does not refuse the text. The field just
            // stays empty, and GetTokenInformation then reports the user in its place.
            d.owner_sid = sid_normalise(v);
        } else if (k == "pg") {
            d.primary_group_sid = sid_normalise(v);
        } else if (k == "et") {
            if (!num(v, d.elevation_type))
                return false;
        } else if (k == "e") {
            if (!num(v, n))
                return false;
            d.elevated = n != 0;
        } else if (k == "il") {
            if (!num(v, d.integrity_rid))
                return false;
        } else if (k == "t") {
            if (!num(v, d.type))
                return false;
        } else if (k == "l") {
            if (!num(v, d.impersonation_level))
                return false;
        } else if (k == "g" || k == "p") {
            // Groups and privileges share this loop, since both are name:number lists. An empty
            // list such as "g=" yields no items and is valid.
            std::istringstream items(v);
            std::string item;
            while (std::getline(items, item, ',')) {
                // The last colon separates the attributes: "S-1-1-0:7" gives the SID "S-1-1-0" and
                // 7.
                size_t colon = item.rfind(':');
                if (colon == std::string::npos || !num(item.substr(colon + 1), n))
                    return false;
                if (k == "g") {
                    std::string sid = sid_normalise(item.substr(0, colon));
                    if (sid.empty())
                        return false;
                    d.groups.push_back({sid, n});
                } else {
                    DWORD luid = 0;
                    if (!num(item.substr(0, colon), luid))
                        return false;
                    d.privileges.push_back({luid, n});
                }
            }
        }
    }
    // Version and user are the two required fields; the others keep the defaults of TokenData when
    // absent.
    if (!version || d.user_sid.empty())
        return false;
    out = std::move(d);
    return true;
}

std::string token_environment(HANDLE token) {
    auto t = token_from_handle(token);
    if (!t)
        return {};
    return serialize_token(t->snapshot());
}

DWORD token_session_id(HANDLE token) {
    auto t = token_from_handle(token);
    // Session 0 is a real session, so a handle that is not a token needs a value of its own.
    return t ? t->snapshot().session_id : 0xFFFFFFFFu;
}

std::string token_user_sid(HANDLE token) {
    auto t = token_from_handle(token);
    return t ? t->snapshot().user_sid : std::string();
}

// Builds one of three shapes by user SID: LocalSystem, the two service accounts, or an account
// from the store. Only the third looks at the account, and only there do `limited` and the session
// number change the groups.
TokenData make_logon_token(const std::string& user_sid, DWORD session_id, bool limited) {
    TokenData d;
    d.user_sid = sid_normalise(user_sid);
    if (d.user_sid.empty())
        d.user_sid = "S-1-5-18";
    d.session_id = session_id;
    d.owner_sid = d.user_sid;
    d.type = TokenPrimary;
    if (d.user_sid == "S-1-5-18") {
        d.groups = {{"S-1-5-32-544", kGroupOn | SE_GROUP_OWNER},
                    {"S-1-1-0", kGroupOn},
                    {"S-1-5-11", kGroupOn}};
        d.primary_group_sid = "S-1-5-18";
        // LocalSystem holds each privilege of the table, all switched on.
        for (const PrivilegeName& p : kPrivileges)
            add_priv(d, p.luid, kPrivOn);
        d.elevated = true;
        d.integrity_rid = SECURITY_MANDATORY_SYSTEM_RID;
        return d;
    }
    // The well-known SIDs of LocalService and NetworkService. Both get the same fixed groups and
    // are not members of Administrators.
    if (d.user_sid == "S-1-5-19" || d.user_sid == "S-1-5-20") {
        d.groups = {{"S-1-1-0", kGroupOn},
                    {"S-1-5-32-545", kGroupOn},
                    {"S-1-5-6", kGroupOn},
                    {"S-1-5-11", kGroupOn}};
        d.primary_group_sid = d.user_sid;
        // Attributes 0 means held but switched off: token_has_privilege answers false until
        // AdjustTokenPrivileges enables it. The three added below are on from the start.
        for (DWORD luid : {3u, 5u, 19u, 21u, 25u})
            add_priv(d, luid, 0);
        for (DWORD luid : {kChangeNotify, kImpersonate, kCreateGlobal})
            add_priv(d, luid, kPrivOn);
        d.integrity_rid = SECURITY_MANDATORY_SYSTEM_RID;
        return d;
    }
    // A SID unknown to the store still gets a token, that of an ordinary user without extra
    // groups.
    auto acct = account_by_sid(d.user_sid);
    bool admin = acct && acct->admin;
    d.primary_group_sid = d.user_sid;
    d.groups.push_back({"S-1-1-0", kGroupOn});
    d.groups.push_back({"S-1-2-0", kGroupOn});
    // A limited administrator keeps the group as deny-only, so membership tests such as
    // CheckTokenMembership and caller_may_change_services answer no. The full token may also use
    // the group as an owner.
    if (admin)
        d.groups.push_back(
            {"S-1-5-32-544", limited ? SE_GROUP_USE_FOR_DENY_ONLY : kGroupOn | SE_GROUP_OWNER});
    d.groups.push_back({"S-1-5-32-545", kGroupOn});
    // S-1-5-4 is the Interactive group. Session 0 goes without it, and SetTokenInformation removes
    // it when a token is moved there.
    if (session_id != 0)
        d.groups.push_back({"S-1-5-4", kGroupOn});
    d.groups.push_back({"S-1-5-11", kGroupOn});
    // Skipping SIDs already present matters for more than tidiness: if the account lists
    // Administrators too, a limited token must not get a second, enabled entry next to the
    // deny-only one.
    if (acct)
        for (const std::string& g : acct->groups)
            if (std::none_of(d.groups.begin(), d.groups.end(),
                             [&](const TokenGroupEntry& e) { return e.sid == g; }))
                d.groups.push_back({g, kGroupOn});
    if (admin && !limited) {
        // An elevated administrator holds these but has to switch them on before use; only the
        // three in the next loop start enabled.
        for (DWORD luid :
             {5u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 17u, 18u, 19u, 20u, 22u, 24u, 25u, 28u})
            add_priv(d, luid, 0);
        for (DWORD luid : {kChangeNotify, kImpersonate, kCreateGlobal})
            add_priv(d, luid, kPrivOn);
        d.elevated = true;
        d.elevation_type = TokenElevationTypeFull;
        d.integrity_rid = SECURITY_MANDATORY_HIGH_RID;
    } else {
        // Ordinary users and limited administrators get the same short list, with only the
        // change-notify privilege on. The integrity level stays at the default of TokenData.
        add_priv(d, 19, 0);
        add_priv(d, kChangeNotify, kPrivOn);
        add_priv(d, 25, 0);
        // Tells the two apart: Limited marks an administrator running with reduced rights, Default
        // a user who has no fuller token.
        d.elevation_type = admin ? TokenElevationTypeLimited : TokenElevationTypeDefault;
    }
    return d;
}

bool privilege_value(const char* name, DWORD& luid) {
    if (!name)
        return false;
    // Names are compared without regard to case. `luid` is written only on a match, so a caller
    // must check the result first.
    for (const PrivilegeName& p : kPrivileges)
        if (strcasecmp(p.name, name) == 0) {
            luid = p.luid;
            return true;
        }
    return false;
}

bool token_has_privilege(const TokenData& t, DWORD luid) {
    // Holding a privilege is not enough, it must be enabled as well.
    return std::any_of(t.privileges.begin(), t.privileges.end(), [&](const TokenPrivilegeEntry& p) {
        return p.luid == luid && (p.attributes & SE_PRIVILEGE_ENABLED);
    });
}

bool caller_has_tcb() {
    // Uses the effective token, so a thread that impersonates a user without this privilege loses
    // it for that time.
    return token_has_privilege(effective_token()->snapshot(), kTcb);
}

HANDLE new_token_handle(const TokenData& d, ACCESS_MASK access) {
    return insert_token(std::make_shared<Token>(d), access);
}

} // namespace winlayer

using namespace winlayer;

namespace {

bool local_system_name(LPCSTR system) {
    // No name means the local machine.
    if (!system || !*system)
        return true;
    std::string s = system;
    // Accepts the UNC form: "\\HOST" becomes "HOST" before the comparison. The names are compared
    // without regard to case.
    while (!s.empty() && s[0] == '\\')
        s.erase(0, 1);
    return strcasecmp(s.c_str(), computer_name().c_str()) == 0 || s == "." ||
           strcasecmp(s.c_str(), "localhost") == 0;
}

// Checks that a handle is a token opened with `need`; 6 / 5 otherwise.
std::shared_ptr<TokenHandle> token_with(HANDLE h, ACCESS_MASK need) {
    auto t = handle_of(h);
    if (!t)
        return nullptr;
    // Every requested bit must be present; a handle with only some of them is refused.
    if ((t->access & need) != need) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return t;
}

} // namespace

// A handle to the process token (own process only; another process's token answers 5).
namespace {
// The token another process of the root was started with (a copy): for LocalSystem, enabled
// Administrators and the token's own user; 5 for others and for processes whose creator kept
// none.
BOOL open_other_process_token(ProcessObject& process, DWORD access, PHANDLE token) {
    std::string text;
    TokenData d;
    // The pid is looked up together with the start time, so a record of an earlier process with
    // the same pid does not match. Missing and unreadable records give the same error.
    if (!recorded_process_token(process.pid, process.start, text) || !parse_token(text, d))
        return fail(ERROR_ACCESS_DENIED);
    // The effective token decides, so an impersonating thread is judged as the user it
    // impersonates.
    TokenData caller = effective_token()->snapshot();
    bool admin = std::any_of(caller.groups.begin(), caller.groups.end(), [](auto& g) {
        return g.sid == "S-1-5-32-544" && (g.attributes & SE_GROUP_ENABLED) &&
               !(g.attributes & SE_GROUP_USE_FOR_DENY_ONLY);
    });
    if (caller.user_sid != "S-1-5-18" && !admin && caller.user_sid != d.user_sid)
        return fail(ERROR_ACCESS_DENIED);
    // The handle gets a token object of its own, so changes made through it do not reach the other
    // process.
    d.type = TokenPrimary;
    *token = insert_token(std::make_shared<Token>(d), access);
    return TRUE;
}
} // namespace

WL_API BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!token)
            return fail(ERROR_INVALID_PARAMETER);
        // The caller's own process is handled below with its live token. For another process only
        // a copy of the recorded token can be opened.
        if (!is_current_process(process)) {
            auto obj = handle_lookup(process);
            if (!obj || obj->kind() != ObjKind::Process)
                return fail(ERROR_INVALID_HANDLE);
            return open_other_process_token(static_cast<ProcessObject&>(*obj), access, token);
        }
        HANDLE h = insert_token(process_token(), access);
        *token = h;
        return TRUE;
    });
}

// The calling thread's impersonation token (thread_local); 1008 when it has none.
WL_API BOOL WINAPI OpenThreadToken(HANDLE thread, DWORD access, BOOL as_self, PHANDLE token) {
    (void)as_self;
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!token)
            return fail(ERROR_INVALID_PARAMETER);
        // -2 is the pseudo handle of the current thread and needs no lookup. A real handle is
        // accepted when it refers to the same thread.
        if (thread != (HANDLE)(LONG_PTR)-2) {
            auto obj = handle_lookup(thread);
            if (!obj || obj->kind() != ObjKind::Thread)
                return fail(ERROR_INVALID_HANDLE);
            auto self = current_thread_object();
            auto* a = dynamic_cast<SlotObject*>(obj.get());
            auto* b = dynamic_cast<SlotObject*>(self.get());
            // Two different handle objects can stand for one thread, so the slot index is compared
            // and not the object address.
            if (!a || !b || a->ref().index() != b->ref().index())
                return fail(ERROR_NO_TOKEN); // impersonation of other threads is not kept
        }
        // There is no fallback to the process token; a caller that gets ERROR_NO_TOKEN usually
        // goes on to OpenProcessToken.
        auto t = thread_token();
        if (!t)
            return fail(ERROR_NO_TOKEN);
        // An anonymous token can be set on a thread but not opened from it.
        if (t->snapshot().impersonation_level == SecurityAnonymous)
            return fail(ERROR_CANT_OPEN_ANONYMOUS);
        *token = insert_token(t, access);
        return TRUE;
    });
}

// Copies the token's data into a new token object.
WL_API BOOL WINAPI DuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                                    SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                                    PHANDLE duplicate) {
    (void)attributes;
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!duplicate)
            return fail(ERROR_INVALID_PARAMETER);
        auto src = token_with(token, TOKEN_DUPLICATE);
        if (!src)
            return FALSE;
        if (type != TokenPrimary && type != TokenImpersonation)
            return fail(ERROR_INVALID_PARAMETER);
        if (level < SecurityAnonymous || level > SecurityDelegation)
            return fail(ERROR_BAD_IMPERSONATION_LEVEL);
        // The new token starts from a snapshot, so later changes to either one do not show in the
        // other.
        TokenData d = src->token->snapshot();
        // A copy may not gain a higher level than its source: from SecurityIdentification a
        // request for SecurityImpersonation fails, while the same or a lower level is fine. A
        // primary source sets no such limit.
        if (d.type == TokenImpersonation && static_cast<DWORD>(level) > d.impersonation_level)
            return fail(ERROR_BAD_IMPERSONATION_LEVEL);
        d.type = type;
        // The requested level counts only for impersonation tokens; a primary one gets a fixed
        // value. An access of 0 below means the same rights as the source handle.
        d.impersonation_level = type == TokenImpersonation ? static_cast<DWORD>(level) : 2;
        *duplicate = new_token_handle(d, access ? access : src->access);
        return TRUE;
    });
}

// DuplicateTokenEx to an impersonation token with query and impersonate access.
WL_API BOOL WINAPI DuplicateToken(HANDLE token, SECURITY_IMPERSONATION_LEVEL level,
                                  PHANDLE duplicate) {
    return DuplicateTokenEx(token, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, level,
                            TokenImpersonation, duplicate);
}

// Lays the requested class out as Windows does (fixed part, then the SIDs it points at).
WL_API BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info,
                                       DWORD length, PDWORD needed) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto h = token_with(token, TOKEN_QUERY);
        if (!h)
            return FALSE;
        // The size is reported through this pointer on every successful path, so it is required
        // even when the buffer is known to be large enough.
        if (!needed)
            return fail(ERROR_NOACCESS);
        // Size and contents both come from this one snapshot, so they agree even if another thread
        // changes the token meanwhile.
        TokenData d = h->token->snapshot();
        // The record is first built here with offsets in place of pointers. That way its size is
        // known before the caller's buffer is touched.
        Bytes out;
        auto sid_record = [&](const std::string& sid, DWORD attrs, bool with_attrs) {
            // { PSID; [DWORD attrs] } then the SID.
            size_t fixed = with_attrs ? sizeof(SID_AND_ATTRIBUTES) : sizeof(PSID);
            InfoWriter w(fixed);
            size_t off = w.add_sid(sid);
            out = std::move(w.bytes());
            return std::make_pair(off, attrs);
        };
        // Each entry names a pointer field and the SID it must point at, both counted from the
        // start of the record. They are resolved after the final copy.
        std::vector<std::pair<size_t, size_t>> fixups; // (pointer field offset, target offset)
        auto dword = [&](DWORD v) {
            out.resize(4);
            std::memcpy(out.data(), &v, 4);
        };
        switch (cls) {
        case TokenUser:
        case TokenIntegrityLevel: {
            bool user = cls == TokenUser;
            // Both classes share one layout. An integrity level is written as a SID, so
            // SECURITY_MANDATORY_HIGH_RID gives "S-1-16-12288". For user S-1-5-18 with 8-byte
            // pointers, the fixed part is 16 bytes, the SID follows at offset 16 with 12 bytes,
            // and the total is 28.
            std::string sid = user ? d.user_sid : "S-1-16-" + std::to_string(d.integrity_rid);
            auto [off, attrs] =
                sid_record(sid, user ? 0 : SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED, true);
            std::memcpy(out.data() + offsetof(SID_AND_ATTRIBUTES, Attributes), &attrs, 4);
            fixups.push_back({0, off});
            break;
        }
        case TokenOwner:
        case TokenPrimaryGroup: {
            std::string sid = cls == TokenOwner ? d.owner_sid : d.primary_group_sid;
            // Tokens may lack an owner or primary group, such as the reduced one from the
            // environment; the user then stands in.
            if (sid.empty())
                sid = d.user_sid;
            auto r = sid_record(sid, 0, false);
            fixups.push_back({0, r.first});
            break;
        }
        case TokenGroups: {
            size_t fixed =
                offsetof(TOKEN_GROUPS, Groups) + d.groups.size() * sizeof(SID_AND_ATTRIBUTES);
            // TOKEN_GROUPS declares one array element, so a token without groups still takes up
            // the full size of the structure.
            InfoWriter w(std::max(fixed, sizeof(TOKEN_GROUPS)));
            DWORD n = static_cast<DWORD>(d.groups.size());
            std::memcpy(w.bytes().data(), &n, 4);
            for (size_t i = 0; i < d.groups.size(); ++i) {
                size_t entry = offsetof(TOKEN_GROUPS, Groups) + i * sizeof(SID_AND_ATTRIBUTES);
                // data() is fetched again on each pass, because the add_sid below can move the
                // buffer. The entry itself is found by offset and stays valid.
                std::memcpy(w.bytes().data() + entry + offsetof(SID_AND_ATTRIBUTES, Attributes),
                            &d.groups[i].attributes, 4);
                fixups.push_back({entry, w.add_sid(d.groups[i].sid)});
            }
            out = std::move(w.bytes());
            break;
        }
        case TokenPrivileges: {
            size_t size = offsetof(TOKEN_PRIVILEGES, Privileges) +
                          d.privileges.size() * sizeof(LUID_AND_ATTRIBUTES);
            // This record has no pointers and needs no fixups: a 4-byte count, then 12 bytes for
            // each entry. Two privileges take 4 + 24 = 28 bytes.
            out.assign(std::max(size, sizeof(DWORD)), 0);
            DWORD n = static_cast<DWORD>(d.privileges.size());
            std::memcpy(out.data(), &n, 4);
            for (size_t i = 0; i < d.privileges.size(); ++i) {
                LUID_AND_ATTRIBUTES la{{d.privileges[i].luid, 0}, d.privileges[i].attributes};
                std::memcpy(out.data() + 4 + i * sizeof la, &la, sizeof la);
            }
            break;
        }
        case TokenType:
            dword(d.type);
            break;
        case TokenImpersonationLevel:
            // A primary token has no impersonation level to report.
            if (d.type != TokenImpersonation)
                return fail(ERROR_INVALID_PARAMETER);
            dword(d.impersonation_level);
            break;
        case TokenSessionId:
            dword(d.session_id);
            break;
        case TokenElevationType:
            dword(d.elevation_type);
            break;
        case TokenElevation:
            dword(d.elevated ? 1 : 0);
            break;
        default:
            return fail(ERROR_INVALID_PARAMETER);
        }
        *needed = static_cast<DWORD>(out.size());
        // The size has been stored by now, so a caller can pass a null buffer first, allocate and
        // call again.
        if (!info || length < out.size())
            return fail(ERROR_INSUFFICIENT_BUFFER);
        auto* base = static_cast<BYTE*>(info);
        std::memcpy(base, out.data(), out.size());
        // Only now is the final address known. The pointers lead into the caller's own buffer, so
        // the record must not be moved to another place afterwards. memcpy is used because the
        // buffer need not be aligned.
        for (auto [field, target] : fixups) {
            void* p = base + target;
            std::memcpy(base + field, &p, sizeof p);
        }
        return TRUE;
    });
}

// TokenSessionId (needs SeTcbPrivilege), TokenOwner and TokenPrimaryGroup.
WL_API BOOL WINAPI SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info,
                                       DWORD length) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (cls == TokenSessionId) {
            auto h = token_with(token, TOKEN_ADJUST_SESSIONID);
            if (!h)
                return FALSE;
            if (!info)
                return fail(ERROR_NOACCESS);
            if (length < sizeof(DWORD))
                return fail(ERROR_BAD_LENGTH);
            // The privilege is looked for in the caller's effective token, not in the token being
            // changed.
            if (!caller_has_tcb())
                return fail(ERROR_PRIVILEGE_NOT_HELD);
            DWORD s;
            std::memcpy(&s, info, 4);
            // Changes the shared token object, so other handles to it see the new session as well.
            h->token->update([&](TokenData& d) {
                d.session_id = s;
                // Keeps to the rule of make_logon_token that a token in session 0 is not
                // interactive. A move to another session does not add the group.
                if (s == 0)
                    d.groups.erase(std::remove_if(d.groups.begin(), d.groups.end(),
                                                  [](auto& g) { return g.sid == "S-1-5-4"; }),
                                   d.groups.end());
            });
            return TRUE;
        }
        if (cls == TokenOwner || cls == TokenPrimaryGroup) {
            auto h = token_with(token, TOKEN_ADJUST_DEFAULT);
            if (!h)
                return FALSE;
            if (!info || length < sizeof(PSID))
                return fail(ERROR_BAD_LENGTH);
            // TOKEN_OWNER and TOKEN_PRIMARY_GROUP both consist of a single SID pointer, so one
            // read serves the two classes.
            PSID sid = *static_cast<PSID*>(info);
            std::string text = sid_text(sid);
            if (text.empty())
                return fail(ERROR_INVALID_SID);
            return h->token->update([&](TokenData& d) -> BOOL {
                if (cls == TokenPrimaryGroup) {
                    d.primary_group_sid = text;
                    return TRUE;
                }
                // An owner must be the user or a group marked SE_GROUP_OWNER. Administrators
                // qualifies in a full administrator token but not in a limited one, where it has
                // only the deny-only flag.
                bool ok = text == d.user_sid ||
                          std::any_of(d.groups.begin(), d.groups.end(), [&](auto& g) {
                              return g.sid == text && (g.attributes & SE_GROUP_OWNER);
                          });
                if (!ok)
                    return fail(ERROR_INVALID_OWNER);
                d.owner_sid = text;
                return TRUE;
            });
        }
        return fail(ERROR_INVALID_PARAMETER);
    });
}

// Enables, disables or removes privileges the token has; 1300 (with TRUE) for ones it lacks.
WL_API BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state,
                                         DWORD previous_len, PTOKEN_PRIVILEGES previous,
                                         PDWORD needed) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        // Reading back the previous state counts as a query, so that right is asked for only when
        // the buffer is given.
        auto h = token_with(token, TOKEN_ADJUST_PRIVILEGES | (previous ? TOKEN_QUERY : 0));
        if (!h)
            return FALSE;
        if (!disable_all && !state)
            return fail(ERROR_INVALID_PARAMETER);
        if (previous && !needed)
            return fail(ERROR_NOACCESS);
        // Planning and applying run in one callback, because the plan stores indexes into the
        // privilege list.
        return h->token->update([&](TokenData& d) -> BOOL {
            // Plan the changes first: nothing changes when the previous-state buffer is short.
            std::vector<std::pair<size_t, DWORD>> changes; // (index, new attributes)
            bool missing = false;
            // `state` is ignored here, which is why it may be null in this case. Privileges that
            // are already off are not listed as changes.
            if (disable_all) {
                for (size_t i = 0; i < d.privileges.size(); ++i)
                    if (d.privileges[i].attributes & SE_PRIVILEGE_ENABLED)
                        changes.push_back({i, d.privileges[i].attributes & ~SE_PRIVILEGE_ENABLED});
            } else {
                for (DWORD k = 0; k < state->PrivilegeCount; ++k) {
                    const LUID_AND_ATTRIBUTES& want = state->Privileges[k];
                    auto it = std::find_if(d.privileges.begin(), d.privileges.end(), [&](auto& p) {
                        return p.luid == want.Luid.LowPart && want.Luid.HighPart == 0;
                    });
                    // A privilege the token lacks does not stop the others; it is only remembered
                    // for the last error.
                    if (it == d.privileges.end()) {
                        missing = true;
                        continue;
                    }
                    DWORD now = it->attributes;
                    // Removal wins over enabling. Otherwise only the enabled bit changes:
                    // attributes of 3 with a request of 0 become 1, which keeps the
                    // enabled-by-default bit.
                    DWORD next = (want.Attributes & SE_PRIVILEGE_REMOVED)
                                     ? SE_PRIVILEGE_REMOVED
                                     : (now & ~SE_PRIVILEGE_ENABLED) |
                                           (want.Attributes & SE_PRIVILEGE_ENABLED);
                    // Entries that already have the wanted state are left out, so `previous` lists
                    // only what really changed.
                    if (next != now)
                        changes.push_back({static_cast<size_t>(it - d.privileges.begin()), next});
                }
            }
            if (previous) {
                size_t size = offsetof(TOKEN_PRIVILEGES, Privileges) +
                              changes.size() * sizeof(LUID_AND_ATTRIBUTES);
                size = std::max(size, sizeof(DWORD));
                *needed = static_cast<DWORD>(size);
                // Returning here, before anything is written, leaves the token as it was; the
                // caller already has the size it needs.
                if (previous_len < size)
                    return fail(ERROR_INSUFFICIENT_BUFFER);
                previous->PrivilegeCount = static_cast<DWORD>(changes.size());
                for (size_t i = 0; i < changes.size(); ++i) {
                    // These are still the old attributes, because the plan is applied further
                    // down. The caller can pass the record back as `state` to restore them.
                    const auto& p = d.privileges[changes[i].first];
                    LUID_AND_ATTRIBUTES la{{p.luid, 0}, p.attributes};
                    std::memcpy(reinterpret_cast<BYTE*>(previous) + 4 + i * sizeof la, &la,
                                sizeof la);
                }
            }
            for (auto [i, attrs] : changes)
                d.privileges[i].attributes = attrs;
            // Erased only after all planned writes: taking an element out earlier would shift the
            // indexes of the others.
            d.privileges.erase(
                std::remove_if(d.privileges.begin(), d.privileges.end(),
                               [](auto& p) { return p.attributes & SE_PRIVILEGE_REMOVED; }),
                d.privileges.end());
            // The call returns TRUE either way, so the last error is set on full success too;
            // otherwise a leftover value could be taken for a missing privilege.
            SetLastError(missing ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
            return TRUE;
        });
    });
}

// Table lookup of the SE_* names (case-insensitive); 1313 for others.
WL_API BOOL WINAPI LookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!luid || !name)
            return fail(ERROR_INVALID_PARAMETER);
        if (!local_system_name(system))
            return fail(ERROR_BAD_NETPATH);
        DWORD v = 0;
        if (!privilege_value(name, v))
            return fail(ERROR_NO_SUCH_PRIVILEGE);
        luid->LowPart = v;
        // All known privileges fit in the low half.
        luid->HighPart = 0;
        return TRUE;
    });
}

// Name of a privilege LUID; 122 with the size needed (with the terminator).
WL_API BOOL WINAPI LookupPrivilegeNameA(LPCSTR system, PLUID luid, LPSTR name, LPDWORD length) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!luid || !length)
            return fail(ERROR_INVALID_PARAMETER);
        if (!local_system_name(system))
            return fail(ERROR_BAD_NETPATH);
        const char* found = nullptr;
        for (const PrivilegeName& p : kPrivileges)
            if (luid->HighPart == 0 && p.luid == luid->LowPart)
                found = p.name;
        if (!found)
            return fail(ERROR_NO_SUCH_PRIVILEGE);
        DWORD n = static_cast<DWORD>(std::strlen(found));
        // "SeDebugPrivilege" has 16 characters and needs a buffer of 17. With 16 the call fails
        // and reports 17; on success the length comes back as 16, without the terminator.
        if (!name || *length <= n) {
            *length = n + 1;
            return fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(name, found, n + 1);
        *length = n;
        return TRUE;
    });
}

// Sets the thread's token: the impersonation token itself, or an impersonation copy of a
// primary one.
WL_API BOOL WINAPI ImpersonateLoggedOnUser(HANDLE token) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto h = handle_of(token);
        if (!h)
            return FALSE;
        TokenData d = h->token->snapshot();
        // A primary token is copied and so needs the duplicate right, while an impersonation token
        // is used directly and needs the impersonate right.
        ACCESS_MASK need =
            TOKEN_QUERY | (d.type == TokenPrimary ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
        if ((h->access & need) != need)
            return fail(ERROR_ACCESS_DENIED);
        // Working on a copy keeps later adjustments of the thread's token away from the process
        // that owns the primary one.
        if (d.type == TokenPrimary) {
            d.type = TokenImpersonation;
            d.impersonation_level = SecurityImpersonation;
            set_thread_token(std::make_shared<Token>(d));
        } else {
            // The thread shares this object with the handle, so adjustments made through the
            // handle take effect on the thread at once.
            set_thread_token(h->token);
        }
        return TRUE;
    });
}

// The thread impersonates a copy of the process token.
WL_API BOOL WINAPI ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (level < SecurityAnonymous || level > SecurityDelegation)
            return fail(ERROR_BAD_IMPERSONATION_LEVEL);
        // Starts from the process token even if the thread is impersonating, and replaces what it
        // had. Being a copy, it lets the thread change privileges for itself alone.
        TokenData d = process_token()->snapshot();
        d.type = TokenImpersonation;
        d.impersonation_level = level;
        set_thread_token(std::make_shared<Token>(d));
        return TRUE;
    });
}

// The calling thread only (null or the current-thread pseudo handle); a null token reverts.
WL_API BOOL WINAPI SetThreadToken(PHANDLE thread, HANDLE token) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        // A real thread handle is refused here, even one for the calling thread.
        if (thread && *thread != (HANDLE)(LONG_PTR)-2)
            return fail(ERROR_INVALID_HANDLE);
        if (!token) {
            set_thread_token(nullptr);
            return TRUE;
        }
        auto h = token_with(token, TOKEN_IMPERSONATE);
        if (!h)
            return FALSE;
        // A primary token is not converted here, unlike in ImpersonateLoggedOnUser; the caller
        // must duplicate it first.
        if (h->token->snapshot().type != TokenImpersonation)
            return fail(ERROR_BAD_TOKEN_TYPE);
        set_thread_token(h->token);
        return TRUE;
    });
}

// Clears the thread's impersonation token.
WL_API BOOL WINAPI RevertToSelf(void) {
    // Also succeeds when the thread was not impersonating.
    set_thread_token(nullptr);
    return TRUE;
}

// User SID or an enabled group that is not deny-only; a null token is the caller's effective
// token, a given one must be an impersonation token (1309).
WL_API BOOL WINAPI CheckTokenMembership(HANDLE token, PSID sid, PBOOL is_member) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!is_member)
            return fail(ERROR_INVALID_PARAMETER);
        std::string text = sid_text(sid);
        if (text.empty())
            return fail(ERROR_INVALID_SID);
        TokenData d;
        if (!token) {
            // With no handle given the token may be a primary one; the type is checked only for a
            // token passed in.
            d = effective_token()->snapshot();
        } else {
            auto h = token_with(token, TOKEN_QUERY);
            if (!h)
                return FALSE;
            d = h->token->snapshot();
            if (d.type != TokenImpersonation)
                return fail(ERROR_NO_IMPERSONATION_TOKEN);
        }
        // The user SID matches without any attribute test. A group has to be enabled and not
        // deny-only, so a limited administrator is not reported as a member of Administrators.
        bool member =
            text == d.user_sid || std::any_of(d.groups.begin(), d.groups.end(), [&](auto& g) {
                return g.sid == text && (g.attributes & SE_GROUP_ENABLED) &&
                       !(g.attributes & SE_GROUP_USE_FOR_DENY_ONLY);
            });
        *is_member = member;
        return TRUE;
    });
}

// Checks the account's "Password" value of the accounts store; the token is a primary token
// of the caller's session (session 0 for service and batch logons).
WL_API BOOL WINAPI LogonUserA(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD type,
                              DWORD provider, PHANDLE token) {
    (void)provider;
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!user || !token)
            return fail(ERROR_INVALID_PARAMETER);
        std::string name = user;
        // Joins domain and user: "PC" and "bob" become "PC\bob". A missing domain or "." leaves
        // the name alone, as does a name that already has a backslash.
        if (domain && *domain && std::strcmp(domain, ".") != 0 &&
            name.find('\\') == std::string::npos)
            name = std::string(domain) + "\\" + name;
        auto acct = account_by_name(name);
        // An unknown name, an account that is not a user and a wrong password share one error, so
        // a caller cannot tell them apart. A null password is compared as an empty one.
        if (!acct || acct->use != SidTypeUser || acct->password != (password ? password : ""))
            return fail(ERROR_LOGON_FAILURE);
        // Interactive and other logons join the session of the process, not that of a token the
        // thread may be impersonating.
        DWORD session = (type == LOGON32_LOGON_SERVICE || type == LOGON32_LOGON_BATCH)
                            ? 0
                            : process_token()->snapshot().session_id;
        *token = new_token_handle(make_logon_token(acct->sid, session), TOKEN_ALL_ACCESS);
        return TRUE;
    });
}
