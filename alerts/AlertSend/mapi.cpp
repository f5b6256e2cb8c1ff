// The MAPI transport over the messaging library's extended interface.
#include "mapi.h"
#include "mapi_lib.h"

#include "dispatch.h"
#include "text.h"
#include "trace.h"

#include "mapi32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace alertsend {

// The static is built on first use and is the one state shared by everything that uses the
// library; hold `mu` while touching it.
Mapi& mapi_state() {
    static Mapi mapi;
    return mapi;
}

namespace {

Mapi& m() {
    return mapi_state();
}

constexpr char kProfilesNt[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";

// The function type is deduced from the field being filled, so the cast always matches that
// field's signature. A missing export gives false, which stops the chain in load.
template <class F> bool bind(F& f, const char* name) {
    f = reinterpret_cast<F>(GetProcAddress(m().module, name));
    return f != nullptr;
}

// Clears the pointers along with the module, so that load binds them afresh and mapi_logoff can
// tell from `free_rows` that no library is there. The `initialized` flag is left to the caller.
void unload() {
    Mapi& s = m();
    if (s.module)
        FreeLibrary(s.module);
    s.module = nullptr;
    s.open_stream = nullptr;
    s.query_all = nullptr;
    s.logon = nullptr;
    s.admin = nullptr;
    s.init = nullptr;
    s.uninit = nullptr;
    s.free_buffer = nullptr;
    s.allocate_more = nullptr;
    s.allocate = nullptr;
    s.free_rows = nullptr;
    s.free_adrlist = nullptr;
    s.get_one = nullptr;
}

// 0, 13 (no library) or 15 (a function is missing).
int load() {
    Mapi& s = m();
    // A non-null module implies that every function is bound, because a partial binding is
    // unloaded again below.
    if (s.module)
        return 0;
    s.module = LoadLibraryA("mapi32.dll");
    if (!s.module) {
        trace("MAPI_DLL_NOT_FOUND");
        return 13;
    }
    // The suffixes are stdcall decorations giving the argument bytes: six 4-byte arguments make
    // "@24", three make "@12". These names therefore belong to the 32-bit library.
    const bool all = bind(s.open_stream, "OpenStreamOnFile@24") &&
                     bind(s.query_all, "HrQueryAllRows@24") && bind(s.logon, "MAPILogonEx") &&
                     bind(s.admin, "MAPIAdminProfiles") && bind(s.init, "MAPIInitialize") &&
                     bind(s.uninit, "MAPIUninitialize") && bind(s.free_buffer, "MAPIFreeBuffer") &&
                     bind(s.allocate_more, "MAPIAllocateMore") &&
                     bind(s.allocate, "MAPIAllocateBuffer") && bind(s.free_rows, "FreeProws@4") &&
                     bind(s.free_adrlist, "FreePadrlist@4") && bind(s.get_one, "HrGetOneProp@12");
    if (!all) {
        trace("MAPI: falta una funcion");
        unload();
        return 15;
    }
    return 0;
}

// The record stores its interfaces as void*, so the caller has to name the right type. The pointer
// is nulled afterwards, which makes a repeated release do nothing.
template <class T> void release(void*& p) {
    if (p)
        static_cast<T*>(p)->Release();
    p = nullptr;
}

// Answers an empty string when the key or value is missing, is not a plain string or does not fit
// the buffer.
std::string default_profile() {
    char name[257] = {};
    DWORD type = 0, size = 256;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kProfilesNt, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "";
    if (RegQueryValueExA(key, "DefaultProfile", nullptr, &type, reinterpret_cast<BYTE*>(name),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        name[0] = 0;
    // Registry strings need not end in a zero. Only 256 of the 257 bytes are offered to the query,
    // so the last one is always free for the terminator.
    name[256] = 0;
    RegCloseKey(key);
    return name;
}

bool runs_as_localsystem() {
    char user[257] = {};
    DWORD size = sizeof user - 1;
    return GetUserNameA(user, &size) && _stricmp(user, "localsystem") == 0;
}

// Stores table, its default row, the store and its outbox into the record.
HRESULT open_store(MapiAlertSession* r) {
    Mapi& s = m();
    auto* session = static_cast<IMAPISession*>(r->session);
    IMAPITable* table = nullptr;
    HRESULT hr = session->GetMsgStoresTable(0, &table);
    if (hr != S_OK)
        return hr;
    // Each object goes into the record as soon as it is obtained. On a later failure this function
    // just returns, and mapi_logoff releases whatever was reached.
    r->stores_table = table;
    // The column order matters: the entry ID is requested first, and the code below reads it as
    // lpProps[0].
    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_DEFAULT_STORE}};
    SPropValue is_default{};
    is_default.ulPropTag = PR_DEFAULT_STORE;
    is_default.Value.b = 1;
    SRestriction only_default{};
    only_default.rt = RES_PROPERTY;
    only_default.res.resProperty.relop = RELOP_EQ;
    only_default.res.resProperty.ulPropTag = PR_DEFAULT_STORE;
    only_default.res.resProperty.lpProp = &is_default;
    LPSRowSet rows = nullptr;
    hr = s.query_all(table, reinterpret_cast<LPSPropTagArray>(&columns), &only_default, nullptr, 0,
                     &rows);
    if (hr != S_OK)
        return hr;
    r->rows = rows;
    // An entry ID the provider cannot supply comes back with an error type in its tag, so the type
    // is checked before the value is read as binary.
    if (!rows || rows->cRows == 0 || rows->aRow[0].cValues == 0 ||
        PROP_TYPE(rows->aRow[0].lpProps[0].ulPropTag) != PT_BINARY) {
        trace("MAPI_E_NOT_FOUND");
        return MAPI_E_NOT_FOUND;
    }
    // This copies only the size and the pointer; the bytes belong to the row set, which stays in
    // the record until logoff.
    const SBinary id = rows->aRow[0].lpProps[0].Value.bin;
    IMsgStore* store = nullptr;
    hr = session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                               MAPI_BEST_ACCESS | MDB_NO_DIALOG | MDB_WRITE, &store);
    if (hr != S_OK)
        return hr;
    r->store = store;
    LPSPropValue outbox_id = nullptr;
    hr = s.get_one(store, PR_IPM_OUTBOX_ENTRYID, &outbox_id);
    if (hr != S_OK)
        return hr;
    ULONG type = 0;
    IUnknown* outbox = nullptr;
    hr = store->OpenEntry(outbox_id->Value.bin.cb,
                          reinterpret_cast<LPENTRYID>(outbox_id->Value.bin.lpb), nullptr,
                          MAPI_MODIFY, &type, &outbox);
    // Freed before the result is examined, so both outcomes release it, but not before OpenEntry
    // has used the ID inside it.
    s.free_buffer(outbox_id);
    if (hr != S_OK)
        return hr;
    // Stored before the type check, so that logoff also releases an object that turns out not to
    // be a folder.
    r->outbox = outbox;
    if (type != MAPI_FOLDER) {
        trace("MAPI_E_INVALID_OBJECT");
        return MAPI_E_INVALID_OBJECT;
    }
    return S_OK;
}

} // namespace

