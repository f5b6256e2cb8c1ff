// Registry functions over the SQLite store (regstore.h): key handles, predefined keys, WOW64
// views, access rights, and the A/W size and text rules.
//
// Handles: the process's own table of HKEY values (multiples of 4 from 0x40000, never reused),
// each with the key's row id, its logical path, its view and the rights it was opened with.
// Text: names are kept in UTF-8; A names are converted from the ANSI code page, W names from
// UTF-16. Conversions run outside the store lock, because the code page itself is read from
// the registry.
#include "kernel/fileobj.h"
#include "regstore.h"

#include "access.h"
#include "identity.h"
#include "core/root.h"
#include "core/textconv.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace winlayer::reg {
namespace {

// Implements the registry calls as thin A and W wrappers over shared functions that take UTF-8
// names. A typical call turns its HKEY into a Base, checks the rights stored with it, opens a
// Session on the store and finds the row with key_id or locate. Changes run inside a Store::Txn
// that ends with commit. Results are formatted, and key descriptors checked, after the Session has
// ended. Inner code reports errors by return code or by throwing Failure, and guard turns both
// into an LSTATUS.
constexpr uintptr_t kFirstHandle = 0x40000;
constexpr size_t kMaxKeyNameChars = REG_MAX_KEY_NAME;
constexpr size_t kMaxValueNameChars = REG_MAX_VALUE_NAME;

// What generic read, write, execute and all mean for a key; check_access gets it along with the
// key's descriptor.
const AccessMapping kKeyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

struct KeyObj {
    // Row ids are only used with the connection they came from; check_handle_alive compares this
    // number on each lookup through the handle.
    uint64_t serial = 0;           // store connection the id belongs to
    int64_t id = 0;                // row id of the key
    int64_t root = 0;              // kMachineKeyId or kUsersKeyId
    // Kept beside the id because a lookup in the 32-bit view may have to start again from the
    // hive, and needs the full path for that.
    std::vector<std::string> path; // logical path below the hive, as written
    bool view32 = false;           // the 32-bit registry view (WOW64)
    // Fixed when the key is opened. Later calls test these bits through require and do not read
    // the descriptor again.
    ACCESS_MASK access = 0;
};

// ---- Handle table ------------------------------------------------------------------------

struct HandleTable {
    std::mutex mu;
    // Shared pointers let a call that has already looked up its key finish even if another thread
    // closes the handle meanwhile.
    std::unordered_map<uintptr_t, std::shared_ptr<KeyObj>> map;
    uintptr_t next = kFirstHandle;
};

HandleTable& table() {
    // Built on first use, so a registry call made while other static objects are being constructed
    // finds the table ready.
    static HandleTable t;
    return t;
}

HKEY insert_handle(std::shared_ptr<KeyObj> k) {
    auto& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    uintptr_t h = t.next;
    // Moves on by 4 and never back: the first handles are 0x40000, 0x40004 and 0x40008, and the
    // value of a closed key does not come to name another one.
    t.next += 4;
    t.map.emplace(h, std::move(k));
    return reinterpret_cast<HKEY>(h);
}

std::shared_ptr<KeyObj> find_handle(HKEY key) {
    auto& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.map.find(reinterpret_cast<uintptr_t>(key));
    return it == t.map.end() ? nullptr : it->second;
}

// False means the value was not in the table, which RegCloseKey uses to go on and test for a
// predefined key.
bool remove_handle(HKEY key) {
    auto& t = table();
    std::lock_guard<std::mutex> g(t.mu);
    return t.map.erase(reinterpret_cast<uintptr_t>(key)) > 0;
}

// ---- Text --------------------------------------------------------------------------------

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// ASCII text is taken over unchanged. This saves the conversion and, with it, the need to know the
// code page for most names.
std::string a_to_utf8(std::string_view s) {
    return is_ascii(s) ? std::string(s) : acp_to_utf8(s);
}
std::string utf8_to_a(std::string_view s) {
    return is_ascii(s) ? std::string(s) : utf8_to_acp(s);
}
std::string w_to_utf8(const WCHAR* s) {
    return utf16_to_utf8(s);
}

std::string wide_bytes_to_ansi(std::string_view bytes) {
    // Whole UTF-16 units only: 5 bytes give 2 units and the odd last byte is dropped.
    std::u16string w(bytes.size() / 2, u'\0');
    std::memcpy(w.data(), bytes.data(), w.size() * 2);
    std::string out;
    size_t pos = 0;
    // Converts the text between nulls piece by piece and puts each null back, so the lists in a
    // REG_MULTI_SZ keep their shape. For A, null, B, null the pieces are A, B and a last empty
    // one, which adds nothing because no null follows it.
    while (pos <= w.size()) {
        size_t nul = w.find(u'\0', pos);
        if (nul == std::u16string::npos)
            nul = w.size();
        out += utf8_to_a(utf16_to_utf8(w.data() + pos, static_cast<ptrdiff_t>(nul - pos)));
        if (nul < w.size())
            out += '\0';
        pos = nul + 1;
    }
    return out;
}

std::string ansi_bytes_to_wide(std::string_view bytes) {
    std::u16string w;
    size_t pos = 0;
    // The same piecewise walk as in wide_bytes_to_ansi, in the other direction: embedded nulls
    // survive, and a null is written only where the input had one.
    while (pos <= bytes.size()) {
        size_t nul = bytes.find('\0', pos);
        if (nul == std::string_view::npos)
            nul = bytes.size();
        w += utf8_to_utf16(a_to_utf8(bytes.substr(pos, nul - pos)));
        if (nul < bytes.size())
            w += u'\0';
        pos = nul + 1;
    }
    return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
}

bool is_string_type(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The bytes an A function returns for a value: strings in the ANSI code page, ending with a
// terminator.
std::string data_for_a(const Value& v) {
    if (!is_string_type(v.type))
        return v.data;
    std::string out = v.enc == Enc::Wide ? wide_bytes_to_ansi(v.data) : v.data;
    // Adds one null only when the last byte is not one already: three bytes abc become four, and
    // an empty string becomes a single null.
    if (out.empty() || out.back() != '\0')
        out += '\0';
    return out;
}

// The bytes a W function returns: strings in UTF-16, ending with a terminator.
std::string data_for_w(const Value& v) {
    if (!is_string_type(v.type))
        return v.data;
    std::string out = v.enc == Enc::Wide ? v.data : ansi_bytes_to_wide(v.data);
    // Adds a UTF-16 null to data of even length that lacks one, so an empty string becomes two
    // bytes. Data with an odd byte count is returned as it is.
    if (out.size() % 2 == 0 &&
        (out.size() < 2 || out[out.size() - 1] != '\0' || out[out.size() - 2] != '\0'))
        out.append(2, '\0');
    return out;
}

// ---- Errors ------------------------------------------------------------------------------

template <class F> LSTATUS guard(F&& f) noexcept {
    // Exceptions must not leave an exported function, and noexcept would end the process if one
    // did. Failure carries its own registry code, running out of memory has its own answer, and
    // anything else counts as an I/O failure.
    try {
        return f();
    } catch (const Failure& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// ---- Paths and views ---------------------------------------------------------------------

// Splits a key path: a leading backslash is a bad path, empty components are skipped, each
// component has at most kMaxKeyNameChars characters.
std::vector<std::string> split_path(const std::string& p) {
    std::vector<std::string> parts;
    if (!p.empty() && p[0] == '\\')
        throw Failure{ERROR_BAD_PATHNAME};
    size_t pos = 0;
    while (pos < p.size()) {
        size_t end = p.find('\\', pos);
        if (end == std::string::npos)
            end = p.size();
        if (end > pos) {
            std::string part = p.substr(pos, end - pos);
            // The length is counted by name_chars and not by the byte size of the UTF-8 text.
            if (name_chars(part) > kMaxKeyNameChars)
                throw Failure{ERROR_INVALID_PARAMETER};
            parts.push_back(std::move(part));
        }
        pos = end + 1;
    }
    return parts;
}

// The second argument must already be in folded form, that is upper case, because only the first
// one is folded here.
bool folded_is(const std::string& name, const char* upper) {
    return fold_name(name) == upper;
}

// Whether a logical HKLM path is redirected into SOFTWARE\Wow6432Node for the 32-bit view.
// Shared between the views: Classes, Wow6432Node itself, and the Windows version key that
// every program reads.
bool redirected_path(const std::vector<std::string>& p) {
    // SOFTWARE on its own is not redirected; it takes a component below it.
    if (p.size() < 2 || !folded_is(p[0], "SOFTWARE"))
        return false;
    if (folded_is(p[1], "CLASSES") || folded_is(p[1], "WOW6432NODE"))
        return false;
    // Needs all four components, so Microsoft\Windows NT\CurrentVersion and everything below it is
    // shared, while Microsoft\Windows NT alone is still redirected.
    if (p.size() >= 4 && folded_is(p[1], "MICROSOFT") && folded_is(p[2], "WINDOWS NT") &&
        folded_is(p[3], "CURRENTVERSION"))
        return false;
    return true;
}

// Where a key lookup starts from.
struct Base {
    std::shared_ptr<KeyObj> obj; // null for a predefined key
    int64_t root = 0;
    std::vector<std::string> path;
    int64_t id = 0; // 0 when the predefined key's own row is resolved on demand
    bool view32 = false;
    // Predefined keys keep this default, so require lets them through; base_of replaces it for
    // opened handles.
    ACCESS_MASK access = KEY_ALL_ACCESS;
};

bool default_view32() {
    return !process_is_64bit();
}

// Resolves an HKEY to its base, without touching the store.
Base base_of(HKEY key) {
    Base b;
    b.view32 = default_view32();
    // The low 32 bits pick a candidate and the full value is then compared. A value that matches
    // only in its low half breaks out of the switch and is looked up as an ordinary handle.
    switch (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key))) {
    case 0x80000002u:
        if (reinterpret_cast<uintptr_t>(key) != reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE))
            break;
        b.root = kMachineKeyId;
        b.id = kMachineKeyId;
        return b;
    case 0x80000003u:
        if (reinterpret_cast<uintptr_t>(key) != reinterpret_cast<uintptr_t>(HKEY_USERS))
            break;
        b.root = kUsersKeyId;
        b.id = kUsersKeyId;
        return b;
    case 0x80000001u:
        if (reinterpret_cast<uintptr_t>(key) != reinterpret_cast<uintptr_t>(HKEY_CURRENT_USER))
            break;
        b.root = kUsersKeyId;
        // Only the path is set and id stays 0, so the row is looked up, and if need be created, by
        // key_id when a call needs it.
        b.path = {current_user_sid()};
        return b;
    case 0x80000000u:
        if (reinterpret_cast<uintptr_t>(key) != reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT))
            break;
        b.root = kMachineKeyId;
        b.path = {"SOFTWARE", "Classes"};
        return b;
    case 0x80000005u:
        if (reinterpret_cast<uintptr_t>(key) != reinterpret_cast<uintptr_t>(HKEY_CURRENT_CONFIG))
            break;
        b.root = kMachineKeyId;
        // Another predefined key that is a path inside the machine hive and has no fixed row, as
        // with HKEY_CLASSES_ROOT.
        b.path = {"SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"};
        return b;
    default:
        break;
    }
    auto obj = find_handle(key);
    if (!obj)
        throw Failure{ERROR_INVALID_HANDLE};
    b.obj = obj;
    b.root = obj->root;
    b.path = obj->path;
    b.id = obj->id;
    // An opened key passes its own view on to the lookups made through it, in place of the process
    // default set above.
    b.view32 = obj->view32;
    b.access = obj->access;
    return b;
}

