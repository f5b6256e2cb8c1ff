// The quarantine key file made through the real engine access layer, quarantine-handling
// family and cipher library of the install folder, read back the way the agent's quarantine
// plug-in reads it, and product 8's report key handed to the quarantine manager.
#include "key_file.h"
#include "quarantine_host.h"

#include "common/cipherkit_mod.h"
#include "common/ini_helpers.h"
#include "common/registry_helpers.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

using namespace guardsvc;

// Has GenerarFicheroClaves make the key file in a temporary installation, then reads its two
// halves back by separate ways: the public key through LeerClavePublica, the private key by
// deciphering its checksummed ini entry. OpenSSL derives a public key from the private one, which
// shows whether the halves belong together. The fixture does not store the cipher setting, so a
// test that expects a key file calls SetCipher first. The last test follows the public key on into
// the settings of QuarManager.dll.
std::vector<uint8_t> Base64(const std::string& text) {
    // The text's length is room enough, since 4 characters decode to 3 bytes. "QUI=" gives 41 42
    // 00 and n = 3; its one '=' lowers n to 2.
    std::vector<uint8_t> out(text.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // EVP_DecodeBlock counts the padding's zero bytes.
    for (size_t i = text.size(); n > 0 && i > 0 && text[i - 1] == '='; --i)
        --n;
    // Malformed text makes EVP_DecodeBlock return -1, which ends here as an empty vector.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The public key's DER form derived from a base64 private key; empty when it is none.
std::vector<uint8_t> PublicOfPrivate(const std::string& privateText) {
    const std::vector<uint8_t> der = Base64(privateText);
    // d2i_AutoPrivateKey moves the pointer it is given past the parsed bytes, so it gets a copy.
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    if (!key)
        return {};
    // A null pointer makes i2d_PUBKEY allocate the buffer, which is released with OPENSSL_free
    // below. On failure n is not positive and the range copied is empty.
    unsigned char* out = nullptr;
    const int n = i2d_PUBKEY(key, &out);
    std::vector<uint8_t> pub(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    EVP_PKEY_free(key);
    return pub;
}

// Binary mode keeps the bytes exact for the before-and-after comparison; a file that cannot be
// opened gives an empty string.
std::string Slurp(const std::string& hostFile) {
    std::ifstream in(hostFile, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class GsKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testsupport::install_build();
        path = folder + kKeyFileName;
        for (DWORD i = 0; i < kKeyFileCipherSize; ++i)
            cipher[i] = static_cast<BYTE>(0x30 + i * 7);
    }
    // A smaller size stores only the first bytes of the pattern. It must not exceed the array,
    // because RegSetValueExA reads that many bytes from it. A failed ASSERT here leaves only this
    // helper, not the calling test.
    void SetCipher(DWORD size = kKeyFileCipherSize) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(k, kKeyFileCipherValue, 0, REG_BINARY, cipher, size),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // Returns the public key's text, or an empty string when the reader refuses the file. The text
    // is copied before LiberarClave, which must release the buffer and also null the pointer.
    std::string PublicKey() {
        int size = 0, bytes = 0;
        char* text = nullptr;
        if (!LeerClavePublica(&size, &text, &bytes))
            return {};
        EXPECT_EQ(bytes, 1024);
        EXPECT_EQ(static_cast<size_t>(size), std::strlen(text));
        std::string out = text;
        LiberarClave(&text);
        EXPECT_EQ(text, nullptr);
        return out;
    }
    // The private key as the quarantine plug-in reads it: the key size n and the stored size m,
    // n no more than m, the checksummed entry of m bytes deciphered under the setting.
    std::string PrivateKeyAsThePluginReads() {
        // Both start at 0, so sizes that cannot be read end in the empty result below instead of a
        // buffer of arbitrary length.
        int n = 0, m = 0;
        EXPECT_TRUE(IniReadInt(path.c_str(), kKeyFileSection, "PRIVATE_KEY_SIZE_BYTES", &n));
        EXPECT_TRUE(IniReadInt(path.c_str(), kKeyFileSection, "PRIVATE_KEY_SIZE", &m));
        EXPECT_EQ(n, 1024);
        EXPECT_EQ(m % 16, 0);
        if (m <= 0 || n > m)
            return {};
        std::vector<uint8_t> key(static_cast<size_t>(m));
        if (!IniReadStruct(path.c_str(), kKeyFileSection, "PRIVATE_KEY", key.data(),
                           static_cast<UINT>(m)))
            return {};
        EXPECT_TRUE(CIPHERKIT_MOD_Inicializar(folder.c_str()));
        // The buffer is deciphered in place, between the library's start and its end; the end is
        // reached on failure too, as the result is examined only afterwards.
        const BOOL ok = CIPHERKIT_MOD_CifrarDescifrarMemoria(key.data(), static_cast<DWORD>(m),
                                                             cipher, kKeyFileCipherSize, 0);
        CIPHERKIT_MOD_Finalizar();
        if (!ok)
            return {};
        // The search is bounded by the buffer, so a wrongly deciphered key without a zero byte
        // cannot run past it. With m = 880, for example, the text may have at most 872 characters.
        const size_t length = strnlen(reinterpret_cast<const char*>(key.data()), key.size());
        EXPECT_GE(key.size() - length, 8u) << "zero bytes after the text";
        return std::string(reinterpret_cast<const char*>(key.data()), length);
    }

    // Constructed before SetUp runs, so the installation is built inside it. Win32 calls take the
    // paths as they are; standard library file access goes through root.host.
    testsupport::TempRoot root;
    std::string folder, path;
    BYTE cipher[kKeyFileCipherSize] = {};
};

// Each step lacks one condition while the ones before it are put right. The library is removed
// last because nothing restores it. The checks at the end cover all three attempts, including a
// temporary file left behind.
TEST_F(GsKeyFile, NeverWrittenWithoutItsCipher) {
    EXPECT_FALSE(GenerarFicheroClaves()) << "no cipher setting";
    SetCipher(20);
    EXPECT_FALSE(GenerarFicheroClaves()) << "a setting of the wrong size";
    SetCipher();
    std::filesystem::remove(root.host(folder + "CipherKit.dll"));
    EXPECT_FALSE(GenerarFicheroClaves()) << "no cipher library";
    EXPECT_FALSE(std::filesystem::exists(root.host(path)));
    EXPECT_FALSE(std::filesystem::exists(root.host(path + ".tmp")));
    EXPECT_EQ(PublicKey(), "");
}

TEST_F(GsKeyFile, MadeOnceAsAPairThePluginReadsAndKeptForAdministrators) {
    SetCipher();
    ASSERT_TRUE(GenerarFicheroClaves());
    const std::string publicKey = PublicKey();
    ASSERT_FALSE(publicKey.empty());
    const std::string privateKey = PrivateKeyAsThePluginReads();
    ASSERT_FALSE(privateKey.empty());
    // Compared as DER bytes, so the two base64 texts need not be laid out alike.
    EXPECT_EQ(PublicOfPrivate(privateKey), Base64(publicKey)) << "one key pair";
    EXPECT_EQ(Slurp(root.host(path)).find(privateKey.substr(0, 32)), std::string::npos)
        << "the private key is not kept in clear";
    EXPECT_FALSE(std::filesystem::exists(root.host(path + ".tmp")));

    // Only SYSTEM and Administrators are granted anything.
    char sd[1024];
    DWORD needed = 0;
    ASSERT_TRUE(GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd, sizeof sd, &needed));
    char* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        sd, 1, DACL_SECURITY_INFORMATION, &text, nullptr));
    // P blocks inherited entries and FA is full access, for SY (SYSTEM) and BA (Administrators).
    // Comparing the whole string also rules out a further entry.
    EXPECT_STREQ(text, "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
    LocalFree(text);

    // A file that reads back is never rewritten.
    const std::string before = Slurp(root.host(path));
    ASSERT_TRUE(GenerarFicheroClaves());
    EXPECT_EQ(Slurp(root.host(path)), before);
}

// Each round damages one entry of the file the round before had mended, so the cases need no setup
// of their own.
TEST_F(GsKeyFile, BrokenFilesAreMadeAnew) {
    SetCipher();
    struct Case {
        const char* what;
        const char* key;
        const char* value;
    } cases[] = {
        {"public text longer than its size", "PUBLIC_KEY_SIZE", "10"},
        {"no public size", "PUBLIC_KEY_SIZE", "0"},
        {"broken hex", "PRIVATE_KEY", "ZZ00"},
        {"short private size", "PRIVATE_KEY_SIZE", "16"},
    };
    ASSERT_TRUE(GenerarFicheroClaves());
    for (const Case& c : cases) {
        // Read before the damage, since a wrong PUBLIC_KEY_SIZE makes the public key unreadable.
        const std::string good = PublicKey();
        ASSERT_TRUE(WritePrivateProfileStringA(kKeyFileSection, c.key, c.value, path.c_str()));
        if (std::strcmp(c.key, "PUBLIC_KEY_SIZE") == 0) {
            EXPECT_EQ(PublicKey(), "") << c.what;
        }
        ASSERT_TRUE(GenerarFicheroClaves()) << c.what;
        const std::string mended = PublicKey();
        EXPECT_FALSE(mended.empty()) << c.what;
        // A different public key shows that the pair was replaced and not just the damaged entry;
        // the next check shows that both halves were replaced together.
        EXPECT_NE(mended, good) << c.what << ": a new pair";
        EXPECT_EQ(PublicOfPrivate(PrivateKeyAsThePluginReads()), Base64(mended)) << c.what;
    }
}

// Product 8 hands the key file's public key to the quarantine manager (settings 6 and 5); without
// a key file it still starts the management services, without them; other products make none.
TEST_F(GsKeyFile, Product8HandsTheReportKeyToTheQuarantineManager) {
    // The starting values match no expected answer, so a library that fails to load cannot pass
    // for one with empty settings.
    struct Seen {
        uint32_t bits = 7;
        std::string text = "?";
    };
    // Must be called between the start and the end of the server. If the library is already loaded
    // in this process, loading it again only adds a reference, so its present settings are seen,
    // and FreeLibrary drops just that reference.
    auto seen = [&] {
        Seen out;
        HMODULE m = LoadLibraryExA((folder + "QuarManager.dll").c_str(), nullptr,
                                   LOAD_WITH_ALTERED_SEARCH_PATH);
        EXPECT_NE(m, nullptr);
        if (!m)
            return out;
        using GetInt = int (*)(uint32_t, uint32_t*);
        using GetText = int (*)(uint32_t, char*, uint32_t*);
        auto getInt = reinterpret_cast<GetInt>(GetProcAddress(m, "MGC_GetConfigInt"));
        auto getText = reinterpret_cast<GetText>(GetProcAddress(m, "MGC_GetConfigString"));
        char text[2048] = {};
        // Goes in as the buffer's capacity.
        uint32_t size = sizeof text;
        EXPECT_EQ(getInt(6, &out.bits), 0);
        EXPECT_EQ(getText(5, text, &size), 0);
        out.text = text;
        FreeLibrary(m);
        return out;
    };
    ASSERT_TRUE(quarantine::IniciarServidorCuarentena(8)) << "no cipher: no key file";
    Seen s = seen();
    EXPECT_EQ(s.bits, 0u);
    EXPECT_EQ(s.text, "");
    quarantine::FinalizarServidorCuarentena();

    // Product 1 runs with the cipher set but before product 8 has made a file; in the other order
    // the file would exist already and the check would prove nothing.
    SetCipher();
    ASSERT_TRUE(quarantine::IniciarServidorCuarentena(1));
    quarantine::FinalizarServidorCuarentena();
    EXPECT_FALSE(std::filesystem::exists(root.host(path))) << "only product 8 needs it";

    ASSERT_TRUE(quarantine::IniciarServidorCuarentena(8));
    s = seen();
    EXPECT_EQ(s.bits, 1024u);
    EXPECT_EQ(s.text, PublicKey());
    EXPECT_FALSE(s.text.empty());
    quarantine::FinalizarServidorCuarentena();
}

} // namespace
