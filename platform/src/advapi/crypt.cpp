// CryptoAPI hashing over OpenSSL EVP digests; providers and hashes are handle-table objects.
#include "platform/win32.h"

#include "core/handles.h"

#include <cstring>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

using winlayer::KObject;
using winlayer::ObjKind;

// Offers hash-only CryptoAPI calls on top of OpenSSL digests. A caller acquires a provider,
// creates a hash under it, feeds bytes in, reads the value and then destroys both. Providers and
// hashes sit in the shared handle table, and each entry point that takes a handle turns it back
// into an object through get, which checks the kind and sets the last error. A hash moves one way,
// from open to finished, and reading its value makes that move. Failures come back as FALSE with
// the reason in SetLastError.
struct Provider : KObject {
    DWORD type = 0;
    ObjKind kind() const override { return ObjKind::CryptProv; }
};

struct Hash : KObject {
    ALG_ID alg = 0;
    // Owned by this object: CryptCreateHash allocates it and the destructor frees it.
    // EVP_MD_CTX_free accepts null, so a Hash dropped before the allocation worked needs no
    // special case.
    EVP_MD_CTX* ctx = nullptr;
    // Set once the digest has been finalised. CryptHashData refuses more input from then on,
    // because OpenSSL does not allow updates after the final step without a new init.
    bool finished = false;
    // Keeps the finished digest, since the final step can run only once per init; repeated
    // HP_HASHVAL reads are served from here.
    unsigned char value[EVP_MAX_MD_SIZE] = {};
    unsigned int size = 0;
    std::shared_ptr<Provider> prov; // the provider stays usable while its hashes live
    ~Hash() override { EVP_MD_CTX_free(ctx); }
    ObjKind kind() const override { return ObjKind::CryptHash; }
};

HANDLE as_handle(ULONG_PTR h) {
    return reinterpret_cast<HANDLE>(h);
}

// The object of a handle with its kind; otherwise null with `bad` (or 87 for zero).
template <class T> std::shared_ptr<T> get(ULONG_PTR h, ObjKind kind, DWORD bad) {
    if (!h) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = winlayer::handle_lookup(as_handle(h));
    if (!obj || obj->kind() != kind) {
        SetLastError(bad);
        return nullptr;
    }
    // The kind test above is what makes this unchecked cast valid, so a caller must pass the
    // ObjKind that belongs to T.
    return std::static_pointer_cast<T>(obj);
}

bool known_type(DWORD t) {
    return t == PROV_RSA_FULL || t == PROV_RSA_SIG || t == PROV_DSS || t == PROV_RSA_SCHANNEL ||
           t == PROV_RSA_AES;
}

bool known_provider(const char* name) {
    static const char* const kNames[] = {MS_DEF_PROV_A, MS_ENHANCED_PROV_A, MS_STRONG_PROV_A,
                                         MS_ENH_RSA_AES_PROV_A,
                                         ("Microsoft Enhanced RSA and AES Cryptographic Provider "
                                          "(Prototype)")};
    // An exact, case-sensitive match. The name must not be null; CryptAcquireContextA skips this
    // test when no name is given.
    for (const char* n : kNames)
        if (std::strcmp(n, name) == 0)
            return true;
    return false;
}

// The choice depends on the provider type too: CALG_SHA_256 gives a digest under PROV_RSA_AES but
// null under PROV_RSA_FULL. CryptCreateHash reports null as NTE_BAD_ALGID.
const EVP_MD* digest_of(ALG_ID alg, DWORD prov_type) {
    switch (alg) {
    case CALG_MD5:
        return EVP_md5();
    case CALG_SHA1:
        return EVP_sha1();
    case CALG_SHA_256:
        return prov_type == PROV_RSA_AES ? EVP_sha256() : nullptr;
    default:
        return nullptr;
    }
}

// Copies a DWORD or byte result with the CryptoAPI's size rules.
BOOL put(const void* src, DWORD n, BYTE* data, DWORD* len) {
    // Null data is a size query: it succeeds and only stores the needed size.
    if (!data) {
        *len = n;
        return TRUE;
    }
    // A short buffer gets the needed size but no bytes. For a 20-byte SHA-1 value and *len of 16,
    // *len becomes 20 and the call fails with ERROR_MORE_DATA.
    if (*len < n) {
        *len = n;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(data, src, n);
    *len = n;
    return TRUE;
}

} // namespace

