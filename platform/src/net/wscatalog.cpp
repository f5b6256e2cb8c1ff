// The Winsock provider catalog in the root's registry.
#define WL_WINSOCK_NO_NAMES
#include "platform/win32/wscatalog.h"
#include "platform/win32.h"

#include "core/root.h"
#include "core/textconv.h"
#include "wsock_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace winlayer {
namespace {

// Keeps the Winsock provider catalog as registry keys under HKEY_LOCAL_MACHINE and serves the WSC
// and WSA calls that list, install, remove and reorder its entries. Protocol entries and name
// spaces are stored apart, with a 32-bit and a 64-bit list for both. Exported calls do their work
// inside guarded, which takes the process-wide lock and turns exceptions into Winsock error codes.
// A change reads the whole list into a vector, edits the vector and writes the whole list back.
// Reading seeds an empty root first, so even a query can write to the registry.
constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters";
constexpr const char* kProtocols =
    "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9";
constexpr const char* kNameSpaces =
    "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\NameSpace_Catalog5";
// The six seeded entries take 1001 to 1006, so the first provider installed after them gets 1007.
constexpr DWORD kFirstCatalogId = 1001;
// Size of the path field at the front of a packed item. The protocol structure starts right behind
// it, so another value here would make read_entries skip the items already stored.
constexpr size_t kPathBytes = 260;

// One protocol entry in memory. write_entries packs both fields into a single binary value and
// read_entries takes them apart again.
struct Entry {
    std::string path; // ANSI, unexpanded
    WSAPROTOCOL_INFOW info;
};

// One name-space provider, stored with a registry value for each field. The identifier is kept
// there as UTF-8, the path as ANSI text.
struct NameSpace {
    std::u16string identifier;
    std::string path;
    GUID id;
    DWORD name_space, version;
    BOOL enabled;
};

// The mutex is never freed, so it stays usable while static objects are destroyed at exit. It is
// not recursive: code that holds it may call the read and write helpers, but not
// describe_provider_catalog or the exported functions.
std::mutex& catalog_lock() { // one writer at a time within a process
    static std::mutex* m = new std::mutex;
    return *m;
}

std::string entries_key(const char* base, bool b64) {
    return std::string(base) + (b64 ? "\\Catalog_Entries64" : "\\Catalog_Entries");
}

// Opens the key or creates it when absent, so callers need no test for existence. A failure is
// thrown and leaves guarded as WSAENOBUFS.
HKEY create(const std::string& path) {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &k, nullptr) != ERROR_SUCCESS)
        throw WSAENOBUFS;
    return k;
}

// Owns one open registry key for a scope. If create throws, the destructor does not run, so only
// opened handles are closed. A copy would close the same handle twice.
struct Key {
    HKEY k;
    explicit Key(const std::string& path) : k(create(path)) {}
    ~Key() { RegCloseKey(k); }
};

// A missing value and a value of another type both give the fallback, so the caller decides what
// absence means: 0 for an unseeded catalog, 1 for Enabled.
DWORD get_dword(HKEY k, const char* name, DWORD fallback) {
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return v;
}

