// "DV": a driver service created from the section "<name>.data" of an INI description.
#include "actions.h"
#include "command_line.h"

#include <cstring>

namespace setupaid {
namespace {

using setuplog::LogTrace;

// Registers a Windows service for a driver file that is already in the system's drivers folder,
// with its settings read from an INI section. DoActionDriver builds the folder path, fills this
// struct through ReadIni, checks the binary's name with IsDriverFile and hands the struct to
// InstalarServicioNT. Fields the INI reading does not set keep the defaults given here: a file
// system driver, started automatically, with normal error control.
struct DriverServiceInfo {
    std::string name, display_name, binary_path, load_order_group, dependencies;
    DWORD error_control = SERVICE_ERROR_NORMAL;
    DWORD service_type = SERVICE_FILE_SYSTEM_DRIVER;
    DWORD start_type = SERVICE_AUTO_START;
};

// A missing key, an empty value and a missing file look the same to the caller: all give an empty
// string and a trace line. The buffer takes MAX_PATH (260) characters with the terminator, so a
// value is cut after 259.
std::string ReadIni(setuplog::IQMLog* log, const std::string& section, const char* key,
                    const std::string& ini) {
    const char* function = "GetPrivateProfileStringA";
    char buffer[MAX_PATH] = {};
    DWORD n = GetPrivateProfileStringA(section.c_str(), key, "", buffer, MAX_PATH, ini.c_str());
    if (n == 0)
        LogTrace(
            log, 20, function, "Error (%i) return by function (%s)", 0,
            ("GetPrivateProfileString (" + section + "," + key + ",,.....," + ini + ")").c_str());
    return std::string(buffer, strnlen(buffer, MAX_PATH - 1));
}

// A bare file name (no folder, no drive, not "." or "..") of a file in `folder`.
bool IsDriverFile(const std::string& folder, const std::string& name) {
    // "..\x.sys" falls on its backslash and "C:x.sys" on its colon, so the plain join below cannot
    // lead out of the folder. The folder must already end in a backslash.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\/:") != std::string::npos)
        return false;
    DWORD a = GetFileAttributesA((folder + name).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Gives 0 or the Windows error code. The service is only registered here, not started, so its
// handle is closed as soon as it is created.
DWORD InstalarServicioNT(setuplog::IQMLog* log, const DriverServiceInfo* info) {
    setuplog::TraceScope scope(log, "InstalarServicioNT");
    if (!info) {
        LogTrace(log, 10, scope.function, "Wrong parameter");
        return ERROR_INVALID_PARAMETER;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        DWORD error = GetLastError();
        LogTrace(log, 10, scope.function, "Error in function (%s): (%s)", "OpenSCManager",
                 std::to_string(error).c_str());
        scope.Result(int(error));
        return error;
    }
    DWORD result = 0;
    // An empty group or dependency string is passed as null, which means "none" to CreateService.
    // A service of the same name makes the call fail, so a second install of the same driver
    // reports an error.
    SC_HANDLE service = CreateServiceA(
        manager, info->name.c_str(), info->display_name.c_str(), SERVICE_ALL_ACCESS,
        info->service_type, info->start_type, info->error_control, info->binary_path.c_str(),
        info->load_order_group.empty() ? nullptr : info->load_order_group.c_str(), nullptr,
        info->dependencies.empty() ? nullptr : info->dependencies.c_str(), nullptr, nullptr);
    if (service) {
        CloseServiceHandle(service);
    } else {
        // Read at once, before the trace and CloseServiceHandle can change the thread's last
        // error.
        result = GetLastError();
        LogTrace(log, 10, scope.function, "Error (%i) return by function (%s)", int(result),
                 ("CreateService (" + info->name + "," + info->display_name + "," +
                  info->load_order_group + "," + info->dependencies + ")")
                     .c_str());
    }
    CloseServiceHandle(manager);
    scope.Result(int(result));
    return result;
}

} // namespace

bool DoActionDriver(setuplog::IQMLog* log, int action, const std::string& name,
                    const std::string& ini) {
    setuplog::TraceScope scope(log, "DoActionDriver");
    // Every action but install counts as done: it returns true without touching the INI file or
    // the service manager.
    if (action != kInstall) {
        LogTrace(log, 20, scope.function, "Not implemented (%d)", action);
        scope.Result(1);
        return true;
    }
    const std::string section = name + ".data";
    char windir[MAX_PATH + 2] = {};
    std::string drivers;
    // The returned length counts the terminator, and a value above the buffer size means the text
    // did not fit. A failure is only traced here; drivers then stays empty, and the test before
    // the service is created turns that into a false result.
    DWORD n = ExpandEnvironmentStringsA("%Windir%", windir, MAX_PATH + 1);
    // An unknown variable stays unexpanded: that is a failed expansion too.
    if (n == 0 || n > MAX_PATH + 1 || std::strchr(windir, '%')) {
        LogTrace(log, 20, scope.function, "Error (%i) return by function (%s)", int(GetLastError()),
                 "ExpandEnvironmentStrings");
    } else {
        drivers = windir;
        if (!drivers.empty() && drivers.back() != '\\')
            drivers += '\\';
        drivers += "System32\\drivers\\";
    }
    // A description with an InfPath value ends here as a success, with no service created.
    if (!ReadIni(log, section, "InfPath", ini).empty()) {
        scope.Result(1);
        return true;
    }
    DriverServiceInfo info;
    info.name = ReadIni(log, section, "Name", ini);
    info.display_name = ReadIni(log, section, "DisplayName", ini);
    const std::string binary = ReadIni(log, section, "BinaryName", ini);
    info.load_order_group = ReadIni(log, section, "ServiceGroup", ini);
    // The service runs the file named: only a driver file already in the drivers folder.
    if (drivers.empty() || !IsDriverFile(drivers, binary)) {
        LogTrace(log, 10, scope.function, "Wrong parameter: %s", (drivers + binary).c_str());
        scope.Result(0);
        return false;
    }
    // With Windows in C:\Windows and BinaryName x.sys this gives
    // C:\Windows\System32\drivers\x.sys.
    info.binary_path = drivers + binary;
    bool ok = InstalarServicioNT(log, &info) == 0;
    scope.Result(ok ? 1 : 0);
    return ok;
}

} // namespace setupaid
