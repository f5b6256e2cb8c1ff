// Stand-in for the plug-in host client. The host's table of plug-ins is the registry key
// HKLM\SOFTWARE\Qimra Software\PluginHost\Plugins of the machine root: one subkey per plug-in
// with its DWORDs "Enable" (the entry's 1 fixed, 2 disabled, 3 enabled) and "Run" (0 unloaded,
// 1 loaded, 2 running), so every process sees the same host.
#include "QMHSCL.h"

#include "standin_control.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

standin::Controls g_controls;
// Connection state of this process alone, unlike the plug-in table, which processes share through
// the registry.
std::atomic<bool> g_connected{false};

const char kPlugins[] = "SOFTWARE\\Qimra Software\\PluginHost\\Plugins";

// A test decision, or nothing to go on. Every export but _0003_ also needs the connection.
std::optional<int> gate(const char* name, bool needsConnection = true) {
    // A returned value is the export's final answer; nullopt means carry on with the real work. A
    // forced failure comes before a forced answer, and both come before the connection check, so a
    // test can get an answer while disconnected.
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return 0;
    if (d.answer)
        return static_cast<int>(*d.answer);
    if (needsConnection && !g_connected)
        return 0;
    return std::nullopt;
}

// Accepts 1 to 259 characters, so the terminator still fits in QMH_NAME bytes. A backslash is
// refused because it would reach a deeper registry key than a direct child of the table.
bool valid_name(const char* name) {
    return name && *name && strnlen(name, QMH_NAME) < QMH_NAME && !std::strchr(name, '\\');
}

// Returns null for a bad name or a registry failure; otherwise the caller has to close the key.
// With create set, an existing key is opened with its values intact.
HKEY open_plugin(const char* name, bool create) {
    if (!valid_name(name))
        return nullptr;
    std::string path = std::string(kPlugins) + "\\" + name;
    HKEY key = nullptr;
    LSTATUS s = create ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                         KEY_ALL_ACCESS, nullptr, &key, nullptr)
                       : RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    return s == ERROR_SUCCESS ? key : nullptr;
}

// Succeeds just for a REG_DWORD of four bytes. On failure value may already have been overwritten,
// so callers must not rely on it.
bool read_value(HKEY key, const char* name, DWORD& value) {
    DWORD type = 0, size = sizeof value;
    return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof value;
}

bool write_value(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value) == ERROR_SUCCESS;
}

// The run state; a plug-in without one is unloaded.
DWORD run_state(HKEY key) {
    DWORD v = QMH_UNLOADED;
    // Falls back to the constant and not to v, which a failed read may have changed. The result is
    // at most 2, which keeps the shift in transition() in range.
    return read_value(key, "Run", v) && v <= QMH_RUNNING ? v : QMH_UNLOADED;
}

// The enable state; a plug-in without a valid one is enabled.
DWORD enable_state(HKEY key) {
    DWORD v = QMH_ENABLED;
    return read_value(key, "Enable", v) && v >= QMH_FIXED && v <= QMH_ENABLED ? v : QMH_ENABLED;
}

// Moves a registered plug-in from one of the `from` run states to `to`.
int transition(const char* exportName, const char* name, DWORD fromMask, DWORD to) {
    // The load, start, stop and unload exports all come through here and differ just in their mask
    // and target state.
    if (auto r = gate(exportName))
        return *r;
    g_controls.record(exportName, name ? name : "");
    HKEY key = open_plugin(name, false);
    if (!key)
        return 0;
    // Each run state is one bit of the mask: loading allows unloaded and loaded, 1 | 2 = 3, so a
    // running plug-in (1 << 2 = 4) gives 3 & 4 = 0 and is refused without a write.
    bool ok = (fromMask & (1u << run_state(key))) && write_value(key, "Run", to);
    RegCloseKey(key);
    return ok ? 1 : 0;
}

// Collects the subkey names in one pass and closes the table before returning. An absent table
// gives an empty list, the same as a table without plug-ins.
std::vector<std::string> plugin_names() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPlugins, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        char name[QMH_NAME];
        // RegEnumKeyExA replaces length with the characters copied, so it must be reset to the
        // buffer size for each name.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
}

} // namespace

