// Replacement of the installed signature file: only a source that reads and parses (and, with
// a verification key configured, carries a good signature) is installed, in one rename; every
// refusal leaves the target as it was.
#include "fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace {

using namespace qstest;

// Drives the update export with acceptable and refused sources and compares the target byte for
// byte afterwards. Each test starts from an enciphered target dated 2025-01-01, and the sources
// that get installed carry other dates, so the date shows which file is in place. A source that
// does not read or parse is refused with 41009, one that fails the signature check with 41008. For
// that check the OpenSSL helpers make key pairs and detached signatures: the public key goes into
// the registry under this product key, the signature into a file named like the source plus
// ".sig".
constexpr const char* kProductKey = "HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic";

// Lets unique_ptr release keys through OpenSSL. PublicPem and Sign borrow the raw pointer and
// leave ownership with the caller.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Key generation can return null, so the test asserts its keys before using them.
Key NewKey() {
    return Key(EVP_RSA_gen(2048));
}

std::string PublicPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    // The data pointer leads into the BIO's own buffer, which has no terminating zero. The text is
    // therefore copied by length, and before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, size_t(n));
    BIO_free(bio);
    return pem;
}

// RSA-PSS over SHA-256 with a digest-sized salt.
std::string Sign(EVP_PKEY* key, const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // Starts at the largest size the key can produce, 256 bytes for a 2048-bit key. EVP_DigestSign
    // takes the capacity in length and puts the real size there, which the resize then applies.
    std::string sig(size_t(EVP_PKEY_get_size(key)), '\0');
    size_t length = sig.size();
    // The chain stops at the first failure and its order counts: the init call supplies pctx, and
    // the salt length is accepted only once PSS padding is set. pctx belongs to ctx and is not
    // freed separately.
    const bool ok =
        EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EXPECT_TRUE(ok);
    sig.resize(length);
    return sig;
}

class QuarSigUpdate : public QsFixture {
protected:
    void SetUp() override {
        QsFixture::SetUp();
        Initialize();
        oldBytes_ = Encipher(WithDate("2025-01-01 01:01:01"));
        target_ = Put("Qtine.Sig", oldBytes_);
    }
    // Files of C:\Sig other than the ones the test wrote.
    std::vector<std::string> Temporaries() {
        std::vector<std::string> out;
        // Selects by the .tmp extension alone, so sources and signature files do not count as
        // leftovers.
        for (const auto& e : std::filesystem::directory_iterator(root_.host(kFolder)))
            if (e.path().extension() == ".tmp")
                out.push_back(e.path().filename().string());
        return out;
    }
    // Compares with the bytes written in SetUp, so it holds only as long as no update has
    // succeeded in the test.
    void ExpectTargetUntouched() {
        EXPECT_EQ(Get("Qtine.Sig"), oldBytes_);
        EXPECT_TRUE(Temporaries().empty());
    }

    std::string oldBytes_, target_;
};

TEST_F(QuarSigUpdate, ReplacesTheTargetWithTheSourceBytes) {
    // The second pass installs a plain file over the enciphered one from the first, which shows
    // that the source bytes are copied as they are and not converted to the target's form.
    for (bool enciphered : {true, false}) {
        SCOPED_TRACE(enciphered ? "enciphered source" : "plain source");
        const std::string text = WithDate(enciphered ? "2026-02-02 02:02:02" : "2026-03-03");
        const std::string bytes = enciphered ? Encipher(text) : text;
        const std::string source = Put("new.sig", bytes);
        ASSERT_EQ(qs_.UpdateSig(source.c_str(), target_.c_str()), 1) << qs_.GetLastDLLError();
        EXPECT_EQ(qs_.GetLastDLLError(), 0u);
        EXPECT_EQ(Get("Qtine.Sig"), bytes);
        EXPECT_EQ(Get("new.sig"), bytes) << "the source stays";
        EXPECT_TRUE(Temporaries().empty());
    }
    // The last source had a date without a time, which reads back as midnight.
    EXPECT_EQ(Date(target_), "2026-03-03 00:00:00");
}

// The agent hands the install folder itself as target and dates that folder afterwards.
TEST_F(QuarSigUpdate, AFolderTargetReceivesQtineSig) {
    const std::string source = Put("new.sig", Encipher(WithDate("2026-04-04 04:04:04")));
    std::filesystem::create_directories(root_.host("C:\\Install"));
    // The folder is empty beforehand, so this also covers an install with no earlier file to
    // replace.
    ASSERT_EQ(qs_.UpdateSig(source.c_str(), "C:\\Install"), 1) << qs_.GetLastDLLError();
    EXPECT_EQ(ReadHost(root_.host("C:\\Install\\Qtine.Sig")), Get("new.sig"));
    EXPECT_EQ(Date("C:\\Install"), "2026-04-04 04:04:04");
    EXPECT_EQ(Date("C:\\Install\\Qtine.Sig"), "2026-04-04 04:04:04");
}

