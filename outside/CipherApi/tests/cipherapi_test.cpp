// The public-key library stand-in: base64 rules, OAEP deciphering in place, refusals.
#include "CipherApi.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace {

// Keeps the DLL loaded for the length of one test. The pointer types come from the header's own
// declarations through decltype, while the addresses are found by export name at run time, so the
// pointers are only usable until the destructor frees the module.
struct Lib {
    Lib() {
        m = LoadLibraryA((testsupport::build_bin_dir() + "/CipherApi.dll").c_str());
        decode = reinterpret_cast<decltype(decode)>(GetProcAddress(m, "DecodificarBuffer"));
        decrypt = reinterpret_cast<decltype(decrypt)>(GetProcAddress(m, "CipherApi_DecryptBuffer"));
    }
    ~Lib() { FreeLibrary(m); }
    HMODULE m;
    decltype(&DecodificarBuffer) decode;
    decltype(&CipherApi_DecryptBuffer) decrypt;
};

// EVP_EncodeBlock writes four characters for each started group of three bytes, plus a terminator
// that its result does not count. For 4 bytes the buffer is 4 * 2 + 1 = 9 and n is 8, so the
// resize drops the terminator.
std::string B64(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

} // namespace

TEST(CipherApiStandIn, Base64Rules) {
    testsupport::TempRoot root;
    Lib lib;
    ASSERT_NE(lib.decode, nullptr);
    // The refused rows cover a foreign character, a length that is not a multiple of four, empty
    // text, padding in the middle and three padding characters. A line break inside the text is
    // accepted.
    struct Case {
        const char* text;
        const char* decoded; // null: refused
    } cases[] = {{"YWJj", "abc"}, {"YW\nJj", "abc"}, {"YQ==", "a"},
                 {"YWI=", "ab"},  {"YW*j", nullptr}, {"YWJ", nullptr},
                 {"", nullptr},   {"Y=Jj", nullptr}, {"Y===", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        std::vector<unsigned char> out(text.size() + 1);
        DWORD length = 0;
        // Starts non-zero, so the 0 expected on success must have been written by the call.
        int error = -5;
        const int ok = lib.decode(text.c_str(), DWORD(text.size()), out.data(), &length, &error);
        if (c.decoded) {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(error, 0);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), length), c.decoded);
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_NE(error, 0);
        }
    }
}

TEST(CipherApiStandIn, DecryptsOaepInPlaceAndRefusesAWrongKey) {
    testsupport::TempRoot root;
    Lib lib;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    EVP_PKEY* other = EVP_RSA_gen(2048);
    ASSERT_TRUE(key && other);
    // Gives the private key in the form the library takes, Base64 over DER. With der null,
    // i2d_PrivateKey allocates the buffer itself, which is why OPENSSL_free has to release it.
    auto blob = [](EVP_PKEY* k) {
        unsigned char* der = nullptr;
        const int n = i2d_PrivateKey(k, &der);
        std::vector<unsigned char> bytes(der, der + n);
        OPENSSL_free(der);
        return B64(bytes);
    };
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    // The digest is part of the OAEP padding, so it has to be the one the library deciphers with.
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
    const std::string secret = "s3cret passw\xC3\xB6rd";
    size_t n = 0;
    // A null output only asks for the size, 256 bytes for a 2048-bit key.
    EVP_PKEY_encrypt(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size());
    std::vector<unsigned char> cipher(n + 1);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &n,
                               reinterpret_cast<const unsigned char*>(secret.data()),
                               secret.size()),
              1);
    EVP_PKEY_CTX_free(ctx);

    std::vector<unsigned char> buf = cipher;
    int error = -1;
    EXPECT_EQ(lib.decrypt(buf.data(), DWORD(n), blob(key).c_str(), 0, &error), int(secret.size()));
    EXPECT_EQ(error, 0);
    // The comparison also needs a zero right after the 16 bytes of plain text, where the buffer
    // held ciphertext before the call.
    EXPECT_STREQ(reinterpret_cast<char*>(buf.data()), secret.c_str());

    // Deciphering overwrites the buffer, so each attempt with a key starts from the untouched
    // ciphertext.
    buf = cipher;
    EXPECT_EQ(lib.decrypt(buf.data(), DWORD(n), blob(other).c_str(), 0, &error), -1);
    EXPECT_NE(error, 0);
    buf = cipher;
    buf[10] ^= 1;
    EXPECT_EQ(lib.decrypt(buf.data(), DWORD(n), blob(key).c_str(), 0, &error), -1);
    EXPECT_NE(error, 0);
    EXPECT_EQ(lib.decrypt(buf.data(), DWORD(n), "not a key", 0, &error), -1);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
}