bool view_for(const Base& b, REGSAM sam) {
    // The 64-bit flag is tested first, so it wins if both are given; with neither flag the base's
    // view is kept.
    if (sam & KEY_WOW64_64KEY)
        return false;
    if (sam & KEY_WOW64_32KEY)
        return true;
    return b.view32;
}

ACCESS_MASK map_access(REGSAM sam) {
    // The two WOW64 bits choose a view and are not rights, so they must not reach the stored
    // access mask or the access check.
    ACCESS_MASK a = sam & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    // MAXIMUM_ALLOWED is treated as a request for full access, so a key with a descriptor is later
    // checked for KEY_ALL_ACCESS.
    if (a & (MAXIMUM_ALLOWED | GENERIC_ALL))
        a |= KEY_ALL_ACCESS;
    if (a & GENERIC_READ)
        a |= KEY_READ;
    if (a & GENERIC_WRITE)
        a |= KEY_WRITE;
    if (a & GENERIC_EXECUTE)
        a |= KEY_EXECUTE;
    // The generic bits are gone once expanded: GENERIC_READ with GENERIC_WRITE leaves just
    // KEY_READ and KEY_WRITE. This lets require compare plain key rights.
    return a & ~(MAXIMUM_ALLOWED | GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

// The physical path of a logical path in a view.
std::vector<std::string> physical(Store& st, int64_t root, const std::vector<std::string>& p,
                                  bool view32) {
    // Redirection needs all of these: the machine hive, the 32-bit view, a path that is not shared
    // and a 64-bit machine.
    if (root != kMachineKeyId || !view32 || !redirected_path(p) || !st.machine_64bit())
        return p;
    std::vector<std::string> out;
    out.reserve(p.size() + 1);
    // The extra node goes in after the first component: SOFTWARE\Vendor\App becomes
    // SOFTWARE\Wow6432Node\Vendor\App. Callers still see the logical path, because only the walk
    // uses this result.
    out.push_back(p[0]);
    out.push_back("Wow6432Node");
    out.insert(out.end(), p.begin() + 1, p.end());
    return out;
}

// A cheap test, wider than redirected_path, for whether the stored row id may be the wrong place
// to start. It is also true for shared paths, which then just take the longer walk from the hive.
bool may_redirect(int64_t root, const std::vector<std::string>& p, bool view32) {
    return root == kMachineKeyId && view32 && !p.empty() && folded_is(p[0], "SOFTWARE");
}

void check_handle_alive(Store& st, const Base& b) {
    // A handle opened on an earlier store connection carries a row id that can no longer be relied
    // on, so it is refused as invalid. Predefined keys have no KeyObj and pass.
    if (b.obj && b.obj->serial != st.serial())
        throw Failure{ERROR_INVALID_HANDLE};
}

// Finds (or, with `create`, makes) the key at base + sub. Returns 0 when missing.
struct Found {
    int64_t id = 0;
    bool created = false;
    std::vector<std::string> logical;
};

Found locate(Store& st, const Base& b, const std::vector<std::string>& sub, bool view32,
             bool create, const std::string& cls = {}) {
    check_handle_alive(st, b);
    st.begin_read();
    Found f;
    f.logical = b.path;
    f.logical.insert(f.logical.end(), sub.begin(), sub.end());
    int64_t id;
    std::vector<std::string> walk;
    // Normally the walk starts at the base's own row and covers only the subkey. In the 32-bit
    // view it must restart at the hive: a handle to SOFTWARE holds the plain row, but its subkey
    // Vendor lives below Wow6432Node.
    if (b.id && !may_redirect(b.root, f.logical, view32)) {
        id = b.id;
        walk = sub;
    } else {
        id = b.root;
        walk = physical(st, b.root, f.logical, view32);
    }
    for (size_t i = 0; i < walk.size(); ++i) {
        if (create) {
            bool created;
            // Only the last component gets the class; parents made on the way get an empty one.
            // The created flag is overwritten at each step, so it ends up describing the last
            // component alone.
            id = st.create_child(id, walk[i], i + 1 == walk.size() ? cls : std::string(), created);
            f.created = created;
        } else {
            int64_t next = st.find_child(id, walk[i]);
            if (!next) {
                // A missing first child can also mean that the handle's own key has been deleted,
                // and callers must be able to tell the two apart.
                if (i == 0 && b.obj && !st.key_exists(id))
                    throw Failure{ERROR_KEY_DELETED};
                // The id is still 0 here, which is how callers learn that the key is missing.
                return f;
            }
            id = next;
        }
    }
    // An empty walk has run no query yet, so the starting row is checked here, or a deleted key
    // would look present.
    if (!create && walk.empty() && !st.key_exists(id))
        throw Failure{b.obj ? LONG(ERROR_KEY_DELETED) : LONG(ERROR_FILE_NOT_FOUND)};
    f.id = id;
    return f;
}

// The row id of the key an HKEY stands for, creating the row of a predefined key (the
// current user's hive, HKCR, HKCC) on first use.
// With `verify` false, a deleted key is only noticed when the caller's statement finds nothing.
int64_t key_id(Store& st, const Base& b, bool verify = true) {
    check_handle_alive(st, b);
    if (b.id) {
        // Only opened handles are tested. A predefined key with a fixed id is a hive root, which
        // delete_key refuses to remove.
        if (verify && b.obj && !st.key_exists(b.id))
            throw Failure{ERROR_KEY_DELETED};
        return b.id;
    }
    // Read-only first, so that a write transaction is started only when the row really is missing.
    Found f = locate(st, b, {}, false, false);
    if (f.id)
        return f.id;
    Store::Txn t(st);
    // The walk is repeated inside the transaction because another process may have made the row in
    // between.
    f = locate(st, b, {}, false, true);
    t.commit();
    return f.id;
}

void require(const Base& b, ACCESS_MASK rights) {
    // Every requested bit must be present; holding some of them is not enough.
    if ((b.access & rights) != rights)
        throw Failure{ERROR_ACCESS_DENIED};
}

std::shared_ptr<KeyObj> make_obj(Store& st, const Base& b, const Found& f, bool view32,
                                 ACCESS_MASK access) {
    auto k = std::make_shared<KeyObj>();
    // Store serial and row id are taken in the same Session, so they belong together.
    k->serial = st.serial();
    k->id = f.id;
    k->root = b.root;
    k->path = f.logical;
    k->view32 = view32;
    k->access = access;
    return k;
}

// The key's descriptor is checked after the store lock is released: the access check reads
// the caller's token, which may itself be built from the registry.
void check_key_security(const std::optional<std::string>& sd, ACCESS_MASK access) {
    // A key without a descriptor is open to any access asked for.
    if (sd && !check_access(sd->data(), sd->size(), access, kKeyMapping))
        throw Failure{ERROR_ACCESS_DENIED};
}

// ---- Shared implementations (UTF-8 names) ------------------------------------------------

LSTATUS open_key(HKEY key, const std::string& sub, REGSAM sam, PHKEY result) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return guard([&]() -> LSTATUS {
        Base b = base_of(key);
        auto parts = split_path(sub);
        bool view32 = view_for(b, sam);
        ACCESS_MASK access = map_access(sam);
        std::shared_ptr<KeyObj> obj;
        std::optional<std::string> sd;
        {
            Session s;
            Found f = locate(s.store(), b, parts, view32, false);
            if (!f.id) {
                if (parts.empty()) // a predefined key whose row does not exist yet
                    f.id = key_id(s.store(), b);
                else
                    return ERROR_FILE_NOT_FOUND;
            }
            // With no descriptor on the key just found, the extra query is skipped. An empty
            // subkey may have needed no child lookup at all, so the descriptor is then asked for
            // directly.
            if (s.store().last_has_sd() || parts.empty())
                sd = s.store().security(f.id);
            obj = make_obj(s.store(), b, f, view32, access);
        }
        // A refusal throws before the handle is inserted, so the caller's result stays null and no
        // table entry is left behind.
        check_key_security(sd, access);
        *result = insert_handle(std::move(obj));
        return ERROR_SUCCESS;
    });
}

LSTATUS create_key(HKEY key, const std::string& sub, const std::string& cls, REGSAM sam,
                   PHKEY result, LPDWORD disposition) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return guard([&]() -> LSTATUS {
        Base b = base_of(key);
        auto parts = split_path(sub);
        bool view32 = view_for(b, sam);
        ACCESS_MASK access = map_access(sam);
        std::shared_ptr<KeyObj> obj;
        std::optional<std::string> sd;
        bool created;
        {
            Session s;
            // Looks before writing, so opening a key that already exists needs neither a
            // transaction nor the right to create subkeys.
            Found f = locate(s.store(), b, parts, view32, false);
            if (!f.id) {
                // An empty subkey creates only the row of a predefined key, which needs no right
                // from the caller.
                if (!parts.empty())
                    require(b, KEY_CREATE_SUB_KEY);
                Store::Txn t(s.store());
                // Walks again from the start under the transaction. If another process has created
                // the key since the first look, created comes back false and the call is reported
                // as an open.
                f = locate(s.store(), b, parts, view32, true, cls);
                t.commit();
            }
            created = f.created;
            // A key made by this call is not checked against a descriptor; sd stays empty and
            // check_key_security lets it pass.
            if (!created)
                sd = s.store().security(f.id);
            obj = make_obj(s.store(), b, f, view32, access);
        }
        check_key_security(sd, access);
        if (disposition)
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = insert_handle(std::move(obj));
        return ERROR_SUCCESS;
    });
}

