// The quarantine's ciphers: key pairs, the session-key block of report files, the signature
// of the digest text and the plain entry cipher, over libcrypto.
#include "CipherApi.h"

#include "controls.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Provides the quarantine's key generation, session-key encryption, digest signing and plain entry
// cipher on top of a few local helpers. A session block starts with a random key, gains a tag when
// the payload is enciphered, and is then sealed into base64 text over itself; reading goes the
// other way, unsealing the block before the payload is deciphered. Digest text is likewise
// replaced in its own buffer by its signature and later recovered there. Buffers are reused in
// place, so their sizes count for the longer base64 form. Exports that build strings or vectors
// catch exceptions, so none crosses the C boundary.
constexpr int kOk = 0;
constexpr int kBadArgument = 1;
constexpr int kFailed = 2;
constexpr int kTooSmall = 122;

constexpr size_t kKeySize = 16;
constexpr size_t kTagSize = 16;
// The block's binary form is 32 bytes, key at 0 to 15 and tag at 16 to 31; sealing and unsealing
// both depend on this layout.
constexpr size_t kSecretSize = kKeySize + kTagSize;
// Two hex digits for each of 16 digest bytes, plus the NUL.
constexpr size_t kDigestText = 33;
constexpr int kMinKeyBits = 1024;
// Longest key or signature text read from a caller's buffer.
constexpr size_t kMaxText = 1 << 16;

// One deleter for the three OpenSSL handle types, so that early returns and exceptions release
// them.
struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

const unsigned char* U(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Null gives an empty view, which the base64 decoder refuses, so key arguments need no null test
// of their own. The length is capped, so text without a NUL is cut at the limit.
std::string_view text_of(const char* p) {
    return p ? std::string_view(p, strnlen(p, kMaxText)) : std::string_view();
}

std::string base64(const unsigned char* d, size_t n) {
    // EVP_EncodeBlock also writes a NUL, hence the extra byte. For 32 input bytes the string is 4
    // * 11 + 1 = 45 long, then cut to the 44 characters returned.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, int(n));
    out.resize(size_t(len));
    return out;
}

// Unlike the decoder in CipherApi.cpp this one does not strip white space first, so the text's
// length must already be a multiple of 4.
bool unbase64(std::string_view text, std::string& out) {
    if (text.empty() || text.size() % 4 != 0)
        return false;
    out.assign(text.size() / 4 * 3, '\0');
    int len =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(text), int(text.size()));
    if (len < 0)
        return false;
    // Padding comes back as zero bytes and has to be taken off. A text ending in "==" loses 2
    // bytes, so 4 characters give 1. The length test above guarantees that the last two characters
    // exist.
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
    // The parser leaves p just after the structure it read, so the comparison refuses a key
    // followed by extra bytes. Non-RSA and short keys end as null, which callers report as a bad
    // argument.
    if (!k || p != U(der) + der.size() || EVP_PKEY_base_id(k.get()) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bits(k.get()) < kMinKeyBits)
        return nullptr;
    return k;
}

