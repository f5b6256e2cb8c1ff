// Accounts and groups of the machine root (registry, see accounts.h) and the account lookups.
#include "accounts.h"

#include "kernel/machine.h"
#include "kernel/paths.h"
#include "regstore.h"
#include "secutil.h"
#include "core/textconv.h"
#include "token.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <strings.h>

namespace winlayer {
namespace {

constexpr const char* kLayerKey = "SYSTEM\\WinLayer";
constexpr const char* kAccountsKey = "SYSTEM\\WinLayer\\Accounts";
constexpr const char* kGroupsKey = "SYSTEM\\WinLayer\\Groups";
constexpr const char* kSessionsKey = "SYSTEM\\WinLayer\\Sessions";
// Fallback for a missing NextRid: the first next_rid call returns 1000 and stores 1001, whether
// the RID goes to an account or to a group.
constexpr DWORD kFirstRid = 1000; // RID of the first account made

// One fixed account or group. account_by_sid compares `sid` with == against the result of
// sid_normalise, so a new row must spell its SID exactly in that form.
struct BuiltIn {
    const char* sid;
    const char* name;
    const char* domain;
    SID_NAME_USE use;
};
// Both lookups scan this table before the registry. The unqualified name "Users" therefore yields
// S-1-5-32-545 even if a local account of that name is stored; such an account is reached by its
// name only with the computer name in front.
constexpr BuiltIn kBuiltIns[] = {
    {"S-1-5-18", "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-20", "NETWORK SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
    {"S-1-5-32-545", "Users", "BUILTIN", SidTypeAlias},
    {"S-1-5-32-546", "Guests", "BUILTIN", SidTypeAlias},
    {"S-1-5-32-547", "Power Users", "BUILTIN", SidTypeAlias},
    {"S-1-5-32", "BUILTIN", "BUILTIN", SidTypeDomain},
    {"S-1-1-0", "Everyone", "", SidTypeWellKnownGroup},
    {"S-1-2-0", "LOCAL", "", SidTypeWellKnownGroup},
    {"S-1-3-0", "CREATOR OWNER", "", SidTypeWellKnownGroup},
    {"S-1-3-1", "CREATOR GROUP", "", SidTypeWellKnownGroup},
    {"S-1-5-2", "NETWORK", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-4", "INTERACTIVE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-6", "SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-7", "ANONYMOUS LOGON", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-11", "Authenticated Users", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-16-4096", "Low Mandatory Level", "Mandatory Label", SidTypeLabel},
    {"S-1-16-8192", "Medium Mandatory Level", "Mandatory Label", SidTypeLabel},
    {"S-1-16-12288", "High Mandatory Level", "Mandatory Label", SidTypeLabel},
    {"S-1-16-16384", "System Mandatory Level", "Mandatory Label", SidTypeLabel},
};

// An open registry key closed on scope exit.
class Key {
public:
    Key() = default;
    ~Key() {
        if (h_)
            RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // With `create` a missing key is made and opened for writing, otherwise an existing key is
    // opened read-only, so the set_ methods need `create`. Call it once per Key: a second call
    // would overwrite the handle without closing the first. The other methods expect it to have
    // returned true.
    bool open(HKEY root, const std::string& path, bool create) {
        LONG r = create ? RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                          nullptr, &h_, nullptr)
                        : RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &h_);
        if (r != ERROR_SUCCESS)
            h_ = nullptr;
        return h_ != nullptr;
    }
    HKEY get() const { return h_; }

    // Asks for the size first, then reads the data into a buffer of that size. Trailing NULs are
    // stripped from REG_SZ and REG_EXPAND_SZ only; other types come back as raw bytes, which
    // multi() relies on to find its separators.
    std::optional<std::string> str(const char* name) const {
        DWORD type = 0, size = 0;
        if (RegQueryValueExA(h_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return std::nullopt;
        std::string buf(size, '\0');
        if (RegQueryValueExA(h_, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                             &size) != ERROR_SUCCESS)
            return std::nullopt;
        // The second query sets `size` to the bytes it really delivered, so the buffer is cut to
        // that length.
        buf.resize(size);
        if (type == REG_SZ || type == REG_EXPAND_SZ)
            while (!buf.empty() && buf.back() == '\0')
                buf.pop_back();
        return buf;
    }
    // Splits the raw bytes at NULs and drops empty pieces, so "a\0b\0\0" gives {"a", "b"} and a
    // lone NUL gives an empty list. A missing value also gives an empty list.
    std::vector<std::string> multi(const char* name) const {
        std::vector<std::string> out;
        auto raw = str(name);
        if (!raw)
            return out;
        std::string cur;
        for (char c : *raw) {
            if (c) {
                cur += c;
            } else if (!cur.empty()) {
                out.push_back(cur);
                cur.clear();
            }
        }
        // Keeps the last entry of data that does not end in a NUL.
        if (!cur.empty())
            out.push_back(cur);
        return out;
    }
    // Gives `fallback` for a missing value, for data longer than four bytes (the query fails) and
    // for a type other than REG_DWORD. To tell "missing" from a stored number, callers pass a
    // fallback that is not used as a value, such as 0xFFFFFFFF for Console.
    DWORD dword(const char* name, DWORD fallback) const {
        DWORD v = 0, type = 0, size = sizeof v;
        if (RegQueryValueExA(h_, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD)
            return fallback;
        return v;
    }
    // The stored size includes the terminator, hence the + 1; str() strips it again when reading.
    bool set_str(const char* name, const std::string& v) {
        return RegSetValueExA(h_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                              static_cast<DWORD>(v.size() + 1)) == ERROR_SUCCESS;
    }
    // Each entry gets its own NUL and the list one more: {"a", "b"} is stored as "a\0b\0\0". An
    // empty list is stored as one NUL, so the value still exists afterwards, which add_account's
    // check for Groups depends on.
    bool set_multi(const char* name, const std::vector<std::string>& v) {
        std::string raw;
        for (const auto& s : v)
            raw += s + '\0';
        raw += '\0';
        return RegSetValueExA(h_, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(raw.data()),
                              static_cast<DWORD>(raw.size())) == ERROR_SUCCESS;
    }
    bool set_dword(const char* name, DWORD v) {
        return RegSetValueExA(h_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                              sizeof v) == ERROR_SUCCESS;
    }
    // Enumerates by rising index until the first error, which is also how the end of the list
    // shows itself.
    std::vector<std::string> subkeys() const {
        std::vector<std::string> out;
        for (DWORD i = 0;; ++i) {
            char name[REG_MAX_KEY_NAME + 1];
            // Must be set anew in each round: it goes in as the buffer size and comes back as the
            // length of the name without its terminator.
            DWORD len = sizeof name;
            if (RegEnumKeyExA(h_, i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            out.emplace_back(name, len);
        }
        return out;
    }

private:
    HKEY h_ = nullptr;
};

bool iequal(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The result carries `name` as the caller spelled it, not as the key is spelled; account_by_name
// therefore passes in the enumerated key name. A key without a valid Sid counts as no account.
std::optional<AccountInfo> read_account(const std::string& name) {
    Key k;
    if (!k.open(HKEY_LOCAL_MACHINE, std::string(kAccountsKey) + "\\" + name, false))
        return std::nullopt;
    AccountInfo a;
    a.name = name;
    a.domain = computer_name();
    // Normalised so that account_by_sid can compare with plain ==, however the registry value was
    // written.
    a.sid = sid_normalise(k.str("Sid").value_or(""));
    if (a.sid.empty())
        return std::nullopt;
    a.use = SidTypeUser;
    a.admin = k.dword("Administrator", 0) != 0;
    a.groups = k.multi("Groups");
    a.profile = k.str("Profile").value_or("");
    a.password = k.str("Password").value_or("");
    // A missing or empty Profile falls back to the same path that add_account would store.
    if (a.profile.empty())
        a.profile = profiles_root() + "\\" + name;
    return a;
}

// Works like read_account, but only Sid is stored for a group, so the admin flag, groups, profile
// and password keep their empty defaults.
std::optional<AccountInfo> read_group(const std::string& name) {
    Key k;
    if (!k.open(HKEY_LOCAL_MACHINE, std::string(kGroupsKey) + "\\" + name, false))
        return std::nullopt;
    AccountInfo a;
    a.name = name;
    a.domain = computer_name();
    a.sid = sid_normalise(k.str("Sid").value_or(""));
    if (a.sid.empty())
        return std::nullopt;
    a.use = SidTypeAlias;
    return a;
}

// A key that does not exist yet reads as an empty list, so lookups work before the first account,
// group or session is stored.
std::vector<std::string> stored_names(const char* key) {
    Key k;
    if (!k.open(HKEY_LOCAL_MACHINE, key, false))
        return {};
    return k.subkeys();
}

// Next free RID of the machine domain (accounts and groups share the counter).
DWORD next_rid() {
    // Returns 0 when the key cannot be opened. The counter only moves forward: removing an account
    // does not free its RID, so a later account does not inherit rights granted to the old SID.
    Key k;
    if (!k.open(HKEY_LOCAL_MACHINE, kLayerKey, true))
        return 0;
    DWORD rid = k.dword("NextRid", kFirstRid);
    k.set_dword("NextRid", rid + 1);
    return rid;
}

// Creates missing parent folders too and accepts an existing folder. Errors end up in `ec` and are
// dropped, so add_account still succeeds when the folder cannot be made.
void make_profile(const std::string& windows_path) {
    std::string host;
    if (host_path(windows_path, host)) {
        std::error_code ec;
        std::filesystem::create_directories(host, ec);
    }
}

} // namespace

std::string computer_name() {
    return reg::read_string(HKEY_LOCAL_MACHINE,
                            "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                            "ComputerName", "WINLAYER-PC");
}

// Opens the key with `create` because the first call has to store a value. Lookups that reach this
// function can thus write to the registry. Empty when the key cannot be opened.
std::string machine_sid() {
    Key k;
    if (!k.open(HKEY_LOCAL_MACHINE, kLayerKey, true))
        return {};
    std::string s = sid_normalise(k.str("MachineSid").value_or(""));
    if (!s.empty())
        return s;
    std::random_device rd;
    // Three random 32-bit numbers form the machine part of the SID; accounts and groups append "-"
    // and their RID to it. It has to be stored, since a new value would no longer match the SIDs
    // already given out.
    s = "S-1-5-21-" + std::to_string(rd()) + "-" + std::to_string(rd()) + "-" +
        std::to_string(rd());
    k.set_str("MachineSid", s);
    return s;
}

std::string profiles_root() {
    return machine_major_version() >= 6 ? "C:\\Users" : "C:\\Documents and Settings";
}

// The service SIDs are answered before the lookup because their built-in entries have no profile
// and are not of type SidTypeUser; they would otherwise end at the default folder.
std::string profile_folder(const std::string& user_sid) {
    if (user_sid == "S-1-5-18")
        return "C:\\Windows\\system32\\config\\systemprofile";
    // For S-1-5-19 this gives C:\Windows\ServiceProfiles\LocalService from major version 6 on, and
    // C:\Documents and Settings\LocalService below it.
    if (user_sid == "S-1-5-19" || user_sid == "S-1-5-20") {
        const char* n = user_sid == "S-1-5-19" ? "LocalService" : "NetworkService";
        return machine_major_version() >= 6 ? std::string("C:\\Windows\\ServiceProfiles\\") + n
                                            : profiles_root() + "\\" + n;
    }
    // Groups, the machine SID and unknown SIDs all take the Default User folder.
    auto a = account_by_sid(user_sid);
    if (a && a->use == SidTypeUser)
        return a->profile;
    return profiles_root() + "\\Default User";
}

std::string add_account(const std::string& name, bool admin, const std::string& password) {
    // A backslash would nest the registry key one level deeper, and account_by_name would take the
    // part before it for a domain.
    if (name.empty() || name.find('\\') != std::string::npos)
        return {};
    std::string sid;
    // An existing account keeps its SID, so descriptors and group lists that name it stay valid;
    // only a new name uses up a RID.
    if (auto old = read_account(name))
        sid = old->sid;
    else
        sid = machine_sid() + "-" + std::to_string(next_rid());
    Key k;
    if (!k.open(HKEY_LOCAL_MACHINE, std::string(kAccountsKey) + "\\" + name, true))
        return {};
    std::string profile = profiles_root() + "\\" + name;
    // The writes stop at the first failure and earlier ones are not undone. Sid goes first, so a
    // repeated call finds it through read_account and reuses it. For an existing account the admin
    // flag, profile and password are overwritten.
    if (!k.set_str("Sid", sid) || !k.set_dword("Administrator", admin ? 1 : 0) ||
        !k.set_str("Profile", profile) || !k.set_str("Password", password))
        return {};
    // Written only when absent, so updating an account does not wipe the memberships that
    // add_account_to_group stored.
    if (!k.str("Groups"))
        k.set_multi("Groups", {});
    make_profile(profile);
    return sid;
}

std::string add_group(const std::string& name) {
    if (name.empty() || name.find('\\') != std::string::npos)
        return {};
    // Adding an existing group changes nothing and returns its SID.
    if (auto old = read_group(name))
        return old->sid;
    std::string sid = machine_sid() + "-" + std::to_string(next_rid());
    Key k;
    if (!k.open(HKEY_LOCAL_MACHINE, std::string(kGroupsKey) + "\\" + name, true) ||
        !k.set_str("Sid", sid))
        return {};
    return sid;
}

bool add_account_to_group(const std::string& account, const std::string& group_sid) {
    Key k;
    // read_account has to come first: opening with `create` would otherwise make an empty key for
    // an unknown account.
    if (!read_account(account) ||
        !k.open(HKEY_LOCAL_MACHINE, std::string(kAccountsKey) + "\\" + account, true))
        return false;
    std::string sid = sid_normalise(group_sid);
    if (sid.empty())
        return false;
    auto groups = k.multi("Groups");
    // Stored entries are in normalised form, so a plain comparison finds duplicates. Adding the
    // same group twice leaves one entry and still succeeds.
    if (std::find(groups.begin(), groups.end(), sid) == groups.end())
        groups.push_back(sid);
    return k.set_multi("Groups", groups);
}

bool remove_account(const std::string& name) {
    Key k;
    if (!k.open(HKEY_LOCAL_MACHINE, kAccountsKey, true))
        return false;
    // Given a subkey name, RegDeleteTreeA removes that key itself along with everything below it.
    // An unknown account gives false. The profile folder stays on disk.
    return RegDeleteTreeA(k.get(), name.c_str()) == ERROR_SUCCESS;
}

// Searches from fixed to stored: built-in table, accounts, groups, then the machine SID itself.
// Text that sid_normalise rejects gives nullopt.
std::optional<AccountInfo> account_by_sid(const std::string& sid_in) {
    std::string sid = sid_normalise(sid_in);
    if (sid.empty())
        return std::nullopt;
    for (const BuiltIn& b : kBuiltIns)
        if (sid == b.sid)
            return AccountInfo{b.name, b.domain, b.sid, b.use, false, {}, {}, {}};
    // rfind with position 0 tests for a prefix. SIDs made here all start this way, so other
    // authorities are turned down without walking the registry.
    if (sid.rfind("S-1-5-21-", 0) != 0)
        return std::nullopt;
    for (const std::string& n : stored_names(kAccountsKey))
        if (auto a = read_account(n); a && a->sid == sid)
            return a;
    for (const std::string& n : stored_names(kGroupsKey))
        if (auto a = read_group(n); a && a->sid == sid)
            return a;
    if (sid == machine_sid())
        return AccountInfo{computer_name(), computer_name(), sid, SidTypeDomain, false, {}, {}, {}};
    return std::nullopt;
}

std::optional<AccountInfo> account_by_name(const std::string& full) {
    std::string domain, name = full;
    // Only the first backslash splits. With "a\b\c" the name becomes "b\c", which add_account and
    // add_group would have refused.
    if (size_t slash = full.find('\\'); slash != std::string::npos) {
        domain = full.substr(0, slash);
        name = full.substr(slash + 1);
    }
    if (name.empty())
        return std::nullopt;
    // ".\alice" is thus looked up as an account of this computer.
    if (domain == ".")
        domain = computer_name();
    // Entries with an empty domain, such as Everyone, match only an unqualified name, because a
    // domain that was given never equals "".
    for (const BuiltIn& b : kBuiltIns)
        if (iequal(name, b.name) && (domain.empty() || iequal(domain, b.domain)))
            return AccountInfo{b.name, b.domain, b.sid, b.use, false, {}, {}, {}};
    // Past the built-in table only this computer's own names are left, so any other domain ends
    // the search.
    if (!domain.empty() && !iequal(domain, computer_name()))
        return std::nullopt;
    // Walks the key names instead of opening `name` directly, so that the result has the stored
    // spelling: "ALICE" returns the account as "alice" if it was added that way.
    for (const std::string& n : stored_names(kAccountsKey))
        if (iequal(n, name))
            return read_account(n);
    for (const std::string& n : stored_names(kGroupsKey))
        if (iequal(n, name))
            return read_group(n);
    // The computer name alone stands for the machine's own domain, with the machine SID. An
    // account or group of the same name is found before it.
    if (iequal(name, computer_name()))
        return AccountInfo{
            computer_name(), computer_name(), machine_sid(), SidTypeDomain, false, {}, {}, {}};
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Sessions

bool add_session(DWORD id, const std::string& user, bool active, const std::string& winstation) {
    std::string station = winstation;
    bool first_console = false;
    // Picks a station when the caller names none. On an empty registry, session 0 becomes
    // "Services", session 1 "Console" and session 2 "RDP-Tcp#2".
    if (station.empty()) {
        bool console_taken = false;
        // The session's own entry is skipped, so adding session 1 again leaves it on "Console"
        // instead of turning it into a remote one.
        for (const SessionInfo& s : list_sessions())
            if (s.id != id && s.winstation == "Console")
                console_taken = true;
        first_console = !console_taken && id != 0;
        station = first_console ? "Console"
                  : id == 0     ? "Services"
                                : "RDP-Tcp#" + std::to_string(id);
    }
    Key k;
    if (!k.open(HKEY_LOCAL_MACHINE, std::string(kSessionsKey) + "\\" + std::to_string(id), true))
        return false;
    if (!k.set_str("User", user) || !k.set_str("State", active ? "active" : "disconnected") ||
        !k.set_str("WinStation", station))
        return false;
    Key root;
    // Console is set only if the station was chosen here and no value exists yet; a choice made by
    // set_console_session stays. The session is already stored by now, so a failure here does not
    // change the result.
    if (first_console && root.open(HKEY_LOCAL_MACHINE, kSessionsKey, true) &&
        root.dword("Console", 0xFFFFFFFFu) == 0xFFFFFFFFu)
        root.set_dword("Console", id);
    return true;
}

bool remove_session(DWORD id) {
    Key k;
    if (!k.open(HKEY_LOCAL_MACHINE, kSessionsKey, true))
        return false;
    // Deletes the session's own key. The Console value lies in the parent key and keeps its
    // number.
    return RegDeleteTreeA(k.get(), std::to_string(id).c_str()) == ERROR_SUCCESS;
}

void set_console_session(DWORD id) {
    Key k;
    if (k.open(HKEY_LOCAL_MACHINE, kSessionsKey, true))
        k.set_dword("Console", id);
}

DWORD console_session_id() {
    Key k;
    // The stored number wins as it is, without a check that the session exists; callers such as
    // shell_token_environment handle a find_session that returns nothing.
    if (k.open(HKEY_LOCAL_MACHINE, kSessionsKey, false)) {
        DWORD v = k.dword("Console", 0xFFFFFFFFu);
        if (v != 0xFFFFFFFFu)
            return v;
    }
    // The list is sorted by id, so the lowest session on "Console" is taken. list_sessions does
    // not call back into this function, so there is no recursion.
    for (const SessionInfo& s : list_sessions())
        if (s.winstation == "Console")
            return s.id;
    return 0;
}

std::optional<SessionInfo> find_session(DWORD id) {
    Key k;
    if (!k.open(HKEY_LOCAL_MACHINE, std::string(kSessionsKey) + "\\" + std::to_string(id), false)) {
        // Session 0 exists even when nothing is stored for it; other ids without a key give
        // nullopt.
        if (id == 0)
            return SessionInfo{0, "", "", WTSDisconnected, "Services"};
        return std::nullopt;
    }
    SessionInfo s;
    s.id = id;
    s.user = k.str("User").value_or("");
    // User may hold an account name or a SID; the name is tried first. If neither resolves, the
    // user is cleared, so `user` and `user_sid` are either both filled or both empty.
    if (!s.user.empty()) {
        if (auto a = account_by_name(s.user)) {
            s.user = a->name;
            s.user_sid = a->sid;
        } else if (auto b = account_by_sid(s.user)) {
            s.user = b->name;
            s.user_sid = b->sid;
        } else {
            s.user.clear();
        }
    }
    std::string state = k.str("State").value_or("active");
    // Only "disconnected" in any letter case counts as such; a missing or different State reads as
    // active.
    s.state = iequal(state, "disconnected") ? WTSDisconnected : WTSActive;
    s.winstation = k.str("WinStation").value_or(id == 0 ? "Services" : "Console");
    return s;
}

std::vector<SessionInfo> list_sessions() {
    std::vector<SessionInfo> out;
    // Starts with 0 so that session 0 is listed without a key. The `v != 0` test below keeps a
    // stored key "0" from adding it twice.
    std::vector<DWORD> ids{0};
    for (const std::string& n : stored_names(kSessionsKey)) {
        char* end = nullptr;
        unsigned long v = std::strtoul(n.c_str(), &end, 10);
        // `*end` must be the terminator, so a key such as "12ab" is skipped instead of being read
        // as 12.
        if (!n.empty() && !*end && v != 0)
            ids.push_back(static_cast<DWORD>(v));
    }
    // Sorts by number, since key names may come in text order with "10" before "2".
    std::sort(ids.begin(), ids.end());
    for (DWORD id : ids)
        if (auto s = find_session(id))
            out.push_back(*s);
    return out;
}

std::string shell_token_environment() {
    DWORD console = console_session_id();
    // Nothing comes back when Console names a session without a key. An empty `user_sid` also
    // covers a user whose account no longer resolves. Both cases fall back to LocalSystem in
    // session 0.
    auto s = find_session(console);
    if (!s || s->user_sid.empty())
        return serialize_token(make_logon_token("S-1-5-18", 0));
    return serialize_token(make_logon_token(s->user_sid, console));
}

} // namespace winlayer

using namespace winlayer;

namespace {

// Copies `s` to an ANSI buffer of `*cch` characters; on a short buffer sets `*cch` to the size
// needed with the terminator and returns false.
bool put_text(const std::string& s, LPSTR buf, LPDWORD cch) {
    // The terminator must fit as well: "alice" has 5 characters, so `*cch` = 5 fails and becomes
    // 6. A null buffer counts as too short, which lets callers ask for the size. On success `*cch`
    // is left alone, because the callers report different lengths.
    if (!buf || *cch <= s.size()) {
        *cch = static_cast<DWORD>(s.size() + 1);
        return false;
    }
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return true;
}

std::string current_user_name() {
    // Empty when the token's user SID has no account; GetUserNameA turns that into
    // ERROR_NONE_MAPPED.
    auto a = account_by_sid(effective_token()->snapshot().user_sid);
    return a ? a->name : std::string();
}

} // namespace

// The account of a SID: the built-in table, then the registry's accounts and groups.
WL_API BOOL WINAPI LookupAccountSidA(LPCSTR system, PSID sid, LPSTR name, LPDWORD name_len,
                                     LPSTR domain, LPDWORD domain_len, PSID_NAME_USE use) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!name_len || !domain_len || !use)
            return fail(ERROR_INVALID_PARAMETER);
        (void)system;
        std::string text = sid_text(sid);
        if (text.empty())
            return fail(ERROR_INVALID_SID);
        auto a = account_by_sid(text);
        if (!a)
            return fail(ERROR_NONE_MAPPED);
        // Converted before measuring, because the ANSI text can differ in length from the UTF-8
        // text.
        std::string n = utf8_to_acp(a->name), d = utf8_to_acp(a->domain);
        bool short_name = !name || *name_len <= n.size();
        bool short_domain = !domain || *domain_len <= d.size();
        // One short buffer is enough to fail, and both sizes are then set, so the caller can
        // allocate both after a single call. They include the terminator, unlike the lengths set
        // on success: for "alice" 6 here and 5 there.
        if (short_name || short_domain) {
            *name_len = static_cast<DWORD>(n.size() + 1);
            *domain_len = static_cast<DWORD>(d.size() + 1);
            return fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(name, n.c_str(), n.size() + 1);
        std::memcpy(domain, d.c_str(), d.size() + 1);
        *name_len = static_cast<DWORD>(n.size());
        *domain_len = static_cast<DWORD>(d.size());
        *use = a->use;
        return TRUE;
    });
}

// The SID of "name" or "DOMAIN\name"; 1332 when none, 122 with both sizes needed.
WL_API BOOL WINAPI LookupAccountNameA(LPCSTR system, LPCSTR account, PSID sid, LPDWORD sid_len,
                                      LPSTR domain, LPDWORD domain_len, PSID_NAME_USE use) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        (void)system;
        if (!account || !sid_len || !domain_len || !use)
            return fail(ERROR_INVALID_PARAMETER);
        auto a = account_by_name(acp_to_utf8(account));
        if (!a)
            return fail(ERROR_NONE_MAPPED);
        // The account's SID text is turned into its binary form, whose byte count is what
        // `sid_len` is measured against.
        auto bytes = sid_parse(a->sid);
        std::string d = utf8_to_acp(a->domain);
        if (!bytes)
            return fail(ERROR_NONE_MAPPED);
        // Nothing is copied unless both buffers fit. The SID size is in bytes, while the domain
        // size counts characters and, on failure, the terminator.
        if (!sid || *sid_len < bytes->size() || !domain || *domain_len <= d.size()) {
            *sid_len = static_cast<DWORD>(bytes->size());
            *domain_len = static_cast<DWORD>(d.size() + 1);
            return fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(sid, bytes->data(), bytes->size());
        std::memcpy(domain, d.c_str(), d.size() + 1);
        *sid_len = static_cast<DWORD>(bytes->size());
        *domain_len = static_cast<DWORD>(d.size());
        *use = a->use;
        return TRUE;
    });
}

// Name of the caller's effective token's user; the size counts the terminator.
WL_API BOOL WINAPI GetUserNameA(LPSTR buffer, LPDWORD size) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!size)
            return fail(ERROR_INVALID_PARAMETER);
        std::string n = utf8_to_acp(current_user_name());
        if (n.empty())
            return fail(ERROR_NONE_MAPPED);
        // On a short buffer put_text has already stored the needed size in `*size`. Success
        // reports the terminator too, so "alice" gives 6 either way.
        if (!put_text(n, buffer, size))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        *size = static_cast<DWORD>(n.size() + 1);
        return TRUE;
    });
}

