// Process-level file-trust checks over the file-trust loader.
#include "common/file_trust.h"

#include "common/kltvt_mod.h"

#include <atomic>

namespace {

// Gates VerifyFileTrust only. VerifyFileTrustFromDir opens the library itself and does not consult
// it.
std::atomic<bool> g_trustReady{false};

int Verify(const char* path) {
    TrustVerifyRequest request = {};
    request.head.kind = kTrustRequestVerify;
    request.head.subKind = kTrustVerifyFile;
    request.head.path = path;
    return KLTVT_MOD_VerifyFileTrustEx(&request.head);
}

} // namespace

bool IsFileTrustReady() {
    return g_trustReady.load();
}

void SetFileTrustReady(bool ready) {
    g_trustReady.store(ready);
}

bool VerifyFileTrust(const char* path) {
    if (!path || !g_trustReady.load())
        return false;
    return Verify(path) == kTrustAnswerTrusted;
}

// Loads, opens, checks and closes for one file, so it needs no earlier setup. A failed open still
// has to undo the load, but must not call EndEx.
bool VerifyFileTrustFromDir(const char* folder, const char* path) {
    if (!path || !KLTVT_MOD_Inicializar(folder))
        return false;
    TrustRequest open = {};
    open.kind = kTrustRequestOpen;
    if (KLTVT_MOD_InitEx(&open) != 0) {
        KLTVT_MOD_Finalizar();
        return false;
    }
    int answer = Verify(path);
    // Closing comes before the unload, in reverse order of the setup, and the answer is already
    // held in a local.
    KLTVT_MOD_EndEx();
    KLTVT_MOD_Finalizar();
    return answer == kTrustAnswerTrusted;
}
