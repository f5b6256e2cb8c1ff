// The laboratory's round trip over the manager, with a laboratory key pair made here: the
// setting QuarLabPublicKey names its public half, so a dumped report is sealed to it and only
// its private half opens it; the laboratory's answer, signed with that half, merges through
// MGC_QE_MergeQERInfo, and an answer signed otherwise or changed on the way is refused.
#include "lab_answer.h"
#include "mgc_fixture.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace qmtest;

struct KeyPair {
    std::string pub, priv; // base64 of the DER public key and of the DER private key
};

std::string Base64(const unsigned char* der, int n) {
    std::string out(size_t(4 * ((n + 2) / 3) + 1), '\0');
    int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, n);
    out.resize(size_t(m > 0 ? m : 0));
    return out;
}

KeyPair MakePair(unsigned bits) {
    KeyPair k;
    EVP_PKEY* key = EVP_RSA_gen(bits);
    if (!key)
        return k;
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    if (n > 0)
        k.pub = Base64(der, n);
    OPENSSL_free(der);
    der = nullptr;
    n = i2d_PrivateKey(key, &der);
    if (n > 0)
        k.priv = Base64(der, n);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return k;
}

class QmLabMerge : public MgcFixture {
protected:
    void SetUp() override {
        MgcFixture::SetUp();
        lab_ = MakePair(2048);
        owner_ = MakePair(2048);
        ASSERT_FALSE(lab_.priv.empty());
        ASSERT_FALSE(owner_.priv.empty());
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                  "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "QuarLabPublicKey", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(lab_.pub.c_str()),
                       static_cast<DWORD>(lab_.pub.size() + 1));
        RegCloseKey(key);
        qhs_ = QHSInitializeQuarantineHandlingSystem(0, QHS_STORAGE_MEMORY);
        ASSERT_NE(qhs_, nullptr);
    }
    void TearDown() override {
        if (qhs_)
            QHSFreeQuarantineHandlingSystem(qhs_);
        MgcFixture::TearDown();
    }

    std::string Answer(const std::string& report, const std::string& opener,
                       const std::string& signer) {
        return qhtest::LabAnswer(qhs_, report, opener, signer);
    }
    QELEMENT_SUMMARY_INFO Summary(const UUID& id) {
        QELEMENT_SUMMARY_INFO s{};
        s.size = sizeof(s);
        void* e = m.Open(&id);
        EXPECT_NE(e, nullptr);
        if (e) {
            EXPECT_EQ(m.GetSummaryInfo(e, &s), 0);
            m.Close(e);
        }
        return s;
    }

    // Sets the owner's key and quarantines `path` as a heuristic detection (engine 16), which
    // the laboratory still has to judge.
    UUID Stored(const std::string& path) {
        UUID id{};
        EXPECT_TRUE(MakeFile(path, "MZ for the laboratory: " + path));
        EXPECT_EQ(Quarantine(path, id, 4, nullptr, 6, 16), 0);
        return id;
    }
    void OwnerKey() {
        ASSERT_EQ(m.SetConfigString(5, owner_.pub.c_str()), 0); // the owner's key, in reports
        ASSERT_EQ(m.SetConfigInt(6, 2048), 0);
    }

    KeyPair lab_, owner_;
    void* qhs_ = nullptr;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries of a pack (an archive) at a host path.
Entries ReadPack(const std::string& host) {
    Entries out;
    zip_t* z = zip_open(host.c_str(), ZIP_RDONLY, nullptr);
    if (!z)
        return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_file_t* f = zip_stat_index(z, zip_uint64_t(i), 0, &st) == 0
                            ? zip_fopen_index(z, zip_uint64_t(i), 0)
                            : nullptr;
        if (!f)
            break;
        std::string bytes(size_t(st.size), '\0');
        zip_int64_t n = zip_fread(f, bytes.data(), st.size);
        zip_fclose(f);
        if (n != zip_int64_t(st.size))
            break;
        out.emplace_back(st.name, std::move(bytes));
    }
    zip_close(z);
    return out;
}

bool WritePack(const std::string& host, const Entries& entries) {
    zip_t* z = zip_open(host.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    if (!z)
        return false;
    for (const auto& [name, bytes] : entries) {
        zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(src);
            zip_discard(z);
            return false;
        }
    }
    return zip_close(z) == 0;
}

