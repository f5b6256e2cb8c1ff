// The quarantine's calls of the cipher stand-in: key pairs, the sealed session-key block with
// its authenticated payload, the digest text and its signature, the plain entry cipher.
#include "CipherApi.h"
#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace {

// Binds the exports once for each test. The control export must be bound before the reset at the
// end of the constructor, which keeps one test's settings from reaching the next.
struct Quar {
    Quar() {
        m = LoadLibraryA((testsupport::build_bin_dir() + "/CipherApi.dll").c_str());
        bind("CipherApi_MakeKeys", make_keys);
        bind("CipherApi_GetRandomKey", random_key);
        bind("CipherApi_EncryptBuffer", encrypt);
        bind("CipherApi_DecryptBuffer", decrypt);
        bind("CipherApi_EncryptWithPublic", seal);
        bind("CipherApi_DecryptWithPrivate", unseal);
        bind("CipherApi_GetHash", hash);
        bind("CipherApi_EncryptHash", sign);
        bind("CipherApi_DecryptHash", recover);
        bind("CipherApi_EncryptBufferPlain", plain_encrypt);
        bind("CipherApi_DecryptBufferPlain", plain_decrypt);
        bind("CipherApi_TestControl", control);
        control(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    ~Quar() { FreeLibrary(m); }
    // F is deduced from the member passed in, so the cast follows the header's declaration. A
    // missing export is reported by name but does not stop the constructor, which goes on binding
    // the rest.
    template <class F> void bind(const char* name, F& f) {
        f = reinterpret_cast<F>(GetProcAddress(m, name));
        EXPECT_NE(f, nullptr) << name;
    }
    // A pair of `bits` in the buffer sizes the quarantine gives.
    void pair(int bits, std::string& pub, std::string& priv) {
        // For 1024 bits this gives 513 bytes for the public text and 1025 for the private one,
        // each with room for a terminator. After the call both strings are cut at their first
        // zero, leaving just the key text.
        pub.assign(size_t(bits / 2 + 1), '\0');
        priv.assign(size_t(bits + 1), '\0');
        ASSERT_EQ(make_keys(bits, pub.data(), DWORD(pub.size()), priv.data(), DWORD(priv.size())),
                  0);
        pub.resize(strlen(pub.c_str()));
        priv.resize(strlen(priv.c_str()));
    }
    HMODULE m;
    decltype(&CipherApi_MakeKeys) make_keys;
    decltype(&CipherApi_GetRandomKey) random_key;
    decltype(&CipherApi_EncryptBuffer) encrypt;
    decltype(&CipherApi_DecryptBuffer) decrypt;
    decltype(&CipherApi_EncryptWithPublic) seal;
    decltype(&CipherApi_DecryptWithPrivate) unseal;
    decltype(&CipherApi_GetHash) hash;
    decltype(&CipherApi_EncryptHash) sign;
    decltype(&CipherApi_DecryptHash) recover;
    decltype(&CipherApi_EncryptBufferPlain) plain_encrypt;
    decltype(&CipherApi_DecryptBufferPlain) plain_decrypt;
    decltype(&CipherApi_TestControl) control;
};

// The library works in place, so the tests hand it a string's own storage. The pointer holds only
// until the string is resized or reassigned.
unsigned char* B(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

} // namespace

TEST(CipherApiQuarantine, SessionBlockSealsKeyAndTag) {
    testsupport::TempRoot root;
    Quar q;
    std::string pub, priv;
    q.pair(1024, pub, priv);
    const std::string plain = "payload of eight bytes, many times over.";
    std::string block(178, '\0'), payload = plain;
    // The size is in bits: 128 bits fill the first 16 bytes, and the rest of the block must stay
    // zero.
    ASSERT_EQ(q.random_key(B(block), DWORD(block.size()), 128), 0);
    EXPECT_NE(block.substr(0, 16), std::string(16, '\0'));
    EXPECT_EQ(block.substr(16), std::string(178 - 16, '\0'));
    // Besides enciphering the payload, the call puts the authentication tag into the block behind
    // the key. The 32 bytes saved as secret below are therefore 16 of key and 16 of tag, and
    // sealing has to come after this call.
    ASSERT_EQ(q.encrypt(B(payload), DWORD(payload.size()), B(block), 0), 0);
    EXPECT_NE(payload, plain);
    const std::string secret = block.substr(0, 32);
    // 1024 bits: 172 characters of base64 and a terminator fit 178, not 172.
    std::string small = block.substr(0, 172);
    // An RSA result of 1024 bits is 128 bytes, and Base64 makes 4 * 43 = 172 characters of it, so
    // a 172-byte buffer lacks one byte for the terminator. 122 is ERROR_INSUFFICIENT_BUFFER. The
    // attempt uses a copy so that the block itself is still unsealed for the next call.
    EXPECT_EQ(q.seal(B(small), DWORD(small.size()), pub.c_str(), 0, 1024), 122);
    ASSERT_EQ(q.seal(B(block), DWORD(block.size()), pub.c_str(), 0, 1024), 0);
    EXPECT_EQ(strlen(block.c_str()), 172u);
    EXPECT_EQ(block.find(secret), std::string::npos);

    // Unsealing overwrites its input, and the sealed block is needed again further down for the
    // attempt with another key.
    std::string opened = block + '\0';
    ASSERT_EQ(q.unseal(B(opened), priv.c_str(), 1), 0);
    EXPECT_EQ(opened.substr(0, 32), secret);
    struct Case {
        const char* what;
        size_t flip; // byte of the payload, or of the tag past it
        bool tag;
    } cases[] = {
        {"intact", std::string::npos, false}, {"payload byte", 5, false}, {"tag byte", 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = payload, key = opened.substr(0, 32);
        // npos marks the row left intact. The tag starts at byte 16 of the key block, so the row
        // with flip 3 changes key[19], while the payload row changes p[5].
        if (c.flip != std::string::npos)
            (c.tag ? key[16 + c.flip] : p[c.flip]) ^= 1;
        int error = -1;
        // With 1 as the fourth argument the key pointer holds the 32 raw bytes of key and tag. A
        // changed bit in either the payload or the tag must give -1 instead of a length.
        int n = q.decrypt(B(p), DWORD(p.size()), key.data(), 1, &error);
        if (c.flip == std::string::npos) {
            EXPECT_EQ(n, int(plain.size()));
            EXPECT_EQ(error, 0);
            EXPECT_EQ(p, plain);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_NE(error, 0);
        }
    }
    // The error word may be left out; another key cannot open the block.
    std::string other_pub, other_priv;
    q.pair(1024, other_pub, other_priv);
    std::string again = block + '\0';
    EXPECT_NE(q.unseal(B(again), other_priv.c_str(), 1), 0);
    std::string p = payload, key = opened.substr(0, 32);
    EXPECT_EQ(q.decrypt(B(p), DWORD(p.size()), key.data(), 1, nullptr), int(plain.size()));
}

TEST(CipherApiQuarantine, KeysAndBufferSizes) {
    testsupport::TempRoot root;
    Quar q;
    std::string pub(513, '\0'), priv(1025, '\0');
    // A size of 512 bits is refused with 1 although both buffers are ample, while a permitted size
    // with a short public buffer gives 122.
    EXPECT_EQ(q.make_keys(512, pub.data(), 513, priv.data(), 1025), 1);
    EXPECT_EQ(q.make_keys(1024, pub.data(), 100, priv.data(), 1025), 122);
    std::string k2048, p2048;
    q.pair(2048, k2048, p2048);
    // 2048 bits: the sealed block needs 344 characters and fits N = 349.
    std::string block(349, '\0');
    // The sealed result is 256 bytes, so 4 * 86 = 344 characters and a terminator take 345 of the
    // 349 bytes.
    ASSERT_EQ(q.random_key(B(block), 349, 128), 0);
    // Only the requested key size differs from the call above: 256 bits are refused even though
    // the block has room for them.
    EXPECT_EQ(q.random_key(B(block), 349, 256), 1);
    ASSERT_EQ(q.seal(B(block), 349, k2048.c_str(), 0, 2048), 0);
    EXPECT_EQ(strlen(block.c_str()), 344u);
    // A public key text that is not one is refused.
    EXPECT_EQ(q.seal(B(block), 349, "AAAA", 0, 2048), 1);
}

TEST(CipherApiQuarantine, DigestTextSignedAndRecovered) {
    testsupport::TempRoot root;
    Quar q;
    std::string pub, priv;
    q.pair(1024, pub, priv);
    const std::string data = "the signed region";
    char text[33];
    // The text is 32 hex digits and a terminator, so a size of 32 is one byte short.
    EXPECT_EQ(
        q.hash(reinterpret_cast<const unsigned char*>(data.data()), DWORD(data.size()), text, 32),
        122);
    ASSERT_EQ(
        q.hash(reinterpret_cast<const unsigned char*>(data.data()), DWORD(data.size()), text, 33),
        0);
    unsigned char d[32];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    char expected[33];
    // The digest text is the first 16 of the 32 SHA-256 bytes in lower-case hex. Each snprintf
    // writes two digits and a zero that the next pair overwrites; the last one, at i = 15, leaves
    // its zero at expected[32].
    for (int i = 0; i < 16; ++i)
        snprintf(expected + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(text, expected);

    std::string signature(178, '\0');
    // Signing replaces the digest text with the signature in the same buffer. The copy takes the
    // terminator along, and the 178 bytes leave room for the 172 characters that come back.
    std::memcpy(signature.data(), text, 33);
    ASSERT_EQ(q.sign(signature.data(), DWORD(signature.size()), priv.c_str(), 0, 1024), 0);
    signature.resize(strlen(signature.c_str()));
    EXPECT_EQ(signature.size(), 172u);
    // Recovery replaces the signature with the digest text, so every attempt below works on its
    // own copy.
    std::string back = signature + '\0';
    ASSERT_EQ(q.recover(back.data(), pub.c_str(), 0), 0);
    EXPECT_STREQ(back.c_str(), expected);

    std::string other_pub, other_priv;
    q.pair(1024, other_pub, other_priv);
    std::string wrong_key = signature + '\0';
    EXPECT_NE(q.recover(wrong_key.data(), other_pub.c_str(), 0), 0);
    std::string flipped = signature + '\0';
    // Swaps in another character of the Base64 alphabet, so the text still decodes and the refusal
    // has to come from the signature itself.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    EXPECT_NE(q.recover(flipped.data(), pub.c_str(), 0), 0);
}

TEST(CipherApiQuarantine, PlainCipherKeepsLengthAndNeedsItsName) {
    testsupport::TempRoot root;
    Quar q;
    // Thirteen bytes are not a whole number of 16-byte blocks, so an unchanged length shows that
    // nothing is padded.
    const std::string content = "thirteen byte";
    std::string stored = content;
    ASSERT_EQ(q.plain_encrypt(B(stored), DWORD(stored.size()), "QEINFO", 0), 0);
    EXPECT_EQ(stored.size(), content.size());
    EXPECT_NE(stored, content);
    std::string wrong = stored;
    // The name differs only by a trailing space. The call still returns 0 and merely yields other
    // bytes, so a caller cannot tell a wrong name from the result code.
    ASSERT_EQ(q.plain_decrypt(B(wrong), DWORD(wrong.size()), "QEINFO ", 0), 0);
    EXPECT_NE(wrong, content);
    ASSERT_EQ(q.plain_decrypt(B(stored), DWORD(stored.size()), "QEINFO", 0), 0);
    EXPECT_EQ(stored, content);
    char record[32];
    // The record kept for the enciphering call is the buffer length as text.
    q.control(STANDIN_RECORD, "CipherApi_EncryptBufferPlain", 0, record, sizeof(record));
    EXPECT_STREQ(record, "13");
    // The same arguments would otherwise be accepted, so the non-zero result comes from the forced
    // failure.
    q.control(STANDIN_FAIL_NEXT, "CipherApi_DecryptBufferPlain", 1, nullptr, 0);
    EXPECT_NE(q.plain_decrypt(B(stored), DWORD(stored.size()), "QEINFO", 0), 0);
}
