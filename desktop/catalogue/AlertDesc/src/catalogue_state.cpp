/*
 * Loads, switches and releases the two translation dictionaries, the module's own and the rules
 * one, and remembers the language last applied. Initialize loads both, ApplyLanguage runs before
 * an alert is built, and Finalize undoes the setup. They share a non-recursive lock, so code
 * holding it must read g_rulesHandle directly and not call RulesHandle.
 */
#include "catalogue_state.h"

#include "alerts/translation.h"

#include <atomic>
#include <mutex>

namespace alertdesc {
namespace {

std::mutex& ModuleLock() {
    static std::mutex lock;
    return lock;
}
int32_t g_rulesHandle = 0;
std::atomic<int32_t> g_language{-1};

} // namespace

int32_t RulesHandle() {
    std::lock_guard<std::mutex> g(ModuleLock());
    return g_rulesHandle;
}
int32_t CurrentLanguage() {
    return g_language.load();
}

void CambiarIdiomaTraduccion(int32_t language) {
    CambiarIdiomaTraduccionModulo(alerts::ModuloHandle(), language);
}

void CambiarIdiomaTraduccionModulo(int32_t handle, int32_t language) {
    LG5_CAMBIAR_IDIOMA change = alerts::BoundCambiarIdioma();
    if (handle && change)
        change(handle, language);
}

void LiberarTraduccionModulo(int32_t* handle) {
    LG5_LIBERAR release = alerts::BoundLiberar();
    if (handle && *handle && release) {
        release(*handle);
        *handle = 0;
    }
}

int32_t Initialize() {
    std::lock_guard<std::mutex> g(ModuleLock());
    int32_t language = alerts::LeerIdiomaProducto();
    alerts::InicializarTraduccion("AlertDesc.mld", language, 0, 1, 1, nullptr);
    // Without the rules dictionary the handle stays 0, later steps skip it and Initialize still
    // answers 1.
    if (!alerts::InicializarTraduccionModulo(&g_rulesHandle, "CoreRules.mld", language, 0, 1, 1,
                                             nullptr))
        g_rulesHandle = 0;
    return 1;
}

int32_t Finalize() {
    std::lock_guard<std::mutex> g(ModuleLock());
    LiberarTraduccionModulo(&g_rulesHandle);
    // LiberarTraduccionModulo leaves the handle alone when no release function is bound, so it is
    // cleared here too.
    g_rulesHandle = 0;
    alerts::FinalizarTraduccion();
    // Makes the first alert after another Initialize apply the language again.
    g_language = -1;
    return 1;
}

void ApplyLanguage() {
    std::lock_guard<std::mutex> g(ModuleLock());
    int32_t language = alerts::LeerIdiomaProducto();
    if (language == g_language.load())
        return;
    g_language = language;
    CambiarIdiomaTraduccion(language);
    if (g_rulesHandle)
        CambiarIdiomaTraduccionModulo(g_rulesHandle, language);
}

} // namespace alertdesc
