// MD5 digests: the context interface over OpenSSL's EVP MD5.
#include "common/md5.h"

#include <openssl/evp.h>

#include <new>

struct Md5Context {
    EVP_MD_CTX* md = nullptr;
};

bool MD5Init(Md5Context** context) {
    if (!context)
        return false;
    *context = nullptr;
    auto* c = new (std::nothrow) Md5Context;
    if (!c)
        return false;
    c->md = EVP_MD_CTX_new();
    if (!c->md || EVP_DigestInit_ex(c->md, EVP_md5(), nullptr) != 1) {
        // EVP_MD_CTX_free accepts null, so this one path serves both a failed allocation and a
        // failed start.
        EVP_MD_CTX_free(c->md);
        delete c;
        return false;
    }
    *context = c;
    return true;
}

void MD5Update(Md5Context* context, const void* data, size_t length) {
    if (context && data && length)
        EVP_DigestUpdate(context->md, data, length);
}

// Frees the context even when digest is null, which makes that the way to abandon a calculation.
// The context pointer is invalid afterwards.
void MD5Final(Md5Context* context, unsigned char digest[16]) {
    if (!context)
        return;
    unsigned int n = 0;
    if (digest)
        EVP_DigestFinal_ex(context->md, digest, &n);
    EVP_MD_CTX_free(context->md);
    delete context;
}

void MD5Buffer(const void* data, size_t length, unsigned char digest[16]) {
    // Empty input is not hashed: the digest stays untouched, so callers must not read it after
    // passing zero length.
    if (!data || !length || !digest)
        return;
    Md5Context* c = nullptr;
    if (!MD5Init(&c))
        return;
    MD5Update(c, data, length);
    MD5Final(c, digest);
}
