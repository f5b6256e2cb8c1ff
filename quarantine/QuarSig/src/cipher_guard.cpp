/*
 * Runs buffers through CipherKit, loading it at the first call that needs it. BlockSize and Apply
 * both go through Load, which remembers success and failure alike, so one guard tries the load
 * once.
 */
#include "cipher_guard.h"

#include "install_settings.h"

#include "common/cipherkit_mod.h"

#include <openssl/crypto.h>

namespace quarsig {

CipherGuard::CipherGuard() = default;

CipherGuard::~CipherGuard() {
    if (loaded_)
        CIPHERKIT_MOD_Descargar(true);
    // The phrase is wiped in place before the string gives its memory back.
    if (!phrase_.empty())
        OPENSSL_cleanse(phrase_.data(), phrase_.size());
}

bool CipherGuard::Load() {
    if (loaded_)
        return true;
    if (failed_)
        return false;
    loaded_ = CIPHERKIT_MOD_Inicializar(nullptr);
    failed_ = !loaded_;
    if (loaded_)
        phrase_ = ReadPassPhrase();
    return loaded_;
}

DWORD CipherGuard::BlockSize(DWORD length) {
    return Load() ? CIPHERKIT_MOD_TamagnoNecesarioBuffer(length) : 0;
}

bool CipherGuard::Apply(BYTE* data, DWORD length, bool encipher) {
    if (!Load() || phrase_.empty())
        return false;
    return CIPHERKIT_MOD_CifrarDescifrarMemoria(
               data, length, reinterpret_cast<const BYTE*>(phrase_.data()),
               static_cast<DWORD>(phrase_.size()), encipher ? 1 : 0) != 0;
}

} // namespace quarsig