// A source the caller may read but not write is installed.
TEST_F(QuarSigUpdate, AReadOnlySourceIsEnough) {
    const std::string source = Put("new.sig", Encipher(WithDate("2026-05-05 05:05:05")));
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The descriptor grants file read to everyone and nothing else. It is allocated by the
    // conversion call and must be released with LocalFree once it has been applied.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "D:(A;;FR;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    ASSERT_TRUE(SetFileSecurityA(source.c_str(), DACL_SECURITY_INFORMATION, sd));
    LocalFree(sd);
    ASSERT_TRUE(SetFileAttributesA(source.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(qs_.UpdateSig(source.c_str(), target_.c_str()), 1) << qs_.GetLastDLLError();
    EXPECT_EQ(Date(target_), "2026-05-05 05:05:05");
}

TEST_F(QuarSigUpdate, SourcesThatDoNotReadAsASignatureFileAreRefused) {
    std::string noDate = FixtureText();
    // 11 is the length of "</DateFile>", so the whole element goes, tags included, and the rest of
    // the document stays as it was.
    noDate.erase(noDate.find("<DateFile>"),
                 noDate.find("</DateFile>") + 11 - noDate.find("<DateFile>"));
    std::string noVersion = FixtureText();
    noVersion.erase(noVersion.find("<Version>"), 18);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not XML", "<?xml this is not a document"},
        {"another document",
         "<?xml version=\"1.0\"?><Policy><DateFile>2026-01-01</DateFile></Policy>"},
        {"no DateFile", Encipher(noDate)},
        {"incomplete configuration", noVersion},
        {"hex noise", std::string(64, 'a') + std::string(1, '\0')},
        {"3 bytes", "<?x"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = Put("bad.sig", c.bytes);
        EXPECT_EQ(qs_.UpdateSig(source.c_str(), target_.c_str()), 0);
        EXPECT_EQ(qs_.GetLastDLLError(), 41009u);
        ExpectTargetUntouched();
    }
    // Enciphered under another phrase.
    testsupport::reg_sz(kProductKey, kQuarSigPassPhraseValue, "a phrase of another machine", 32);
    const std::string foreign = Encipher(FixtureText());
    testsupport::reg_sz(kProductKey, kQuarSigPassPhraseValue, "", 32); // empty: the built-in one
    EXPECT_EQ(qs_.UpdateSig(Put("foreign.sig", foreign).c_str(), target_.c_str()), 0);
    EXPECT_EQ(qs_.GetLastDLLError(), 41009u);
    ExpectTargetUntouched();
}

TEST_F(QuarSigUpdate, WithAVerificationKeyOnlyASignedSourceIsInstalled) {
    Key key = NewKey(), other = NewKey();
    ASSERT_TRUE(key && other);
    // The key is set after Initialize and is still expected to count, so the library must not rely
    // on a value read at initialization.
    testsupport::reg_sz(kProductKey, kQuarSigVerifyKeyValue, PublicPem(key.get()), 32);
    const std::string bytes = Encipher(WithDate("2026-06-06 06:06:06"));
    const std::string source = Put("new.sig", bytes);
    struct Case {
        const char* name;
        std::string signature; // "-": no signature file
    } cases[] = {
        {"unsigned", "-"},
        {"empty signature", ""},
        {"signed by another key", Sign(other.get(), bytes)},
        {"signature of other bytes", Sign(key.get(), bytes + "x")},
        {"signature cut", Sign(key.get(), bytes).substr(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the signature of the previous case, without which "unsigned" would not be the
        // state under test. "-" writes no file, while an empty string writes an empty one.
        std::filesystem::remove(Host("new.sig.sig"));
        if (c.signature != "-")
            Put("new.sig.sig", c.signature);
        EXPECT_EQ(qs_.UpdateSig(source.c_str(), target_.c_str()), 0);
        EXPECT_EQ(qs_.GetLastDLLError(), 41008u);
        ExpectTargetUntouched();
    }
    // A good signature over a source that does not parse is still refused.
    const std::string junk = "<?xml version=\"1.0\"?><a/>";
    const std::string junkSource = Put("junk.sig", junk);
    Put("junk.sig.sig", Sign(key.get(), junk));
    EXPECT_EQ(qs_.UpdateSig(junkSource.c_str(), target_.c_str()), 0);
    // 41009 instead of 41008 shows that the signature passed and the parse still decided.
    EXPECT_EQ(qs_.GetLastDLLError(), 41009u);
    ExpectTargetUntouched();

    // Overwrites the cut signature left by the last case.
    Put("new.sig.sig", Sign(key.get(), bytes));
    EXPECT_EQ(qs_.UpdateSig(source.c_str(), target_.c_str()), 1) << qs_.GetLastDLLError();
    EXPECT_EQ(Date(target_), "2026-06-06 06:06:06");

    // A key that is no RSA public key refuses everything.
    testsupport::reg_sz(kProductKey, kQuarSigVerifyKeyValue, "not a key", 32);
    // The good signature is still beside the source, so the refusal comes from the key: a
    // configured value that cannot be used does not switch the check off. ExpectTargetUntouched
    // would not fit here, as the target is no longer the SetUp file.
    EXPECT_EQ(qs_.UpdateSig(source.c_str(), target_.c_str()), 0);
    EXPECT_EQ(qs_.GetLastDLLError(), 41008u);
}

TEST_F(QuarSigUpdate, TemporariesOfDeadWritersGoAtTheNextUpdate) {
    Put("Qtine.Sig.999999.tmp", "half"); // no process of the machine has that id
    Put("Qtine.Sig.abc.tmp", "other");   // not a writer's name
    const std::string source = Put("new.sig", Encipher(WithDate("2026-07-07 07:07:07")));
    // This single update both replaces the target and clears the dead writer's file. The name with
    // "abc" has no process id in it and must survive.
    ASSERT_EQ(qs_.UpdateSig(source.c_str(), target_.c_str()), 1);
    EXPECT_FALSE(std::filesystem::exists(Host("Qtine.Sig.999999.tmp")));
    EXPECT_TRUE(std::filesystem::exists(Host("Qtine.Sig.abc.tmp")));
    EXPECT_EQ(Date(target_), "2026-07-07 07:07:07");
}

} // namespace