// Reads a value into `v`; the caller formats it outside the lock.
LSTATUS get_value(HKEY key, const std::string& name, Value& v) {
    return guard([&]() -> LSTATUS {
        Base b = base_of(key);
        require(b, KEY_QUERY_VALUE);
        Session s;
        // The existence check is left out to save a query on the most common call; it is made
        // below only when the value is not found.
        int64_t id = key_id(s.store(), b, false);
        auto found = s.store().get_value(id, name);
        if (!found) {
            // Tells a value missing from a live key apart from a key deleted after it was opened.
            if (b.obj && !s.store().key_exists(id))
                return ERROR_KEY_DELETED;
            return ERROR_FILE_NOT_FOUND;
        }
        v = std::move(*found);
        return ERROR_SUCCESS;
    });
}

// Copies formatted value bytes to a caller's buffer with the size rules of the query
// functions.
LSTATUS give_data(const std::string& bytes, DWORD type, LPDWORD typeOut, LPBYTE data,
                  LPDWORD size) {
    // The type is given even when the buffer turns out too small, so a caller can size and
    // interpret the data in one step.
    if (typeOut)
        *typeOut = type;
    if (!size)
        return ERROR_SUCCESS;
    DWORD need = static_cast<DWORD>(bytes.size());
    // Without a buffer this is a size query and succeeds.
    if (!data) {
        *size = need;
        return ERROR_SUCCESS;
    }
    // Nothing is copied in part. For a 10-byte value and a buffer of 4, *size becomes 10 and the
    // data is left untouched.
    if (*size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    if (need)
        std::memcpy(data, bytes.data(), need);
    *size = need;
    return ERROR_SUCCESS;
}

LSTATUS set_value(HKEY key, const std::string& name, DWORD type, Enc enc, const BYTE* data,
                  DWORD size) {
    // Null data is allowed only with size 0, which stores an empty value.
    if (!data && size)
        return ERROR_NOACCESS;
    if (name_chars(name) > kMaxValueNameChars)
        return ERROR_INVALID_PARAMETER;
    return guard([&]() -> LSTATUS {
        Base b = base_of(key);
        require(b, KEY_SET_VALUE);
        std::string_view bytes(reinterpret_cast<const char*>(data), data ? size : 0);
        Session s;
        int64_t id = key_id(s.store(), b);
        Store::Txn t(s.store());
        // Checked again inside the transaction, since another process may have deleted the key
        // after key_id looked at it.
        if (!s.store().key_exists(id))
            return ERROR_KEY_DELETED;
        // Strings are stored as the bytes given, tagged with the encoding of the caller, and
        // converted only when read through the other family. Other types are tagged Bytes and are
        // returned unchanged to both.
        s.store().set_value(id, name, type, is_string_type(type) ? enc : Enc::Bytes, bytes);
        // Touched in the same transaction as the value, so the key's change and its value are
        // committed together.
        s.store().touch(id);
        t.commit();
        return ERROR_SUCCESS;
    });
}

LSTATUS delete_value(HKEY key, const std::string& name) {
    return guard([&]() -> LSTATUS {
        Base b = base_of(key);
        require(b, KEY_SET_VALUE);
        Session s;
        int64_t id = key_id(s.store(), b);
        Store::Txn t(s.store());
        // Nothing deleted means either the value or the whole key is gone; the second query
        // decides which to report.
        if (!s.store().delete_value(id, name))
            return s.store().key_exists(id) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        s.store().touch(id);
        t.commit();
        return ERROR_SUCCESS;
    });
}

// Leaf refuses a key that has subkeys, Tree removes the key with everything below it, and Contents
// empties the key but keeps the key itself.
enum class DeleteMode { Leaf, Tree, Contents };

LSTATUS delete_key(HKEY key, const std::string& sub, DeleteMode mode) {
    return guard([&]() -> LSTATUS {
        Base b = base_of(key);
        auto parts = split_path(sub);
        Session s;
        // The subkey is looked up in the view of the handle, as these calls take no access mask
        // that could choose another.
        Found f = locate(s.store(), b, parts, b.view32, false);
        if (!f.id)
            return ERROR_FILE_NOT_FOUND;
        Store::Txn t(s.store());
        if (mode == DeleteMode::Contents) {
            // Emptying a hive root would wipe the whole hive, so it is refused.
            if (f.id == kMachineKeyId || f.id == kUsersKeyId)
                return ERROR_ACCESS_DENIED;
            s.store().empty_key(f.id);
            s.store().touch(f.id);
        } else {
            int64_t parent = s.store().parent_of(f.id);
            // The hives and the users' own keys stay.
            if (parent <= 0 || parent == kUsersKeyId)
                return ERROR_ACCESS_DENIED;
            // Only subkeys block a leaf delete; values do not.
            if (mode == DeleteMode::Leaf && s.store().has_children(f.id))
                return ERROR_ACCESS_DENIED;
            s.store().delete_key(f.id, mode == DeleteMode::Tree);
        }
        t.commit();
        return ERROR_SUCCESS;
    });
}

struct EnumName {
    std::string name; // UTF-8
    std::string cls;
    int64_t mtime = 0;
};

LSTATUS enum_key(HKEY key, DWORD index, EnumName& out) {
    return guard([&]() -> LSTATUS {
        Base b = base_of(key);
        require(b, KEY_ENUMERATE_SUB_KEYS);
        Session s;
        s.store().begin_read(); // one snapshot and one round of locks for the call's statements
        int64_t id = key_id(s.store(), b);
        auto sk = s.store().subkey_at(id, index);
        // An index past the last subkey ends the caller's loop. Since positions are counted afresh
        // on each call, adding or deleting keys between calls shifts what an index means.
        if (!sk)
            return ERROR_NO_MORE_ITEMS;
        out.name = std::move(sk->name);
        out.cls = std::move(sk->cls);
        out.mtime = sk->mtime;
        return ERROR_SUCCESS;
    });
}

LSTATUS enum_value(HKEY key, DWORD index, Value& out) {
    return guard([&]() -> LSTATUS {
        Base b = base_of(key);
        require(b, KEY_QUERY_VALUE);
        Session s;
        s.store().begin_read();
        int64_t id = key_id(s.store(), b);
        auto v = s.store().value_at(id, index);
        // Past the last value, as in enum_key.
        if (!v)
            return ERROR_NO_MORE_ITEMS;
        out = std::move(*v);
        return ERROR_SUCCESS;
    });
}

// Copies a name into a character buffer whose size (in characters, terminator included) is
// *len; on success *len is the name's length. ERROR_MORE_DATA leaves both untouched.
template <class C> LSTATUS give_name(const std::basic_string<C>& name, C* buf, LPDWORD len) {
    if (!buf || !len)
        return ERROR_INVALID_PARAMETER;
    // The terminator must fit as well: a name of 5 characters needs *len of at least 6, and *len
    // is then set to 5.
    if (name.size() + 1 > *len)
        return ERROR_MORE_DATA;
    std::memcpy(buf, name.data(), name.size() * sizeof(C));
    buf[name.size()] = 0;
    *len = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

std::string a_arg(LPCSTR s) {
    return s ? a_to_utf8(s) : std::string();
}
std::string w_arg(LPCWSTR s) {
    return s ? w_to_utf8(s) : std::string();
}
std::u16string utf8_to_w(const std::string& s) {
    return utf8_to_utf16(s);
}

} // namespace

// ---- Helpers for the other families ------------------------------------------------------

LONG read_value(HKEY root, const char* subkey, const char* name, DWORD& type, std::string& data) {
    HKEY k;
    LONG rc = RegOpenKeyExA(root, subkey, 0, KEY_QUERY_VALUE, &k);
    if (rc != ERROR_SUCCESS)
        return rc;
    Value v;
    // Goes through the internal get_value to keep the Value, whose data is turned into ANSI code
    // page text below, once the key is closed.
    rc = get_value(k, a_arg(name), v);
    RegCloseKey(k);
    if (rc == ERROR_SUCCESS) {
        type = v.type;
        data = data_for_a(v);
    }
    return rc;
}

std::string read_string(HKEY root, const char* subkey, const char* name,
                        const std::string& fallback) {
    DWORD type = 0;
    std::string data;
    if (read_value(root, subkey, name, type, data) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return fallback;
    // The data includes its terminator, so the string is cut at the first null; a string holding
    // only a null comes back empty and not as the fallback.
    size_t nul = data.find('\0');
    if (nul != std::string::npos)
        data.resize(nul);
    return data;
}

DWORD read_dword(HKEY root, const char* subkey, const char* name, DWORD fallback) {
    DWORD type = 0;
    std::string data;
    // A value of another type or of any size but 4 bytes gives the fallback, so the copy below
    // reads exactly one DWORD.
    if (read_value(root, subkey, name, type, data) != ERROR_SUCCESS || type != REG_DWORD ||
        data.size() != sizeof(DWORD))
        return fallback;
    DWORD v;
    std::memcpy(&v, data.data(), sizeof v);
    return v;
}

LONG key_security_get(HKEY key, std::string& sd) {
    return guard([&]() -> LSTATUS {
        Base b = base_of(key);
        Session s;
        auto blob = s.store().security(key_id(s.store(), b));
        // An empty string means that the key has no descriptor of its own; it is not an error.
        sd = blob ? *blob : std::string();
        return ERROR_SUCCESS;
    });
}

LONG key_security_set(HKEY key, const void* sd, size_t len) {
    return guard([&]() -> LSTATUS {
        Base b = base_of(key);
        Session s;
        int64_t id = key_id(s.store(), b);
        Store::Txn t(s.store());
        s.store().set_security(id, std::string_view(static_cast<const char*>(sd), sd ? len : 0));
        t.commit();
        return ERROR_SUCCESS;
    });
}

LONG key_granted_access(HKEY key, ACCESS_MASK& granted) {
    return guard([&]() -> LSTATUS {
        // Needs no store access: the rights were fixed when the key was opened, and a predefined
        // key answers KEY_ALL_ACCESS.
        granted = base_of(key).access;
        return ERROR_SUCCESS;
    });
}

} // namespace winlayer::reg

using namespace winlayer::reg;

// ---- Open, create, close -----------------------------------------------------------------

WL_API LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM desired,
                                    PHKEY result) { // SELECT per path component
    // The outer guard covers the text conversion, which runs before open_key sets up its own. The
    // other wrappers below do the same.
    return guard([&] { return open_key(key, a_arg(subKey), desired, result); });
}