unsigned mapi_code_page(const char* text) {
    if (!text || !*text)
        return 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    // The text counts as a number only if all of it was consumed. "1252" gives 1252 and "70000"
    // gives 0 for being out of range, while "1252x" goes on to the name table and ends as 0.
    if (*end == 0 && end != text)
        return v <= 65535 ? static_cast<unsigned>(v) : 0;
    static const struct {
        const char* name;
        unsigned cp;
    } names[] = {{"utf-8", 65001},       {"us-ascii", 20127},    {"iso-8859-1", 28591},
                 {"iso-8859-2", 28592},  {"iso-8859-5", 28595},  {"iso-8859-7", 28597},
                 {"iso-8859-9", 28599},  {"iso-8859-15", 28605}, {"windows-1250", 1250},
                 {"windows-1251", 1251}, {"windows-1252", 1252}, {"windows-1253", 1253},
                 {"windows-1254", 1254}, {"windows-1257", 1257}, {"koi8-r", 20866},
                 {"shift_jis", 932},     {"gb2312", 936},        {"big5", 950},
                 {"euc-kr", 51949},      {"ks_c_5601-1987", 949}};
    for (const auto& n : names)
        if (_stricmp(n.name, text) == 0)
            return n.cp;
    return 0;
}

// Works in stages: library, MAPI initialisation, profile administration and, if `open` is set,
// session and default store. Its own errors are small positive codes; a failed logon or store
// returns the negative HRESULT. The lock is recursive because mapi_send calls this while holding
// it and this calls mapi_logoff.
int mapi_logon(MapiAlertSession* r, const char* profile, bool dialogs, bool open) {
    if (!r)
        return 10;
    Mapi& s = m();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    int rc = load();
    if (rc != 0)
        return rc;
    // Old pointers are overwritten without being released, so the record must be logged off
    // beforehand. A failed load returns before this line, so callers that log off after any error
    // must start from a zeroed record.
    r->admin = r->session = r->stores_table = r->rows = r->store = r->outbox = nullptr;
    if (!s.initialized) {
        char cwd[MAX_PATH] = {};
        const DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
        const HRESULT hr = s.init(nullptr);
        // The working directory is put back before the result is tested, so a change made during
        // initialisation is undone on failure too.
        if (n > 0 && n < sizeof cwd)
            SetCurrentDirectoryA(cwd);
        if (hr != S_OK) {
            trace("MAPI_NO_INITIALIZE");
            return 10;
        }
        // Initialisation happens once and is shared by all records; the flag pairs it with the
        // single uninit call in mapi_shutdown.
        s.initialized = true;
    }
    IProfAdmin* admin = nullptr;
    if (s.admin(0, &admin) != S_OK || !admin) {
        trace("MAPI_NO_ADMIN_PROFILES");
        return 12;
    }
    r->admin = admin;
    // The profile listing needs only the administration object, so without `open` no session or
    // store is touched.
    if (!open)
        return 0;
    // Only a null profile selects the default one; an empty string is passed on as it is.
    const std::string name = profile ? profile : default_profile();
    ULONG flags = dialogs ? (MAPI_EXTENDED | MAPI_EXPLICIT_PROFILE | MAPI_LOGON_UI)
                          : (MAPI_EXTENDED | MAPI_EXPLICIT_PROFILE);
    if (!dialogs && runs_as_localsystem())
        flags |= MAPI_NT_SERVICE;
    // Profile names are ANSI texts of the caller.
    const std::u16string wname = wide_text(name.c_str(), CP_ACP);
    IMAPISession* session = nullptr;
    // The LPSTR cast and MAPI_UNICODE belong together: the flag tells MAPI to read the pointer as
    // UTF-16. Without it the name would be read as bytes.
    HRESULT hr = s.logon(0, reinterpret_cast<LPSTR>(const_cast<char16_t*>(wname.c_str())), nullptr,
                         flags | MAPI_UNICODE, &session);
    if (hr == S_OK && session) {
        r->session = session;
        hr = open_store(r);
    } else {
        trace_num("MAPILogonEx:", hr);
        // Success without a session is turned into a failure, or the caller would be told 0 with
        // nothing open.
        if (hr == S_OK)
            hr = MAPI_E_LOGON_FAILED;
    }
    if (FAILED(hr)) {
        mapi_logoff(r);
        return static_cast<int>(hr);
    }
    return 0;
}