// NameSamCompatible ("DOMAIN\user"; the computer name for local accounts) and NameDisplay
// (the account name); other formats need a domain (1332). 234 with the size when short.
WL_API BOOLEAN WINAPI GetUserNameExA(EXTENDED_NAME_FORMAT format, LPSTR buffer, PULONG size) {
    return guarded<BOOLEAN>(FALSE, [&]() -> BOOLEAN {
        if (!size)
            return fail(ERROR_INVALID_PARAMETER);
        auto a = account_by_sid(effective_token()->snapshot().user_sid);
        if (!a)
            return fail(ERROR_NONE_MAPPED);
        std::string s;
        // Without a domain the backslash is left out, so the name does not start with one.
        if (format == NameSamCompatible)
            s = a->domain.empty() ? a->name : a->domain + "\\" + a->name;
        else if (format == NameDisplay)
            s = a->name;
        else
            return fail(ERROR_NONE_MAPPED);
        s = utf8_to_acp(s);
        // The size includes the terminator on failure but not on success, unlike GetUserNameA: for
        // "PC\bob" a short buffer reports 7 and a successful call 6.
        DWORD cch = *size;
        if (!put_text(s, buffer, &cch)) {
            *size = cch;
            return fail(ERROR_MORE_DATA);
        }
        *size = static_cast<ULONG>(s.size());
        return TRUE;
    });
}
