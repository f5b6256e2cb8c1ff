// Anti-spam duties of the tray client (workstation product only): the mail client's toolbar
// buttons, a spam rule per installed mail-client version, and the daily spam cleaner.
#include "client.h"

#include "texts.h"

#include "common/file_trust.h"
#include "common/os_info.h"
#include "common/session_launch.h"

#include <cstdlib>
#include <iterator>

namespace guardcli {
namespace {

// The mail-client library's twelve functions, all required.
const char* const kMailLibraryExports[] = {
    "OE_ObtenerCarpetas",    "OE_ObtenerCarpetaDeEntryID", "OE_ObtenerCarpetasPrincipales",
    "OE_ObtenerSubCarpetas", "OE_ObtenerMensajes",         "OE_ObtenerVersionOE",
    "OE_ObtenerIdentities",  "OE_LiberarIdentities",       "OE_IniciarIdentities",
    "OE_CrearReglaSpam",     "OE_GuardarMensajeTCP",       "OE_GetMessageByEID",
};

// Maps a bit position of the library's version mask to the number its rule function takes: bit 0
// gives 1, bit 2 gives 5, and a position past the table, such as 6, gives 0.
int VersionCode(unsigned bit) {
    static const int codes[] = {1, 4, 5, 6, 7, 8};
    return bit < std::size(codes) ? codes[bit] : 0;
}

// Chooses the process name by system generation. The list FindProcessesByName hands back is
// released with free, which also accepts the null left when nothing was stored.
bool MailClientRuns() {
    const char* name = GetOSCode() >= kOsVista ? "WinMail.exe" : "Msimn.exe";
    DWORD* ids = nullptr;
    bool found = FindProcessesByName(name, &ids);
    std::free(ids);
    return found;
}

} // namespace

// Without a manager connection the answer is false, so losing the service also takes the toolbar
// buttons away at the next state message.
bool CDeskWardCliente::EstaAntiSpamActivado() {
    if (productId_ != 1 || !manager_)
        return false;
    BYTE installed = 0, active = 0;
    return SUCCEEDED(manager_->CogerEstadoAntiSpam(&installed, &active)) && installed && active;
}

// Can be called on every state message: a library that is already loaded is kept and not
// initialised again. KltoeInit reports success with 0.
void CDeskWardCliente::PonerBotonesAntiSpamExpress() {
    if (antiSpamButtons_)
        return;
    const std::string path = installFolder_ + "KltOEPl.dll";
    antiSpamButtons_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!antiSpamButtons_)
        return;
    using Init = int (*)(int);
    if (auto init = reinterpret_cast<Init>(GetProcAddress(antiSpamButtons_, "KltoeInit")))
        antiSpamButtonsReady_ = init(0) == 0;
}

void CDeskWardCliente::QuitarBotonesAntiSpamExpress() {
    if (antiSpamButtons_)
        FreeLibrary(antiSpamButtons_);
    antiSpamButtons_ = nullptr;
    antiSpamButtonsReady_ = false;
}

// Does nothing while the mail client runs; the next state message calls it again.
void CDeskWardCliente::CrearReglaAntiSpam() {
    if (MailClientRuns())
        return;
    const std::string path = installFolder_ + "KLTOE.dll";
    HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib)
        return;
    // One missing export rejects the whole library, so the two pointers fetched below cannot be
    // null.
    bool complete = true;
    for (const char* name : kMailLibraryExports)
        complete = complete && GetProcAddress(lib, name) != nullptr;
    if (complete) {
        using Versions = int (*)();
        using Rule = int (*)(const char*, const char*, int);
        auto versions = reinterpret_cast<Versions>(GetProcAddress(lib, "OE_ObtenerVersionOE"));
        auto rule = reinterpret_cast<Rule>(GetProcAddress(lib, "OE_CrearReglaSpam"));
        const std::string folder = LoadText(kTextSpamFolder, langId_).substr(0, 63);
        const std::string prefix = LoadText(kTextSpamPrefix, langId_).substr(0, 127);
        const unsigned mask = static_cast<unsigned>(versions());
        // One rule call per set bit: a mask of 5 (bits 0 and 2) calls the rule function with codes
        // 1 and 5, with the same folder and prefix.
        for (unsigned bit = 0; bit < 32; ++bit)
            if (mask & (1u << bit))
                rule(folder.c_str(), prefix.c_str(), VersionCode(bit));
    }
    FreeLibrary(lib);
}

// Starts the cleaner once the file exists and passes the trust check against the install folder,
// and does not wait for it to end.
void CDeskWardCliente::RunSpamCleaner() {
    const std::string program = installFolder_ + "QMClean.exe";
    if (GetFileAttributesA(program.c_str()) == INVALID_FILE_ATTRIBUTES ||
        !VerifyFileTrustFromDir(installFolder_.c_str(), program.c_str()))
        return;
    // The quotes keep a folder with spaces in one argument; CreateProcessA gets the string's own
    // writable buffer.
    std::string line = "\"" + program + "\" /QMCLEANSPAM";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                       nullptr, installFolder_.c_str(), &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

} // namespace guardcli