WL_API LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired,
                                    PHKEY result) { // SELECT per path component
    return guard([&] { return open_key(key, w_arg(subKey), desired, result); });
}

WL_API LSTATUS WINAPI RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) { // as RegOpenKeyExA
    // With no subkey the caller gets the same handle back and not a new one, so closing the result
    // closes the original too. base_of is called only to reject a bad handle.
    if (result && (!subKey || !*subKey)) {
        LSTATUS rc = guard([&]() -> LSTATUS {
            base_of(key);
            return ERROR_SUCCESS;
        });
        *result = rc == ERROR_SUCCESS ? key : nullptr;
        return rc;
    }
    return RegOpenKeyExA(key, subKey, 0, MAXIMUM_ALLOWED, result);
}

WL_API LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR keyClass, DWORD,
                                      REGSAM desired, const SECURITY_ATTRIBUTES*, PHKEY result,
                                      LPDWORD disposition) { // INSERT of missing key rows
    // Unlike the open calls, creating needs a subkey string. An empty one is accepted and stands
    // for the key itself.
    if (!subKey) {
        if (result)
            *result = nullptr;
        return ERROR_INVALID_PARAMETER;
    }
    return guard([&] {
        return create_key(key, a_arg(subKey), a_arg(keyClass), desired, result, disposition);
    });
}