extern "C" {

int _0001_(void) {
    if (auto r = gate("_0001_", false))
        return *r;
    // The exchange reads and clears the flag in one step, so of several simultaneous callers one
    // gets 1 and the rest 0; disconnecting while not connected also gives 0.
    return g_connected.exchange(false) ? 1 : 0;
}

int _0002_(void) {
    if (auto r = gate("_0002_", false))
        return *r;
    return 0x00010000;
}

int _0003_(void) {
    if (auto r = gate("_0003_", false))
        return *r;
    HKEY key = nullptr;
    // Creates the table if it is absent, so connecting works on a machine with no plug-ins yet.
    // The key is closed at once, as later calls open their own.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPlugins, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return 0;
    RegCloseKey(key);
    g_connected = true;
    return 1;
}

int _0004_(void) {
    if (auto r = gate("_0004_", false))
        return *r;
    return g_connected ? 1 : 0;
}

int _0005_(const char* name) {
    if (auto r = gate("_0005_"))
        return *r;
    HKEY key = open_plugin(name, true);
    if (!key)
        return 0;
    DWORD v = 0;
    // Defaults are written just where no DWORD can be read, so registering a plug-in again keeps
    // its run and enable states.
    bool ok = (read_value(key, "Run", v) || write_value(key, "Run", QMH_UNLOADED)) &&
              (read_value(key, "Enable", v) || write_value(key, "Enable", QMH_ENABLED));
    RegCloseKey(key);
    return ok ? 1 : 0;
}

int _0006_(const char* name, QmhPluginInfo* info) {
    if (auto r = gate("_0006_"))
        return *r;
    g_controls.record("_0006_", name ? name : "");
    // A larger size is accepted, but no more than sizeof *info bytes are written.
    if (!info || info->size < sizeof *info)
        return 0;
    HKEY key = open_plugin(name, false);
    if (!key)
        return 0;
    const DWORD run = run_state(key), enable = enable_state(key);
    RegCloseKey(key);
    // Clears everything after the size field, so the caller's size survives and the reserved bytes
    // come back as zero.
    std::memset(reinterpret_cast<char*>(info) + sizeof info->size, 0,
                sizeof *info - sizeof info->size);
    // open_plugin has already checked the name, so it is not null here and fits the field with its
    // terminator.
    std::memcpy(info->name, name, std::strlen(name) + 1);
    info->state = enable;
    // A running plug-in counts as loaded too: state 2 sets both flags, state 1 just this one.
    info->loaded = run >= QMH_LOADED;
    info->running = run == QMH_RUNNING;
    return 1;
}

int _0007_(QmhPluginEntry* entries, DWORD* size, DWORD* count) {
    try {
        if (auto r = gate("_0007_"))
            return *r;
        if (!size || !count)
            return 0;
        std::vector<std::string> names = plugin_names();
        DWORD needed = static_cast<DWORD>(names.size() * sizeof(QmhPluginEntry));
        // The caller's room must be read before *size is overwritten. Three plug-ins need 3 * 790
        // = 2370 bytes; with less room the call fails but still reports size and count, so the
        // caller can allocate and try again.
        DWORD room = *size;
        *size = needed;
        *count = static_cast<DWORD>(names.size());
        // With no plug-ins needed is 0, so null entries are accepted and the call succeeds.
        if (room < needed || (needed && !entries))
            return 0;
        for (size_t i = 0; i < names.size(); ++i) {
            QmhPluginEntry& e = entries[i];
            std::memset(&e, 0, sizeof e);
            e.size = sizeof e;
            HKEY key = open_plugin(names[i].c_str(), false);
            // This default stays if the key can no longer be opened, for instance because the
            // plug-in was removed after the names were collected.
            e.state = QMH_ENABLED;
            if (key) {
                e.state = enable_state(key);
                RegCloseKey(key);
            }
            std::memcpy(e.name, names[i].c_str(), names[i].size() + 1);
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int _0008_(const char* name) {
    return transition("_0008_", name, 1u << QMH_UNLOADED | 1u << QMH_LOADED, QMH_LOADED);
}

int _0009_(const char* name) {
    // Starting requires a loaded plug-in; starting one that already runs succeeds and writes the
    // same state again.
    return transition("_0009_", name, 1u << QMH_LOADED | 1u << QMH_RUNNING, QMH_RUNNING);
}

int _0010_(const char* name) {
    // Stopping leaves the plug-in loaded, and one that is not running is refused.
    return transition("_0010_", name, 1u << QMH_RUNNING, QMH_LOADED);
}

int _0011_(const char* name) {
    // A running plug-in must be stopped before it can be unloaded; unloading an unloaded one
    // succeeds.
    return transition("_0011_", name, 1u << QMH_LOADED | 1u << QMH_UNLOADED, QMH_UNLOADED);
}

int _0012_(const char* name) {
    if (auto r = gate("_0012_"))
        return *r;
    // Without this check an empty name would make the path refer to the table itself.
    if (!valid_name(name))
        return 0;
    std::string path = std::string(kPlugins) + "\\" + name;
    // RegDeleteKeyA refuses a key that has subkeys. The run state is not consulted, so a running
    // plug-in can be removed as well.
    return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()) == ERROR_SUCCESS ? 1 : 0;
}

int _0013_(const QmhPluginEntry* entry, DWORD size) {
    if (auto r = gate("_0013_"))
        return *r;
    if (!entry || size < sizeof *entry || entry->state < QMH_FIXED || entry->state > QMH_ENABLED)
        return 0;
    char name[QMH_NAME];
    // The field may lack a terminator, so the search stops at its 778 bytes. Names of 260
    // characters or more are refused, and the rest are copied and terminated locally.
    size_t length = strnlen(entry->name, sizeof entry->name);
    if (length >= sizeof name)
        return 0;
    std::memcpy(name, entry->name, length);
    name[length] = '\0';
    g_controls.record("_0013_", std::string(name) + " " + std::to_string(entry->state));
    // Opens without creating, so an entry for an unregistered plug-in fails instead of registering
    // it.
    HKEY key = open_plugin(name, false);
    if (!key)
        return 0;
    // Just the enable state is written; a plug-in that is loaded or running stays so even when it
    // becomes disabled.
    bool ok = write_value(key, "Enable", entry->state);
    RegCloseKey(key);
    return ok ? 1 : 0;
}

int QMHSCL_TestControl(int command, const char* name, long long value, char* buffer,
                       unsigned size) {
    // Works on the same g_controls that gate() consults, so what a test sets here governs the
    // numbered exports.
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
