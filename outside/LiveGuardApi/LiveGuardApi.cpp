// Stand-in for the resident-protection library. No on-access interception exists here (no
// driver). What is kept is shared by every process of the machine root through its registry,
// under HKLM\Software\Qimra Software\LiveGuard\Residents\<number>: each resident's switch
// ("Active"), its configuration blocks ("Config<type>", the bytes as sent), its file-type texts
// ("FileType<type>") and its counters ("Scanned", "Detected"). Handles and callbacks belong to the
// process that opened or set them. Changes need LocalSystem or an enabled Administrators group.
// Every export records its arguments; calls without a behaviour of their own answer 0.
#include "LiveGuardApi.h"

#include "platform/win32.h"
#include "standin_control.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Answers the exports of a resident-protection library from registry data and a table of handles
// local to the process. Each export is generated from one macro list: Enter records the call and
// may force its result, and otherwise the matching Impl specialisation runs, or the default that
// returns 0. Most specialisations turn the handle into a resident number through ResidentOf, check
// the caller's pointers, check the caller's rights if something is to change, and only then touch
// the registry. A handle therefore has to be opened before those calls. g_mu protects the handles
// and callbacks.
standin::Controls g_controls;

constexpr const char kKey[] = "Software\\Qimra Software\\LiveGuard";
// Upper limit in bytes of one configuration block; ReadEntry applies the same limit to the values
// it loads.
constexpr KltResWord kMaxConfiguration = 64 * 1024;

using Callback = int(WINAPI*)(DWORD event, void* context);

// Guards g_nextHandle, g_handles and g_callbacks. It is not recursive, so code that holds it must
// not call ResidentOf, OpenHandle or CloseHandleOf.
std::mutex g_mu;
DWORD g_nextHandle = 1;
std::map<DWORD, DWORD> g_handles; // handle -> resident or service number
std::vector<std::pair<Callback, void*>> g_callbacks;

// Lower-case hexadecimal without a prefix, so 26 becomes "1a".
std::string Text(KltResWord w) {
    char t[32];
    std::snprintf(t, sizeof t, "%llx", static_cast<unsigned long long>(w));
    return t;
}
// Two digits for each byte, with leading zeros, so 5 becomes "05". The fixed width matters because
// EntryPath uses this text as a key name and ListIds expects 32 digits.
std::string Text(const KltResRecordId& id) {
    std::string t;
    char b[3];
    for (uint8_t v : id.bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        t += b;
    }
    return t;
}
// Joins the arguments with single spaces: 9 and 31 give "9 1f". Without arguments the result is
// empty.
template <class... A> std::string Join(A... a) {
    std::string out;
    ((out += (out.empty() ? "" : " ") + Text(a)), ...);
    return out;
}

// True for LocalSystem or a member of the Administrators group. If a SID cannot be built or no
// token can be opened, the answer is false.
bool CallerMayChange() {
    BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    DWORD s1 = sizeof system, s2 = sizeof admins;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &s1) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &s2))
        return false;
    HANDLE token = nullptr;
    // The thread token comes first, so a thread that impersonates a client is judged as that
    // client; the process token serves when the thread has none.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    BYTE user[256];
    DWORD size = sizeof user;
    // The && keeps the buffer from being read as a TOKEN_USER unless the query has filled it.
    BOOL isSystem = GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
                    EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, system);
    CloseHandle(token);
    BOOL isAdmin = FALSE;
    // With a null token the check uses the thread's impersonation token or else the process's
    // identity. It counts only enabled groups, so an administrator running with a filtered token
    // does not pass.
    CheckTokenMembership(nullptr, admins, &isAdmin);
    return isSystem || isAdmin;
}

std::string ResidentKey(DWORD resident) {
    return std::string(kKey) + "\\Residents\\" + std::to_string(resident);
}

// Returns a copy of the number, so the result stays usable after the lock is released even if
// another thread closes the handle.
std::optional<DWORD> ResidentOf(KltResWord handle) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_handles.find(static_cast<DWORD>(handle));
    if (it == g_handles.end())
        return std::nullopt;
    return it->second;
}

// Creates the resident's key when it is missing, so the first write needs no preparation. The
// returned Win32 code becomes the export's own result.
LONG WriteValue(DWORD resident, const std::string& name, DWORD type, const void* data, DWORD size) {
    HKEY key;
    LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, ResidentKey(resident).c_str(), 0, nullptr, 0,
                             KEY_SET_VALUE, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS)
        return r;
    r = RegSetValueExA(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return r;
}