Owned<EVP_PKEY> private_key(std::string_view text) {
    std::string der;
    if (!unbase64(text, der))
        return nullptr;
    const unsigned char* p = U(der);
    Owned<EVP_PKEY> k(d2i_AutoPrivateKey(nullptr, &p, long(der.size())));
    // The DER text holds the private key in the clear and is wiped even when parsing failed.
    OPENSSL_cleanse(der.data(), der.size());
    if (!k || EVP_PKEY_base_id(k.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(k.get()) < kMinKeyBits)
        return nullptr;
    return k;
}

// Runs one cipher over data in place. It relies on a mode whose output is as long as its input, as
// GCM and CTR are. A null tag means no authentication; otherwise the tag is written when
// encrypting and checked when decrypting.
bool aes(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key, const unsigned char* iv,
         unsigned char* data, size_t length, unsigned char* tag) {
    Owned<EVP_CIPHER_CTX> c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CipherInit_ex(c.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return false;
    size_t done = 0;
    while (done < length) {
        // EVP_CipherUpdate takes an int length, so long data goes through in pieces of at most
        // 2^30 bytes. A zero length skips the loop but still reaches the tag steps.
        int chunk = int(std::min<size_t>(length - done, 1u << 30));
        int out = 0;
        if (EVP_CipherUpdate(c.get(), data + done, &out, data + done, chunk) != 1 || out != chunk)
            return false;
        done += size_t(chunk);
    }
    // The expected tag must be in place before the final call, because that is where GCM compares
    // it.
    if (tag && !encrypt &&
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1)
        return false;
    unsigned char last[32];
    int out = 0;
    // On decryption a tag mismatch shows up here, after the data has already been overwritten, so
    // a caller must discard the buffer on failure.
    if (EVP_CipherFinal_ex(c.get(), last, &out) != 1 || out != 0)
        return false;
    // The tag exists only once the final call has finished, so it is fetched last.
    return !tag || !encrypt ||
           EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) == 1;
}

// Serves both directions, with the name only keeping their counts and records apart. CTR combines
// the data with a key stream, so running it again under the same key text restores the input.
int plain_cipher(const char* name, unsigned char* buffer, DWORD length, const char* key) {
    standin::Decision d = cipherapi_controls().enter(name);
    if (d.fail)
        return kFailed;
    if (!buffer || !key)
        return kBadArgument;
    cipherapi_controls().record(name, std::to_string(length));
    unsigned char k[32];
    unsigned n = 0;
    const unsigned char iv[16] = {};
    std::string_view text = text_of(key);
    // Hashing turns key text of any length into the 32 bytes AES-256 needs.
    if (EVP_Digest(text.data(), text.size(), k, &n, EVP_sha256(), nullptr) != 1)
        return kFailed;
    return aes(EVP_aes_256_ctr(), true, k, iv, buffer, length, nullptr) ? kOk : kFailed;
}

// Writes `text` and its NUL over `out` of `size` bytes.
int give_text(const std::string& text, char* out, size_t size) {
    // Equality is refused too, since the NUL needs one more byte: 44 characters need a size of at
    // least 45.
    if (text.size() >= size)
        return kTooSmall;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return kOk;
}

} // namespace

// Entered under the exported name, because the export hands over before entering the controls
// itself. The block must already be in its binary form, so a sealed one has to go through
// CipherApi_DecryptWithPrivate first.
int cipherapi_session_decrypt(unsigned char* buffer, unsigned length, const unsigned char* block,
                              int* error) {
    standin::Decision d = cipherapi_controls().enter("CipherApi_DecryptBuffer");
    const unsigned char iv[12] = {};
    unsigned char tag[kTagSize];
    bool ok = !d.fail && buffer && block;
    if (ok) {
        // The tag is copied because the OpenSSL control call takes a non-const pointer, while the
        // block is const here.
        std::memcpy(tag, block + kKeySize, kTagSize);
        ok = aes(EVP_aes_128_gcm(), false, block, iv, buffer, length, tag);
    }
    if (error)
        *error = ok ? kOk : kFailed;
    return ok ? int(length) : -1;
}

