// Loader of the outside cipher library.
#include "common/cipherkit_mod.h"

#include "common/module_paths.h"
#include "common/variant.h"
#include "module_loader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Forwards cipher and key calls to an outside library held by g_loader. Initialising tries one
// given folder or walks the candidate install folders, and all six exports must bind for a folder
// to count. The forwarders ask the loader whether the library is loaded and otherwise return a
// fixed fallback.
common::BoundExport<BOOL(const char*, DWORD, const char*, const BYTE*, DWORD)> g_cifrarXml;
common::BoundExport<BOOL(const char*, char**, DWORD*, const BYTE*, DWORD)> g_descifrarXml;
common::BoundExport<void(char**)> g_liberarXml;
common::BoundExport<DWORD(DWORD)> g_tamagno;
common::BoundExport<BOOL(BYTE*, DWORD, const BYTE*, DWORD, int)> g_cifrarMemoria;
common::BoundExport<BOOL(BYTE*, DWORD)> g_generarClave;

const common::ExportEntry kExports[] = {
    {"CifrarMemoriaArchivoXML", &g_cifrarXml.slot, true},
    {"DescrifrarArchivoXMLMemoria", &g_descifrarXml.slot, true},
    {"LiberarBufferDeArchivoXMLMemoria", &g_liberarXml.slot, true},
    {"TamagnoNecesarioBuffer", &g_tamagno.slot, true},
    {"CifrarDescifrarMemoria", &g_cifrarMemoria.slot, true},
    {"GenerarClaveAleatoria", &g_generarClave.slot, true},
};

// No load or release callbacks are needed, and UINT32_MAX as the limit puts no practical cap on
// the uses.
common::ModuleLoader g_loader({kExports, std::size(kExports), nullptr, nullptr}, UINT32_MAX);

// <folder>[\]CipherKit.dll loaded with every export; null when the path does not fit or the
// library is missing or incomplete.
HMODULE LoadFrom(const char* folder) {
    char path[MAX_PATH];
    size_t length = std::strlen(folder);
    // Leaves room for a backslash that may be added, and sizeof already counts the terminator.
    // With the 13-letter name, 245 + 1 + 14 = 260 fits, while a folder of 246 characters is
    // refused.
    if (length + 1 + sizeof kCipherKitFile > sizeof path)
        return nullptr;
    std::memcpy(path, folder, length + 1);
    AppendBackslash(path);
    std::strcat(path, kCipherKitFile);
    return g_loader.LoadAndBind(path);
}

HMODULE LoadFromCandidates() {
    // The first folder that yields a complete library wins; one with a missing or incomplete copy
    // only moves the search on.
    for (int candidate = 0; candidate < kInstallDirCandidates; ++candidate) {
        char folder[MAX_PATH] = {};
        if (!GetCandidateInstallDir(folder, candidate) || !*folder)
            continue;
        if (HMODULE module = LoadFrom(folder))
            return module;
    }
    return nullptr;
}

} // namespace

// A given folder is the only one tried: if it fails, the candidates are not searched. Null and
// empty both start the search.
bool CIPHERKIT_MOD_Inicializar(const char* folder) {
    return g_loader.Initialize(
        [folder] { return folder && *folder ? LoadFrom(folder) : LoadFromCandidates(); });
}

void CIPHERKIT_MOD_Finalizar() {
    if constexpr (common::kTaskBuild)
        g_loader.Drop(true);
    else
        g_loader.Finalize();
}

void CIPHERKIT_MOD_Descargar(bool takeLock) {
    g_loader.Drop(takeLock);
}

bool CIPHERKIT_MOD_CrearMutex() {
    return g_loader.CreateLock();
}

unsigned CIPHERKIT_MOD_Usos() {
    return g_loader.count();
}

// Without the library the answer is 8 for any length, so callers cannot take a nonzero size as
// proof that it is loaded.
DWORD CIPHERKIT_MOD_TamagnoNecesarioBuffer(DWORD length) {
    return g_loader.loaded() ? g_tamagno.get()(length) : 8;
}

BOOL CIPHERKIT_MOD_CifrarDescifrarMemoria(BYTE* buffer, DWORD length, const BYTE* key,
                                          DWORD keyLength, int direction) {
    return g_loader.loaded() ? g_cifrarMemoria.get()(buffer, length, key, keyLength, direction) : 0;
}

BOOL CIPHERKIT_MOD_GenerarClaveAleatoria(BYTE* key, DWORD length) {
    return g_loader.loaded() ? g_generarClave.get()(key, length) : 0;
}

BOOL CIPHERKIT_MOD_CifrarMemoriaArchivoXML(const char* text, DWORD length, const char* path,
                                           const BYTE* key, DWORD keyLength) {
    return g_loader.loaded() ? g_cifrarXml.get()(text, length, path, key, keyLength) : 0;
}

// When the library is not loaded, the result is 0 and buffer and length keep their old values.
BOOL CIPHERKIT_MOD_DescrifrarArchivoXMLMemoria(const char* path, char** buffer, DWORD* length,
                                               const BYTE* key, DWORD keyLength) {
    return g_loader.loaded() ? g_descifrarXml.get()(path, buffer, length, key, keyLength) : 0;
}

// Does nothing once the library is gone, so buffers must be released before the final unload.
void CIPHERKIT_MOD_LiberarBufferDeArchivoXMLMemoria(char** buffer) {
    if (g_loader.loaded())
        g_liberarXml.get()(buffer);
}
