// UUIDs and their text forms, and MD5 / SHA-1 through the CryptoAPI calls.
#include "platform/win32.h"

#include "core/handles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Checks UUID creation and text conversion, then hashing and random bytes through CryptoAPI
// handles. The Guid tests compare against kSample, whose text form is known. The Crypt tests share
// a provider that SetUp acquires and TearDown releases, after which the handle count must be back
// where it started. A hash is created, fed, read and destroyed in that order, and reading its
// value closes it to more data. Many error checks first store a marker as the last error, so a
// stale code cannot pass.
const GUID kSample = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};

// The version is the top four bits of Data3, and the variant is the top two bits of Data4[0],
// which must be binary 10. The texts go into a set, so 64 entries mean that none was repeated.
TEST(Guid, CreateGivesRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        UUID u;
        ASSERT_EQ(UuidCreate(&u), RPC_S_OK);
        EXPECT_EQ(u.Data3 >> 12, 4);
        EXPECT_EQ(u.Data4[0] & 0xC0, 0x80);
        RPC_CSTR s = nullptr;
        ASSERT_EQ(UuidToStringA(&u, &s), RPC_S_OK);
        seen.insert(reinterpret_cast<char*>(s));
        // The caller owns the string. The call also nulls the pointer, so a freed string cannot be
        // reached through it.
        RpcStringFreeA(&s);
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(seen.size(), 64u);
    GUID g{};
    EXPECT_EQ(CoCreateGuid(&g), S_OK);
    RPC_STATUS st;
    EXPECT_FALSE(UuidIsNil(&g, &st));
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

// UuidToStringA writes lower case without braces. UuidFromStringA reads either case but refuses
// braces, a wrong length, a wrong separator and a digit that is not hex.
TEST(Guid, StringForms) {
    RPC_CSTR s = nullptr;
    ASSERT_EQ(UuidToStringA(&kSample, &s), RPC_S_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(s), "6b29fc40-ca47-1067-b31d-00dd010662da");
    UUID back;
    EXPECT_EQ(UuidFromStringA(s, &back), RPC_S_OK);
    EXPECT_TRUE(IsEqualGUID(back, kSample));
    RpcStringFreeA(&s);

    UUID upper;
    EXPECT_EQ(UuidFromStringA((RPC_CSTR) "6B29FC40-CA47-1067-B31D-00DD010662DA", &upper), RPC_S_OK);
    EXPECT_TRUE(upper == kSample);

    const char* bad[] = {"6b29fc40-ca47-1067-b31d-00dd010662d",   // short
                         "6b29fc40-ca47-1067-b31d-00dd010662daa", // long
                         "6b29fc40xca47-1067-b31d-00dd010662da",  // separator
                         "6b29fc40-ca47-1067-b31d-00dd010662dg",  // not hex
                         "{6b29fc40-ca47-1067-b31d-00dd010662da}", ""};
    for (const char* b : bad) {
        // Starts as kSample to show that a refused text leaves the output as it was.
        UUID u = kSample;
        EXPECT_EQ(UuidFromStringA((RPC_CSTR)b, &u), RPC_S_INVALID_STRING_UUID) << b;
        EXPECT_TRUE(u == kSample);
    }
    // A null string is not an error but means the nil UUID. Starting from kSample shows that the
    // value is really overwritten.
    UUID nil = kSample;
    EXPECT_EQ(UuidFromStringA(nullptr, &nil), RPC_S_OK);
    RPC_STATUS st;
    EXPECT_TRUE(UuidIsNil(&nil, &st));
}

TEST(Guid, StringFromGuid2AndBack) {
    // One element more than the text needs, so the fill left at index 39 shows that nothing is
    // written past the stated size.
    WCHAR buf[40];
    for (auto& w : buf)
        w = 0x7777;
    // The text is 38 characters with its braces and 39 with the terminator. A size of 38 is
    // therefore refused with 0 and nothing is written, while 39 fits exactly and is also the
    // result.
    EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
    EXPECT_EQ(buf[0], 0x7777);
    EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), u"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
    EXPECT_EQ(buf[39], 0x7777);

    CLSID c;
    EXPECT_EQ(CLSIDFromString(buf, &c), S_OK);
    EXPECT_TRUE(IsEqualCLSID(c, kSample));
    IID i;
    EXPECT_EQ(IIDFromString(u"{6b29fc40-ca47-1067-b31d-00dd010662da}", &i), S_OK);
    EXPECT_TRUE(IsEqualIID(i, kSample));
    // Unlike UuidFromStringA, these calls require the braces. Each reports malformed text with its
    // own code.
    EXPECT_EQ(CLSIDFromString(u"6B29FC40-CA47-1067-B31D-00DD010662DA", &c), CO_E_CLASSSTRING);
    EXPECT_EQ(IIDFromString(u"{6B29FC40-CA47-1067-B31D-00DD010662DA", &i), E_INVALIDARG);
}