void set_dword(HKEY k, const char* name, DWORD v) {
    RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Sorting the names restores the list order, thanks to the zero padding of item_name.
std::vector<std::string> subkeys(HKEY k) {
    std::vector<std::string> out;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyExA overwrites size with the length of the name it found, so the full buffer
        // size has to be set again on each pass.
        DWORD size = sizeof name;
        if (RegEnumKeyExA(k, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        out.emplace_back(name, size);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Numbers items from 1 in twelve digits: index 0 gives 000000000001 and index 9 gives
// 000000000010. Without the padding, 10 would sort before 2 and the provider order would change on
// reading.
std::string item_name(size_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "%012zu", index + 1);
    return name;
}

// Copies d without a bound, so pass no more than the eight bytes Data4 holds.
GUID make_guid(DWORD a, WORD b, WORD c, std::initializer_list<BYTE> d) {
    GUID g{a, b, c, {}};
    std::copy(d.begin(), d.end(), g.Data4);
    return g;
}

bool same_guid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Cuts the text to room - 1 units and ends it with a zero. room must be at least 1, or the
// subtraction wraps.
void set_text(WCHAR* out, size_t room, const std::string& utf8) {
    std::u16string w = utf8_to_utf16(utf8);
    w.resize(std::min(w.size(), room - 1));
    std::copy(w.begin(), w.end(), out);
    out[w.size()] = 0;
}

// Builds the entries of a fresh catalog. The row order is the catalog order and also decides the
// ids, so the first row gets 1001 and the last 1006.
std::vector<Entry> base_entries() {
    const GUID v4 =
        make_guid(0xE70F1AA0, 0xAB8B, 0x11CF, {0x8C, 0xA3, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92});
    const GUID v6 =
        make_guid(0xF9EAB0C0, 0x26D4, 0x11D0, {0xBB, 0xBF, 0x00, 0xAA, 0x00, 0x6C, 0x34, 0xE4});
    struct Base {
        const char* name;
        int family, type, protocol, sockaddr;
        DWORD flags, message;
        bool six;
    } bases[] = {
        {"MSAFD Tcpip [TCP/IP]", 2, 1, 6, 16, 0x20066, 0, false},
        {"MSAFD Tcpip [UDP/IP]", 2, 2, 17, 16, 0x20609, 65467, false},
        {"MSAFD Tcpip [RAW/IP]", 2, 3, 0, 16, 0x20609, 65467, false},
        {"MSAFD Tcpip [TCP/IPv6]", 23, 1, 6, 28, 0x20066, 0, true},
        {"MSAFD Tcpip [UDP/IPv6]", 23, 2, 17, 28, 0x20609, 65467, true},
        {"MSAFD Tcpip [RAW/IPv6]", 23, 3, 0, 28, 0x20609, 65467, true},
    };
    std::vector<Entry> out;
    DWORD id = kFirstCatalogId;
    for (const Base& b : bases) {
        Entry e;
        e.path = "%SystemRoot%\\system32\\mswsock.dll";
        // Clears the fields the loop does not set and the tail of szProtocol, so no stray stack
        // bytes reach the registry.
        std::memset(&e.info, 0, sizeof e.info);
        e.info.dwServiceFlags1 = b.flags;
        e.info.dwProviderFlags = b.protocol ? 8 : 12;
        e.info.ProviderId = b.six ? v6 : v4;
        e.info.dwCatalogEntryId = id;
        e.info.ProtocolChain.ChainLen = BASE_PROTOCOL;
        // The chain of a base entry names the entry itself, so the id moves on only after this
        // second use.
        e.info.ProtocolChain.ChainEntries[0] = id++;
        e.info.iVersion = 2;
        e.info.iAddressFamily = b.family;
        e.info.iMaxSockAddr = e.info.iMinSockAddr = b.sockaddr;
        e.info.iSocketType = b.type;
        e.info.iProtocol = b.protocol;
        e.info.iProtocolMaxOffset = b.protocol ? 0 : 255;
        e.info.iNetworkByteOrder = 0;
        e.info.dwMessageSize = b.message;
        set_text(e.info.szProtocol, WSAPROTOCOL_LEN + 1, b.name);
        out.push_back(e);
    }
    return out;
}

// Replaces one whole protocol list. Items are numbered afresh by position, so the vector order
// becomes the provider order. Callers must pass the complete list.
void write_entries(bool b64, const std::vector<Entry>& entries) {
    const std::string path = entries_key(kProtocols, b64);
    // Without the delete, a shorter list would leave its former last items behind, and they would
    // be read back as entries.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
    Key list(path);
    for (size_t i = 0; i < entries.size(); ++i) {
        Key item(path + "\\" + item_name(i));
        // The zero fill supplies the terminator: at most 259 path bytes go into the 260-byte
        // field, so a longer path is cut and its last byte stays 0.
        std::vector<BYTE> packed(kPathBytes + sizeof(WSAPROTOCOL_INFOW), 0);
        std::memcpy(packed.data(), entries[i].path.data(),
                    std::min(entries[i].path.size(), kPathBytes - 1));
        std::memcpy(packed.data() + kPathBytes, &entries[i].info, sizeof(WSAPROTOCOL_INFOW));
        RegSetValueExA(item.k, "PackedCatalogItem", 0, REG_BINARY, packed.data(),
                       static_cast<DWORD>(packed.size()));
    }
    // The count sits on the catalog key, outside the deleted list, so it has to be brought up to
    // date after a rewrite.
    Key top(kProtocols);
    set_dword(top.k, b64 ? "Num_Catalog_Entries64" : "Num_Catalog_Entries",
              static_cast<DWORD>(entries.size()));
}

// Uses the same delete and rewrite scheme as write_entries, so it too needs the complete list.
void write_name_spaces(bool b64, const std::vector<NameSpace>& list) {
    const std::string path = entries_key(kNameSpaces, b64);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
    Key top(path);
    for (size_t i = 0; i < list.size(); ++i) {
        Key item(path + "\\" + item_name(i));
        const NameSpace& n = list[i];
        const std::string ident =
            utf16_to_utf8(n.identifier.data(), static_cast<ptrdiff_t>(n.identifier.size()));
        RegSetValueExA(item.k, "DisplayString", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(ident.c_str()),
                       static_cast<DWORD>(ident.size() + 1));
        RegSetValueExA(item.k, "LibraryPath", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(n.path.c_str()),
                       static_cast<DWORD>(n.path.size() + 1));
        RegSetValueExA(item.k, "ProviderId", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&n.id),
                       sizeof n.id);
        set_dword(item.k, "SupportedNameSpace", n.name_space);
        set_dword(item.k, "Version", n.version);
        set_dword(item.k, "Enabled", n.enabled ? 1 : 0);
    }
}

// Seeds an empty root once: both catalogs and both name-space lists.
void ensure_seeded() {
    Key top(kProtocols);
    // A nonzero next id marks a seeded root. Removing providers leaves this value alone, so an
    // emptied catalog stays empty and is not seeded again.
    if (get_dword(top.k, "Next_Catalog_Entry_ID", 0) != 0)
        return;
    const std::vector<Entry> base = base_entries();
    write_entries(false, base);
    write_entries(true, base);
    // Set after both entry lists, so if writing them throws, the next call still finds 0 and
    // writes them again. Six entries make the value 1001 + 6 = 1007.
    set_dword(top.k, "Next_Catalog_Entry_ID", kFirstCatalogId + static_cast<DWORD>(base.size()));
    set_dword(top.k, "Serial_Access_Num", 1);
    NameSpace tcpip{
        u"Tcpip",
        "%SystemRoot%\\system32\\mswsock.dll",
        make_guid(0x22059D40, 0x7E9E, 0x11CF, {0xAE, 0x5A, 0x00, 0xAA, 0x00, 0xA7, 0x11, 0x2B}),
        NS_DNS,
        0x00010000,
        TRUE};
    write_name_spaces(false, {tcpip});
    write_name_spaces(true, {tcpip});
    Key params(kParameters);
    (void)params;
}

// Loads one protocol list in provider order. Missing keys are created on the way, so a plain query
// also needs the lock and write access.
std::vector<Entry> read_entries(bool b64) {
    ensure_seeded();
    const std::string path = entries_key(kProtocols, b64);
    Key list(path);
    std::vector<Entry> out;
    for (const std::string& name : subkeys(list.k)) {
        Key item(path + "\\" + name);
        std::vector<BYTE> packed(kPathBytes + sizeof(WSAPROTOCOL_INFOW));
        DWORD size = static_cast<DWORD>(packed.size()), type = 0;
        // A value larger than the buffer fails the query and a smaller one fails the size test, so
        // only items of the exact packed size are used.
        if (RegQueryValueExA(item.k, "PackedCatalogItem", nullptr, &type, packed.data(), &size) !=
                ERROR_SUCCESS ||
            size != packed.size())
            continue; // a broken item is skipped, as the system's own reader does
        Entry e;
        // Stored bytes may lack a terminator, so the length is bounded by the field. szProtocol
        // gets a forced end below for the same reason.
        e.path.assign(reinterpret_cast<const char*>(packed.data()),
                      strnlen(reinterpret_cast<const char*>(packed.data()), kPathBytes));
        std::memcpy(&e.info, packed.data() + kPathBytes, sizeof e.info);
        e.info.szProtocol[WSAPROTOCOL_LEN] = 0;
        out.push_back(e);
    }
    return out;
}

// A missing identifier or path just leaves that field empty, while a missing or wrongly sized
// ProviderId drops the entry, because duplicate checks and removal go by that GUID.
std::vector<NameSpace> read_name_spaces(bool b64) {
    ensure_seeded();
    const std::string path = entries_key(kNameSpaces, b64);
    Key list(path);
    std::vector<NameSpace> out;
    for (const std::string& name : subkeys(list.k)) {
        Key item(path + "\\" + name);
        NameSpace n{};
        char text[kPathBytes * 2] = {};
        // Asking for one byte less than the buffer keeps its last byte zero, so the text ends even
        // if the stored string has no terminator.
        DWORD size = sizeof text - 1, type;
        if (RegQueryValueExA(item.k, "DisplayString", nullptr, &type, reinterpret_cast<BYTE*>(text),
                             &size) == ERROR_SUCCESS)
            n.identifier = utf8_to_utf16(std::string(text, strnlen(text, sizeof text)));
        // The buffer is reused. Without clearing it, a path stored without a terminator could run
        // on into the rest of the identifier.
        std::memset(text, 0, sizeof text);
        size = sizeof text - 1;
        if (RegQueryValueExA(item.k, "LibraryPath", nullptr, &type, reinterpret_cast<BYTE*>(text),
                             &size) == ERROR_SUCCESS)
            n.path.assign(text, strnlen(text, sizeof text));
        size = sizeof n.id;
        if (RegQueryValueExA(item.k, "ProviderId", nullptr, &type, reinterpret_cast<BYTE*>(&n.id),
                             &size) != ERROR_SUCCESS ||
            size != sizeof n.id)
            continue;
        n.name_space = get_dword(item.k, "SupportedNameSpace", 0);
        n.version = get_dword(item.k, "Version", 0);
        n.enabled = get_dword(item.k, "Enabled", 1) != 0;
        out.push_back(std::move(n));
    }
    return out;
}

// Picks the list that matches the running process. WSCEnumProtocols32 and WSCInstallProvider64_32
// choose their lists without it.
bool own_catalog_64() {
    return process_is_64bit();
}

// Copies the matching entries to buffer and returns their count. When buffer is null or too small,
// it stores the needed size in bytes in *length and fails with WSAENOBUFS. On success *length is
// left as it was.
int enumerate(bool b64, bool with_layered, LPINT protocols, LPWSAPROTOCOL_INFOW buffer,
              LPDWORD length, int& error) {
    if (!length) {
        error = WSAEFAULT;
        return SOCKET_ERROR;
    }
    std::vector<Entry> all = read_entries(b64);
    // Holds pointers into all, so that vector must not change before the copy at the end.
    std::vector<const WSAPROTOCOL_INFOW*> chosen;
    for (const Entry& e : all) {
        if (!with_layered && e.info.ProtocolChain.ChainLen == LAYERED_PROTOCOL)
            continue;
        if (protocols) {
            bool match = false;
            // The list ends at 0, so entries whose iProtocol is 0, such as the seeded RAW ones,
            // show up only when protocols is null. A list that starts with 0 matches nothing.
            for (const int* p = protocols; *p; ++p)
                match = match || *p == e.info.iProtocol;
            if (!match)
                continue;
        }
        chosen.push_back(&e.info);
    }
    const DWORD needed = static_cast<DWORD>(chosen.size() * sizeof(WSAPROTOCOL_INFOW));
    if (!buffer || *length < needed) {
        *length = needed;
        error = WSAENOBUFS;
        return SOCKET_ERROR;
    }
    for (size_t i = 0; i < chosen.size(); ++i)
        buffer[i] = *chosen[i];
    return static_cast<int>(chosen.size());
}

// Appends count entries for one provider and returns 0 or a Winsock code. A GUID already in this
// list is refused before anything is written. next_id belongs to the caller, who must store it:
// starting from 1007, two entries get 1007 and 1008 and leave 1009.
int install(bool b64, const GUID& provider, const std::string& path, const WSAPROTOCOL_INFOW* list,
            DWORD count, DWORD& next_id) {
    std::vector<Entry> all = read_entries(b64);
    for (const Entry& e : all)
        if (same_guid(e.info.ProviderId, provider))
            return WSAEINVAL;
    for (DWORD i = 0; i < count; ++i) {
        Entry e{path, list[i]};
        e.info.ProviderId = provider;
        e.info.dwCatalogEntryId = next_id++;
        e.info.szProtocol[WSAPROTOCOL_LEN] = 0;
        // A base entry has to name its own id, which the installer could not know beforehand.
        // Other chain lengths are stored as given.
        if (e.info.ProtocolChain.ChainLen == BASE_PROTOCOL)
            e.info.ProtocolChain.ChainEntries[0] = e.info.dwCatalogEntryId;
        all.push_back(e);
    }
    write_entries(b64, all);
    return 0;
}

// Runs body under the catalog lock and lets no exception out to the C caller. A body fails by
// setting code and returning SOCKET_ERROR, or by throwing an int code. Other exceptions, such as a
// failed allocation, become WSAENOBUFS. *error is written on failure only, so callers must go by
// the result.
template <class F> int guarded(LPINT error, F&& body) noexcept {
    int code = 0;
    int result = SOCKET_ERROR;
    try {
        std::lock_guard<std::mutex> lock(catalog_lock());
        result = body(code);
    } catch (int c) {
        code = c;
        result = SOCKET_ERROR;
    } catch (...) {
        code = WSAENOBUFS;
        result = SOCKET_ERROR;
    }
    if (result == SOCKET_ERROR && error)
        *error = code;
    return result;
}

// Throws WSAEFAULT as an int for a null path, so it has to run inside guarded. The scan stops at
// 32767 units if no terminator comes sooner.
std::string ansi_path(LPCWSTR path) {
    if (!path)
        throw static_cast<int>(WSAEFAULT);
    size_t n = 0;
    while (path[n] && n < 32767)
        ++n;
    return utf8_to_acp(utf16_to_utf8(path, static_cast<ptrdiff_t>(n)));
}

} // namespace

// Holds the lock across both reads, so the two parts belong to the same state. Exceptions reach
// the caller, as guarded is not used. The first line on a fresh root is "1001 1 MSAFD Tcpip
// [TCP/IP] %SystemRoot%\system32\mswsock.dll".
std::vector<std::string> describe_provider_catalog(bool b64) {
    std::lock_guard<std::mutex> lock(catalog_lock());
    std::vector<std::string> out;
    for (const Entry& e : read_entries(b64)) {
        char head[64];
        std::snprintf(head, sizeof head, "%u %d ", e.info.dwCatalogEntryId,
                      e.info.ProtocolChain.ChainLen);
        out.push_back(head + utf16_to_utf8(e.info.szProtocol) + " " + e.path);
    }
    for (const NameSpace& n : read_name_spaces(b64))
        out.push_back(
            "namespace " +
            utf16_to_utf8(n.identifier.data(), static_cast<ptrdiff_t>(n.identifier.size())) + " " +
            n.path);
    return out;
}

} // namespace winlayer

