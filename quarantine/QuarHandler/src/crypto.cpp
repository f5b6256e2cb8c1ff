#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace quarhandler::crypto {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
template <class T> using Owned = std::unique_ptr<T, CtxFree>;

const unsigned char* U(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string hex(const unsigned char* d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[d[i] >> 4]);
        out.push_back(digits[d[i] & 15]);
    }
    return out;
}

bool digest(const EVP_MD* md, std::string_view data, unsigned char* out) {
    unsigned n = 0;
    return EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) == 1;
}

std::string base64(const unsigned char* d, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, int(n));
    out.resize(size_t(len));
    return out;
}

bool unbase64(std::string_view text, std::string& out) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > (1u << 20))
        return false;
    out.assign(text.size() / 4 * 3, '\0');
    int len =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(text), int(text.size()));
    if (len < 0)
        return false;
    size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(size_t(len) - pad);
    return true;
}

Owned<EVP_PKEY> public_key(std::string_view text) {
    std::string der;
    if (!unbase64(text, der))
        return nullptr;
    const unsigned char* p = U(der);
    Owned<EVP_PKEY> k(d2i_PUBKEY(nullptr, &p, long(der.size())));
    if (!k || p != U(der) + der.size() || EVP_PKEY_base_id(k.get()) != EVP_PKEY_RSA)
        return nullptr;
    return k;
}

Owned<EVP_PKEY> private_key(std::string_view text) {
    std::string der;
    if (!unbase64(text, der))
        return nullptr;
    const unsigned char* p = U(der);
    Owned<EVP_PKEY> k(d2i_AutoPrivateKey(nullptr, &p, long(der.size())));
    OPENSSL_cleanse(der.data(), der.size());
    if (!k || EVP_PKEY_base_id(k.get()) != EVP_PKEY_RSA)
        return nullptr;
    return k;
}

bool usable(EVP_PKEY* k) {
    return k && EVP_PKEY_get_bits(k) >= kMinKeyBits;
}

bool aes(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key, const unsigned char* iv,
         std::string& bytes, unsigned char* tag, bool gcm) {
    Owned<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CipherInit_ex(c.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return false;
    auto* data = reinterpret_cast<unsigned char*>(bytes.data());
    size_t done = 0;
    while (done < bytes.size()) {
        int chunk = int(std::min<size_t>(bytes.size() - done, 1u << 30));
        int out = 0;
        if (EVP_CipherUpdate(c.get(), data + done, &out, data + done, chunk) != 1 || out != chunk)
            return false;
        done += size_t(chunk);
    }
    if (gcm && !encrypt &&
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1)
        return false;
    unsigned char last[32];
    int out = 0;
    if (EVP_CipherFinal_ex(c.get(), last, &out) != 1 || out != 0)
        return false;
    if (gcm && encrypt &&
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) != 1)
        return false;
    return true;
}

} // namespace

std::string md5_hex(std::string_view data) {
    unsigned char d[16];
    return digest(EVP_md5(), data, d) ? hex(d, 16) : std::string();
}

std::string hash_text(std::string_view data) {
    unsigned char d[32];
    if (!digest(EVP_sha256(), data, d))
        return std::string();
    std::string text = hex(d, 16);
    text.push_back('\0');
    return text;
}

bool entry_cipher(std::string_view name, std::string& bytes) {
    unsigned char key[32];
    const unsigned char iv[16] = {};
    return digest(EVP_sha256(), name, key) &&
           aes(EVP_aes_256_ctr(), true, key, iv, bytes, nullptr, false);
}

bool random_bytes(unsigned char* out, size_t n) {
    return RAND_bytes(out, int(n)) == 1;
}

bool session_encrypt(const unsigned char* key, std::string& bytes, unsigned char* tag) {
    const unsigned char iv[12] = {};
    return aes(EVP_aes_128_gcm(), true, key, iv, bytes, tag, true);
}

