// The laboratory's answer to an element report merged through AgentQuar.dll: the store owner's
// key pair is made by the quarantine handling library and written to "QMQ.Sig" the way the
// service writes it (private key enciphered under the protected setting), the report goes out
// through AgentQuar_GenerateReportFile, the laboratory (the handler's test pair) answers it, and
// AgentQuar_ProccessQEARFile merges the answer and asks for a rescan when its status says so.
#include "agentquar_fixture.h"

#include "quarhandler/quarhandler.h"
#include "vfile.h"

#include <algorithm>
#include <fstream>
#include <vector>
#include "support/tree_path.h"

namespace {

using aqtest::AgentQuarFixture;

// A heuristic engine's detection: element dumps of kind 2 carry it to the laboratory.
constexpr uint32_t kHeuristic = 512;
constexpr const char kProductKeyPath[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";

std::string TestData(const char* name) {
    std::ifstream in(std::string(QUARHANDLER_TEST_DATA) + "/" + name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The handling library's exports that the laboratory side of the test uses.
struct Laboratory {
    decltype(&QHSInitializeQuarantineHandlingSystem) init = nullptr;
    decltype(&QHSFreeQuarantineHandlingSystem) free = nullptr;
    decltype(&QHSSetConfigInt) setInt = nullptr;
    decltype(&QHSGetConfigString) getString = nullptr;
    decltype(&QHSQER_Open) open = nullptr;
    decltype(&QHSQER_Close) close = nullptr;
    decltype(&QHSQER_GenerateQER) skeleton = nullptr;
    decltype(&QHSQER_GenerateQERDump) write = nullptr;
    decltype(&QHSQER_SetSampleInfo) setSample = nullptr;
    decltype(&QHSQER_FindFirstSampleID) first = nullptr;
    decltype(&QHSQER_FindNextSampleID) next = nullptr;
    decltype(&QHSQER_FindCloseSampleID) findClose = nullptr;
    decltype(&QHSQER_FreeSampleID) freeId = nullptr;
};

class AgentQuarAnswers : public AgentQuarFixture {
protected:
    void SetUp() override {
        AgentQuarFixture::SetUp();
        if (HasFatalFailure())
            return;
        handler_ = LoadLibraryA((install_ + "QuarHandler.dll").c_str());
        ASSERT_NE(handler_, nullptr);
        Bind(lab_.init, handler_, "QHSInitializeQuarantineHandlingSystem");
        Bind(lab_.free, handler_, "QHSFreeQuarantineHandlingSystem");
        Bind(lab_.setInt, handler_, "QHSSetConfigInt");
        Bind(lab_.getString, handler_, "QHSGetConfigString");
        Bind(lab_.open, handler_, "QHSQER_Open");
        Bind(lab_.close, handler_, "QHSQER_Close");
        Bind(lab_.skeleton, handler_, "QHSQER_GenerateQER");
        Bind(lab_.write, handler_, "QHSQER_GenerateQERDump");
        Bind(lab_.setSample, handler_, "QHSQER_SetSampleInfo");
        Bind(lab_.first, handler_, "QHSQER_FindFirstSampleID");
        Bind(lab_.next, handler_, "QHSQER_FindNextSampleID");
        Bind(lab_.findClose, handler_, "QHSQER_FindCloseSampleID");
        Bind(lab_.freeId, handler_, "QHSQER_FreeSampleID");
        h_ = lab_.init(0, QHS_STORAGE_MEMORY);
        ASSERT_NE(h_, nullptr);
        labPrivate_ = TestData("lab_test_private.txt");
        const std::string labPublic = TestData("lab_test_public.txt");
        ASSERT_FALSE(labPrivate_.empty());
        testsupport::reg_sz(std::string("HKLM\\") + kProductKeyPath, "QuarLabPublicKey", labPublic);
        // The owner's pair, as the service makes it for the key file.
        ASSERT_EQ(lab_.setInt(h_, 4, 1024), 0);
        ownerPublic_ = Config(3);
        ownerPrivate_ = Config(4);
        ASSERT_FALSE(ownerPublic_.empty());
        ASSERT_FALSE(ownerPrivate_.empty());
        std::filesystem::copy_file(AGENTQUAR_DEMANDSCAN, root_.host(install_ + "DemandScan.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
        scan_ = LoadLibraryA((install_ + "DemandScan.dll").c_str());
        ASSERT_NE(scan_, nullptr);
        scanLog_ = reinterpret_cast<const char* (*)()>(GetProcAddress(scan_, "DemandScanTest_Log"));
        ASSERT_NE(scanLog_, nullptr);
    }
    void TearDown() override {
        if (h_)
            lab_.free(h_);
        if (scan_)
            FreeLibrary(scan_);
        if (handler_)
            FreeLibrary(handler_);
        AgentQuarFixture::TearDown();
    }
    std::string Config(int option) {
        char buffer[4096] = {};
        int size = sizeof buffer;
        return lab_.getString(h_, option, buffer, &size) == 0 ? buffer : "";
    }
    // "QMQ.Sig" as the service writes it; `sizeEntry` goes into both "..._SIZE_BYTES" entries.
    void WriteKeyFile(int sizeEntry) {
        const std::string file = install_ + "QMQ.Sig";
        DeleteFileA(file.c_str());
        std::vector<BYTE> cipherKey(36);
        for (size_t i = 0; i < cipherKey.size(); ++i)
            cipherKey[i] = static_cast<BYTE>(0x5A ^ (i * 7));
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "QmqSigCipherKey", 0, REG_BINARY, cipherKey.data(),
                                 static_cast<DWORD>(cipherKey.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        HMODULE cipher = LoadLibraryA((install_ + "CipherKit.dll").c_str());
        ASSERT_NE(cipher, nullptr);
        auto needed =
            reinterpret_cast<DWORD (*)(DWORD)>(GetProcAddress(cipher, "TamagnoNecesarioBuffer"));
        auto encipher = reinterpret_cast<BOOL (*)(BYTE*, DWORD, const BYTE*, DWORD, int)>(
            GetProcAddress(cipher, "CifrarDescifrarMemoria"));
        ASSERT_TRUE(needed && encipher);
        // The text, at least 8 zero bytes, and never fewer bytes than the size entry, which
        // readers take as the key's bound.
        const DWORD length = needed(std::max<DWORD>(static_cast<DWORD>(ownerPrivate_.size()) + 8,
                                                    static_cast<DWORD>(sizeEntry)));
        std::vector<BYTE> stored(length, 0);
        std::memcpy(stored.data(), ownerPrivate_.data(), ownerPrivate_.size());
        const BOOL enciphered = encipher(stored.data(), length, cipherKey.data(), 36, 1);
        FreeLibrary(cipher);
        ASSERT_TRUE(enciphered);
        const std::string size = std::to_string(sizeEntry);
        const char* f = file.c_str();
        ASSERT_TRUE(WritePrivateProfileStringA("KEYS", "PUBLIC_KEY_SIZE",
                                               std::to_string(ownerPublic_.size()).c_str(), f));
        ASSERT_TRUE(WritePrivateProfileStringA("KEYS", "PUBLIC_KEY_SIZE_BYTES", size.c_str(), f));
        ASSERT_TRUE(WritePrivateProfileStringA("KEYS", "PUBLIC_KEY", ownerPublic_.c_str(), f));
        ASSERT_TRUE(WritePrivateProfileStringA("KEYS", "PRIVATE_KEY_SIZE",
                                               std::to_string(length).c_str(), f));
        ASSERT_TRUE(WritePrivateProfileStringA("KEYS", "PRIVATE_KEY_SIZE_BYTES", size.c_str(), f));
        ASSERT_TRUE(WritePrivateProfileStructA("KEYS", "PRIVATE_KEY", stored.data(), length, f));
    }
    // The laboratory's signed answer to the report: its triggers get `status` (null: none).
    std::string Answer(const std::string& report, const char* status) {
        auto in = vrx::open_memory(report.data(), report.size());
        void* opened = lab_.open(h_, sizeof(QHS_QER_OPEN_REQUEST), 1, labPrivate_.c_str(), 0, 0,
                                 nullptr, 0, in.get());
        EXPECT_NE(opened, nullptr) << "the report is sealed for the laboratory";
        if (!opened)
            return {};
        QHS_QER_REQUEST skeleton{sizeof(QHS_QER_REQUEST), 0, opened, nullptr, 0, 0, nullptr, 0};
        void* answer = lab_.skeleton(h_, &skeleton);
        EXPECT_NE(answer, nullptr);
        std::string bytes;
        if (answer) {
            void* walk = nullptr;
            int triggers = 0;
            for (QHS_SAMPLE_ID* id = lab_.first(h_, answer, &walk); id; id = lab_.next(h_, walk)) {
                ++triggers;
                if (status) {
                    EXPECT_EQ(lab_.setSample(h_, answer, id, 11, 1, status), 0);
                    lab_.setSample(h_, answer, id, 12, 1, "Test.Malware");
                    lab_.setSample(h_, answer, id, 13, 1, "42");
                    lab_.setSample(h_, answer, id, 14, 1, "Trojan");
                    lab_.setSample(h_, answer, id, 15, 1, "Generic");
                    lab_.setSample(h_, answer, id, 27, 1, "3");
                }
                lab_.freeId(h_, answer, &id);
            }
            lab_.findClose(h_, walk);
            EXPECT_EQ(triggers, 1);
            QHS_QER_REQUEST write{sizeof(QHS_QER_REQUEST), 0,   answer, nullptr, 0, 0,
                                  labPrivate_.c_str(),     2048};
            auto out = vrx::open_memory("", 0);
            EXPECT_EQ(lab_.write(h_, &write, out.get()), 0) << "sealed for the owner's key";
            vrx::read_all(*out, bytes);
            lab_.close(h_, answer);
        }
        lab_.close(h_, opened);
        return bytes;
    }

    HMODULE handler_ = nullptr, scan_ = nullptr;
    Laboratory lab_;
    void* h_ = nullptr;
    const char* (*scanLog_)() = nullptr;
    std::string labPrivate_, ownerPublic_, ownerPrivate_;
};

// Each analysis status of a merged answer against the plug-in's outputs and the rescan request.
// The key file's size entries hold 1024 as the service writes them, or the byte count their
// names suggest: the pair's size in bits reaches the manager either way.
TEST_F(AgentQuarAnswers, EachAnalysisStatusOfAMergedAnswer) {
    Init();
    const struct {
        const char* status;
        int sizeEntry;
        int result, changed, rescan;
    } rows[] = {
        // First, while the manager holds no key size yet: an entry with the byte count.
        {"Malware Delete", 128, 0, 1, 1},    {"Analyzing", 1024, 0, 1, 0},
        {"Malware Nodesinf", 1024, 0, 1, 1}, {"Malware Desinf", 1024, 0, 1, 1},
        {"Goodware", 1024, 0, 1, 1},         {nullptr, 1024, 4, 0, 0},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status ? row.status : "no verdict");
        WriteKeyFile(row.sizeEntry);
        const std::string id =
            Quarantine("answered" + std::to_string(n) + ".exe", "sample", 5, kHeuristic);
        ASSERT_FALSE(id.empty());
        const std::string report = "C:\\report" + std::to_string(n) + ".qer";
        ASSERT_EQ(GenerateReportFile_(id.c_str(), 2, report.c_str()), 0);
        const std::string answer = Answer(ReadHost(root_.host(report)), row.status);
        ASSERT_FALSE(answer.empty());
        const std::string answerPath = "C:\\answer" + std::to_string(n++) + ".qear";
        std::ofstream(root_.host(answerPath), std::ios::binary) << answer;
        const std::string before = scanLog_();
        int changed = 7, rescan = 7;
        EXPECT_EQ(ProccessQEARFile_(answerPath.c_str(), &changed, &rescan), row.result);
        EXPECT_EQ(changed, row.changed);
        EXPECT_EQ(rescan, row.rescan);
        const std::string requests = std::string(scanLog_()).substr(before.size());
        EXPECT_EQ(requests.find("Item type=8 path=(none)") != std::string::npos, row.rescan == 1)
            << requests;
    }
    // A changed answer no longer opens: nothing is merged.
    WriteKeyFile(1024);
    const std::string id = Quarantine("tampered.exe", "sample", 5, kHeuristic);
    ASSERT_EQ(GenerateReportFile_(id.c_str(), 2, "C:\\tampered.qer"), 0);
    std::string answer = Answer(ReadHost(root_.host("C:\\tampered.qer")), "Malware Delete");
    ASSERT_GT(answer.size(), 200u);
    answer[190] ^= 0x01;
    std::ofstream(root_.host("C:\\tampered.qear"), std::ios::binary) << answer;
    int changed = 7, rescan = 7;
    EXPECT_EQ(ProccessQEARFile_("C:\\tampered.qear", &changed, &rescan), 4);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(rescan, 0);
}

} // namespace