using namespace winlayer;

// Includes layered entries, which WSAEnumProtocolsW leaves out.
WL_API int WINAPI WSCEnumProtocols(LPINT protocols, LPWSAPROTOCOL_INFOW buffer, LPDWORD length,
                                   LPINT error) {
    return guarded(error, [&](int& code) {
        return enumerate(own_catalog_64(), true, protocols, buffer, length, code);
    });
}

// Reads the 32-bit list whatever the bitness of the process.
WL_API int WINAPI WSCEnumProtocols32(LPINT protocols, LPWSAPROTOCOL_INFOW buffer, LPDWORD length,
                                     LPINT error) {
    return guarded(
        error, [&](int& code) { return enumerate(false, true, protocols, buffer, length, code); });
}

// Has no error parameter, so the code from guarded goes into the last error.
WL_API int WINAPI WSAEnumProtocolsW(LPINT protocols, LPWSAPROTOCOL_INFOW buffer, LPDWORD length) {
    if (!winsock_started())
        return SOCKET_ERROR;
    int error = 0;
    int r = guarded(&error, [&](int& code) {
        return enumerate(own_catalog_64(), false, protocols, buffer, length, code);
    });
    if (r == SOCKET_ERROR)
        SetLastError(static_cast<DWORD>(error));
    return r;
}