bool session_decrypt(const unsigned char* key, std::string& bytes, const unsigned char* tag) {
    const unsigned char iv[12] = {};
    unsigned char t[kTagSize];
    std::copy(tag, tag + kTagSize, t);
    return aes(EVP_aes_128_gcm(), false, key, iv, bytes, t, true);
}

bool make_keys(int bits, std::string& public_text, std::string& private_text) {
    if (bits < kMinKeyBits || bits > 16384)
        return false;
    Owned<EVP_PKEY> k(EVP_RSA_gen(unsigned(bits)));
    if (!k)
        return false;
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(k.get(), &der);
    if (n <= 0)
        return false;
    public_text = base64(der, size_t(n));
    OPENSSL_free(der);
    der = nullptr;
    n = i2d_PrivateKey(k.get(), &der);
    if (n <= 0)
        return false;
    private_text = base64(der, size_t(n));
    OPENSSL_clear_free(der, size_t(n));
    return true;
}

int public_key_bits(std::string_view public_text) {
    auto k = public_key(public_text);
    return k ? EVP_PKEY_get_bits(k.get()) : 0;
}

int private_key_bits(std::string_view private_text) {
    auto k = private_key(private_text);
    return k ? EVP_PKEY_get_bits(k.get()) : 0;
}

bool seal(std::string_view public_text, std::string_view plain, std::string& text) {
    auto k = public_key(public_text);
    if (!usable(k.get()))
        return false;
    Owned<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(k.get(), nullptr));
    if (!c || EVP_PKEY_encrypt_init(c.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), EVP_sha256()) != 1)
        return false;
    size_t n = 0;
    if (EVP_PKEY_encrypt(c.get(), nullptr, &n, U(plain), plain.size()) != 1)
        return false;
    std::vector<unsigned char> out(n);
    if (EVP_PKEY_encrypt(c.get(), out.data(), &n, U(plain), plain.size()) != 1)
        return false;
    text = base64(out.data(), n);
    return true;
}

bool unseal(std::string_view private_text, std::string_view text, std::string& plain) {
    auto k = private_key(private_text);
    std::string in;
    if (!usable(k.get()) || !unbase64(text, in))
        return false;
    Owned<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(k.get(), nullptr));
    if (!c || EVP_PKEY_decrypt_init(c.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), EVP_sha256()) != 1)
        return false;
    size_t n = 0;
    if (EVP_PKEY_decrypt(c.get(), nullptr, &n, U(in), in.size()) != 1)
        return false;
    plain.assign(n, '\0');
    if (EVP_PKEY_decrypt(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, U(in),
                         in.size()) != 1)
        return false;
    plain.resize(n);
    return true;
}

bool sign(std::string_view private_text, std::string_view digest_text, std::string& text) {
    auto k = private_key(private_text);
    if (!usable(k.get()))
        return false;
    Owned<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(k.get(), nullptr));
    if (!c || EVP_PKEY_sign_init(c.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1)
        return false;
    size_t n = 0;
    if (EVP_PKEY_sign(c.get(), nullptr, &n, U(digest_text), digest_text.size()) != 1)
        return false;
    std::vector<unsigned char> out(n);
    if (EVP_PKEY_sign(c.get(), out.data(), &n, U(digest_text), digest_text.size()) != 1)
        return false;
    text = base64(out.data(), n);
    return true;
}

bool recover(std::string_view public_text, std::string_view text, std::string& digest_text) {
    auto k = public_key(public_text);
    std::string in;
    if (!usable(k.get()) || !unbase64(text, in))
        return false;
    Owned<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(k.get(), nullptr));
    if (!c || EVP_PKEY_verify_recover_init(c.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1)
        return false;
    size_t n = 0;
    if (EVP_PKEY_verify_recover(c.get(), nullptr, &n, U(in), in.size()) != 1)
        return false;
    digest_text.assign(n, '\0');
    if (EVP_PKEY_verify_recover(c.get(), reinterpret_cast<unsigned char*>(digest_text.data()), &n,
                                U(in), in.size()) != 1)
        return false;
    digest_text.resize(n);
    return true;
}

} // namespace quarhandler::crypto