WL_API BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR, LPCSTR provider, DWORD provType,
                                        DWORD flags) { // hash-only provider
    try {
        const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                            CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
        // Deleting a key set hands back no provider, so only then may prov be null.
        if (!prov && !(flags & CRYPT_DELETEKEYSET)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (flags & ~known) {
            SetLastError(NTE_BAD_FLAGS);
            return FALSE;
        }
        if (!known_type(provType)) {
            SetLastError(NTE_BAD_PROV_TYPE);
            return FALSE;
        }
        if (provider && !known_provider(provider)) {
            SetLastError(NTE_KEYSET_NOT_DEF);
            return FALSE;
        }
        // No key sets are kept here, so a delete succeeds once its arguments have passed the
        // checks above, and creates no provider.
        if (flags & CRYPT_DELETEKEYSET) {
            if (prov)
                *prov = 0;
            return TRUE;
        }
        auto p = std::make_shared<Provider>();
        p->type = provType;
        HANDLE h = winlayer::handle_insert(p);
        if (!h) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        *prov = reinterpret_cast<HCRYPTPROV>(h);
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API BOOL WINAPI CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
    if (!get<Provider>(prov, ObjKind::CryptProv, NTE_BAD_UID))
        return FALSE;
    // Tested after the handle and before the removal, so a call with nonzero flags fails and
    // leaves the provider open.
    if (flags) {
        SetLastError(NTE_BAD_FLAGS);
        return FALSE;
    }
    winlayer::handle_remove(as_handle(prov));
    return TRUE;
}

WL_API BOOL WINAPI CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags,
                                   HCRYPTHASH* hash) { // EVP_DigestInit_ex
    try {
        auto p = get<Provider>(prov, ObjKind::CryptProv, NTE_BAD_UID);
        if (!p)
            return FALSE;
        if (!hash) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (flags) {
            SetLastError(NTE_BAD_FLAGS);
            return FALSE;
        }
        const EVP_MD* md = digest_of(alg, p->type);
        if (!md || key) {
            SetLastError(NTE_BAD_ALGID); // keyed hashes (MAC, HMAC) are not offered
            return FALSE;
        }
        auto h = std::make_shared<Hash>();
        h->alg = alg;
        h->prov = p;
        h->ctx = EVP_MD_CTX_new();
        // If either step fails, h goes out of scope and its destructor frees the context.
        if (!h->ctx || EVP_DigestInit_ex(h->ctx, md, nullptr) != 1) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        HANDLE hh = winlayer::handle_insert(h);
        if (!hh) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        *hash = reinterpret_cast<HCRYPTHASH>(hh);
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API BOOL WINAPI CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD len,
                                 DWORD flags) { // EVP_DigestUpdate
    auto h = get<Hash>(hash, ObjKind::CryptHash, NTE_BAD_HASH);
    if (!h)
        return FALSE;
    if (flags & ~0x1u) { // CRYPT_USERDATA is accepted
        SetLastError(NTE_BAD_FLAGS);
        return FALSE;
    }
    if (h->finished) {
        SetLastError(NTE_BAD_HASH_STATE);
        return FALSE;
    }
    if (len && !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Zero bytes succeed without touching the digest, even with null data.
    if (len && EVP_DigestUpdate(h->ctx, data, len) != 1) {
        SetLastError(NTE_BAD_HASH);
        return FALSE;
    }
    return TRUE;
}

WL_API BOOL WINAPI CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* len,
                                     DWORD flags) { // EVP_DigestFinal_ex on HP_HASHVAL
    auto h = get<Hash>(hash, ObjKind::CryptHash, NTE_BAD_HASH);
    if (!h)
        return FALSE;
    if (!len) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (flags) {
        SetLastError(NTE_BAD_FLAGS);
        return FALSE;
    }
    // Taken from the digest itself, so it is known before the hash is finished: 16 for MD5, 20 for
    // SHA-1, 32 for SHA-256.
    DWORD size = static_cast<DWORD>(EVP_MD_CTX_get_size(h->ctx));
    switch (param) {
    case HP_ALGID: {
        DWORD v = h->alg;
        return put(&v, sizeof v, data, len);
    }
    case HP_HASHSIZE:
        return put(&size, sizeof size, data, len);
    case HP_HASHVAL:
        // A size query or a short buffer leaves the hash open; reading the value finishes it.
        if (data && *len >= size && !h->finished) {
            if (EVP_DigestFinal_ex(h->ctx, h->value, &h->size) != 1) {
                SetLastError(NTE_BAD_HASH);
                return FALSE;
            }
            h->finished = true;
        }
        // When the block above was skipped for a null or short buffer, put only reports the size,
        // so the unfilled value is not copied out.
        return put(h->value, size, data, len);
    default:
        SetLastError(NTE_BAD_TYPE);
        return FALSE;
    }
}

WL_API BOOL WINAPI CryptDestroyHash(HCRYPTHASH hash) {
    if (!get<Hash>(hash, ObjKind::CryptHash, NTE_BAD_HASH))
        return FALSE;
    // Drops the table's reference. The context is freed when the last shared_ptr goes, so a call
    // still using the hash can finish.
    winlayer::handle_remove(as_handle(hash));
    return TRUE;
}

WL_API BOOL WINAPI CryptGenRandom(HCRYPTPROV prov, DWORD len, BYTE* buffer) { // RAND_bytes
    if (!get<Provider>(prov, ObjKind::CryptProv, NTE_BAD_UID))
        return FALSE;
    if (len && !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (len && RAND_bytes(buffer, static_cast<int>(len)) != 1) {
        SetLastError(NTE_BAD_UID);
        return FALSE;
    }
    return TRUE;
}
