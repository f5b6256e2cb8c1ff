// An analysis answer of the laboratory merged back into a stored element: the verdict reaches
// the main component and the inventory; an answer without one marks it "Unavailable".
#include "fixture.h"
#include "lab_answer.h"

#include "quarhandler/quarhandler.h"
#include "vfile.h"

#include <fstream>
#include "support/tree_path.h"

namespace {

using namespace qelement;
using namespace qetest;

// Plays both sides of a laboratory exchange in one process: the store's owner on the host's
// context, and the laboratory on a second system kept in memory. Stored quarantines a file and
// writes its report, Answer makes the laboratory's reply to that report, and Merge hands the reply
// to the reopened element. SetUp has to make the owner's keys first, because the report is given
// the public key and the merge the private one. The tests reopen the element before checking it,
// so they see what was stored.
std::string test_data(const char* name) {
    std::ifstream in(std::string(QUARHANDLER_TEST_DATA) + "/" + name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Drops the line ends that close the text file, so they do not become part of a key.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

class QeMerge : public ElementFixture {
protected:
    void SetUp() override {
        ElementFixture::SetUp();
        lab_private_ = test_data("lab_test_private.txt");
        lab_public_ = test_data("lab_test_public.txt");
        ASSERT_FALSE(lab_private_.empty());
        // Finds only a module that is already loaded, so the base SetUp has to run first; no
        // reference is taken that would need freeing.
        HMODULE ea = GetModuleHandleA((std::string(kEngineFolder) + "EngineAccess.dll").c_str());
        ASSERT_NE(ea, nullptr);
        using Int = int (*)(void*, EA_WORD, EA_WORD, EA_WORD);
        using Str = int (*)(void*, EA_WORD, EA_WORD, EA_WORD, EA_WORD);
        auto setInt = reinterpret_cast<Int>(GetProcAddress(ea, "QHS_SetConfigInt"));
        auto setStr = reinterpret_cast<Str>(GetProcAddress(ea, "QHS_SetConfigString"));
        auto getStr = reinterpret_cast<Str>(GetProcAddress(ea, "QHS_GetConfigString"));
        void* ctx = host_->Context();
        ASSERT_EQ(setInt(ctx, 4, 1024, 0), 0); // a key pair of the store's owner
        // A failed read gives an empty string, which the check of the private key below turns into
        // a failed SetUp.
        auto get = [&](int option) {
            char buf[4096];
            int size = sizeof(buf);
            return getStr(ctx, option, reinterpret_cast<EA_WORD>(buf),
                          reinterpret_cast<EA_WORD>(&size), 0) == 0
                       ? std::string(buf)
                       : std::string();
        };
        // String options 3 and 4 are the two halves of the pair made above, so they are read after
        // it.
        owner_public_ = get(3);
        owner_private_ = get(4);
        ASSERT_FALSE(owner_private_.empty());
        ASSERT_EQ(setStr(ctx, 2, reinterpret_cast<EA_WORD>(owner_public_.c_str()),
                         static_cast<EA_WORD>(owner_public_.size()), 0),
                  0);
        ASSERT_EQ(setInt(ctx, 3, 1024, 0), 0);
        lab_ = QHSInitializeQuarantineHandlingSystem(0, QHS_STORAGE_MEMORY);
        ASSERT_NE(lab_, nullptr);
    }
    // Runs even when SetUp stopped early, hence the test for null. The laboratory's system is
    // freed before the base class takes the host down.
    void TearDown() override {
        if (lab_)
            QHSFreeQuarantineHandlingSystem(lab_);
        ElementFixture::TearDown();
    }

    // The laboratory's signed answer to `report`: the Trigger gets `status` (none: no verdict).
    std::string Answer(const std::string& report, const char* status) {
        // A null status is passed on as it is and stands for an answer without a verdict; the
        // laboratory's one private key fills both key arguments.
        qhtest::Verdict v;
        v.status = status;
        return qhtest::LabAnswer(lab_, report, lab_private_, lab_private_, v);
    }
    // A stored element and its report for the laboratory.
    UUID Stored(std::string& report) {
        MakeFile("C:\\Data\\m.exe", "merge me");
        auto e = Create();
        EXPECT_EQ(AddFile(*e, "C:\\Data\\m.exe", kTrigger, 32), 0);
        UUID id{};
        EXPECT_EQ(Save(*e, "C:\\Data\\m.exe", 5, &id), 0);
        QuarantineElement::ReportKeys keys;
        // The report gets the public half of the owner's pair, and bitsA repeats the 1024 the pair
        // was made with.
        keys.keyA = owner_public_;
        keys.bitsA = 1024;
        std::string path = "C:\\Data\\m.qer";
        EXPECT_EQ(e->GenerateReport(path, 2, keys, true), 0);
        report = ReadFileBytes(path);
        return id;
    }
    int Merge(const UUID& id, const std::string& answer) {
        std::string path = "C:\\Data\\answer.qer";
        MakeFile(path, answer);
        auto e = Open(id);
        bind::AnalysisSystem as(kEngineFolder);
        // The layer takes its strings as integers, so path has to stay alive through the call; the
        // file is closed on the same context it was opened on.
        void* vf = as.AS_VFOpen(host_->Context(), reinterpret_cast<intptr_t>("DIS"),
                                reinterpret_cast<intptr_t>(path.c_str()),
                                reinterpret_cast<intptr_t>("rb"));
        EXPECT_NE(vf, nullptr);
        QuarantineElement::ReportKeys keys;
        // The counterparts of the keys used before: the owner's private key against the public one
        // in Stored, and the laboratory's public key against the private one in Answer.
        keys.keyA = owner_private_;
        keys.keyB = lab_public_;
        int r = e->MergeAnalysisAnswer(vf, &keys);
        as.AS_VFClose(host_->Context(), reinterpret_cast<intptr_t>(vf));
        return r;
    }
    ComponentCheck MainCheck(const UUID& id) {
        auto e = Open(id);
        ComponentCheck c;
        EXPECT_EQ(e->OpenContainer(), 0);
        // Without a main component the caller gets the check as it was built by default.
        if (ElementComponent* m = e->GetMainComponent())
            m->GetCheck(c);
        e->CloseContainer(false);
        return c;
    }

    void* lab_ = nullptr;
    std::string lab_private_, lab_public_, owner_public_, owner_private_;
};

// Answer sets only the status text, so a change to the Verdict helper can move the other values
// expected here.
TEST_F(QeMerge, VerdictReachesTheComponentAndTheInventory) {
    std::string report;
    UUID id = Stored(report);
    ASSERT_FALSE(report.empty());
    std::string answer = Answer(report, "Malware Delete");
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(Merge(id, answer), 0);
    ComponentCheck c = MainCheck(id);
    EXPECT_EQ(c.status, 16u);
    EXPECT_EQ(c.name, "Test.Malware");
    EXPECT_EQ(c.code, 42u);
    EXPECT_EQ(c.type, 2u);
    EXPECT_EQ(c.severity, 3u);
    EXPECT_EQ(Open(id)->InventoryCopy().analysis_status, 16u);
}

// kNoVerdict is a result of its own, not 0, and the reopened component must still show status 1.
TEST_F(QeMerge, AnswerWithoutVerdictMarksTheTriggerUnavailable) {
    std::string report;
    UUID id = Stored(report);
    std::string answer = Answer(report, nullptr);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(Merge(id, answer), kNoVerdict);
    EXPECT_EQ(MainCheck(id).status, 1u);
    EXPECT_EQ(Open(id)->InventoryCopy().analysis_status, 1u); // not changed
}

} // namespace
