// Stand-in for the self-protection library. No driver exists here and nothing is blocked: the
// library keeps what the product asks of it in the machine root's registry, under
// HKLM\Software\Qimra Software\KltShld: the installation ("InstallDir", values of "Products"),
// protection rules ("Rules"), exemptions per process and kind ("State\Exemptions") and
// registered clients ("State\Clients"). Entries of processes that ended are dropped when read.
// Changes of the installation, the rules and the clients need LocalSystem or an enabled
// Administrators group; a process exempts only itself.
#include "KLTSHLD.h"

#include "module_folder.h"
#include "standin_control.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// The exported functions below ask it, through gate, whether to run at all, and
// KLTSHLD_TestControl hands it the commands it does not answer itself.
standin::Controls g_controls;

constexpr const char kRoot[] = "Software\\Qimra Software\\KltShld";
constexpr const char kProducts[] = "Software\\Qimra Software\\KltShld\\Products";
constexpr const char kRules[] = "Software\\Qimra Software\\KltShld\\Rules";
constexpr const char kExemptions[] = "Software\\Qimra Software\\KltShld\\State\\Exemptions";
constexpr const char kClients[] = "Software\\Qimra Software\\KltShld\\State\\Clients";
constexpr const char kPsiHeader[] = "KLTSHLD-PSI 1";
// read_install_data asks for one byte more than this, so a file of 65536 bytes passes and a longer
// one shows itself by filling the extra byte.
constexpr size_t kMaxPsiBytes = 64 * 1024;

// Guards the callback pair and keeps each read-then-write of the registry whole among this
// process's threads. It is not recursive: the helpers in this namespace never take it, so an
// export may call them while holding it.
std::mutex g_mu;
KLTSHLD_NOTIFY g_callback = nullptr;
void* g_context = nullptr;

// An empty result means the export goes on with its own work; otherwise the export returns the
// value at once. A forced failure wins over a prepared answer, and a prepared answer of 0 still
// ends the call, because its presence is tested and not its value.
std::optional<int> gate(const char* name) {
    standin::Decision d = g_controls.enter(name);
    if (d.fail) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    if (d.answer)
        return static_cast<int>(*d.answer);
    return std::nullopt;
}

int failure(DWORD error) {
    SetLastError(error);
    return 0;
}

// LocalSystem, or Administrators enabled in the caller's token.
bool caller_may_change() {
    BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    DWORD s1 = sizeof system, s2 = sizeof admins;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &s1) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &s2))
        return false;
    BOOL isSystem = FALSE, isAdmin = FALSE;
    HANDLE token = nullptr;
    // A thread that impersonates is judged by the token it carries; the process token serves only
    // when the thread has none that can be opened.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token))
        return false;
    BYTE user[256];
    DWORD size = sizeof user;
    if (GetTokenInformation(token, TokenUser, user, sizeof user, &size))
        isSystem = EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, system);
    CloseHandle(token);
    // With a null token the system tests the calling thread's effective identity. A group present
    // only for denial, as Administrators is in an unelevated administrator's token, does not count
    // as membership.
    CheckTokenMembership(nullptr, admins, &isAdmin);
    return isSystem || isAdmin;
}

// Owns one registry handle under the machine root for the length of a scope. Callers must test it
// before using h, since a path that is missing or refused leaves it null. Copying is deleted
// because two owners would close the same handle twice.
struct Key {
    HKEY h = nullptr;
    Key(const char* path, bool create, REGSAM sam = KEY_ALL_ACCESS) {
        LONG r = create ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, sam, nullptr, &h,
                                          nullptr)
                        : RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, sam, &h);
        if (r != ERROR_SUCCESS)
            h = nullptr;
    }
    ~Key() {
        if (h)
            RegCloseKey(h);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    explicit operator bool() const { return h != nullptr; }
};