WL_API LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR keyClass, DWORD,
                                      REGSAM desired, const SECURITY_ATTRIBUTES*, PHKEY result,
                                      LPDWORD disposition) { // INSERT of missing key rows
    if (!subKey) {
        if (result)
            *result = nullptr;
        return ERROR_INVALID_PARAMETER;
    }
    return guard([&] {
        return create_key(key, w_arg(subKey), w_arg(keyClass), desired, result, disposition);
    });
}

WL_API LSTATUS WINAPI RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) { // RegCreateKeyExA
    // As in RegOpenKeyA, an empty subkey returns the handle passed in, after a check that it is
    // valid.
    if (result && (!subKey || !*subKey)) {
        LSTATUS rc = guard([&]() -> LSTATUS {
            base_of(key);
            return ERROR_SUCCESS;
        });
        *result = rc == ERROR_SUCCESS ? key : nullptr;
        return rc;
    }
    return RegCreateKeyExA(key, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

WL_API LSTATUS WINAPI RegCloseKey(HKEY key) { // erase from the in-memory handle table
    return guard([&]() -> LSTATUS {
        // Removal is tried first. A second close of the same handle finds nothing here, and
        // base_of then throws ERROR_INVALID_HANDLE.
        if (remove_handle(key))
            return ERROR_SUCCESS;
        Base b = base_of(key); // predefined keys close successfully; others are bad handles
        (void)b;
        return ERROR_SUCCESS;
    });
}

// ---- Values ------------------------------------------------------------------------------

WL_API LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type,
                                       LPBYTE data, LPDWORD dataSize) { // SELECT of a value row
    return guard([&]() -> LSTATUS {
        // A buffer without a size cannot be filled within bounds. Both being null is fine and just
        // tests that the value exists or fetches its type.
        if (data && !dataSize)
            return ERROR_INVALID_PARAMETER;
        Value v;
        LSTATUS rc = get_value(key, a_arg(valueName), v);
        if (rc != ERROR_SUCCESS)
            return rc;
        // Conversion happens here, after get_value has released the store, since it may need the
        // code page from the registry.
        return give_data(data_for_a(v), v.type, type, data, dataSize);
    });
}

WL_API LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type,
                                       LPBYTE data, LPDWORD dataSize) { // SELECT of a value row
    return guard([&]() -> LSTATUS {
        if (data && !dataSize)
            return ERROR_INVALID_PARAMETER;
        Value v;
        LSTATUS rc = get_value(key, w_arg(valueName), v);
        if (rc != ERROR_SUCCESS)
            return rc;
        return give_data(data_for_w(v), v.type, type, data, dataSize);
    });
}