TEST_F(QmLabMerge, AnswerSignedWithTheConfiguredLaboratoryKeyMerges) {
    Init();
    OwnerKey();
    ASSERT_TRUE(CreateDirectoryA("C:\\Out", nullptr));
    const UUID id = Stored("C:\\Scan\\test.com");
    void* e = m.Open(&id);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(m.GenerateQERDump(e, "C:\\Out\\report.qer", 2), 0);
    m.Close(e);
    const std::string report = ReadBytes("C:\\Out\\report.qer");
    ASSERT_FALSE(report.empty());

    // Sealed to the configured key: the build's own laboratory test key does not open it.
    const std::string buildLab = DataFile("lab_test_private.txt");
    EXPECT_EQ(Answer(report, buildLab, buildLab), "");
    const std::string answer = Answer(report, lab_.priv, lab_.priv);
    ASSERT_FALSE(answer.empty());

    std::string flipped = answer;
    flipped[4 + 349 + 5] ^= 0x01; // a payload byte
    const struct {
        const char* label;
        std::string bytes;
        int merges; // 0, or 1 for any refusal
    } rows[] = {
        {"signed by the owner", Answer(report, lab_.priv, owner_.priv), 1},
        {"payload changed", flipped, 1},
        {"signed by the laboratory", answer, 0},
    };
    struct {
        const char* key;
        uint32_t bits;
    } keys{owner_.priv.c_str(), 2048};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_FALSE(row.bytes.empty());
        ASSERT_TRUE(MakeFile("C:\\Out\\answer.qer", row.bytes));
        UUID merged{};
        int r = m.MergeQERInfo("C:\\Out\\answer.qer", &keys, &merged);
        if (row.merges == 0) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(IdText(merged), IdText(id));
        } else {
            EXPECT_NE(r, 0);
            EXPECT_EQ(IdText(merged), IdText(UUID{}));
            EXPECT_NE(Summary(id).analysis_status, 16u) << "a refused answer changed the element";
        }
    }
    QELEMENT_SUMMARY_INFO s = Summary(id);
    EXPECT_EQ(s.analysis_status, 16u);
    EXPECT_EQ(s.code, 42u);
    EXPECT_EQ(s.severity, 3u);
}

// A pack of two reports goes to the laboratory; its pack of answers merges element by element
// (259 after the last), each element taking its verdict.
TEST_F(QmLabMerge, PackOfAnswersMergesEveryElement) {
    Init();
    OwnerKey();
    const UUID a = Stored("C:\\Scan\\one.com"), b = Stored("C:\\Scan\\two.com");
    ASSERT_TRUE(CreateDirectoryA("C:\\Packs", nullptr));
    void* p = m.PackFirst(2, 10, "C:\\Packs\\reports.zip");
    ASSERT_NE(p, nullptr) << GetLastError();
    EXPECT_EQ(m.PackClose(p), 0);
    const Entries reports = ReadPack(Host("C:\\Packs\\reports.zip"));
    ASSERT_EQ(reports.size(), 2u);
    Entries answers;
    for (const auto& [name, bytes] : reports) {
        answers.emplace_back(name, Answer(bytes, lab_.priv, lab_.priv));
        ASSERT_FALSE(answers.back().second.empty()) << name;
    }
    ASSERT_TRUE(WritePack(Host("C:\\Packs\\answers.zip"), answers));

    struct {
        const char* key;
        uint32_t bits;
    } keys{owner_.priv.c_str(), 2048};
    UUID first{}, second{}, none{};
    void* merge = m.MergeFirst("C:\\Packs\\answers.zip", &keys, &first);
    ASSERT_NE(merge, nullptr) << GetLastError();
    EXPECT_EQ(m.MergeNext(merge, &second), 0);
    EXPECT_EQ(m.MergeNext(merge, &none), 259);
    EXPECT_EQ(m.MergeClose(merge), 0);
    std::vector<std::string> merged = {IdText(first), IdText(second)};
    std::vector<std::string> stored = {IdText(a), IdText(b)};
    std::sort(merged.begin(), merged.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(merged, stored);
    EXPECT_EQ(IdText(none), IdText(UUID{}));
    for (const UUID& id : {a, b})
        EXPECT_EQ(Summary(id).analysis_status, 16u) << IdText(id);
}

} // namespace