extern "C" {

int CipherApi_MakeKeys(int bits, char* publicKey, DWORD publicSize, char* privateKey,
                       DWORD privateSize) {
    try {
        if (cipherapi_controls().enter("CipherApi_MakeKeys").fail)
            return kFailed;
        if (bits < kMinKeyBits || bits > 16384 || !publicKey || !privateKey)
            return kBadArgument;
        Owned<EVP_PKEY> k(EVP_RSA_gen(unsigned(bits)));
        unsigned char* der = nullptr;
        int n = k ? i2d_PUBKEY(k.get(), &der) : 0;
        if (n <= 0)
            return kFailed;
        std::string pub = base64(der, size_t(n));
        OPENSSL_free(der);
        // Reset to null so that the next i2d call allocates a new buffer instead of writing
        // through the freed pointer.
        der = nullptr;
        n = i2d_PrivateKey(k.get(), &der);
        if (n <= 0)
            return kFailed;
        std::string priv = base64(der, size_t(n));
        OPENSSL_clear_free(der, size_t(n));
        // Both sizes are tested before either key is written, so a result of 122 leaves both
        // outputs untouched.
        int r = pub.size() < publicSize && priv.size() < privateSize ? kOk : kTooSmall;
        if (r == kOk) {
            give_text(pub, publicKey, publicSize);
            give_text(priv, privateKey, privateSize);
        }
        OPENSSL_cleanse(priv.data(), priv.size());
        return r;
    } catch (...) {
        return kFailed;
    }
}

int CipherApi_GetRandomKey(unsigned char* block, DWORD size, int bits) {
    if (cipherapi_controls().enter("CipherApi_GetRandomKey").fail)
        return kFailed;
    // Room for the tag is demanded now, although only the first 16 bytes are filled; encryption
    // writes the tag behind them without knowing the block's size.
    if (!block || bits != int(kKeySize * 8) || size < kSecretSize)
        return kBadArgument;
    return RAND_bytes(block, int(kKeySize)) == 1 ? kOk : kFailed;
}

int CipherApi_EncryptBuffer(unsigned char* buffer, DWORD length, unsigned char* block, int) {
    if (cipherapi_controls().enter("CipherApi_EncryptBuffer").fail)
        return kFailed;
    if (!buffer || !block)
        return kBadArgument;
    const unsigned char iv[12] = {};
    // The tag goes straight into the second half of the block, completing the 32 bytes that get
    // sealed.
    return aes(EVP_aes_128_gcm(), true, block, iv, buffer, length, block + kKeySize) ? kOk
                                                                                     : kFailed;
}

int CipherApi_EncryptWithPublic(unsigned char* block, DWORD size, const char* publicKey, int,
                                int bits) {
    try {
        if (cipherapi_controls().enter("CipherApi_EncryptWithPublic").fail)
            return kFailed;
        auto k = public_key(text_of(publicKey));
        // The size must cover the 32 bytes read as input; whether the longer text fits is tested
        // after encryption.
        if (!block || size < kSecretSize || !k || bits < kMinKeyBits)
            return kBadArgument;
        Owned<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(k.get(), nullptr));
        size_t n = 0;
        if (!c || EVP_PKEY_encrypt_init(c.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_encrypt(c.get(), nullptr, &n, block, kSecretSize) != 1)
            return kFailed;
        std::vector<unsigned char> out(n);
        if (EVP_PKEY_encrypt(c.get(), out.data(), &n, block, kSecretSize) != 1)
            return kFailed;
        std::string text = base64(out.data(), n);
        // A 1024-bit key gives 128 bytes, so 172 characters, and needs a size of 173. On failure
        // the block still holds the key and tag.
        if (text.size() >= size)
            return kTooSmall;
        // Clearing the whole block first removes the plain key and tag beyond the text and
        // supplies the terminator.
        std::memset(block, 0, size);
        std::memcpy(block, text.data(), text.size());
        return kOk;
    } catch (...) {
        return kFailed;
    }
}

int CipherApi_DecryptWithPrivate(unsigned char* block, const char* privateKey, int) {
    try {
        if (cipherapi_controls().enter("CipherApi_DecryptWithPrivate").fail)
            return kFailed;
        auto k = private_key(text_of(privateKey));
        std::string in;
        // The block is read as text here, so it must be the terminated base64 form that sealing
        // left.
        if (!block || !k || !unbase64(text_of(reinterpret_cast<const char*>(block)), in))
            return kBadArgument;
        Owned<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(k.get(), nullptr));
        size_t n = 0;
        if (!c || EVP_PKEY_decrypt_init(c.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_decrypt(c.get(), nullptr, &n, U(in), in.size()) != 1)
            return kFailed;
        std::vector<unsigned char> plain(n);
        bool ok =
            EVP_PKEY_decrypt(c.get(), plain.data(), &n, U(in), in.size()) == 1 && n == kSecretSize;
        if (ok)
            std::memcpy(block, plain.data(), kSecretSize);
        OPENSSL_cleanse(plain.data(), plain.size());
        return ok ? kOk : kFailed;
    } catch (...) {
        return kFailed;
    }
}

int CipherApi_GetHash(const unsigned char* data, DWORD length, char* text, DWORD size) {
    if (cipherapi_controls().enter("CipherApi_GetHash").fail)
        return kFailed;
    // Null data is accepted together with a zero length, which gives the digest of empty input.
    if ((!data && length) || !text)
        return kBadArgument;
    if (size < kDigestText)
        return kTooSmall;
    unsigned char d[32];
    unsigned n = 0;
    if (EVP_Digest(data, length, d, &n, EVP_sha256(), nullptr) != 1)
        return kFailed;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < 16; ++i) {
        // High half first: a byte of 0xa7 becomes "a" then "7".
        text[2 * i] = digits[d[i] >> 4];
        text[2 * i + 1] = digits[d[i] & 15];
    }
    text[32] = '\0';
    return kOk;
}