// A missing key, a missing value or a value of another type reads as 0, so a resident that was
// never configured appears switched off with empty counters.
DWORD ReadDword(DWORD resident, const char* name) {
    HKEY key;
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ResidentKey(resident).c_str(), 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        value = 0;
    RegCloseKey(key);
    return value;
}

// The output address arrives as a plain integer and is checked before a number is used up. Every
// open yields a new handle, even for the same resident, and each has to be closed separately.
int OpenHandle(DWORD resident, KltResWord out) {
    auto* handle = reinterpret_cast<DWORD*>(out);
    if (!handle || IsBadWritePtr(handle, sizeof *handle))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mu);
    DWORD h = g_nextHandle++;
    g_handles[h] = resident;
    *handle = h;
    return 0;
}

// Declared ahead because KltRes_SendConfiguration uses both before their definitions.
bool JournalOn();
void Journal(const std::string& line);

// Built from the same list as the exported functions at the end, so each export has an Id by which
// its Impl is chosen.
enum class Id {
#define LIVEGUARD_ID(name, words, required, forwarded) name,
    LIVEGUARD_EXPORTS(LIVEGUARD_ID)
#undef LIVEGUARD_ID
};

// The behaviour of one export; the default keeps only the record of the call.
template <Id> struct Impl {
    // Accepts any number of arguments, so an export without a specialisation still compiles and
    // succeeds.
    template <class... A> static int run(A...) { return 0; }
};

template <> struct Impl<Id::KltRes_Initialize> {
    static int run(KltResWord block, KltResWord length, KltResWord check) {
        // A stored block longer than these 128 bytes makes the query fail, and the call is then
        // refused as not configured.
        BYTE expected[128] = {};
        DWORD expectedCheck = 0, size = sizeof expected, type = 0, checkSize = 4;
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return ERROR_ACCESS_DENIED;
        bool configured =
            RegQueryValueExA(key, "ClientBlock", nullptr, &type, expected, &size) ==
                ERROR_SUCCESS &&
            RegQueryValueExA(key, "ClientCheck", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&expectedCheck), &checkSize) == ERROR_SUCCESS;
        RegCloseKey(key);
        const void* given = reinterpret_cast<const void*>(block);
        // The length is compared first, so the memory check and memcmp cover exactly the stored
        // size. A missing configuration and a wrong block or check value give the same error.
        if (!configured || length != size || !given || IsBadReadPtr(given, size) ||
            std::memcmp(given, expected, size) != 0 || check != expectedCheck)
            return ERROR_ACCESS_DENIED;
        return 0;
    }
};

template <> struct Impl<Id::KltRes_IsCompatibleAPI> {
    static int run(KltResWord version) {
        return version == KLTRES_API_CLIENT || version == KLTRES_API_MANAGER ? 0 : 1;
    }
};

template <> struct Impl<Id::KltRes_Open> {
    static int run(KltResWord resident, KltResWord handle) {
        // Only these three numbers can be opened here; the handle keeps the number, and the list
        // and info calls later compare it with their service.
        if (resident != KLTRES_RESIDENT_FILES && resident != KLTRES_SERVICE_SUSPICIOUS &&
            resident != KLTRES_SERVICE_ATTACKS)
            return ERROR_FILE_NOT_FOUND;
        return OpenHandle(static_cast<DWORD>(resident), handle);
    }
};

// (kind, out handle, open parameter).
template <> struct Impl<Id::KltRes_OpenEx> {
    static int run(KltResWord kind, KltResWord handle, KltResWord) {
        // Kinds run from 0 to 31, so kind 3 is stored as resident 1003 and the highest possible
        // number is 1031.
        if (kind > 31)
            return ERROR_FILE_NOT_FOUND;
        // Kind 0 is the file protection that KltRes_Open(9) reaches too; the other kinds are
        // residents 1000 + kind.
        return OpenHandle(kind == 0 ? KLTRES_RESIDENT_FILES : 1000 + static_cast<DWORD>(kind),
                          handle);
    }
};

// erase reports how many entries it removed, so closing the same handle twice gives
// ERROR_INVALID_HANDLE. Values already written to the registry stay.
int CloseHandleOf(KltResWord handle) {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_handles.erase(static_cast<DWORD>(handle)) ? 0 : ERROR_INVALID_HANDLE;
}