// Converts the result of the wide call, which runs twice: once for the size and once for the
// entries. Both runs take the lock themselves, so it must not be held here.
WL_API int WINAPI WSAEnumProtocolsA(LPINT protocols, LPWSAPROTOCOL_INFOA buffer, LPDWORD length) {
    if (!winsock_started())
        return SOCKET_ERROR;
    if (!length) {
        SetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    DWORD wide_length = 0;
    int n = WSAEnumProtocolsW(protocols, nullptr, &wide_length);
    // WSAENOBUFS is the expected answer to the size query and means wide_length is filled in.
    // Other errors end the call.
    if (n == SOCKET_ERROR && WSAGetLastError() != WSAENOBUFS)
        return SOCKET_ERROR;
    const DWORD count = wide_length / sizeof(WSAPROTOCOL_INFOW);
    // The narrow structure is smaller, so the size is worked out anew: six entries take 6 * 628 =
    // 3768 bytes wide and 6 * 372 = 2232 narrow.
    const DWORD needed = count * sizeof(WSAPROTOCOL_INFOA);
    if (!buffer || *length < needed) {
        *length = needed;
        SetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    std::vector<WSAPROTOCOL_INFOW> wide(count);
    n = WSAEnumProtocolsW(protocols, wide.data(), &wide_length);
    if (n == SOCKET_ERROR)
        return SOCKET_ERROR;
    for (int i = 0; i < n; ++i) {
        WSAPROTOCOL_INFOA& a = buffer[i];
        // Both structures have the same layout up to szProtocol, so that part is copied as one
        // block. The name is converted and cut to fit.
        std::memcpy(&a, &wide[i], offsetof(WSAPROTOCOL_INFOW, szProtocol));
        std::string name = utf8_to_acp(utf16_to_utf8(wide[i].szProtocol));
        std::snprintf(a.szProtocol, sizeof a.szProtocol, "%s", name.c_str());
    }
    return n;
}

// Returns the path of the provider's first entry, still unexpanded. *length counts characters with
// the terminator, so the seeded path of 33 characters needs 34. A null or short buffer fails with
// WSAEFAULT once that number is stored.
WL_API int WINAPI WSCGetProviderPath(LPGUID provider, LPWSTR path, LPINT length, LPINT error) {
    return guarded(error, [&](int& code) {
        if (!provider || !length) {
            code = WSAEFAULT;
            return SOCKET_ERROR;
        }
        for (const Entry& e : read_entries(own_catalog_64()))
            if (same_guid(e.info.ProviderId, *provider)) {
                const std::u16string w = utf8_to_utf16(acp_to_utf8(e.path));
                const int needed = static_cast<int>(w.size() + 1);
                if (!path || *length < needed) {
                    *length = needed;
                    code = WSAEFAULT;
                    return SOCKET_ERROR;
                }
                std::copy(w.begin(), w.end(), path);
                path[w.size()] = 0;
                *length = needed;
                return 0;
            }
        code = WSAEINVAL;
        return SOCKET_ERROR;
    });
}

WL_API int WINAPI WSCInstallProvider(LPGUID provider, LPCWSTR path, const WSAPROTOCOL_INFOW* list,
                                     DWORD count, LPINT error) {
    return guarded(error, [&](int& code) {
        if (!provider || !list || count == 0) {
            code = WSAEFAULT;
            return SOCKET_ERROR;
        }
        const std::string p = ansi_path(path);
        Key top(kProtocols);
        // Must come before the next id is read. On an empty root the fallback 1001 would be used
        // otherwise, and the new entries would share ids with the seeded ones.
        ensure_seeded();
        DWORD next = get_dword(top.k, "Next_Catalog_Entry_ID", kFirstCatalogId);
        code = install(own_catalog_64(), *provider, p, list, count, next);
        if (code)
            return SOCKET_ERROR;
        // Reached only after a successful install, so a refused one uses up no ids.
        set_dword(top.k, "Next_Catalog_Entry_ID", next);
        return 0;
    });
}

WL_API int WINAPI WSCInstallProvider64_32(LPGUID provider, LPCWSTR path,
                                          const WSAPROTOCOL_INFOW* list, DWORD count, LPINT error) {
    return guarded(error, [&](int& code) {
        if (!provider || !list || count == 0) {
            code = WSAEFAULT;
            return SOCKET_ERROR;
        }
        const std::string p = ansi_path(path);
        Key top(kProtocols);
        ensure_seeded();
        // Both lists are checked before either is written. Otherwise a duplicate in the 32-bit
        // list would come to light only after the 64-bit list had changed.
        for (bool b64 : {true, false})
            for (const Entry& e : read_entries(b64))
                if (same_guid(e.info.ProviderId, *provider)) {
                    code = WSAEINVAL;
                    return SOCKET_ERROR;
                }
        DWORD next = get_dword(top.k, "Next_Catalog_Entry_ID", kFirstCatalogId);
        // Both installs count up from the same start by the same amount, so storing one of the
        // results is enough.
        DWORD next32 = next;
        install(true, *provider, p, list, count, next);
        install(false, *provider, p, list, count, next32); // the same ids in both catalogs
        set_dword(top.k, "Next_Catalog_Entry_ID", next);
        return 0;
    });
}

// Removes all entries with this GUID from the list of the process's own bitness. The others keep
// their order and ids, and the next id is not lowered.
WL_API int WINAPI WSCDeinstallProvider(LPGUID provider, LPINT error) {
    return guarded(error, [&](int& code) {
        if (!provider) {
            code = WSAEFAULT;
            return SOCKET_ERROR;
        }
        const bool b64 = own_catalog_64();
        std::vector<Entry> all = read_entries(b64);
        const size_t before = all.size();
        all.erase(
            std::remove_if(all.begin(), all.end(),
                           [&](const Entry& e) { return same_guid(e.info.ProviderId, *provider); }),
            all.end());
        if (all.size() == before) {
            code = WSAEINVAL;
            return SOCKET_ERROR;
        }
        write_entries(b64, all);
        return 0;
    });
}

// Puts the entries in the order of ids, which must name each one exactly once; the ids themselves
// do not change. The error code is the return value here, not SOCKET_ERROR.
WL_API int WINAPI WSCWriteProviderOrder(LPDWORD ids, DWORD count) {
    int error = 0;
    int r = guarded(&error, [&](int& code) {
        const bool b64 = own_catalog_64();
        std::vector<Entry> all = read_entries(b64);
        if (!ids || count != all.size()) {
            code = WSAEINVAL;
            return SOCKET_ERROR;
        }
        std::vector<Entry> ordered;
        std::vector<bool> used(all.size(), false);
        for (DWORD i = 0; i < count; ++i) {
            size_t at = all.size();
            // An entry can be taken once only. With entries 1001 and 1002, the list 1001, 1001
            // finds no unused match on its second pass and fails before anything is written.
            for (size_t j = 0; j < all.size(); ++j)
                if (!used[j] && all[j].info.dwCatalogEntryId == ids[i])
                    at = j;
            if (at == all.size()) { // unknown or repeated id: no permutation
                code = WSAEINVAL;
                return SOCKET_ERROR;
            }
            used[at] = true;
            ordered.push_back(all[at]);
        }
        write_entries(b64, ordered);
        return 0;
    });
    return r == SOCKET_ERROR ? error : 0;
}

// Fills one buffer with the structures and, behind them, their identifier strings. *length is in
// bytes, and a short buffer gives WSAEFAULT, where the protocol calls give WSAENOBUFS.
WL_API int WINAPI WSAEnumNameSpaceProvidersW(LPDWORD length, LPWSANAMESPACE_INFOW buffer) {
    if (!winsock_started())
        return SOCKET_ERROR;
    int error = 0;
    int r = guarded(&error, [&](int& code) {
        if (!length) {
            code = WSAEFAULT;
            return SOCKET_ERROR;
        }
        const std::vector<NameSpace> list = read_name_spaces(own_catalog_64());
        size_t needed = list.size() * sizeof(WSANAMESPACE_INFOW);
        // Adds room for the strings and their terminators: "Tcpip" takes (5 + 1) * 2 = 12 bytes.
        for (const NameSpace& n : list)
            needed += (n.identifier.size() + 1) * sizeof(WCHAR);
        if (!buffer || *length < needed) {
            *length = static_cast<DWORD>(needed);
            code = WSAEFAULT;
            return SOCKET_ERROR;
        }
        auto* text = reinterpret_cast<WCHAR*>(buffer + list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            buffer[i].NSProviderId = list[i].id;
            buffer[i].dwNameSpace = list[i].name_space;
            buffer[i].fActive = list[i].enabled;
            buffer[i].dwVersion = list[i].version;
            // Points into the caller's own buffer, so the identifiers are valid only while that
            // buffer stays in place.
            buffer[i].lpszIdentifier = text;
            std::copy(list[i].identifier.begin(), list[i].identifier.end(), text);
            text += list[i].identifier.size();
            *text++ = 0;
        }
        return static_cast<int>(list.size());
    });
    if (r == SOCKET_ERROR)
        SetLastError(static_cast<DWORD>(error));
    return r;
}

WL_API int WINAPI WSCInstallNameSpace(LPWSTR identifier, LPWSTR path, DWORD name_space,
                                      DWORD version, LPGUID provider) {
    int error = 0;
    int r = guarded(&error, [&](int& code) {
        if (!identifier || !provider) {
            code = WSAEFAULT;
            return SOCKET_ERROR;
        }
        const bool b64 = own_catalog_64();
        std::vector<NameSpace> list = read_name_spaces(b64);
        for (const NameSpace& n : list)
            if (same_guid(n.id, *provider)) {
                code = WSAEINVAL;
                return SOCKET_ERROR;
            }
        NameSpace n{};
        for (const WCHAR* p = identifier; *p; ++p)
            n.identifier.push_back(*p);
        // A null path is caught here, by the throw in ansi_path, still before the list is written.
        n.path = ansi_path(path);
        n.id = *provider;
        n.name_space = name_space;
        n.version = version;
        n.enabled = TRUE;
        list.push_back(std::move(n));
        write_name_spaces(b64, list);
        return 0;
    });
    if (r == SOCKET_ERROR)
        SetLastError(static_cast<DWORD>(error));
    return r;
}

// Removes by GUID from the list of the process's own bitness and fails with WSAEINVAL, without a
// rewrite, when nothing matched.
WL_API int WINAPI WSCUnInstallNameSpace(LPGUID provider) {
    int error = 0;
    int r = guarded(&error, [&](int& code) {
        if (!provider) {
            code = WSAEFAULT;
            return SOCKET_ERROR;
        }
        const bool b64 = own_catalog_64();
        std::vector<NameSpace> list = read_name_spaces(b64);
        const size_t before = list.size();
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const NameSpace& n) { return same_guid(n.id, *provider); }),
                   list.end());
        if (list.size() == before) {
            code = WSAEINVAL;
            return SOCKET_ERROR;
        }
        write_name_spaces(b64, list);
        return 0;
    });
    if (r == SOCKET_ERROR)
        SetLastError(static_cast<DWORD>(error));
    return r;
}
