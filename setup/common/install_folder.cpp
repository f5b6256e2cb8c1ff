// The install folder of the product key (see install_folder.h).
#include "install_folder.h"

#include "platform/win32.h"

namespace setupaid {

// An empty string means the value was read but names no folder, which callers can tell apart from
// nullopt.
std::optional<std::string> ReadInstallFolder() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey32, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    char buffer[MAX_PATH + 1] = {};
    DWORD type = 0, size = MAX_PATH;
    LONG r = RegQueryValueExA(key, "Dir", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    buffer[size < MAX_PATH ? size : MAX_PATH] = 0;
    std::string folder = buffer;
    // A value of seven characters, "C:\QS" with its quotes, keeps the middle five. The length test
    // stops size() - 2 from wrapping on a lone quote.
    if (!folder.empty() && folder.front() == '"')
        folder = folder.size() <= 2 ? std::string() : folder.substr(1, folder.size() - 2);
    return folder;
}

} // namespace setupaid