template <> struct Impl<Id::KltRes_Close> {
    static int run(KltResWord handle) { return CloseHandleOf(handle); }
};

template <> struct Impl<Id::KltRes_CloseEx> {
    static int run(KltResWord handle, KltResWord) { return CloseHandleOf(handle); }
};

template <> struct Impl<Id::KltRes_SendConfiguration> {
    static int run(KltResWord handle, KltResWord type, KltResWord block, KltResWord length) {
        auto resident = ResidentOf(handle);
        if (!resident)
            return ERROR_INVALID_HANDLE;
        const void* data = reinterpret_cast<const void*>(block);
        // The length limit is tested before the memory check and also ensures that the later cast
        // to DWORD loses nothing.
        if (!data || length == 0 || length > kMaxConfiguration || IsBadReadPtr(data, length))
            return ERROR_INVALID_PARAMETER;
        // Rights are checked after the arguments, so a caller without rights still learns of a bad
        // handle or block first.
        if (!CallerMayChange())
            return ERROR_ACCESS_DENIED;
        if (JournalOn()) {
            // The block (up to 1 KiB) follows the call's line, for readers in other processes.
            std::string hex;
            char b[3];
            // Bytes 01 and AB become "01ab". At most 1024 bytes, or 2048 digits, are journalled,
            // while the registry receives the whole block.
            for (KltResWord i = 0; i < length && i < 1024; ++i) {
                std::snprintf(b, sizeof b, "%02x", static_cast<const BYTE*>(data)[i]);
                hex += b;
            }
            Journal(std::to_string(GetCurrentProcessId()) + " data " + hex);
        }
        // Each type has a value of its own, so sending type 5 again replaces "Config5" and leaves
        // the others alone.
        return WriteValue(*resident, "Config" + std::to_string(type), REG_BINARY, data,
                          static_cast<DWORD>(length));
    }
};

// A file type's text (a path or a list file) is kept as "FileType<type>".
template <> struct Impl<Id::KltRes_SetFyleType> {
    static int run(KltResWord handle, KltResWord type, KltResWord text) {
        auto resident = ResidentOf(handle);
        if (!resident)
            return ERROR_INVALID_HANDLE;
        const char* given = reinterpret_cast<const char*>(text);
        if (!given || IsBadStringPtrA(given, MAX_PATH))
            return ERROR_INVALID_PARAMETER;
        if (!CallerMayChange())
            return ERROR_ACCESS_DENIED;
        // Takes at most MAX_PATH - 1 characters and cuts a longer text. The size written below
        // counts the terminator, as REG_SZ requires.
        const std::string value(given, strnlen(given, MAX_PATH - 1));
        return WriteValue(*resident, "FileType" + std::to_string(type), REG_SZ, value.c_str(),
                          static_cast<DWORD>(value.size() + 1));
    }
};

template <> struct Impl<Id::KltRes_ActivateResident> {
    static int run(KltResWord handle, KltResWord on) {
        auto resident = ResidentOf(handle);
        if (!resident)
            return ERROR_INVALID_HANDLE;
        if (!CallerMayChange())
            return ERROR_ACCESS_DENIED;
        // Any non-zero word is stored as 1, so KltRes_GetStatus reports plain 0 or 1.
        DWORD value = on ? 1 : 0;
        return WriteValue(*resident, "Active", REG_DWORD, &value, sizeof value);
    }
};

template <> struct Impl<Id::KltRes_GetStatus> {
    static int run(KltResWord handle, KltResWord out) {
        auto resident = ResidentOf(handle);
        if (!resident)
            return ERROR_INVALID_HANDLE;
        auto* status = reinterpret_cast<KltResStatus*>(out);
        // The first 8 bytes must prove writable before the size field is read, and then the whole
        // size that the caller claims is checked.
        if (!status || IsBadWritePtr(status, 8) || status->size < 8 ||
            IsBadWritePtr(status, status->size))
            return ERROR_INVALID_PARAMETER;
        KltResStatus full{sizeof full, ReadDword(*resident, "Active"),
                          ReadDword(*resident, "Scanned"), ReadDword(*resident, "Detected")};
        // Copies no more than the caller's structure holds and leaves its size field as it was.
        // With a size of 8, only the four bytes after that field are filled, which hold the
        // switch; a size larger than the full structure is cut to it.
        DWORD size = status->size < sizeof full ? status->size : sizeof full;
        std::memcpy(reinterpret_cast<char*>(status) + 4, reinterpret_cast<char*>(&full) + 4,
                    size - 4);
        return 0;
    }
};