// Releases in the reverse order of acquisition, children before the session they came from. Every
// pointer is cleared, so it also suits half-filled records and repeated calls.
int mapi_logoff(MapiAlertSession* r) {
    if (!r)
        return 0;
    Mapi& s = m();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    release<IMAPIFolder>(r->outbox);
    release<IMsgStore>(r->store);
    if (r->rows && s.free_rows)
        s.free_rows(static_cast<LPSRowSet>(r->rows));
    r->rows = nullptr;
    release<IMAPITable>(r->stores_table);
    if (r->session) {
        static_cast<IMAPISession*>(r->session)->Logoff(0, 0, 0);
        release<IMAPISession>(r->session);
    }
    release<IProfAdmin>(r->admin);
    r->logged_on = 0;
    return 0;
}

int mapi_send(int record, const Alert& a, bool normal_priority) {
    Mapi& s = m();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    MapiAlertSession& r = s.records[record ? 1 : 0];
    const std::string profile =
        a.p[0] && std::strcmp(a.p[0], "AURUMMAPI") != 0 ? std::string(a.p[0]) : default_profile();
    // A record holds one session at a time, so an alert for another profile first ends the session
    // kept from the previous one.
    if (r.logged_on && std::strcmp(r.profile, profile.c_str()) != 0)
        mapi_logoff(&r);
    if (!r.logged_on) {
        const int rc = mapi_logon(&r, profile.c_str(), a.flags != 0, true);
        // A missing library is reported as 2; other logon codes pass through unchanged.
        if (rc == 13) {
            trace("No puedo cargar la DLL de MAPI");
            return 2;
        }
        if (rc != 0) {
            mapi_logoff(&r);
            trace("Error al cargar perfil");
            return rc;
        }
        // The profile name and the flag are set only after a successful logon, so a failed one is
        // tried again with the next alert.
        std::snprintf(r.profile, sizeof r.profile, "%s", profile.c_str());
        r.logged_on = 1;
    }
    // With `normal_priority` a fixed 3 takes the place of p5, which KLTALERT_SendAlert2 does not
    // receive from its caller.
    const int rc = mapi_message(a.p[1], a.p[2], a.title, a.message, &r, a.p[3], a.flags != 0,
                                normal_priority ? 3 : a.p5, a.p10);
    // Any message error drops the session, so the next alert starts with a fresh logon instead of
    // a possibly broken one. The detailed code is reduced to 1.
    if (rc != 0) {
        mapi_logoff(&r);
        return 1;
    }
    return 0;
}

