// Stand-in for the security-centre bridge. The machine's security centre is a registry store of
// the machine root: one key per registered product under
// HKLM\SOFTWARE\Qimra Software\Klt2WSC\Products\<GUID> (the older store under ...\WMI\<GUID>),
// holding the kind, the seven texts and the up-to-date and enabled states.
//
// Supported kinds follow the machine's Windows version: 6.0 and later take all three kinds,
// 5.1 and 5.2 antivirus and firewall, older systems none. Test setting "supported" overrides.
#include "Klt2WSC.h"

#include "standin_control.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Keeps security-centre registrations as registry keys and answers the bridge's calls from them.
// Inicializar must succeed before Gestionar and the two unregister calls do anything, and
// Finalizar closes them again. Gestionar passes each entry of a supported kind to handle, which
// writes or reads the product's key; both unregister exports share one routine that differs by
// store. The exports first ask g_controls, through which a test can make a call fail or fix its
// answer.
standin::Controls g_controls;
// Set by Inicializar and cleared by Finalizar; atomic, so calls on different threads can read it
// without a lock.
std::atomic<bool> g_ready{false};

const char kProducts[] = "SOFTWARE\\Qimra Software\\Klt2WSC\\Products";
const char kOlderStore[] = "SOFTWARE\\Qimra Software\\Klt2WSC\\WMI";

// The first three GUID fields lie in memory with the low byte first, so their bytes are printed in
// reverse: 78 56 34 12 becomes 12345678. The last eight bytes keep their order. The text takes 38
// characters and a zero, which fits in 40.
std::string guid_text(const BYTE* g) {
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                  g[14], g[15]);
    return text;
}

int supported_kinds() {
    if (auto s = g_controls.setting("supported"))
        return static_cast<int>(*s);
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info))
        return 0;
    if (info.dwMajorVersion >= 6)
        return KLT2WSC_ANTIVIRUS | KLT2WSC_FIREWALL | KLT2WSC_ANTISPYWARE;
    if (info.dwMajorVersion == 5 && info.dwMinorVersion >= 1)
        return KLT2WSC_ANTIVIRUS | KLT2WSC_FIREWALL;
    return 0;
}

// A kind must be exactly one of the bits; a combination such as 3 is valid in a result set but not
// in an entry.
bool valid_kind(DWORD kind) {
    return kind == KLT2WSC_ANTIVIRUS || kind == KLT2WSC_FIREWALL || kind == KLT2WSC_ANTISPYWARE;
}

// A null text is stored as an empty one. The stored size is capped at KLT2WSC_TEXT bytes, so that
// a query's buffer can take it.
void set_text(HKEY key, const char* name, const char* text) {
    const char* t = text ? text : "";
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t),
                   static_cast<DWORD>(strnlen(t, KLT2WSC_TEXT - 1) + 1));
}

void set_dword(HKEY key, const char* name, DWORD value) {
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// A value of another type counts as missing. The output may be used only when the result is true.
bool get_dword(HKEY key, const char* name, DWORD& value) {
    DWORD type = 0, size = sizeof value;
    return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD;
}

// The buffer must hold KLT2WSC_TEXT bytes; null means the caller does not want this text. A
// missing, oversized or non-text value gives an empty string.
void get_text(HKEY key, const char* name, char* buffer) {
    if (!buffer)
        return;
    DWORD type = 0, size = KLT2WSC_TEXT;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        size = 0;
    // The registry does not promise a closing zero, so one is written after the data: 4 bytes read
    // put it at index 4, and a full 260 bytes put it at 259.
    buffer[size < KLT2WSC_TEXT ? size : KLT2WSC_TEXT - 1] = '\0';
}

const char* const kTextNames[] = {"Text0", "Text1", "Text2", "Text3"};

// With create, an existing key is opened as it is, so registering the same GUID again overwrites
// its values. The caller closes the key.
HKEY open_product(const char* store, const BYTE* guid, bool create) {
    std::string path = std::string(store) + "\\" + guid_text(guid);
    HKEY key = nullptr;
    LSTATUS s = create ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                         KEY_ALL_ACCESS, nullptr, &key, nullptr)
                       : RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    return s == ERROR_SUCCESS ? key : nullptr;
}