template <> struct Impl<Id::KltRes_ResetCounters> {
    static int run(KltResWord handle) {
        auto resident = ResidentOf(handle);
        if (!resident)
            return ERROR_INVALID_HANDLE;
        if (!CallerMayChange())
            return ERROR_ACCESS_DENIED;
        // The counters are set to zero rather than deleted; ReadDword would return 0 in both
        // cases.
        DWORD zero = 0;
        WriteValue(*resident, "Scanned", REG_DWORD, &zero, 4);
        return WriteValue(*resident, "Detected", REG_DWORD, &zero, 4);
    }
};

template <> struct Impl<Id::KltRes_SetCallback> {
    static int run(KltResWord handle, KltResWord callback, KltResWord context, KltResWord) {
        // ResidentOf takes and releases g_mu itself, so it has to finish before the lock below is
        // taken.
        if (!ResidentOf(handle))
            return ERROR_INVALID_HANDLE;
        std::lock_guard<std::mutex> lock(g_mu);
        // The entry does not remember its handle. Registering the same function twice makes it run
        // twice, and a null function is stored but skipped when callbacks are run.
        g_callbacks.emplace_back(reinterpret_cast<Callback>(callback),
                                 reinterpret_cast<void*>(context));
        return 0;
    }
};

// The suspicious-process and attack lists: one key per entry under Suspicious\<id> or
// Attacks\<id> (32 hexadecimal digits), value "Record" holding the record as this build lays it
// out (the module pointer ignored) and, for processes, "Modules" (REG_MULTI_SZ).
constexpr const char kSuspicious[] = "Software\\Qimra Software\\LiveGuard\\Suspicious";
constexpr const char kAttacks[] = "Software\\Qimra Software\\LiveGuard\\Attacks";

// Collects the ids from the names of the subkeys. A missing key gives an empty list, which callers
// treat as no entries rather than as an error.
std::vector<KltResRecordId> ListIds(const char* path) {
    std::vector<KltResRecordId> ids;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ids;
    for (DWORD i = 0;; ++i) {
        char name[64];
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        KltResRecordId id{};
        // Names that are not 32 characters long, or that fail to parse, are skipped without ending
        // the listing.
        bool ok = length == 32;
        for (int b = 0; ok && b < 16; ++b) {
            unsigned v = 0;
            // Each step reads the two digits at offset 2 * b: a name that begins "1f05" gives the
            // bytes 0x1f and 0x05.
            ok = std::sscanf(name + 2 * b, "%2x", &v) == 1;
            id.bytes[b] = static_cast<uint8_t>(v);
        }
        if (ok)
            ids.push_back(id);
    }
    RegCloseKey(key);
    return ids;
}

// Text writes lower-case digits, but registry key names ignore case, so an id listed from an
// upper-case key still finds its entry.
std::string EntryPath(const char* path, const KltResRecordId& id) {
    return std::string(path) + "\\" + Text(id);
}

bool ReadEntry(const std::string& path, const char* value, std::vector<BYTE>& out) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    // The first query asks only for the size, so a value above 64 KiB is refused before memory is
    // reserved for it.
    bool ok = RegQueryValueExA(key, value, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS &&
              size <= 64 * 1024;
    if (ok) {
        out.assign(size, 0);
        ok = RegQueryValueExA(key, value, nullptr, nullptr, out.data(), &size) == ERROR_SUCCESS;
        // Trims the buffer to the size the second query reports, because callers compare it with
        // the size of their record.
        out.resize(size);
    }
    RegCloseKey(key);
    return ok;
}

int ListFor(KltResWord handle, DWORD service, const char* path, KltResWord array,
            KltResWord count) {
    auto resident = ResidentOf(handle);
    if (!resident)
        return ERROR_INVALID_HANDLE;
    // The handle must have been opened for the service that owns this list; a valid handle of
    // another resident gets ERROR_INVALID_FUNCTION instead.
    if (*resident != service)
        return ERROR_INVALID_FUNCTION;
    auto* n = reinterpret_cast<DWORD*>(count);
    if (!n || IsBadWritePtr(n, sizeof *n))
        return ERROR_INVALID_PARAMETER;
    std::vector<KltResRecordId> ids = ListIds(path);
    auto* out = reinterpret_cast<KltResRecordId*>(array);
    // A null or too small array turns the call into a size query. With 3 entries and room for 2,
    // nothing is copied, the count becomes 3 and the result is KLTRES_MORE_DATA; an empty list
    // succeeds even without an array.
    if (!out || *n < ids.size() || IsBadWritePtr(out, ids.size() * sizeof *out)) {
        *n = static_cast<DWORD>(ids.size());
        return ids.empty() ? 0 : KLTRES_MORE_DATA;
    }
    std::copy(ids.begin(), ids.end(), out);
    *n = static_cast<DWORD>(ids.size());
    return 0;
}