bool mapi_probe() {
    std::lock_guard<std::recursive_mutex> lock(m().mu);
    MapiAlertSession probe{};
    // This is a real logon with the default profile. Even if it fails, for example with no profile
    // set up, MAPI counts as present. Only success needs a logoff here, since mapi_logon cleans up
    // after its own failures.
    const int rc = mapi_logon(&probe, nullptr, false, true);
    if (rc == 0)
        mapi_logoff(&probe);
    return rc != 13;
}

int mapi_profiles(unsigned* count, ProfileList* list) {
    // Both outputs are reset first, so every error return leaves a count of 0 and no array to
    // free.
    if (count)
        *count = 0;
    if (list) {
        list->names = nullptr;
        list->count = 0;
    }
    Mapi& s = m();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    MapiAlertSession r{};
    if (mapi_logon(&r, nullptr, false, false) != 0) {
        mapi_logoff(&r);
        trace("MAPI_NO_INITIALIZE");
        return 10;
    }
    IMAPITable* table = nullptr;
    if (static_cast<IProfAdmin*>(r.admin)->GetProfileTable(0, &table) != S_OK || !table) {
        mapi_logoff(&r);
        trace("MAPI_NO_PROFILE_TABLE");
        return 17;
    }
    ULONG rows_count = 0;
    LPSRowSet rows = nullptr;
    if (table->GetRowCount(0, &rows_count) != S_OK ||
        table->QueryRows(static_cast<LONG>(rows_count), 0, &rows) != S_OK || !rows) {
        table->Release();
        mapi_logoff(&r);
        trace("MAPI_NO_TABLE_FILES");
        return 18;
    }
    if (count)
        *count = rows->cRows;
    if (list) {
        // The array is zero-filled, so a row without a readable name keeps its place as an empty
        // string. Each entry holds 64 characters and a terminator; the caller owns the array.
        list->names = rows->cRows ? new char[rows->cRows][65]() : nullptr;
        list->count = rows->cRows;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SRow& row = rows->aRow[i];
            if (row.cValues > 0 && row.lpProps[0].ulPropTag == PR_DISPLAY_NAME &&
                row.lpProps[0].Value.lpszA)
                std::snprintf(list->names[i], 65, "%.64s", row.lpProps[0].Value.lpszA);
        }
    }
    // The row set owns the name strings, so it can go only after they have been copied.
    s.free_rows(rows);
    table->Release();
    mapi_logoff(&r);
    return 0;
}

void mapi_shutdown() {
    Mapi& s = m();
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    if (!s.module)
        return;
    // The order is fixed: logoff calls into the library, so the sessions end first, then MAPI is
    // uninitialised, and the module is freed last.
    for (MapiAlertSession& r : s.records)
        if (r.logged_on)
            mapi_logoff(&r);
    if (s.initialized)
        s.uninit();
    // Cleared so that a later logon, which loads the library again, also initialises MAPI again.
    s.initialized = false;
    unload();
}

} // namespace alertsend
