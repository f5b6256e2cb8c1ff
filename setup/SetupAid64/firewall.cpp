// "FW": install, upgrade or remove the firewall through the network product's setup library
// NXWSet64.dll (older name NXWSetup.dll) in the folder the command line names. The library must
// pass the publisher check and is loaded by its full path only.
#include "actions.h"
#include "command_line.h"
#include "install_folder.h"
#include "publisher_check.h"
#include "settings.h"

namespace setupaid {
namespace {

using setuplog::LogTrace;
using DefineFn = int (*)(const char* name, const char* value, int flag);
using InstallFn = int (*)(const char* setup_folder, const char* install_folder,
                          const char* setup_file, DWORD mask, DWORD* error, const GUID* key);
using UninstallFn = int (*)(const char* setup_file, const char* install_folder, DWORD mask,
                            DWORD* error, const GUID* key);

// Loads the setup library from the folder given, has it carry out one action and unloads it again.
// CargarDllInstalacion fills a SetupLibrary with the module and its entry points; InstallOrUpgrade
// and DesInstalarFW trace their arguments and go through CallSetup, which passes the install
// folder to the library before it runs the action's function. The entry points are valid only
// between load and unload, so DoActionFirewall keeps that order and unloads whatever the action's
// result.
constexpr DWORD kInstallMask = 0x51C60F;
constexpr DWORD kUninstallMask = 0x1400007;

// A null module means nothing is loaded. The struct does not free the module by itself: whoever
// loads must call DescargarDllInstalacion, and a copy shares the same single load.
struct SetupLibrary {
    HMODULE module = nullptr;
    InstallFn install = nullptr;
    InstallFn upgrade = nullptr;
    UninstallFn uninstall = nullptr;
    DefineFn define = nullptr;
};

bool DescargarDllInstalacion(setuplog::IQMLog* log, SetupLibrary& lib) {
    setuplog::TraceScope scope(log, "DescargarDllInstalacion");
    bool ok = true;
    if (lib.module && !FreeLibrary(lib.module)) {
        LogTrace(log, 10, scope.function, "Error unloading pluging");
        ok = false;
    }
    // Cleared even when FreeLibrary fails, so that no pointer into the library stays behind.
    // Called with nothing loaded, the function just succeeds.
    lib = SetupLibrary{};
    scope.Result(ok ? 1 : 0);
    return ok;
}

// Loads `path` when it passes the publisher check, holding it open until it is loaded.
HMODULE LoadChecked(setuplog::IQMLog* log, const std::string& path) {
    // A missing file ends quietly here. Otherwise a folder that holds just the older library would
    // log a failed publisher check for the first name.
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return nullptr;
    CheckedFile held;
    if (!CheckFileSigner(log, path, held))
        return nullptr;
    // With a full path this flag makes Windows look for the library's own dependencies in the
    // library's folder first, instead of the folder of the running program.
    return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// After true the module and its install, upgrade and uninstall functions are set; after false the
// struct is empty. A library that is already loaded is kept and not loaded again.
bool CargarDllInstalacion(setuplog::IQMLog* log, const std::string& folder, SetupLibrary& lib) {
    setuplog::TraceScope scope(log, "CargarDllInstalacion");
    LogTrace(log, 30, scope.function, "Parameter (%i): %s", 2, folder.c_str());
    if (lib.module)
        return true;
    bool ok = false;
    // sizeof counts the terminator, so the name adds 12 characters and the folder may have up to
    // 259 with its final backslash. The older name is 12 characters long too, so one test serves
    // both.
    if (folder.size() + sizeof "NXWSet64.dll" - 1 > kMaxValue) {
        LogTrace(log, 10, scope.function, "Wrong parameter");
    } else {
        lib.module = LoadChecked(log, folder + "NXWSet64.dll");
        // The older name is tried whenever the first gives no module: when it is missing, fails
        // the publisher check or does not load.
        if (!lib.module)
            lib.module = LoadChecked(log, folder + "NXWSetup.dll");
        if (!lib.module) {
            LogTrace(log, 10, scope.function, "Error loading pluging");
        } else {
            lib.install = reinterpret_cast<InstallFn>(GetProcAddress(lib.module, "NXW_Install"));
            lib.upgrade = reinterpret_cast<InstallFn>(GetProcAddress(lib.module, "NXW_Upgrade"));
            lib.uninstall =
                reinterpret_cast<UninstallFn>(GetProcAddress(lib.module, "NXW_Uninstall"));
            lib.define =
                reinterpret_cast<DefineFn>(GetProcAddress(lib.module, "NXW_DefineSetupVariable"));
            // The define function is not asked for here. A library without it still loads, and
            // CallSetup then refuses the action.
            if (!lib.install || !lib.upgrade || !lib.uninstall) {
                DescargarDllInstalacion(log, lib);
                LogTrace(log, 10, scope.function, "Error loading pluging functions");
            } else {
                ok = true;
            }
        }
    }
    scope.Result(ok ? 1 : 0, ok, 10);
    return ok;
}

// The shape the three calls share: the setup variable, then the action's own function.
template <class Call>
bool CallSetup(setuplog::IQMLog* log, const char* function, const SetupLibrary& lib, bool bound,
               const char* name, const std::string& install_folder, Call call) {
    // These two tests come before anything is called. bound tells whether the action's own
    // function was found, because the callback would otherwise call through a null pointer.
    if (!lib.module) {
        LogTrace(log, 10, function, "Error loading pluging");
        return false;
    }
    if (!lib.define || !bound) {
        LogTrace(log, 10, function, "Error loading pluging functions");
        return false;
    }
    // The folder has to be set before the action runs, and a zero result stops the action from
    // being started at all.
    if (!lib.define("QMHostclPath", install_folder.c_str(), 1)) {
        LogTrace(log, 10, function, "Error (%i) return by function (%s)", 0,
                 "NXW_DefineSetupVariable");
        return false;
    }
    DWORD error = 0;
    // The callback gets the address of this error variable, so the code the library stores there
    // reaches the trace line when the call fails.
    if (!call(&error)) {
        LogTrace(log, 10, function, "Error (%i) return by function (%s)", int(error), name);
        return false;
    }
    return true;
}

// Serves both actions, since their functions have the same signature: fn is the one to call, while
// function and name appear only in the log.
bool InstallOrUpgrade(setuplog::IQMLog* log, const char* function, const char* name,
                      const SetupLibrary& lib, InstallFn fn, const std::string& folder,
                      const std::string& install_folder, const std::string& setup_file) {
    setuplog::TraceScope scope(log, function);
    DWORD error = 0;
    LogTrace(log, 30, function, "Parameter (%i): %s", 2, folder.c_str());
    LogTrace(log, 30, function, "Parameter (%i): %s", 3, install_folder.c_str());
    LogTrace(log, 30, function, "Parameter (%i): %s", 4, setup_file.c_str());
    LogTrace(log, 30, function, "Parameter (%i): 0x%x", 5, unsigned(kInstallMask));
    LogTrace(log, 30, function, "Parameter (%i): 0x%x", 6, unsigned(uintptr_t(&error)));
    const GUID key = CallerKey();
    // The callback captures by reference, which holds because CallSetup runs it before it returns.
    // It also turns the library's int into a bool.
    bool ok = CallSetup(log, function, lib, fn != nullptr, name, install_folder, [&](DWORD* e) {
        return fn(folder.c_str(), install_folder.c_str(), setup_file.c_str(), kInstallMask, e,
                  &key) != 0;
    });
    scope.Result(ok ? 1 : 0, ok, 10);
    return ok;
}

// The uninstall function takes the setup file before the install folder and has no setup folder
// argument, so it cannot go through InstallOrUpgrade.
bool DesInstalarFW(setuplog::IQMLog* log, const SetupLibrary& lib, const std::string& setup_file,
                   const std::string& install_folder) {
    const char* function = "DesInstalarFW";
    setuplog::TraceScope scope(log, function);
    DWORD error = 0;
    LogTrace(log, 30, function, "Parameter (%i): %s", 2, setup_file.c_str());
    LogTrace(log, 30, function, "Parameter (%i): %s", 3, install_folder.c_str());
    LogTrace(log, 30, function, "Parameter (%i): 0x%x", 4, unsigned(kUninstallMask));
    LogTrace(log, 30, function, "Parameter (%i): 0x%x", 5, unsigned(uintptr_t(&error)));
    const GUID key = CallerKey();
    bool ok = CallSetup(log, function, lib, lib.uninstall != nullptr, "NXW_Uninstall",
                        install_folder, [&](DWORD* e) {
                            return lib.uninstall(setup_file.c_str(), install_folder.c_str(),
                                                 kUninstallMask, e, &key) != 0;
                        });
    scope.Result(ok ? 1 : 0, ok, 10);
    return ok;
}

} // namespace

bool DoActionFirewall(setuplog::IQMLog* log, int action, std::string folder,
                      const std::string& file) {
    setuplog::TraceScope scope(log, "DoActionFirewall");
    // No search-path load: the library comes from the folder named, or not at all.
    if (folder.empty()) {
        LogTrace(log, 10, scope.function, "Wrong parameter");
        scope.Result(0);
        return false;
    }
    if (folder.back() != '\\')
        folder += '\\';
    SetupLibrary lib;
    if (!CargarDllInstalacion(log, folder, lib)) {
        scope.Result(0);
        return false;
    }
    // When no install folder can be read, the action still runs and the library receives an empty
    // string.
    const std::string install_folder = ReadInstallFolder().value_or("");
    const std::string setup_file = folder + file;
    bool ok = false;
    switch (action) {
    case kInstall:
        ok = InstallOrUpgrade(log, "InstalarFW", "NXW_Install", lib, lib.install, folder,
                              install_folder, setup_file);
        break;
    case kUninstall:
        ok = DesInstalarFW(log, lib, setup_file, install_folder);
        break;
    case kUpgrade:
        ok = InstallOrUpgrade(log, "ActualizarFW", "NXW_Upgrade", lib, lib.upgrade, folder,
                              install_folder, setup_file);
        break;
    // The library is already loaded when the action is looked at, so repair and the launch actions
    // load and unload it and then report failure.
    default:
        LogTrace(log, 20, scope.function, "Not implemented (%d)", action);
        break;
    }
    // The result of unloading does not change ok: an action that succeeded stays a success.
    DescargarDllInstalacion(log, lib);
    scope.Result(ok ? 1 : 0);
    return ok;
}

} // namespace setupaid