template <> struct Impl<Id::KltRes_GetSuspiciousProcessList> {
    static int run(KltResWord handle, KltResWord array, KltResWord count) {
        return ListFor(handle, KLTRES_SERVICE_SUSPICIOUS, kSuspicious, array, count);
    }
};
template <> struct Impl<Id::KltRes_GetBoAttackList> {
    static int run(KltResWord handle, KltResWord array, KltResWord count) {
        return ListFor(handle, KLTRES_SERVICE_ATTACKS, kAttacks, array, count);
    }
};

// The caller's record after the checks every info call makes; null with the error in `error`.
template <class Record>
Record* CallerRecord(KltResWord handle, DWORD service, KltResWord address, int& error) {
    auto resident = ResidentOf(handle);
    auto* record = reinterpret_cast<Record*>(address);
    // The order matters: the size field is read only after the address has proved writable. The
    // size must match exactly, which rejects callers built with another record layout.
    error = !resident                                          ? ERROR_INVALID_HANDLE
            : *resident != service                             ? ERROR_INVALID_FUNCTION
            : !record || IsBadWritePtr(record, sizeof *record) ? ERROR_INVALID_PARAMETER
            : record->size != sizeof *record                   ? ERROR_INVALID_PARAMETER
                                                               : 0;
    return error ? nullptr : record;
}

template <> struct Impl<Id::KltRes_GetSuspiciousProcessInfo> {
    static int run(KltResWord handle, KltResRecordId id, KltResWord address) {
        int error = 0;
        auto* record = CallerRecord<KltResSuspiciousProcess>(handle, KLTRES_SERVICE_SUSPICIOUS,
                                                             address, error);
        if (!record)
            return error;
        std::vector<BYTE> stored, modules;
        std::string path = EntryPath(kSuspicious, id);
        // A stored record of any other size is treated as absent, since the copy below takes
        // exactly the size of the structure.
        if (!ReadEntry(path, "Record", stored) || stored.size() != sizeof *record)
            return ERROR_NOT_FOUND;
        // The result is ignored on purpose: an entry without a "Modules" value simply has no
        // modules.
        ReadEntry(path, "Modules", modules);
        std::vector<std::string> names;
        // Walks the zero-separated names until an empty one. For "a.dll" and "b.dll" the names
        // start at 0 and 6, and the zero at 12 ends the loop; the bounds also stop it when the
        // data lacks its final zeros.
        for (size_t at = 0; at < modules.size() && modules[at];) {
            std::string name(
                reinterpret_cast<const char*>(modules.data() + at),
                strnlen(reinterpret_cast<const char*>(modules.data() + at), modules.size() - at));
            at += name.size() + 1;
            // The name is cut to 255 characters only after `at` has moved past its full length, so
            // a long name does not shift the next one.
            names.push_back(name.substr(0, 255));
        }
        // The caller's array and its capacity have to be saved, because the copy below overwrites
        // the whole record, including the stored module pointer.
        auto given = record->modules;
        DWORD room = record->moduleCount;
        std::memcpy(record, stored.data(), sizeof *record);
        record->size = sizeof *record;
        record->mask = 0xFF;
        // Set to the number found before the room is checked, so a caller whose array is too small
        // learns how many rows it needs.
        record->moduleCount = static_cast<uint32_t>(names.size());
        record->modules = given;
        if (names.empty())
            return 0;
        if (!given || room < names.size() || IsBadWritePtr(given, names.size() * sizeof given[0])) {
            // The rest of the record is already filled in at this point. The pointer is cleared,
            // so the caller must set it again before a second attempt.
            record->modules = nullptr;
            return KLTRES_MORE_DATA;
        }
        for (size_t i = 0; i < names.size(); ++i) {
            // Clears the whole row first, so nothing from the caller's earlier contents remains
            // behind a shorter name.
            std::memset(given[i], 0, sizeof given[i]);
            std::memcpy(given[i], names[i].c_str(), names[i].size());
        }
        return 0;
    }
};