// One record's action; true when it was handled for its kind.
bool handle(DWORD kind, Klt2WscRecord* r) {
    if (!r || !r->guid)
        return false;
    switch (r->action) {
    case KLT2WSC_REGISTER: {
        HKEY key = open_product(kProducts, r->guid, true);
        if (!key)
            return false;
        set_dword(key, "Kind", kind);
        set_text(key, "Company", r->company);
        set_text(key, "Version", r->version);
        set_text(key, "Product", r->product);
        for (int i = 0; i < 4; ++i)
            set_text(key, kTextNames[i], r->texts[i]);
        // States are stored as 0 or 1, whatever non-zero number the caller used.
        set_dword(key, "UpToDate", r->upToDate != 0);
        set_dword(key, "Enabled", r->enabled != 0);
        RegCloseKey(key);
        return true;
    }
    case KLT2WSC_UPDATE: {
        // An update does not create the key, so a product that was never registered stays unknown
        // and the record is not handled.
        HKEY key = open_product(kProducts, r->guid, false);
        if (!key)
            return false;
        set_dword(key, "UpToDate", r->upToDate != 0);
        set_dword(key, "Enabled", r->enabled != 0);
        RegCloseKey(key);
        return true;
    }
    case KLT2WSC_QUERY:
    case KLT2WSC_QUERY_FOREIGN: {
        HKEY key = open_product(kProducts, r->guid, false);
        if (!key)
            return false;
        DWORD stored = 0, upToDate = 0, enabled = 0;
        // A GUID registered under another kind does not answer this one, and the record is then
        // left unchanged.
        bool same = get_dword(key, "Kind", stored) && stored == kind;
        if (same) {
            get_text(key, "Company", r->company);
            get_text(key, "Version", r->version);
            get_text(key, "Product", r->product);
            for (int i = 0; i < 4; ++i)
                get_text(key, kTextNames[i], r->texts[i]);
            // A state missing from the key leaves the caller's number as it was.
            if (get_dword(key, "UpToDate", upToDate))
                r->upToDate = static_cast<int>(upToDate);
            if (get_dword(key, "Enabled", enabled))
                r->enabled = static_cast<int>(enabled);
        }
        RegCloseKey(key);
        return same;
    }
    default:
        return false;
    }
}

// Removes the listed products from one store. A null list, or a count without entries, gives 0; an
// empty list gives KLT2WSC_UNREGISTERED, as nothing is left to remove.
int unregister(const char* store, const char* exportName, const Klt2WscList* list) {
    standin::Decision d = g_controls.enter(exportName);
    if (d.fail || !g_ready || !list || (list->count && !list->entries))
        return 0;
    if (d.answer)
        return static_cast<int>(*d.answer);
    bool allGone = true;
    for (DWORD i = 0; i < list->count; ++i) {
        const Klt2WscEntry& e = list->entries[i];
        // A bad entry ends the call at once; keys of the entries before it are already deleted by
        // then.
        if (!e.data || !valid_kind(e.kind))
            return 0;
        std::string path = std::string(store) + "\\" + guid_text(static_cast<BYTE*>(e.data));
        g_controls.record(exportName,
                          std::to_string(e.kind) + " " + path.substr(path.rfind('\\') + 1));
        LSTATUS s = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
        // A key that is not there counts as gone, so repeating a removal still succeeds. Another
        // error lets the loop go on but turns the result into 0.
        if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND)
            allGone = false;
    }
    return allGone ? KLT2WSC_UNREGISTERED : 0;
}

} // namespace

extern "C" {

// Creating the products key proves that the store can be written; if that fails, the bridge does
// not become ready. A fixed test answer returns before this and leaves g_ready as it was.
int Inicializar(void) {
    standin::Decision d = g_controls.enter("Inicializar");
    if (d.fail)
        return 0;
    if (d.answer)
        return static_cast<int>(*d.answer);
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProducts, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return 0;
    RegCloseKey(key);
    g_ready = true;
    return 1;
}

void Finalizar(void) {
    g_controls.enter("Finalizar");
    g_ready = false;
}

// Does not need Inicializar first, as it looks at the settings and the system version, not at the
// store.
int EstaSoportadoWSC(void) {
    standin::Decision d = g_controls.enter("EstaSoportadoWSC");
    if (d.fail)
        return 0;
    if (d.answer)
        return static_cast<int>(*d.answer);
    return supported_kinds();
}

int Gestionar(const Klt2WscList* list) {
    // No C++ exception may leave through the C interface, so a failure such as lack of memory
    // becomes 0.
    try {
        standin::Decision d = g_controls.enter("Gestionar");
        if (d.fail || !g_ready || !list || (list->count && !list->entries))
            return 0;
        if (d.answer)
            return static_cast<int>(*d.answer);
        int supported = supported_kinds();
        int handled = 0;
        for (DWORD i = 0; i < list->count; ++i) {
            const Klt2WscEntry& e = list->entries[i];
            auto* r = static_cast<Klt2WscRecord*>(e.data);
            // Recorded before the checks, so refused entries appear too; a null record shows as
            // action 0.
            g_controls.record("Gestionar",
                              std::to_string(e.kind) + " " + std::to_string(r ? r->action : 0));
            // On version 5.1 the supported set is 3: entries of kinds 1 and 4 that both ask to
            // register give 1, since 4 is skipped. For several entries of one kind, a single
            // success sets the bit.
            if (valid_kind(e.kind) && (supported & e.kind) && handle(e.kind, r))
                handled |= static_cast<int>(e.kind);
        }
        return handled;
    } catch (...) {
        return 0;
    }
}

int Desregistrar(const Klt2WscList* list) {
    try {
        return unregister(kProducts, "Desregistrar", list);
    } catch (...) {
        return 0;
    }
}

int DesregistrarWMI(const Klt2WscList* list) {
    try {
        return unregister(kOlderStore, "DesregistrarWMI", list);
    } catch (...) {
        return 0;
    }
}

int Klt2WSC_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