WL_API LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type,
                                     const BYTE* data, DWORD dataSize) { // INSERT/UPDATE row
    // The Enc tag records that string data is in the ANSI code page, so that a later W read knows
    // to convert it.
    return guard([&] { return set_value(key, a_arg(valueName), type, Enc::Ansi, data, dataSize); });
}

WL_API LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type,
                                     const BYTE* data, DWORD dataSize) { // INSERT/UPDATE row
    return guard([&] { return set_value(key, w_arg(valueName), type, Enc::Wide, data, dataSize); });
}

WL_API LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) { // DELETE of a value row
    return guard([&] { return delete_value(key, a_arg(valueName)); });
}

WL_API LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName) { // DELETE of a value row
    return guard([&] { return delete_value(key, w_arg(valueName)); });
}

// ---- Deleting keys -----------------------------------------------------------------------

WL_API LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) { // DELETE of a leaf key row
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    return guard([&] { return delete_key(key, a_arg(subKey), DeleteMode::Leaf); });
}

WL_API LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey) { // DELETE of a leaf key row
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    return guard([&] { return delete_key(key, w_arg(subKey), DeleteMode::Leaf); });
}

WL_API LSTATUS WINAPI RegDeleteTreeA(HKEY key, LPCSTR subKey) { // recursive DELETE
    return guard([&] {
        // Without a subkey the key itself stays and only its values and subkeys go; with one, the
        // named key is removed too.
        if (!subKey || !*subKey)
            return delete_key(key, std::string(), DeleteMode::Contents);
        return delete_key(key, a_arg(subKey), DeleteMode::Tree);
    });
}