// Returns a snapshot of the names, which lets collect and KLTSHLD_Uninstall delete values while
// they walk it; deleting during the enumeration itself would shift the indexes and skip entries. A
// key that cannot be opened gives an empty list.
std::vector<std::string> value_names(const char* path) {
    std::vector<std::string> names;
    Key key(path, false, KEY_QUERY_VALUE);
    if (!key)
        return names;
    for (DWORD i = 0;; ++i) {
        char name[512];
        // Set anew each round, because the call takes the buffer size in it and puts the name's
        // length there.
        DWORD length = sizeof name;
        if (RegEnumValueA(key.h, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    return names;
}

// Creation time of a live process of the root, 0 when it is gone.
unsigned long long process_start(DWORD pid) {
    // The own process is reached by its pseudo handle, which needs no opening and must not be
    // treated as one to close.
    bool self = pid == GetCurrentProcessId();
    HANDLE process =
        self ? GetCurrentProcess() : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    DWORD code = 0;
    // A process object outlives its process while somebody holds a handle to it, so a successful
    // open alone does not prove that the process still runs.
    bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    bool timed = GetProcessTimes(process, &created, &exited, &kernel, &user);
    if (!self)
        CloseHandle(process);
    if (!alive)
        return 0;
    // Joins the two halves into one number: high 1 and low 5 give 0x100000005. When the times
    // cannot be read the result is 1, because 0 is kept for a process that is gone.
    unsigned long long t = timed ? (static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                                       created.dwLowDateTime
                                 : 1;
    return t ? t : 1;
}

// A process's exemption counts: {start, count of kind 0, count of kind 1}.
struct Exemption {
    // Must stay the first member: the structure is stored byte for byte, and collect reads the
    // first eight bytes of an entry as the creation time.
    unsigned long long start = 0;
    DWORD count[2] = {0, 0};
};

// Accepts only a binary value of exactly the structure's size. A value that is refused may already
// have changed out, so the caller has to reset it after a false result.
bool read_exemption(HKEY key, const std::string& name, Exemption& out) {
    DWORD type = 0, size = sizeof out;
    return RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&out),
                            &size) == ERROR_SUCCESS &&
           type == REG_BINARY && size == sizeof out;
}

// Drops the entries of ended processes from a per-process list; the live ones remain.
size_t collect(const char* path) {
    Key key(path, false);
    if (!key)
        return 0;
    size_t live = 0;
    for (const std::string& name : value_names(path)) {
        DWORD pid = static_cast<DWORD>(std::strtoul(name.c_str(), nullptr, 10));
        // Every entry starts with the process's creation time.
        BYTE data[64] = {};
        unsigned long long recorded = 0;
        DWORD type = 0, size = sizeof data;
        // The buffer takes both kinds of entry, the 8-byte client time and the 16-byte exemption.
        // A value too short for a time, or too long for the buffer, is not ok and gets deleted
        // below.
        bool ok =
            RegQueryValueExA(key.h, name.c_str(), nullptr, &type, data, &size) == ERROR_SUCCESS &&
            size >= sizeof recorded;
        std::memcpy(&recorded, data, sizeof recorded);
        // Process ids are reused, so the id alone is not enough. If an entry for 4120 recorded
        // time 100 and a new process 4120 started at time 250, the times differ and the old entry
        // goes.
        if (!ok || process_start(pid) != recorded)
            RegDeleteValueA(key.h, name.c_str());
        else
            ++live;
    }
    return live;
}

// Gives 36 lower-case characters without braces, the form to which KLTSHLD_0001 brings the stored
// client code before comparing.
std::string guid_text(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Builds the value name under which a rule is both stored and removed, so the two calls must share
// it. Kind 2 with C:\Temp\A.txt becomes "2|c:/temp/a.txt"; another spelling in case or slashes
// finds the same rule, while another kind is a separate rule.
std::string rule_name(DWORD kind, const char* object) {
    std::string name = std::to_string(kind) + "|" + object;
    for (char& c : name)
        if (c == '\\')
            c = '/'; // value names keep backslashes, but one spelling per object
    CharLowerBuffA(name.data(), static_cast<DWORD>(name.size()));
    return name;
}

// Reads an install-data file: the header line, then "product=<name>" lines (others ignored).
bool read_install_data(const std::string& path, std::vector<std::string>& products) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    std::string text(kMaxPsiBytes + 1, '\0');
    DWORD got = 0;
    bool read = ReadFile(f, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
    CloseHandle(f);
    if (!read || got > kMaxPsiBytes) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    text.resize(got);
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // Skips a whole run of line-end characters, so CR LF counts as one break and blank lines
        // between entries vanish. A blank line at the very start does not: it is taken as the
        // first line and fails the header test.
        pos = text.find_first_not_of("\r\n", end);
        if (pos == std::string::npos)
            pos = text.size();
        if (first) {
            if (line != kPsiHeader) {
                SetLastError(ERROR_INVALID_DATA);
                return false;
            }
            first = false;
        } else if (line.rfind("product=", 0) == 0 && line.size() > 8 && line.size() < 200) {
            // Cuts off the eight characters of "product=", so "product=Mail" yields "Mail". The
            // length test above admits names of 1 to 191 characters; lines outside it are ignored
            // without an error.
            products.push_back(line.substr(8));
        }
    }
    // first is still true only when the text had no line at all. A correct header without a usable
    // product is refused too, since an installation counts as present only with at least one
    // product.
    if (first || products.empty()) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

// Builds the state bits from the registry on each call. The installed bit needs both the directory
// value and at least one product. The exemption and client bits come from collect, so asking for
// the state also removes entries of ended processes.
DWORD state_word() {
    DWORD state = 0;
    {
        Key root(kRoot, false, KEY_QUERY_VALUE);
        char dir[MAX_PATH];
        DWORD size = sizeof dir, type = 0;
        if (root &&
            RegQueryValueExA(root.h, "InstallDir", nullptr, &type, reinterpret_cast<BYTE*>(dir),
                             &size) == ERROR_SUCCESS &&
            !value_names(kProducts).empty())
            state |= KLTSHLD_STATE_INSTALLED;
    }
    if (!value_names(kRules).empty())
        state |= KLTSHLD_STATE_RULES;
    if (collect(kExemptions))
        state |= KLTSHLD_STATE_EXEMPTIONS;
    if (collect(kClients))
        state |= KLTSHLD_STATE_CLIENTS;
    return state;
}

} // namespace

extern "C" {

int KLTSHLD_Initialize(void) {
    if (auto r = gate("KLTSHLD_Initialize"))
        return *r;
    return 1;
}

int KLTSHLD_Finalize(void) {
    if (auto r = gate("KLTSHLD_Finalize"))
        return *r;
    // Only the callback is forgotten here. Exemptions and the client registration stay in the
    // registry until they are withdrawn or collect finds the process ended.
    std::lock_guard<std::mutex> lock(g_mu);
    g_callback = nullptr;
    g_context = nullptr;
    return 1;
}

int KLTSHLD_SetExempted(DWORD kind, DWORD on) {
    // Recorded ahead of the gate, so a call whose result the gate decides is recorded as well.
    g_controls.record("KLTSHLD_SetExempted", std::to_string(kind) + " " + std::to_string(on));
    if (auto r = gate("KLTSHLD_SetExempted"))
        return *r;
    // kind is the index into the two counts, so anything above 1 would reach past the array.
    if (kind > 1)
        return failure(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(g_mu);
    // Must come before the entry is read: it removes what an ended process with the same id left
    // behind, whose counts this process would otherwise take over.
    collect(kExemptions);
    Key key(kExemptions, true);
    if (!key)
        return failure(ERROR_ACCESS_DENIED);
    std::string name = std::to_string(GetCurrentProcessId());
    Exemption e;
    if (!read_exemption(key.h, name, e))
        e = Exemption{};
    e.start = process_start(GetCurrentProcessId());
    if (on) {
        // Exemptions nest per kind: two calls with on need two calls without it before the count
        // is back at 0.
        ++e.count[kind];
    } else {
        // Withdrawing an exemption that is not held fails and writes nothing; without this test
        // the unsigned count would wrap round from 0 to its largest value.
        if (e.count[kind] == 0)
            return failure(ERROR_NOT_FOUND);
        --e.count[kind];
    }
    // The entry lives as long as either count is above 0. From {1, 1}, withdrawing kind 0 stores
    // {0, 1}; withdrawing kind 1 then leaves {0, 0} and deletes the value.
    LONG r = e.count[0] || e.count[1] ? RegSetValueExA(key.h, name.c_str(), 0, REG_BINARY,
                                                       reinterpret_cast<const BYTE*>(&e), sizeof e)
                                      : RegDeleteValueA(key.h, name.c_str());
    return r == ERROR_SUCCESS ? 1 : failure(static_cast<DWORD>(r));
}

int KLTSHLD_SetNotificationCallback(KLTSHLD_NOTIFY callback, void* context, DWORD flags) {
    g_controls.record("KLTSHLD_SetNotificationCallback", std::to_string(flags));
    if (auto r = gate("KLTSHLD_SetNotificationCallback"))
        return *r;
    std::lock_guard<std::mutex> lock(g_mu);
    // Both are set under one lock, so KLTSHLD_TestControl cannot pair a callback with another
    // one's context. A null callback ends the registration; flags are only recorded.
    g_callback = callback;
    g_context = context;
    return 1;
}

int KLTSHLD_0001(const GUID* client) {
    if (auto r = gate("KLTSHLD_0001"))
        return *r;
    if (!client || IsBadReadPtr(client, sizeof *client))
        return failure(ERROR_INVALID_PARAMETER);
    // Comes after the pointer test because the text is made from the structure's bytes.
    g_controls.record("KLTSHLD_0001", guid_text(*client));
    if (!caller_may_change())
        return failure(ERROR_ACCESS_DENIED);
    char expected[64] = "";
    // One byte less than the buffer, so a zero remains at the end even if the stored text has
    // none. The size that comes back may or may not count a terminator, which is why strnlen finds
    // the length.
    DWORD size = sizeof expected - 1, type = 0;
    Key root(kRoot, false, KEY_QUERY_VALUE);
    if (!root || RegQueryValueExA(root.h, "ClientCode", nullptr, &type,
                                  reinterpret_cast<BYTE*>(expected), &size) != ERROR_SUCCESS)
        return failure(ERROR_NOT_FOUND);
    std::string code(expected, strnlen(expected, size));
    // Takes off the first and last character: "{abc}" has 5 characters, and 3 from position 1 give
    // "abc". A lone "{" becomes empty and matches no client.
    if (!code.empty() && code.front() == '{')
        code = code.substr(1, code.size() >= 2 ? code.size() - 2 : 0);
    if (_stricmp(code.c_str(), guid_text(*client).c_str()) != 0)
        return failure(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(g_mu);
    Key key(kClients, true);
    // The creation time is the entry's whole content, as collect needs it to tell this process
    // from a later one with the same id.
    unsigned long long start = process_start(GetCurrentProcessId());
    std::string name = std::to_string(GetCurrentProcessId());
    return key && RegSetValueExA(key.h, name.c_str(), 0, REG_BINARY,
                                 reinterpret_cast<const BYTE*>(&start),
                                 sizeof start) == ERROR_SUCCESS
               ? 1
               : failure(ERROR_ACCESS_DENIED);
}

int KLTSHLD_0002(const GUID* client) {
    if (auto r = gate("KLTSHLD_0002"))
        return *r;
    if (!client || IsBadReadPtr(client, sizeof *client))
        return failure(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(g_mu);
    Key key(kClients, false);
    // The entry is found by the caller's own process id, so a second call finds nothing and fails
    // with ERROR_NOT_FOUND.
    std::string name = std::to_string(GetCurrentProcessId());
    if (!key || RegDeleteValueA(key.h, name.c_str()) != ERROR_SUCCESS)
        return failure(ERROR_NOT_FOUND);
    return 1;
}

int QMFRP_AddProtection(DWORD kind, const char* object, DWORD flags, DWORD reserved) {
    if (auto r = gate("QMFRP_AddProtection"))
        return *r;
    // The order matters: the pointer is probed before its first character is read, and the length
    // is taken last. An empty object and one longer than MAX_PATH characters are refused.
    if (!object || IsBadStringPtrA(object, MAX_PATH + 1) || !*object ||
        std::strlen(object) > MAX_PATH)
        return failure(ERROR_INVALID_PARAMETER);
    g_controls.record("QMFRP_AddProtection", std::to_string(kind) + " " + object + " " +
                                                 std::to_string(flags) + " " +
                                                 std::to_string(reserved));
    if (!caller_may_change())
        return failure(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(g_mu);
    Key key(kRules, true);
    // Flags and reserved are stored as two words. Adding the same kind and object again replaces
    // them and makes no second rule.
    DWORD value[2] = {flags, reserved};
    return key && RegSetValueExA(key.h, rule_name(kind, object).c_str(), 0, REG_BINARY,
                                 reinterpret_cast<const BYTE*>(value),
                                 sizeof value) == ERROR_SUCCESS
               ? 1
               : failure(ERROR_ACCESS_DENIED);
}

int QMFRP_RemoveProtection(DWORD kind, const char* object, DWORD flags) {
    if (auto r = gate("QMFRP_RemoveProtection"))
        return *r;
    if (!object || IsBadStringPtrA(object, MAX_PATH + 1) || !*object ||
        std::strlen(object) > MAX_PATH)
        return failure(ERROR_INVALID_PARAMETER);
    g_controls.record("QMFRP_RemoveProtection",
                      std::to_string(kind) + " " + object + " " + std::to_string(flags));
    if (!caller_may_change())
        return failure(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(g_mu);
    // The rule is found by kind and object alone; flags are recorded but do not take part in the
    // search.
    Key key(kRules, false);
    if (!key || RegDeleteValueA(key.h, rule_name(kind, object).c_str()) != ERROR_SUCCESS)
        return failure(ERROR_NOT_FOUND);
    return 1;
}

int KLTSHLD_Install(const char* installData) {
    g_controls.record("KLTSHLD_Install", installData ? installData : "<null>");
    if (auto r = gate("KLTSHLD_Install"))
        return *r;
    if (!caller_may_change())
        return failure(ERROR_ACCESS_DENIED);
    std::string folder = standin::own_folder();
    std::string path = installData ? installData : folder + "KLTSHLD.PSI";
    std::vector<std::string> products;
    // The data file is read and checked in full before a key is created, so a bad file leaves the
    // registry as it was.
    if (!read_install_data(path, products))
        return failure(GetLastError() ? GetLastError() : ERROR_INVALID_DATA);
    std::lock_guard<std::mutex> lock(g_mu);
    Key root(kRoot, true);
    Key list(kProducts, true);
    if (!root || !list)
        return failure(ERROR_ACCESS_DENIED);
    // Drops the closing backslash, so "C:\App\" is stored as "C:\App". The root "C:\" has just 3
    // characters and keeps it, because "C:" alone would mean the drive's current directory.
    std::string dir =
        folder.size() > 3 && folder.back() == '\\' ? folder.substr(0, folder.size() - 1) : folder;
    RegSetValueExA(root.h, "InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                   static_cast<DWORD>(dir.size() + 1));
    // Adds to the list without clearing it, so products of an earlier installation stay, and a
    // name given twice ends as one value. Only the names are read back; the number 1 is a mere
    // filler.
    for (const std::string& p : products) {
        DWORD one = 1;
        RegSetValueExA(list.h, p.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    }
    return 1;
}

int KLTSHLD_Uninstall(const char* argument) {
    g_controls.record("KLTSHLD_Uninstall", argument ? argument : "<null>");
    if (auto r = gate("KLTSHLD_Uninstall"))
        return *r;
    if (!caller_may_change())
        return failure(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(g_mu);
    Key root(kRoot, false);
    if (!root)
        return failure(ERROR_FILE_NOT_FOUND);
    // Removes the directory and the products, which clears the installed bit. Rules, exemptions,
    // clients and the client code are left in place.
    RegDeleteValueA(root.h, "InstallDir");
    for (const std::string& p : value_names(kProducts)) {
        Key list(kProducts, false);
        if (list)
            RegDeleteValueA(list.h, p.c_str());
    }
    return 1;
}

int KLTSHLD_GetInfo(DWORD information, DWORD* value, DWORD* size) {
    if (auto r = gate("KLTSHLD_GetInfo"))
        return *r;
    // Information 0 is the one kind answered. size works both ways: it must come in as at least 4
    // and goes out as 4.
    if (information != 0 || !value || !size || *size < sizeof(DWORD) ||
        IsBadWritePtr(value, sizeof *value))
        return failure(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(g_mu);
    *value = state_word();
    *size = sizeof(DWORD);
    return 1;
}

// Besides the shared commands: STANDIN_SET of "notify" calls the registered callback with the
// value as its event.
int KLTSHLD_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size) {
    if (command == STANDIN_SET && name && std::strcmp(name, "notify") == 0) {
        KLTSHLD_NOTIFY callback;
        void* context;
        {
            // The pair is copied under the lock and called after its release. A callback that
            // calls back into an export taking g_mu would otherwise wait for a lock its own thread
            // holds.
            std::lock_guard<std::mutex> lock(g_mu);
            callback = g_callback;
            context = g_context;
        }
        if (!callback)
            return -1;
        callback(static_cast<DWORD>(value), context);
        return 0;
    }
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