template <> struct Impl<Id::KltRes_GetBoAttackInfo> {
    static int run(KltResWord handle, KltResRecordId id, KltResWord address) {
        int error = 0;
        auto* record = CallerRecord<KltResAttack>(handle, KLTRES_SERVICE_ATTACKS, address, error);
        if (!record)
            return error;
        std::vector<BYTE> stored;
        if (!ReadEntry(EntryPath(kAttacks, id), "Record", stored) ||
            stored.size() != sizeof *record)
            return ERROR_NOT_FOUND;
        std::memcpy(record, stored.data(), sizeof *record);
        record->size = sizeof *record;
        // 63 sets the low six bits, among them the 16 that KltRes_SetBoAttackInfo requires, so a
        // record read here passes that mask check when it is sent back.
        record->mask = 63;
        return 0;
    }
};

// Writes the fields a mask names back into the stored record.
template <class Record, class Apply>
int WriteBack(KltResWord handle, DWORD service, const char* list, const KltResRecordId& id,
              KltResWord address, Apply apply) {
    auto resident = ResidentOf(handle);
    if (!resident)
        return ERROR_INVALID_HANDLE;
    if (*resident != service)
        return ERROR_INVALID_FUNCTION;
    auto* given = reinterpret_cast<const Record*>(address);
    // The const view shows that the caller's record is only read; it needs readable memory, unlike
    // the info calls, which need it writable.
    if (!given || IsBadReadPtr(given, sizeof *given) || given->size != sizeof *given)
        return ERROR_INVALID_PARAMETER;
    if (!CallerMayChange())
        return ERROR_ACCESS_DENIED;
    std::string path = EntryPath(list, id);
    std::vector<BYTE> stored;
    if (!ReadEntry(path, "Record", stored) || stored.size() != sizeof(Record))
        return ERROR_NOT_FOUND;
    Record record;
    // Starts from the stored record, so fields that apply does not touch keep their values.
    std::memcpy(&record, stored.data(), sizeof record);
    // A false result means that the mask named no field that may be changed; nothing has been
    // written by then.
    if (!apply(record, *given))
        return ERROR_INVALID_PARAMETER;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return ERROR_NOT_FOUND;
    LONG r = RegSetValueExA(key, "Record", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&record),
                            sizeof record);
    RegCloseKey(key);
    return static_cast<int>(r);
}

template <> struct Impl<Id::KltRes_SetSuspiciousProcessInfo> {
    static int run(KltResWord handle, KltResRecordId id, KltResWord address) {
        return WriteBack<KltResSuspiciousProcess>(
            handle, KLTRES_SERVICE_SUSPICIOUS, kSuspicious, id, address,
            [](KltResSuspiciousProcess& stored, const KltResSuspiciousProcess& given) {
                // Only bits 2 and 4 can change anything: mask 2 replaces the state, 4 replaces
                // value2 and 6 both. Mask 1 is refused, while extra bits beside a valid one are
                // ignored.
                if (!(given.mask & 6))
                    return false;
                if (given.mask & 2)
                    stored.state = given.state;
                if (given.mask & 4)
                    std::memcpy(stored.value2, given.value2, sizeof stored.value2);
                return true;
            });
    }
};

template <> struct Impl<Id::KltRes_SetBoAttackInfo> {
    static int run(KltResWord handle, KltResRecordId id, KltResWord address) {
        return WriteBack<KltResAttack>(handle, KLTRES_SERVICE_ATTACKS, kAttacks, id, address,
                                       [](KltResAttack& stored, const KltResAttack& given) {
                                           // Bit 16 is required and value2 is the only field
                                           // replaced; other bits in the mask have no effect.
                                           if (!(given.mask & 16))
                                               return false;
                                           std::memcpy(stored.value2, given.value2,
                                                       sizeof stored.value2);
                                           return true;
                                       });
    }
};

// The journal other processes read: with HKLM ...\LiveGuard "Journal" = 1, every call is
// appended as "<pid> <export> <resident kind or -> <arguments in hex>" to
// C:\ProgramData\LiveGuard\journal.log of the machine root.
bool JournalOn() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD value = 0, size = sizeof value, type = 0;
    // Only a REG_DWORD of exactly 1 turns the journal on. The value is read afresh on each call,
    // so a change takes effect without restarting the process.
    bool on = RegQueryValueExA(key, "Journal", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                               &size) == ERROR_SUCCESS &&
              type == REG_DWORD && value == 1;
    RegCloseKey(key);
    return on;
}

