/*
 * Wraps CipherApi.dll and OpenSSL behind functions that report failure as false, 0 or an empty
 * string. OpenSSL does the MD5 sample ids, random bytes and key sizes; the cipher library, bound
 * on first use, does the rest. A report payload goes through seal_payload and comes back through
 * open_payload, while hash_text makes the digest that sign and signature_matches take. The ciphers
 * work in place, so a failed call can leave the caller's payload already changed.
 */
#include "crypto.h"

#include "outside_libs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <memory>
#include <vector>

namespace quarhandler::crypto {

namespace {

// The calls of CipherApi.dll; results 0 on success.
struct CipherApi {
    int (*make_keys)(int, char*, unsigned, char*, unsigned);
    int (*random_key)(unsigned char*, unsigned, int);
    int (*encrypt)(unsigned char*, unsigned, unsigned char*, int);
    int (*decrypt)(unsigned char*, unsigned, const char*, int, int*);
    int (*seal)(unsigned char*, unsigned, const char*, int, int);
    int (*unseal)(unsigned char*, const char*, int);
    int (*hash)(const unsigned char*, unsigned, char*, unsigned);
    int (*sign)(char*, unsigned, const char*, int, int);
    int (*recover)(char*, const char*, int);
    int (*plain_encrypt)(unsigned char*, unsigned, const char*, int);
    int (*plain_decrypt)(unsigned char*, unsigned, const char*, int);
};

// The function type comes from the struct member alone and GetProcAddress cannot check it, so a
// wrong declaration there compiles and goes wrong only when called.
template <class F> bool bind(HMODULE m, const char* name, F& out) {
    out = reinterpret_cast<F>(GetProcAddress(m, name));
    return out != nullptr;
}

// The bound library, or null when it or one of its calls is missing.
const CipherApi* api() {
    // The lock covers the first binding. Once bound, the table is not written again, so the
    // returned pointer stays valid without the lock.
    static std::mutex mu;
    static CipherApi calls;
    static bool bound = false;
    std::lock_guard<std::mutex> lock(mu);
    if (bound)
        return &calls;
    HMODULE m = outside_library("CipherApi.dll");
    // Filled locally and copied only when every name was found, so no half-bound table is handed
    // out. After a failure bound stays false and the next call tries again.
    CipherApi c{};
    bound = m && bind(m, "CipherApi_MakeKeys", c.make_keys) &&
            bind(m, "CipherApi_GetRandomKey", c.random_key) &&
            bind(m, "CipherApi_EncryptBuffer", c.encrypt) &&
            bind(m, "CipherApi_DecryptBuffer", c.decrypt) &&
            bind(m, "CipherApi_EncryptWithPublic", c.seal) &&
            bind(m, "CipherApi_DecryptWithPrivate", c.unseal) &&
            bind(m, "CipherApi_GetHash", c.hash) && bind(m, "CipherApi_EncryptHash", c.sign) &&
            bind(m, "CipherApi_DecryptHash", c.recover) &&
            bind(m, "CipherApi_EncryptBufferPlain", c.plain_encrypt) &&
            bind(m, "CipherApi_DecryptBufferPlain", c.plain_decrypt);
    if (bound)
        calls = c;
    return bound ? &calls : nullptr;
}

unsigned char* B(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

// The terminator counts as part of the digest, so comparing all 33 bytes also refuses a longer
// text that merely begins with the same 32 digits.
constexpr size_t kDigestText = 33;
// The session key and its tag at the start of the block.
constexpr size_t kSecretSize = 32;

} // namespace

namespace {

std::string hex_digits(const unsigned char* d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[d[i] >> 4]);
        out.push_back(digits[d[i] & 15]);
    }
    return out;
}

} // namespace

std::string md5_hex(std::string_view data) {
    unsigned char d[16];
    unsigned n = 0;
    if (EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr) != 1)
        return std::string();
    return hex_digits(d, sizeof d);
}

// A context that cannot be created or started is left null, which makes update and hex fail
// instead of the constructor.
Md5Stream::Md5Stream() : ctx_(EVP_MD_CTX_new()) {
    auto* c = static_cast<EVP_MD_CTX*>(ctx_);
    if (c && EVP_DigestInit_ex(c, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(c);
        ctx_ = nullptr;
    }
}

Md5Stream::~Md5Stream() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

bool Md5Stream::update(const void* data, size_t n) {
    return ctx_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n) == 1;
}

// Success frees the context, so a later update fails and a second hex gives an empty string.
std::string Md5Stream::hex() {
    unsigned char d[16];
    unsigned n = 0;
    auto* c = static_cast<EVP_MD_CTX*>(ctx_);
    if (!c || EVP_DigestFinal_ex(c, d, &n) != 1 || n != sizeof d)
        return std::string();
    EVP_MD_CTX_free(c);
    ctx_ = nullptr;
    return hex_digits(d, sizeof d);
}

bool random_bytes(unsigned char* out, size_t n) {
    return RAND_bytes(out, int(n)) == 1;
}