WL_API LSTATUS WINAPI SHDeleteKeyA(HKEY key, LPCSTR subKey) { // recursive DELETE
    // Here a missing subkey is not a special case: it becomes an empty path, so the tree removed
    // includes the key itself.
    return guard([&] { return delete_key(key, a_arg(subKey), DeleteMode::Tree); });
}

WL_API LSTATUS WINAPI SHDeleteEmptyKeyA(HKEY key, LPCSTR subKey) { // count, then DELETE
    HKEY k;
    LSTATUS rc = RegOpenKeyExA(key, subKey, 0, KEY_READ, &k);
    if (rc != ERROR_SUCCESS)
        return rc;
    DWORD subkeys = 0, values = 0;
    rc = RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                          nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS)
        return rc;
    // Values count as content here, while RegDeleteKeyA looks only at subkeys, so this test has to
    // come before it.
    if (subkeys || values)
        return ERROR_KEY_HAS_CHILDREN;
    return RegDeleteKeyA(key, subKey);
}

WL_API LSTATUS WINAPI SHGetValueA(HKEY key, LPCSTR subKey, LPCSTR value, LPDWORD type, LPVOID data,
                                  LPDWORD dataSize) { // open, SELECT, close
    HKEY k;
    LSTATUS rc = RegOpenKeyExA(key, subKey, 0, KEY_QUERY_VALUE, &k);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegQueryValueExA(k, value, nullptr, type, static_cast<LPBYTE>(data), dataSize);
    // Closed before the result is returned, so a failed query does not leak the handle.
    RegCloseKey(k);
    return rc;
}

WL_API LSTATUS WINAPI SHSetValueA(HKEY key, LPCSTR subKey, LPCSTR value, DWORD type, LPCVOID data,
                                  DWORD dataSize) { // create, INSERT, close
    HKEY k;
    // RegCreateKeyExA refuses a null subkey, so it is passed as an empty string and the value
    // lands on the key itself.
    LSTATUS rc = RegCreateKeyExA(key, subKey ? subKey : "", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 &k, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegSetValueExA(k, value, 0, type, static_cast<const BYTE*>(data), dataSize);
    RegCloseKey(k);
    return rc;
}

// ---- Enumeration and information ---------------------------------------------------------

WL_API LSTATUS WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLen, LPDWORD,
                                    LPSTR keyClass, LPDWORD classLen,
                                    FILETIME* lastWrite) { // SELECT ... ORDER BY folded
    return guard([&]() -> LSTATUS {
        if (!name || !nameLen)
            return ERROR_INVALID_PARAMETER;
        EnumName e;
        LSTATUS rc = enum_key(key, index, e);
        if (rc != ERROR_SUCCESS)
            return rc;
        std::string n = utf8_to_a(e.name);
        if (keyClass) {
            std::string c = utf8_to_a(e.cls);
            // The class is measured before the name is written, so if either buffer is too small
            // the call fails with both still untouched.
            if (!classLen || c.size() + 1 > *classLen)
                return ERROR_MORE_DATA;
            rc = give_name(n, name, nameLen);
            if (rc != ERROR_SUCCESS)
                return rc;
            give_name(c, keyClass, classLen);
        } else {
            rc = give_name(n, name, nameLen);
            if (rc != ERROR_SUCCESS)
                return rc;
            // With no class buffer the class length is reported as 0.
            if (classLen)
                *classLen = 0;
        }
        winlayer::to_filetime(e.mtime, lastWrite);
        return ERROR_SUCCESS;
    });
}

WL_API LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLen, LPDWORD,
                                    LPWSTR keyClass, LPDWORD classLen,
                                    FILETIME* lastWrite) { // SELECT ... ORDER BY folded
    return guard([&]() -> LSTATUS {
        if (!name || !nameLen)
            return ERROR_INVALID_PARAMETER;
        EnumName e;
        LSTATUS rc = enum_key(key, index, e);
        if (rc != ERROR_SUCCESS)
            return rc;
        std::u16string n = utf8_to_w(e.name);
        if (keyClass) {
            std::u16string c = utf8_to_w(e.cls);
            // Same order as in RegEnumKeyExA: class size first, then the name, then the class.
            // Sizes are in UTF-16 units here.
            if (!classLen || c.size() + 1 > *classLen)
                return ERROR_MORE_DATA;
            rc = give_name(n, name, nameLen);
            if (rc != ERROR_SUCCESS)
                return rc;
            give_name(c, keyClass, classLen);
        } else {
            rc = give_name(n, name, nameLen);
            if (rc != ERROR_SUCCESS)
                return rc;
            if (classLen)
                *classLen = 0;
        }
        winlayer::to_filetime(e.mtime, lastWrite);
        return ERROR_SUCCESS;
    });
}

