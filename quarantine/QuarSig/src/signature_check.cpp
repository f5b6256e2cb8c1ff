/*
 * Checks a detached RSA-PSS signature through OpenSSL: the PEM text becomes a key, the key and
 * SHA-256 set up a verification context, and a failure at any step gives the same plain false.
 */
#include "signature_check.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <memory>

namespace quarsig {

namespace {

struct Free {
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

} // namespace

bool VerifySignature(const std::string& pemPublicKey, std::string_view data,
                     std::string_view signature) {
    if (pemPublicKey.empty() || signature.empty() || pemPublicKey.size() > INT_MAX)
        return false;
    std::unique_ptr<BIO, Free> bio(
        BIO_new_mem_buf(pemPublicKey.data(), static_cast<int>(pemPublicKey.size())));
    if (!bio)
        return false;
    std::unique_ptr<EVP_PKEY, Free> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // Keys of OpenSSL's separate RSA-PSS type have another id and are refused too.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return false;
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    // Belongs to ctx once the init succeeds, so it gets no deleter of its own.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1)
        return false;
    // Compared with 1 because OpenSSL answers 0 for a mismatch and may answer a negative value for
    // other errors.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

} // namespace quarsig