template <class First, class... A> std::string KindOf(First first, A...) {
    if constexpr (std::is_same_v<First, KltResWord>) {
        // The lookup happens before the export itself runs, so the line for KltRes_Close still
        // shows the resident being closed. An unknown handle gives "-".
        auto r = ResidentOf(first);
        return r ? std::to_string(*r) : "-";
    }
    return "-";
}
// Overload for exports without arguments, where there is no first value to look up.
inline std::string KindOf() {
    return "-";
}

// Whether the export's first argument is a resident handle.
bool HandleFirst(const char* name) {
    // These exports start with some other value, and a version or kind could happen to equal an
    // open handle number and be journalled as its resident. A new export without a leading handle
    // belongs in this list.
    for (const char* n : {"KltRes_Initialize", "KltRes_IsCompatibleAPI", "KltRes_Open",
                          "KltRes_OpenEx", "KltRes_ExcludeProcess", "KltRes_ExcludeCurrentProcess"})
        if (std::strcmp(name, n) == 0)
            return false;
    return true;
}

// Appends one line and ignores a failure to open the file, so a missing journal does not change
// the result of a call. It uses a mutex of its own, separate from g_mu, for the threads of this
// process.
void Journal(const std::string& line) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    CreateDirectoryA("C:\\ProgramData\\LiveGuard", nullptr);
    // Append access puts each write at the end of the file, and the sharing flags let other
    // processes write and read it at the same time.
    HANDLE f = CreateFileA("C:\\ProgramData\\LiveGuard\\journal.log", FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    // The line and its end are joined so that they go out in a single write.
    std::string text = line + "\n";
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
}

// Records the call before anything can refuse it, so forced failures are logged as well. The
// result -1 tells the export to go on to its Impl; other values are returned to the caller as they
// are.
template <class... A> int Enter(const char* name, A... a) {
    g_controls.record(name, Join(a...));
    if (JournalOn())
        Journal(std::to_string(GetCurrentProcessId()) + " " + name + " " +
                (HandleFirst(name) ? KindOf(a...) : std::string("-")) + " " + Join(a...));
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return ERROR_GEN_FAILURE;
    if (d.answer)
        return static_cast<int>(*d.answer);
    return -1;
}

} // namespace

extern "C" {

// Defines one export: Enter first, then the Impl chosen by Id unless a result was forced. The
// catch keeps C++ exceptions from crossing the C interface and reports any of them as
// ERROR_NOT_ENOUGH_MEMORY.
#define LIVEGUARD_EXPORT(name, words, required, forwarded)                                         \
    int WINAPI name(LIVEGUARD_PARAMS_##words) {                                                    \
        try {                                                                                      \
            int gate = Enter(#name, LIVEGUARD_ARGS_##words);                                       \
            if (gate != -1)                                                                        \
                return gate;                                                                       \
            return Impl<Id::name>::run(LIVEGUARD_ARGS_##words);                                    \
        } catch (...) {                                                                            \
            return ERROR_NOT_ENOUGH_MEMORY;                                                        \
        }                                                                                          \
    }
// Expands the list a second time, now into the function definitions, so an entry added there gets
// both its Id and its export.
LIVEGUARD_EXPORTS(LIVEGUARD_EXPORT)
#undef LIVEGUARD_EXPORT

// Besides the shared commands: STANDIN_SET of "callback" calls every registered callback with
// the value as its event.
int LiveGuardApi_TestControl(int command, const char* name, long long value, char* buffer,
                             unsigned size) {
    // The name is tested for null before it is compared; everything else goes to the shared
    // commands.
    if (command == STANDIN_SET && name && std::strcmp(name, "callback") == 0) {
        std::vector<std::pair<Callback, void*>> callbacks;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            // The list is copied under the lock and run without it, so a callback may call back
            // into an export that takes g_mu without a deadlock.
            callbacks = g_callbacks;
        }
        for (auto& [callback, context] : callbacks)
            if (callback)
                callback(static_cast<DWORD>(value), context);
        // Counts every registration, including null functions that the loop skipped.
        return static_cast<int>(callbacks.size());
    }
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
