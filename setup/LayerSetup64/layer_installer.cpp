// The layered-provider installer library binding (see layer_installer.h).
#include "layer_installer.h"

#include "install_folder.h"

#include <string>

namespace layersetup64 {

// Builds the library's full path from the install folder, loads it, runs the one exported function
// the operation needs and turns its return code into success or failure. The library stays loaded
// only for this call.
bool CallLayerInstaller(Operation operation, DWORD& diagnosis) {
    // Without an install folder there is no library path to build: the operation fails.
    auto folder = setupaid::ReadInstallFolder();
    if (!folder || folder->empty())
        return false;
    std::string path = *folder;
    if (path.back() != '\\')
        path += '\\';
    path += "LayerSetup64.dll";
    if (path.size() >= MAX_PATH)
        return false;
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return false;
    using Fn = int (*)();
    auto install = reinterpret_cast<Fn>(GetProcAddress(module, "InstalarLsp"));
    auto uninstall = reinterpret_cast<Fn>(GetProcAddress(module, "DesInstalarLsp"));
    auto diag = reinterpret_cast<DWORD (*)()>(GetProcAddress(module, "LSPDiag"));
    bool ok = false;
    try {
        if (operation == Operation::kInstall && install) {
            int r = install();
            // The accepted codes differ: 0 or 1 for an install, 0 or 2 for a removal.
            ok = r == 0 || r == 1;
            // Stored even when the install failed. For example, 0x00020005 gives 2.
            diagnosis = diag ? diag() >> 16 : 0;
        } else if (operation == Operation::kUninstall && uninstall) {
            int r = uninstall();
            ok = r == 0 || r == 2;
            diagnosis = 0;
        }
    } catch (...) {
        ok = false;
    }
    // Comes after the last call, since the function pointers lead into the module.
    FreeLibrary(module);
    return ok;
}

} // namespace layersetup64
