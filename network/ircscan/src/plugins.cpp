/*
 * Hands one block of relayed lines to two plug-in libraries, each through its SetContexto export.
 * The library names come from the configuration once and are then shared under a lock. Send builds
 * a fresh context for each plug-in, loads the library, calls it and drops both again.
 * KeepPluginsLoaded holds one more reference to each library, so that after it the loads in Send
 * find the module already mapped. The context's filter pointer leads a callback back to the
 * DataFilter and from there to the connection.
 */
#include "plugins.h"

#include "config.h"
#include "stream_callbacks.h"

#include "Nwl_cfg.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace ircscan {
namespace {

using SetContextoFn = int (*)(void* context);

constexpr size_t kMaxPluginName = 20;

std::mutex g_names_mu;
std::string g_amw_name;
std::string g_morvik_name;

// A plug-in name is a bare file name ending in ".dll": no folder, no "..".
bool SafeName(const std::string& name) {
    // Five characters is the shortest name that passes, as in "a.dll"; the size check also keeps
    // the substr below in range.
    if (name.size() < 5 || name.find_first_of("\\/:") != std::string::npos ||
        name.find("..") != std::string::npos)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".dll";
}

void PluginNames(std::string& amw, std::string& morvik) {
    std::lock_guard<std::mutex> lock(g_names_mu);
    // The first name alone tells whether the configuration was read; while it is empty, each call
    // reads again.
    if (g_amw_name.empty()) {
        char a[kMaxPluginName + 1] = {};
        char m[kMaxPluginName + 1] = {};
        BOOL wow = FALSE;
        IsWow64Process(GetCurrentProcess(), &wow);
        const char* morvik_key = wow ? "PluginMorvikWow" : "PluginMorvik";
        ConfigFile file(ConfigPath());
        if (file.Open() == 0) {
            file.SetNames("Plugins Aplicacion", "PluginAMW");
            if (file.Read(a, kMaxPluginName) == 0)
                g_amw_name = a;
            file.SetNames("Plugins Aplicacion", morvik_key);
            if (file.Read(m, kMaxPluginName) == 0)
                g_morvik_name = m;
        } else {
            // Defaults apply only when the file does not open. A name absent from an opened file
            // stays empty, and SafeName then refuses it.
            g_amw_name = "KltAMW.dll";
            g_morvik_name = "KltSInet.dll";
        }
    }
    amw = g_amw_name;
    morvik = g_morvik_name;
}

class Plugin {
public:
    // A refused name, a failed load or an absent export leaves set_ null, and Call then does
    // nothing.
    explicit Plugin(const std::string& name) {
        if (!SafeName(name))
            return;
        // With a full path this flag makes Windows look for the library's own dependencies in the
        // library's folder first.
        module_ =
            LoadLibraryExA((ProxyFolder() + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module_)
            set_ = reinterpret_cast<SetContextoFn>(GetProcAddress(module_, "SetContexto"));
    }
    ~Plugin() {
        if (module_)
            FreeLibrary(module_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    void Call(void* context) {
        if (!set_)
            return;
        try {
            set_(context);
        } catch (...) {
        }
    }

private:
    HMODULE module_ = nullptr;
    SetContextoFn set_ = nullptr;
};

std::mutex g_kept_mu;
// These objects are never called; they hold the module references that keep the libraries mapped
// between blocks.
Plugin* g_kept_amw = nullptr;
Plugin* g_kept_morvik = nullptr;

int ConfigItem(int item, int start) {
    int value = start;
    NWL_CFG_GetCfg(0, item, &value);
    return value;
}

// Swaps 1 and 2, keeps 3 to 8 and turns the rest into 0: kind 1 gives 2, kind 6 gives 6, kind 9
// gives 0.
uint32_t ProtocolCode(uint32_t kind) {
    if (kind == 1)
        return 2;
    if (kind == 2)
        return 1;
    return kind >= 3 && kind <= 8 ? kind : 0;
}

int CloseConnection(void* filter) {
    if (!filter)
        return -1;
    static_cast<DataFilter*>(filter)->connection().CloseBoth();
    return 0;
}

// Needs a zeroed context: strncpy may fill all but the last byte of program, and that byte is the
// terminator.
template <class C> void FillHead(C& c, const Connection& conn) {
    c.port = conn.port;
    c.protocol_kind = conn.protocol_kind;
    std::strncpy(c.program, conn.program.c_str(), sizeof(c.program) - 1);
}

} // namespace

bool DataFilter::SwitchCheck() const {
    return ConfigItem(45, 0) != 0; // IRC connections have no direction field of 2 or 3
}

void DataFilter::Send() {
    try {
        const uint32_t code = ProtocolCode(connection_.protocol_kind);
        std::string amw_name;
        std::string morvik_name;
        PluginNames(amw_name, morvik_name);
        if (ConfigItem(79, 1) != 0) {
            auto c = std::make_unique_for_overwrite<ContextoPluginMorvik>();
            std::memset(c.get(), 0, sizeof *c);
            FillHead(*c, connection_);
            c->direction = static_cast<uint32_t>(direction_);
            std::memcpy(c->host_values, connection_.host_values, sizeof c->host_values);
            c->close_connection = CloseConnection;
            c->filter = this;
            c->has_data = 1;
            // Clamps before the copy: a length of -1 copies nothing, 3200 copies 3000 bytes, and
            // the terminator follows the last one.
            const size_t n = length_ > 0 ? std::min<size_t>(length_, kMaxBlock) : 0;
            c->length = static_cast<uint32_t>(n);
            std::memcpy(c->block, block_, n);
            c->block[n] = 0;
            // The temporary Plugin lives to the end of this statement, so the library stays loaded
            // during the call. The context is freed right after it, so a plug-in may use it only
            // within the call.
            Plugin(morvik_name).Call(c.get());
        }
        if (SwitchCheck() && code != 6 && code != 7 && code != 8) {
            auto c = std::make_unique_for_overwrite<ContextoPluginAMW>();
            std::memset(c.get(), 0, sizeof *c);
            FillHead(*c, connection_);
            c->direction = 0;
            FillStreamCallbacks(*c);
            c->filter = this;
            Plugin(amw_name).Call(c.get());
        }
    } catch (...) {
    }
}

void KeepPluginsLoaded() {
    std::lock_guard<std::mutex> lock(g_kept_mu);
    // A Plugin object exists even when its library did not load, so a failed load is not tried
    // again before ReleasePlugins.
    if (g_kept_amw)
        return;
    std::string amw;
    std::string morvik;
    PluginNames(amw, morvik);
    g_kept_amw = new Plugin(amw);
    g_kept_morvik = new Plugin(morvik);
}

void ReleasePlugins() {
    std::lock_guard<std::mutex> lock(g_kept_mu);
    delete g_kept_amw;
    delete g_kept_morvik;
    g_kept_amw = g_kept_morvik = nullptr;
}

} // namespace ircscan