// ---- CryptoAPI ----

std::string hex(const BYTE* b, DWORD n) {
    std::string s;
    // Room for two digits and the terminator. The 02 in the format keeps leading zeros, so 0x0a
    // gives "0a".
    char t[3];
    for (DWORD i = 0; i < n; ++i) {
        snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
    }
    return s;
}

class Crypt : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the provider is opened, so that TearDown can compare after everything is
        // closed.
        handles_before_ = winlayer::handle_count();
        ASSERT_TRUE(
            CryptAcquireContextA(&prov_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    }
    void TearDown() override {
        EXPECT_TRUE(CryptReleaseContext(prov_, 0));
        EXPECT_EQ(winlayer::handle_count(), handles_before_);
    }
    // Feeds data in at most that many pieces and returns the digest as hex. The step is size /
    // pieces + 1, so it is never 0: 43 bytes in 5 pieces give a step of 9 and chunks of 9, 9, 9, 9
    // and 7, while "abc" gives a step of 1 and three chunks. Empty data skips the loop and reads a
    // hash that was fed nothing. pieces is a divisor and must not be 0.
    std::string digest(ALG_ID alg, const std::string& data, int pieces = 1) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov_, alg, 0, 0, &h));
        size_t step = data.size() / pieces + 1;
        for (size_t off = 0; off < data.size(); off += step)
            EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()) + off,
                                      static_cast<DWORD>(std::min(step, data.size() - off)), 0));
        BYTE out[64];
        // Goes in as the room available and comes back as the digest length, 16 for MD5 and 20 for
        // SHA-1.
        DWORD len = sizeof out;
        EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, out, &len, 0));
        EXPECT_TRUE(CryptDestroyHash(h));
        return hex(out, len);
    }
    HCRYPTPROV prov_ = 0;
    size_t handles_before_ = 0;
};

