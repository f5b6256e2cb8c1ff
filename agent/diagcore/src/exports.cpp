// Exports of DIAGCORE.dll.
#include "diag_jobs.h"
#include "diag_sources.h"

#include "common/trace.h"

extern "C" {

// Exceptions stop here and in the exports below, since they must not reach C callers; the result
// is 0 even then.
int DiagCore_Initialize() {
    try {
        const std::string folder = diag::InstallFolder();
        QMLOGSYSMOD_Inicializar(folder.c_str(), "DIAGCORE");
        traza(35, "%s result = %d", "DiagCore_Initialize", 0);
    } catch (...) {
    }
    return 0;
}

int DiagCore_Finalize() {
    try {
        traza(35, "%s result = %d", "DiagCore_Finalize", 0);
        QMLOGSYSMOD_Descargar(true);
    } catch (...) {
    }
    return 0;
}

int DiagCore_ObtenerInfoPorID(DiagUnitInfo* info) {
    // 3 stays the answer for a null record; otherwise QueryJob's 0 or -1 replaces it.
    int result = 3;
    try {
        traza(35, "Begin of %s(%p)", "DiagCore_ObtenerInfoPorID", static_cast<void*>(info));
        if (info)
            result = diag::QueryJob(*info);
        traza(35, "End of %s with error = %d", "DiagCore_ObtenerInfoPorID", result);
    } catch (...) {
        // A throw midway can leave the record partly filled.
        result = -1;
    }
    return result;
}

} // extern "C"
