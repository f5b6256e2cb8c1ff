// Public-key library stand-in: base64 and RSA-OAEP through OpenSSL.
#include "CipherApi.h"

#include "controls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

// Decodes base64 and deciphers RSA-OAEP data in place, with both exports built on one strict
// base64 decoder. The decryption export parses the key blob on every call and hands the
// session-key form to the quarantine code. The controls object is a function-local static, built
// on first use, so both source files share one instance whatever order their globals are
// initialised in.
standin::Controls& cipherapi_controls() {
    static standin::Controls controls;
    return controls;
}

namespace {

standin::Controls& g_controls = cipherapi_controls();

bool IsBase64(unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '/' || c == '=';
}

// Base64 of text into out; false for a foreign character or a broken length.
bool Decode(const char* text, size_t length, std::vector<unsigned char>& out) {
    std::string clean;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isspace(c))
            continue;
        if (!IsBase64(c))
            return false;
        clean += char(c);
    }
    if (clean.empty() || clean.size() % 4)
        return false;
    // With "QUI=" the last other character is at index 2, so pad is 4 - 2 - 1 = 1. For "====" the
    // search gives npos, the unsigned arithmetic wraps to 4, and the next test refuses it.
    const size_t pad = clean.size() - clean.find_last_not_of('=') - 1;
    // An "=" ahead of the trailing run is refused as well; without any "=" the find gives npos and
    // passes.
    if (pad > 2 || clean.find('=') < clean.size() - pad)
        return false;
    out.resize(clean.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                  int(clean.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts padding as zero bytes: "QUI=" yields 3, cut here to the 2 real ones.
    out.resize(size_t(n) - pad);
    return true;
}

// The caller owns the returned key and must free it; null means a missing, undecodable or
// unparsable blob.
EVP_PKEY* PrivateKey(const char* blob) {
    std::vector<unsigned char> der;
    if (!blob || !Decode(blob, std::strlen(blob), der))
        return nullptr;
    // The parser advances the pointer it is given, so it gets a copy rather than the vector's own.
    const unsigned char* p = der.data();
    return d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
}

} // namespace

extern "C" {

int DecodificarBuffer(const char* text, DWORD length, unsigned char* output, DWORD* outLength,
                      int* error) {
    standin::Decision d = g_controls.enter("DecodificarBuffer");
    // Failure is set in advance, so each early return below already reports it.
    if (error)
        *error = 1;
    if (d.fail || !text || !output || !outLength)
        return 0;
    std::vector<unsigned char> bytes;
    if (!Decode(text, length, bytes) || bytes.size() > length)
        return 0;
    std::memcpy(output, bytes.data(), bytes.size());
    output[bytes.size()] = 0;
    *outLength = DWORD(bytes.size());
    if (error)
        *error = 0;
    return 1;
}

int CipherApi_DecryptBuffer(unsigned char* buffer, DWORD length, const char* keyBlob, int flags,
                            int* error) {
    // Branches off before the controls are entered, because the session routine enters them under
    // this same name; otherwise one call would count twice.
    if (flags == 1)
        return cipherapi_session_decrypt(buffer, length,
                                         reinterpret_cast<const unsigned char*>(keyBlob), error);
    standin::Decision d = g_controls.enter("CipherApi_DecryptBuffer");
    int result = -1;
    if (error)
        *error = 1;
    if (d.fail || !buffer || length == 0)
        return -1;
    EVP_PKEY* key = PrivateKey(keyBlob);
    EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    // The first decrypt call, without an output, only gives an upper bound for the plaintext; the
    // second sets the real length.
    size_t outLength = 0;
    if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
        EVP_PKEY_decrypt(ctx, nullptr, &outLength, buffer, length) == 1) {
        std::vector<unsigned char> plain(outLength);
        if (EVP_PKEY_decrypt(ctx, plain.data(), &outLength, buffer, length) == 1 &&
            outLength <= length) {
            std::memcpy(buffer, plain.data(), outLength);
            buffer[outLength] = 0;
            result = int(outLength);
            if (error)
                *error = 0;
        }
        // The temporary plaintext is wiped whether or not the decryption succeeded.
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    // Both free functions accept null, so one exit serves a key that failed to parse too.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return result;
}

int CipherApi_TestControl(int command, const char* name, long long value, char* buffer,
                          unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