WL_API LSTATUS WINAPI RegEnumKeyA(HKEY key, DWORD index, LPSTR name,
                                  DWORD nameLen) { // RegEnumKeyExA
    // nameLen is this function's own copy, so the resulting length does not reach the caller, who
    // has to rely on the terminator.
    return RegEnumKeyExA(key, index, name, &nameLen, nullptr, nullptr, nullptr, nullptr);
}

namespace {
// Holds the flow shared by both value enumerations; the A and W versions pass in their own name
// and data converters.
template <class C, class NameConv, class DataConv>
LSTATUS enum_value_common(HKEY key, DWORD index, C* name, LPDWORD nameLen, LPDWORD type,
                          LPBYTE data, LPDWORD dataSize, NameConv nconv, DataConv dconv) {
    return guard([&]() -> LSTATUS {
        if (!name || !nameLen || (data && !dataSize))
            return ERROR_INVALID_PARAMETER;
        Value v;
        LSTATUS rc = enum_value(key, index, v);
        if (rc != ERROR_SUCCESS)
            return rc;
        // The name is delivered before the data. If the data buffer is then too small, *nameLen
        // already holds the name's length and must be set again before a retry.
        rc = give_name(nconv(v.name), name, nameLen);
        if (rc != ERROR_SUCCESS)
            return rc;
        return give_data(dconv(v), v.type, type, data, dataSize);
    });
}
} // namespace

WL_API LSTATUS WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLen, LPDWORD,
                                    LPDWORD type, LPBYTE data,
                                    LPDWORD dataSize) { // SELECT ... ORDER BY rowid
    return enum_value_common(key, index, name, nameLen, type, data, dataSize, utf8_to_a,
                             data_for_a);
}

WL_API LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLen, LPDWORD,
                                    LPDWORD type, LPBYTE data,
                                    LPDWORD dataSize) { // SELECT ... ORDER BY rowid
    return enum_value_common(key, index, name, nameLen, type, data, dataSize, utf8_to_w,
                             data_for_w);
}

WL_API LSTATUS WINAPI RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classLen, LPDWORD,
                                       LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
                                       LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                                       LPDWORD securityDescriptorSize,
                                       FILETIME* lastWrite) { // aggregate SELECTs
    return guard([&]() -> LSTATUS {
        KeyInfo ki;
        // This inner guard ends the Session before the class and values are converted below, since
        // those conversions may read the code page from the registry.
        LSTATUS rc = guard([&]() -> LSTATUS {
            Base b = base_of(key);
            require(b, KEY_QUERY_VALUE);
            Session s;
            ki = s.store().info(key_id(s.store(), b));
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS)
            return rc;
        if (keyClass) {
            std::string c = utf8_to_a(ki.cls);
            if (!classLen)
                return ERROR_INVALID_PARAMETER;
            // The size reported for a short buffer leaves out the terminator: a class of 5
            // characters gives 5, and the retry needs room for 6.
            if (c.size() + 1 > *classLen) {
                *classLen = static_cast<DWORD>(c.size());
                return ERROR_MORE_DATA;
            }
            give_name(c, keyClass, classLen);
        } else if (classLen) {
            *classLen = static_cast<DWORD>(ki.cls.size());
        }
        DWORD max_data = 0;
        // The longest value is measured as an A query would return it, with conversion and
        // terminator, so a buffer of this size holds any of the values: a stored wide string AB
        // counts as 3 bytes.
        for (const Value& v : ki.all_values)
            max_data = std::max(max_data, static_cast<DWORD>(data_for_a(v).size()));
        if (subKeys)
            *subKeys = ki.subkeys;
        if (maxSubKeyLen)
            *maxSubKeyLen = ki.max_subkey_chars;
        if (maxClassLen)
            *maxClassLen = ki.max_class_chars;
        if (values)
            *values = ki.values;
        if (maxValueNameLen)
            *maxValueNameLen = ki.max_value_name_chars;
        if (maxValueLen)
            *maxValueLen = max_data;
        if (securityDescriptorSize)
            *securityDescriptorSize = static_cast<DWORD>(ki.sd_size);
        winlayer::to_filetime(ki.mtime, lastWrite);
        return ERROR_SUCCESS;
    });
}

WL_API LSTATUS WINAPI RegFlushKey(HKEY key) { // wal_checkpoint of registry.db
    return guard([&]() -> LSTATUS {
        Base b = base_of(key);
        Session s;
        // Called only to reject a stale or deleted key. The checkpoint that follows covers the
        // whole store and not just this key.
        key_id(s.store(), b);
        s.store().checkpoint();
        return ERROR_SUCCESS;
    });
}

WL_API LSTATUS WINAPI RegConnectRegistryA(LPCSTR machineName, HKEY key,
                                          PHKEY result) { // local machine only
    return guard([&]() -> LSTATUS {
        if (!result)
            return ERROR_INVALID_PARAMETER;
        *result = nullptr;
        if (machineName && *machineName) {
            std::string m = machineName;
            // The name may be given with or without its two leading backslashes.
            if (m.rfind("\\\\", 0) == 0)
                m.erase(0, 2);
            std::string local =
                read_string(HKEY_LOCAL_MACHINE,
                            "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                            "ComputerName", "");
            // The local machine may be named by its configured computer name, by a dot or as
            // localhost; case does not matter.
            if (fold_name(m) != fold_name(local) && m != "." && fold_name(m) != "LOCALHOST")
                return ERROR_BAD_NETPATH;
        }
        // Only these two predefined keys can be opened this way. The same predefined value is
        // handed back, so no entry is added to the handle table.
        if (key != HKEY_LOCAL_MACHINE && key != HKEY_USERS)
            return ERROR_INVALID_HANDLE;
        *result = key;
        return ERROR_SUCCESS;
    });
}
