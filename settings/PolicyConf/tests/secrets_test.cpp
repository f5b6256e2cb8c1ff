// Enciphered policies (CipherKit.dll, key in the registry) and secret values (CipherApi.dll,
// a private key blob in the registry; the policy writer enciphers with the public half).
#include "policyconf_fixture.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

using namespace pctest;

namespace {

// Runs policies through Parse while the registry holds the right key, a wrong key or no key, then
// checks the return code and what reached the store. The fixture makes an RSA pair for each test:
// ProvisionValueKey puts a private half in the registry, and Encipher uses the public half of
// key_, so a secret opens only while the registry holds the matching half. Whole enciphered files
// work differently, with one raw byte key shared by the enciphering call and the registry. In both
// cases the key has to be in place before the Parse that needs it.
constexpr char kProductKeyPath[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";

// The buffer takes four characters per started group of three bytes, plus the NUL that
// EVP_EncodeBlock appends. A 256-byte RSA block gives 4 * 86 + 1 = 345.
std::string B64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    // The returned count leaves out the NUL, so this cut keeps it out of the policy text.
    out.resize(size_t(n));
    return out;
}

// Writes the value into both the 32-bit and the 64-bit registry view, so a reader of either width
// finds the same key. An existing value is replaced, which lets a test swap keys halfway. A failed
// ASSERT here leaves only this helper, not the calling test.
void SetValue(const char* name, DWORD type, const void* data, DWORD size) {
    for (REGSAM view : {REGSAM(KEY_WOW64_32KEY), REGSAM(KEY_WOW64_64KEY)}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, nullptr, 0,
                                  KEY_SET_VALUE | view, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
}

class PolicySecrets : public PolicyConfTest {
protected:
    void SetUp() override {
        PolicyConfTest::SetUp();
        Install("CipherApi.dll");
        key_ = EVP_RSA_gen(2048);
        ASSERT_NE(key_, nullptr);
    }
    void TearDown() override {
        // Accepts null, so a SetUp that failed to generate the key still tears down.
        EVP_PKEY_free(key_);
        PolicyConfTest::TearDown();
    }
    void ProvisionValueKey(EVP_PKEY* key) {
        // Starting from null makes i2d_PrivateKey allocate the buffer itself, which is why it is
        // released with OPENSSL_free below.
        unsigned char* der = nullptr;
        const int n = i2d_PrivateKey(key, &der);
        const std::string blob = B64(std::string(reinterpret_cast<char*>(der), size_t(n)));
        OPENSSL_free(der);
        // REG_SZ data counts its terminating NUL, hence the extra byte.
        SetValue("PolicyValueKey", REG_SZ, blob.c_str(), DWORD(blob.size() + 1));
    }
    // The management side: OAEP under the public half, then base64.
    std::string Encipher(const std::string& text) {
        // With a 2048-bit key and SHA-256 the padding takes 2 * 32 + 2 = 66 of the 256 bytes, so a
        // text may have at most 190. The padding is random: two calls with the same text give
        // different output, so tests can compare only deciphered values.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
        size_t n = 0;
        // With a null output this call only reports the size needed; the second call enciphers and
        // sets n to the length really written.
        EVP_PKEY_encrypt(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size());
        std::string out(n, '\0');
        EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_PKEY_CTX_free(ctx);
        out.resize(n);
        return B64(out);
    }
    EVP_PKEY* key_ = nullptr;
};

} // namespace

// Goes from accepted secrets to refused ones on the same store, so the password saved first also
// serves to show that the later failures changed nothing.
TEST_F(PolicySecrets, SecretValuesAreDecipheredOrTheConversionFails) {
    ProvisionValueKey(key_);
    // Each accented letter is the two bytes C3 A9 here and the single byte E9 in the store, so the
    // check below covers the conversion of the character set as well as the deciphering.
    const std::string password = "Pw \xC3\xA9t\xC3\xA9"; // UTF-8, stored in code page 1252
    // The user is enciphered text as it stands, while the password has the marker and a second
    // base64 layer around its enciphered text. The marker layer has to come off before the secret
    // can be deciphered.
    const std::string proxy =
        "<Proxy><Active>true</Active><ProxyConfig><Name>proxy.example</Name><Port>3128</Port>"
        "<Authentification><Active>true</Active><User>" +
        Encipher("puser") + "</User><Password>:BASE64ENCODING*:" + B64(Encipher("ppass")) +
        "</Password></Authentification></ProxyConfig></Proxy>";
    ASSERT_EQ(Parse(0x10000, Write("common.xml", Common("<UninstallPassword>" + Encipher(password) +
                                                        "</UninstallPassword>" + proxy))),
              0);
    {
        // The inner scope destroys the Reader before the next Parse writes to the store.
        Reader r;
        EXPECT_EQ(r.S(1, 0x48006), "Pw \xE9t\xE9");
        EXPECT_EQ(r.S(1, 0x48007), "proxy.example");
        EXPECT_EQ(r.D(1, 0x40012), 3128u);
        EXPECT_EQ(r.S(1, 0x48008), "puser");
        EXPECT_EQ(r.S(1, 0x48009), "ppass");
    }
    // A marked plain value decodes; one that does not decode is used as read.
    ASSERT_EQ(Parse(1, Write("ods.xml", OnDemand("DISINFECT", "<Advanced><Heuristic><PathToMoveTo>"
                                                              ":BASE64ENCODING*:YWJj"
                                                              "</PathToMoveTo></Heuristic>"
                                                              "</Advanced>"))),
              0);
    {
        Reader r;
        // "YWJj" is base64 for "abc"; no key takes part in this value.
        EXPECT_EQ(r.S(0x1001, 0x8003), "abc");
    }
    // Enciphered under another key: the password stays as it was and nothing is saved.
    EVP_PKEY* other = EVP_RSA_gen(2048);
    // Replaces the registry value while Encipher goes on using key_, so the two halves no longer
    // match. The registry has its own copy, so the pair can be freed at once.
    ProvisionValueKey(other);
    EVP_PKEY_free(other);
    // Comparing the raw bytes would also reveal a change to an item that this test does not read.
    const std::vector<unsigned char> before = StoreBytes();
    EXPECT_EQ(Parse(0x10000, Write("common.xml", Common("<UninstallPassword>" + Encipher("new") +
                                                        "</UninstallPassword>"))),
              3);
    EXPECT_EQ(StoreBytes(), before);
    // Base64 that does not decode as a secret: refused too.
    ProvisionValueKey(key_);
    EXPECT_EQ(
        Parse(0x10000, Write("common.xml", Common("<UninstallPassword>@@@</UninstallPassword>"))),
        3);
    Reader r;
    EXPECT_EQ(r.S(1, 0x48006), "Pw \xE9t\xE9");
}

// One file is tried without a key, with its key, and with its key after damage; only the middle
// attempt may succeed.
TEST_F(PolicySecrets, EncipheredPoliciesNeedTheKeyAndAnIntactFile) {
    HMODULE kit = LoadLibraryA((std::string(kInstall) + "CipherKit.dll").c_str());
    ASSERT_NE(kit, nullptr);
    using Encipher = BOOL (*)(const char*, DWORD, const char*, const BYTE*, DWORD);
    // GetProcAddress gives an untyped pointer, so the alias above must match the export's real
    // signature; the compiler cannot check it.
    auto encipher = reinterpret_cast<Encipher>(GetProcAddress(kit, "CifrarMemoriaArchivoXML"));
    ASSERT_NE(encipher, nullptr);
    const std::string text = Checkpoint();
    // Creates the file empty to obtain its path, which the enciphering call then fills.
    const std::string path = Write("cp.cipher", "");
    const std::string fileKey = "policy file key of this installation";
    ASSERT_TRUE(encipher(text.data(), DWORD(text.size()), path.c_str(),
                         reinterpret_cast<const BYTE*>(fileKey.data()), DWORD(fileKey.size())));
    // The argument is evaluated before Write runs, so the enciphered bytes are fully in memory
    // before the same file is written again.
    Write("cp.cipher", [&] {
        std::ifstream in(Host(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }());                            // the descriptor once more, over the enciphered bytes
    EXPECT_EQ(Parse(1024, path), 3); // no key provisioned
    // Binary data, so the size is the exact key length with no NUL counted; one extra byte would
    // make it a different key from the one used above.
    SetValue("PolicyFileKey", REG_BINARY, fileKey.data(), DWORD(fileKey.size()));
    EXPECT_EQ(Parse(1024, path), 0);
    {
        Reader r;
        EXPECT_EQ(r.D(0x200A, 0xE001C), 1u);
    }
    // A changed byte fails the tag.
    std::string bytes;
    {
        std::ifstream in(Host(path), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // XOR with a nonzero value is certain to change the byte. The length stays the same and the
    // right key is still in the registry, so only the content can cause the refusal.
    bytes[bytes.size() / 2] ^= 0x20;
    EXPECT_EQ(Parse(1024, Write("cp.cipher", bytes)), 3);
    FreeLibrary(kit);
}