TEST_F(Crypt, KnownDigests) {
    struct Case {
        ALG_ID alg;
        const char* data;
        const char* digest;
    } cases[] = {
        {CALG_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {CALG_MD5, "The quick brown fox jumps over the lazy dog",
         "9e107d9d372bb6826bd81d3542a419d6"},
        {CALG_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CALG_SHA1, "The quick brown fox jumps over the lazy dog",
         "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest(c.alg, c.data), c.digest) << c.data;
        // The digest must not depend on how the data is split between calls.
        EXPECT_EQ(digest(c.alg, c.data, 5), c.digest) << c.data;
    }
}

// The steps share one hash, so their order matters: size queries and a failed read leave it open,
// and the first full read of HP_HASHVAL finishes it.
TEST_F(Crypt, HashParamSizes) {
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_MD5, 0, 0, &h));
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    DWORD size = 0, len = sizeof size;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &len, 0));
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(len, 4u);
    DWORD alg = 0;
    len = sizeof alg;
    ASSERT_TRUE(CryptGetHashParam(h, HP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
    EXPECT_EQ(alg, CALG_MD5);

    // A null buffer asks for the length alone. The call succeeds and leaves the last error
    // untouched.
    len = 0;
    SetLastError(0xdeadbeef);
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &len, 0));
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    // One byte more than an MD5 value. The fill shows that the failed read leaves the buffer's
    // start alone and that the good one stops after 16 bytes.
    BYTE out[17];
    memset(out, 0xEE, sizeof out);
    len = 15;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, out, &len, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(out[0], 0xEE);
    // The short buffer did not finish the hash: more data still counts.
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("d"), 1, 0));
    len = 16;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, out, &len, 0));
    EXPECT_EQ(hex(out, 16), "e2fc714c4727ee9395f324cd2e7f331f"); // md5("abcd")
    EXPECT_EQ(out[16], 0xEE);
    // The full read above finished the hash, so further data is refused.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CryptHashData(h, reinterpret_cast<const BYTE*>("e"), 1, 0));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_HASH_STATE);
    len = 16;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, out, &len, 0)); // the value stays readable
    EXPECT_EQ(hex(out, 16), "e2fc714c4727ee9395f324cd2e7f331f");
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CryptGetHashParam(h, 99, out, &len, 0));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_TYPE);
    EXPECT_TRUE(CryptDestroyHash(h));
}

// Gives each kind of bad handle or id its own code: a null provider is an invalid parameter, while
// a non-null value that is no provider is NTE_BAD_UID.
TEST_F(Crypt, BadArguments) {
    HCRYPTHASH h = 0;
    struct Case {
        HCRYPTPROV prov;
        ALG_ID alg;
        DWORD error;
    } cases[] = {
        {prov_, 0x1234, NTE_BAD_ALGID},
        {prov_, CALG_SHA_256, NTE_BAD_ALGID}, // not on PROV_RSA_FULL
        {0, CALG_MD5, ERROR_INVALID_PARAMETER},
        {0x7ff0, CALG_MD5, NTE_BAD_UID},
    };
    for (const auto& c : cases) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(CryptCreateHash(c.prov, c.alg, 0, 0, &h));
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CryptHashData(0x7ff0, reinterpret_cast<const BYTE*>("a"), 1, 0));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_HASH);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CryptDestroyHash(prov_)); // a provider is not a hash
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_HASH);

    HCRYPTPROV p = 0;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CryptAcquireContextA(&p, nullptr, nullptr, 999, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_PROV_TYPE);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CryptAcquireContextA(&p, nullptr, "No Such Provider", PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_KEYSET_NOT_DEF);

    // SHA-256 on the AES provider, and random bytes.
    ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES,
                                     CRYPT_VERIFYCONTEXT));
    // The algorithm that prov_ refused above works on this provider. No data is added, so the
    // expected value is the SHA-256 of empty input.
    ASSERT_TRUE(CryptCreateHash(p, CALG_SHA_256, 0, 0, &h));
    BYTE out[32];
    DWORD len = sizeof out;
    ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, out, &len, 0));
    EXPECT_EQ(hex(out, len), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    CryptDestroyHash(h);
    BYTE r1[16] = {}, r2[16] = {};
    EXPECT_TRUE(CryptGenRandom(p, 16, r1));
    EXPECT_TRUE(CryptGenRandom(p, 16, r2));
    // Two draws of 16 bytes match by chance once in 2^128. Both buffers start as zeros, so calls
    // that wrote nothing would fail here too.
    EXPECT_NE(memcmp(r1, r2, 16), 0);
    EXPECT_TRUE(CryptReleaseContext(p, 0));
    SetLastError(0xdeadbeef);
    // The first release ended the handle, so the second gets the code for an unknown provider.
    EXPECT_FALSE(CryptReleaseContext(p, 0));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_UID);
}

} // namespace
