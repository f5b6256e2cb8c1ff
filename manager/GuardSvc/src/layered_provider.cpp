// Layered service provider helpers.
#include "layered_provider.h"

#include "service_mgmt.h"

#include "common/file_trust.h"
#include "common/path_utils.h"
#include "common/session_launch.h"

#include <mutex>
#include <string>

namespace guardsvc {
namespace {

constexpr char kInstallerClass[] = "ClaseVentanaLayerSetup";
constexpr char kInstallerTitle[] = "NombreVentanaLayerSetup";
constexpr UINT kInstallerQuit = 1025;
constexpr UINT kInstallerRemove = 1026;
constexpr DWORD kInstallerEndMs = 30000;

// std::mutex is not recursive: ComprobarLSP and LSPSetup take this lock, so neither may call the
// other, while EjecutarPruebaLSP and InstalarDesinstalarLSP take none and can run under it.
std::mutex& ProviderLock() {
    static std::mutex mu;
    return mu;
}

HWND InstallerWindow() {
    return FindWindowA(kInstallerClass, kInstallerTitle);
}

} // namespace

bool EjecutarPruebaLSP(DWORD* exitCode, bool checkTrust) {
    DWORD code = static_cast<DWORD>(-1);
    bool ran = LanzarPrograma("ProviderProbe.exe", "", true, checkTrust, &code);
    // The 64-bit probe reports through the same variable. If the first probe exits with 3, the
    // second is skipped and 3 is reported; the result is still true, since it tells that the
    // program ran, not that it passed.
    if (ran && code == 0 && IsWow64())
        ran = LanzarPrograma("ProviderProbe64.exe", "", true, checkTrust, &code);
    if (exitCode)
        *exitCode = code;
    return ran;
}

bool ComprobarLSP(bool checkTrust) {
    std::lock_guard<std::mutex> g(ProviderLock());
    DWORD code = static_cast<DWORD>(-1);
    EjecutarPruebaLSP(&code, checkTrust);
    return code == 0;
}

bool InstalarDesinstalarLSP(bool install, DWORD* exitCode, bool checkTrust) {
    if (exitCode)
        *exitCode = static_cast<DWORD>(-1);
    // The installer runs inside the service: by full path, and trusted, only.
    const std::string folder = InstallFolder();
    const std::string path = folder + "LayerSetup.DLL";
    if (folder.empty() || GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES ||
        (checkTrust && !VerifyFileTrustFromDir(folder.c_str(), path.c_str())))
        return false;
    HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        return false;
    using Fn = int (*)();
    bool ok = false;
    if (auto fn =
            reinterpret_cast<Fn>(GetProcAddress(lib, install ? "InstalarLsp" : "DesInstalarLsp"))) {
        const int r = fn();
        ok = r == 0 || r == (install ? 1 : 2);
    }
    // The test runs only after a successful call and does not alter ok; its verdict reaches the
    // caller through exitCode alone.
    if (ok)
        EjecutarPruebaLSP(exitCode, checkTrust);
    FreeLibrary(lib);
    return ok;
}

bool LSPSetup(bool install, bool checkTrust) {
    std::lock_guard<std::mutex> g(ProviderLock());
    DWORD code = static_cast<DWORD>(-1);
    bool ok = InstalarDesinstalarLSP(install, &code, checkTrust);
    if (install && (!ok || code != 0)) {
        const bool removed = InstalarDesinstalarLSP(false, &code, checkTrust);
        // The install stands first in the expression so that it is tried even when the removal
        // failed; the result then needs both to have succeeded.
        ok = InstalarDesinstalarLSP(true, &code, checkTrust) && removed;
    }
    return ok;
}

bool LanzarLayerSetup64(bool install, bool checkTrust) {
    if (install)
        CerrarLayerSetup64();
    return LanzarPrograma("LayerSetup64.exe", install ? "INSTALAR" : "RESIDENTE", false,
                          checkTrust);
}

bool DesinstalarLayerSetup64(bool checkTrust) {
    // True by way of the window means only that the message was queued; the removal itself is not
    // awaited.
    if (HWND w = InstallerWindow())
        return PostMessageA(w, kInstallerRemove, 0, 0) != FALSE;
    return LanzarPrograma("LayerSetup64.exe", "DESINSTALAR", false, checkTrust);
}

bool CerrarLayerSetup64() {
    HWND w = InstallerWindow();
    if (!w)
        return false;
    DWORD_PTR answer = 0;
    // The installer gets up to 30 s to handle the message, less if it hangs; the wait for its
    // processes below has a separate 30 s.
    SendMessageTimeoutA(w, kInstallerQuit, 0, 0, SMTO_ABORTIFHUNG, kInstallerEndMs, &answer);
    DWORD* ids = nullptr;
    if (FindProcessesByName("LayerSetup64.exe", &ids) && ids) {
        // The list ends with 0.
        const ULONGLONG start = GetTickCount64();
        for (DWORD* id = ids; *id; ++id) {
            HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, *id);
            if (!p)
                continue;
            const ULONGLONG spent = GetTickCount64() - start;
            // The processes share one budget of 30 s counted from start: if the first takes 12 s,
            // the next has 18 s left; once it is spent, the wait is 0 and merely polls.
            WaitForSingleObject(
                p, spent < kInstallerEndMs ? static_cast<DWORD>(kInstallerEndMs - spent) : 0);
            CloseHandle(p);
        }
    }
    if (ids)
        FreeAndNull(reinterpret_cast<void**>(&ids));
    return true;
}

bool LanzarKLTUpg(bool checkTrust) {
    return LanzarPrograma("KltUpg.exe", "-c:all -Roaming", false, checkTrust);
}

} // namespace guardsvc