int CipherApi_EncryptHash(char* buffer, DWORD size, const char* privateKey, int, int bits) {
    try {
        if (cipherapi_controls().enter("CipherApi_EncryptHash").fail)
            return kFailed;
        auto k = private_key(text_of(privateKey));
        if (!buffer || !k || bits < kMinKeyBits)
            return kBadArgument;
        size_t len = strnlen(buffer, size);
        // No NUL within the given size means the text is unterminated, so it is refused before the
        // view below would reach past the buffer.
        if (len >= size)
            return kBadArgument;
        std::string_view digest(buffer, len + 1); // signed with its NUL
        Owned<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(k.get(), nullptr));
        size_t n = 0;
        // No digest type is set, so the text itself is padded and signed rather than a hash of it;
        // that is what lets the verifying side recover it.
        if (!c || EVP_PKEY_sign_init(c.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_sign(c.get(), nullptr, &n, U(digest), digest.size()) != 1)
            return kFailed;
        std::vector<unsigned char> out(n);
        if (EVP_PKEY_sign(c.get(), out.data(), &n, U(digest), digest.size()) != 1)
            return kFailed;
        // The signature is much longer than the digest text: a 2048-bit key gives 256 bytes, 344
        // characters, so the buffer needs 345.
        return give_text(base64(out.data(), n), buffer, size);
    } catch (...) {
        return kFailed;
    }
}

int CipherApi_DecryptHash(char* signature, const char* publicKey, int) {
    try {
        if (cipherapi_controls().enter("CipherApi_DecryptHash").fail)
            return kFailed;
        auto k = public_key(text_of(publicKey));
        std::string in;
        if (!signature || !k || !unbase64(text_of(signature), in))
            return kBadArgument;
        Owned<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(k.get(), nullptr));
        size_t n = 0;
        if (!c || EVP_PKEY_verify_recover_init(c.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_verify_recover(c.get(), nullptr, &n, U(in), in.size()) != 1)
            return kFailed;
        // The first recover call gave only an upper bound; the second sets n to the real length,
        // to which the string is cut.
        std::string text(n, '\0');
        if (EVP_PKEY_verify_recover(c.get(), reinterpret_cast<unsigned char*>(text.data()), &n,
                                    U(in), in.size()) != 1)
            return kFailed;
        text.resize(n);
        // A terminated text and nothing after it.
        if (text.empty() || text.find('\0') != text.size() - 1 || text.size() > in.size())
            return kFailed;
        // The copy includes the NUL and fits, since the text is no longer than the decoded
        // signature, which is itself shorter than the base64 it came from.
        std::memcpy(signature, text.data(), text.size());
        return kOk;
    } catch (...) {
        return kFailed;
    }
}

int CipherApi_EncryptBufferPlain(unsigned char* buffer, DWORD length, const char* key, int) {
    try {
        return plain_cipher("CipherApi_EncryptBufferPlain", buffer, length, key);
    } catch (...) {
        return kFailed;
    }
}

int CipherApi_DecryptBufferPlain(unsigned char* buffer, DWORD length, const char* key, int) {
    try {
        return plain_cipher("CipherApi_DecryptBufferPlain", buffer, length, key);
    } catch (...) {
        return kFailed;
    }
}

} // extern "C"