// Reads the text as base64 of a DER public key; text that does not parse, or a key that is not
// RSA, gives 0.
int public_key_bits(std::string_view public_text) {
    if (public_text.empty() || public_text.size() % 4 != 0 || public_text.size() > (1u << 16))
        return 0;
    std::vector<unsigned char> der(public_text.size() / 4 * 3);
    int len =
        EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(public_text.data()),
                        int(public_text.size()));
    if (len < 0)
        return 0;
    // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are taken off: 8
    // characters ending in "==" decode to 6 bytes, of which 4 are real.
    size_t pad =
        public_text.back() == '=' ? (public_text[public_text.size() - 2] == '=' ? 2 : 1) : 0;
    const unsigned char* p = der.data();
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> k(
        d2i_PUBKEY(nullptr, &p, long(size_t(len) - pad)), EVP_PKEY_free);
    return k && EVP_PKEY_base_id(k.get()) == EVP_PKEY_RSA ? EVP_PKEY_get_bits(k.get()) : 0;
}

std::string hash_text(std::string_view data) {
    const CipherApi* c = api();
    std::string text(kDigestText, '\0');
    if (!c || data.size() > 0xFFFFFFFFu ||
        c->hash(reinterpret_cast<const unsigned char*>(data.data()), unsigned(data.size()),
                text.data(), unsigned(text.size())) != 0)
        return std::string();
    return text;
}

// The name is copied because a string_view need not end in the NUL the library call relies on.
// Decryption needs the same name.
bool entry_encrypt(std::string_view name, std::string& bytes) {
    const CipherApi* c = api();
    std::string key(name);
    return c && bytes.size() <= 0xFFFFFFFFu &&
           c->plain_encrypt(B(bytes), unsigned(bytes.size()), key.c_str(), 0) == 0;
}

bool entry_decrypt(std::string_view name, std::string& bytes) {
    const CipherApi* c = api();
    std::string key(name);
    return c && bytes.size() <= 0xFFFFFFFFu &&
           c->plain_decrypt(B(bytes), unsigned(bytes.size()), key.c_str(), 0) == 0;
}

bool make_keys(int bits, std::string& public_text, std::string& private_text) {
    const CipherApi* c = api();
    if (!c || bits < kMinKeyBits || bits > 16384)
        return false;
    // Sizes include the terminator: 2048 bits give 1025 bytes for the public text and 2049 for the
    // private one.
    std::string pub(size_t(bits / 2 + 1), '\0'), priv(size_t(bits + 1), '\0');
    bool ok = c->make_keys(bits, pub.data(), unsigned(pub.size()), priv.data(),
                           unsigned(priv.size())) == 0;
    if (ok) {
        public_text.assign(pub.c_str());
        private_text.assign(priv.c_str());
    }
    // Wipes the working copy of the private key on success and failure alike.
    std::fill(priv.begin(), priv.end(), '\0');
    return ok;
}

bool seal_payload(const std::string& recipient, int bits, size_t block_size, std::string& payload,
                  std::string& block) {
    const CipherApi* c = api();
    if (!c || block_size < kSecretSize || payload.size() > 0xFFFFFFFFu)
        return false;
    std::string b(block_size, '\0');
    // The order matters: the payload is enciphered while the block still holds the plain session
    // key, and only then is the block sealed over it.
    bool ok = c->random_key(B(b), unsigned(b.size()), 128) == 0 &&
              c->encrypt(B(payload), unsigned(payload.size()), B(b), 0) == 0 &&
              c->seal(B(b), unsigned(b.size()), recipient.c_str(), 0, bits) == 0;
    // After a failure the block may still hold the unsealed session key, so it is wiped and the
    // caller's block stays untouched.
    if (!ok)
        std::fill(b.begin(), b.end(), '\0');
    else
        block = std::move(b);
    return ok;
}

bool open_payload(const char* private_text, std::string_view block, std::string& payload) {
    const CipherApi* c = api();
    if (!c || !private_text || block.size() < kSecretSize || payload.size() > 0xFFFFFFFFu)
        return false;
    // The sealed text ends at its terminator or at the end of the block.
    std::string b(block);
    b.push_back('\0');
    // Starts as an error, so a decrypt that returns without setting it is not taken for success.
    int error = 1;
    bool ok = c->unseal(B(b), private_text, 1) == 0 &&
              c->decrypt(B(payload), unsigned(payload.size()), b.data(), 1, &error) >= 0 &&
              error == 0;
    // Once unsealed, the block holds the session key, so it is wiped whatever the outcome.
    std::fill(b.begin(), b.end(), '\0');
    return ok;
}

bool sign(const std::string& private_text, int bits, const std::string& digest, size_t limit,
          std::string& text) {
    const CipherApi* c = api();
    // The size check also refuses the empty string that hash_text gives on failure.
    if (!c || digest.size() != kDigestText || limit <= kDigestText || limit > 0xFFFFFFFFu)
        return false;
    // One buffer carries the digest in and the signature text out, which is why limit must exceed
    // the 33 digest bytes.
    std::string b(limit, '\0');
    std::memcpy(b.data(), digest.data(), digest.size());
    if (c->sign(b.data(), unsigned(b.size()), private_text.c_str(), 0, bits) != 0)
        return false;
    text.assign(b.c_str());
    return true;
}

bool signature_matches(const char* public_text, std::string_view signature,
                       const std::string& digest) {
    const CipherApi* c = api();
    // A signature of at least 33 bytes keeps the comparison below inside the buffer, and a failed,
    // empty digest can match nothing.
    if (!c || !public_text || digest.size() != kDigestText || signature.size() < kDigestText)
        return false;
    std::string b(signature);
    b.push_back('\0');
    return c->recover(b.data(), public_text, 0) == 0 &&
           std::memcmp(b.data(), digest.data(), kDigestText) == 0;
}

} // namespace quarhandler::crypto
