// The service database of the control manager: one key per service under
// HKLM\SYSTEM\CurrentControlSet\Services, and the built-in services that always run.
#pragma once

#include "platform/win32.h"

#include <string>
#include <vector>

namespace winlayer {

inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr size_t kMaxServiceNameChars = 256;

struct ServiceConfig {
    std::string name; // the key's name as stored
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD start = SERVICE_DEMAND_START;
    DWORD error_control = SERVICE_ERROR_NORMAL;
    std::string image_path;
    std::string group;
    std::vector<std::string> depends;
    std::string object_name = "LocalSystem";
    std::string display_name;
};

// "RpcSs", "EventLog", "Winmgmt": they run for as long as the machine does.
bool is_builtin_service(const std::string& name);
// Writes the built-in services' keys (winroot create).
void install_builtin_services();

// 123 for an empty name, one over kMaxServiceNameChars, or one with '/' or '\'.
bool valid_service_name(const std::string& name);

// False with 1060 when there is no such service (a key with a Type value, or a built-in).
bool read_service_config(const std::string& name, ServiceConfig& out);
// Writes every value of the key (creating it); the registry's error code.
LONG write_service_config(const ServiceConfig& c);
LONG delete_service_key(const std::string& name);
// Names of every service of the database, as stored.
std::vector<std::string> list_service_names();
// The service whose display name (or key name) equals `display`, other than `except`; empty
// when none.
std::string service_with_display_name(const std::string& display, const std::string& except);
// True when `name` with dependencies `deps` would close a cycle (1059).
bool dependency_cycle(const std::string& name, const std::vector<std::string>& deps);

bool iequals(const std::string& a, const std::string& b);

} // namespace winlayer
