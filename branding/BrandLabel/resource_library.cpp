// The white-label resource library (see resource_library.h).
#include "resource_library.h"

namespace brandlabel {
namespace {

// Finds the install folder in the registry, loads the resource DLL from there and gives access to
// its resources. Callers reach the module through WhiteLabelResources, whose static Library tries
// to load once; a failure is kept as null and not tried again. Pointers from ResourceBytes lead
// into the loaded module, so callers must not free them or use them after it is unloaded.
constexpr char kProductKey32[] = "SOFTWARE\\Wow6432Node\\Qimra Software\\Qimra Shield Basic";
constexpr char kProductKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";

std::string InstallFolder() {
    HKEY key = nullptr;
    // The product key as the 32-bit modules see it. A 32-bit machine has no Wow6432Node: there
    // the 32-bit view is the key itself.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey32, 0, KEY_READ, &key) != ERROR_SUCCESS &&
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
            ERROR_SUCCESS)
        return {};
    char buffer[MAX_PATH + 1] = {};
    DWORD type = 0, size = MAX_PATH;
    LONG r = RegQueryValueExA(key, "Dir", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    // A registry string may be stored without its terminator, so one is set behind the bytes read;
    // the buffer has one byte more than the query may fill.
    buffer[size < MAX_PATH ? size : MAX_PATH] = 0;
    std::string folder = buffer;
    // A leading quote drops the first and last characters; a lone quote or an empty pair gives no
    // folder.
    if (!folder.empty() && folder.front() == '"')
        folder = folder.size() <= 2 ? std::string() : folder.substr(1, folder.size() - 2);
    return folder;
}

struct Library {
    HMODULE module = nullptr;
    Library() {
        std::string folder = InstallFolder();
        if (folder.empty())
            return;
        if (folder.back() != '\\')
            folder += '\\';
        folder += "QMWLRes.dll";
        // A path of MAX_PATH characters or more is not tried, and module stays null.
        if (folder.size() < MAX_PATH)
            module = LoadLibraryExA(folder.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    ~Library() {
        if (module)
            FreeLibrary(module);
    }
};

} // namespace

HMODULE WhiteLabelResources() {
    static Library library; // made by the first caller, freed when BrandLabel unloads
    return library.module;
}

// When the library or the resource is not found, data and size are left as the caller had them, so
// they mean something only after true.
bool ResourceBytes(WORD type, WORD id, const unsigned char*& data, size_t& size) {
    HMODULE module = WhiteLabelResources();
    if (!module)
        return false;
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(type));
    if (!found)
        return false;
    size = SizeofResource(module, found);
    HGLOBAL loaded = size ? LoadResource(module, found) : nullptr;
    data = loaded ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
    return data != nullptr && size != 0;
}

} // namespace brandlabel
