// Update transactions, reports and the merge of an analysis answer.
#include "fixture.h"

#include <cstring>

namespace {

using namespace qelement;
using namespace qetest;

// Stored builds and saves an element, and only its identifier outlives the call. Tests therefore
// reopen the element from the store rather than reuse the object that wrote it.
class QeUpdate : public ElementFixture {
protected:
    // A stored element with a Trigger and an Associated file (the latter without detection).
    UUID Stored(uint32_t source = 5) {
        MakeFile("C:\\Data\\t.exe", "trigger bytes");
        MakeFile("C:\\Data\\a.dll", "associated bytes");
        auto e = Create();
        EXPECT_EQ(AddFile(*e, "C:\\Data\\t.exe", kTrigger), 0);
        EXPECT_EQ(AddFile(*e, "C:\\Data\\a.dll", kAssociated), 0);
        UUID id{};
        QELEMENT_INFO info = ElementInfo("C:\\Data\\t.exe", source);
        QELEMENT_ENVIRONMENT env = Environment();
        EXPECT_EQ(e->Save(&info, &env, &id), 0);
        return id;
    }
    std::string Digest(QuarantineElement& e) {
        QELEMENT_SUMMARY_INFO s{};
        // The caller states the struct size before the call; the digest is then returned as a
        // string, independent of the local struct.
        s.size = sizeof(s);
        EXPECT_EQ(e.FillSummary(&s), 0);
        return s.digest;
    }
};

TEST_F(QeUpdate, CopyOfAnAssociatedFileWithoutDetectionFails) {
    UUID id = Stored();
    auto stored = Open(id);
    auto working = Create();
    // The identifier is taken while the element still exists, so that its container can be looked
    // for after the removal.
    std::string wid = working->IdText();
    EXPECT_EQ(working->CopyElement(stored.get()), kNotFound);
    // The manager removes the working element after a failed copy.
    EXPECT_EQ(working->Remove(), 0);
    EXPECT_FALSE(ContainerExists(wid));
}

TEST_F(QeUpdate, MailElementCopiesOnlyItsTrigger) {
    MakeFile("C:\\Mail\\msg.eml", "message");
    MakeFile("C:\\Mail\\store.dbx", "the store");
    auto e = Create();
    QELEMENT_INFO info = ElementInfo("C:\\Mail\\msg.eml", 7);
    CopyText(info.mail.mail_file, sizeof(info.mail.mail_file), "C:\\Mail\\store.dbx");
    CopyText(info.mail.mail_version, sizeof(info.mail.mail_version), "4.2");
    QELEMENT_ENVIRONMENT env = Environment();
    UUID id{};
    ASSERT_EQ(e->Save(&info, &env, &id), 0);
    ASSERT_EQ(e->OpenContainer(), 0);
    // No AddFile call was made: Save took in the message and the mail file named in info, which
    // gives two components. The copy below has one, the message.
    EXPECT_EQ(e->GetComponentCount(), 2u);
    // The container is closed and the object destroyed before the element is opened again, so the
    // copy works from what was stored.
    e->CloseContainer(false);
    e.reset();
    auto stored = Open(id);
    auto working = Create();
    ASSERT_EQ(working->CopyElement(stored.get()), 0);
    EXPECT_EQ(working->GetComponentCount(), 1u);
    EXPECT_EQ(working->GetComponent(0)->GetName(), "msg.eml");
    working->Remove();
}

TEST_F(QeUpdate, CommitGivesNewContentUnderTheOldIdentifier) {
    UUID id = Stored();
    auto stored = Open(id);
    // The digest is taken before the commit, because afterwards the old content can no longer be
    // read under this identifier.
    std::string before = Digest(*stored);
    MakeFile("C:\\Data\\t2.exe", "the cleaned trigger");
    auto working = Create();
    std::string wid = working->IdText();
    ASSERT_EQ(AddFile(*working, "C:\\Data\\t2.exe", kTrigger), 0);
    QELEMENT_INFO info = ElementInfo("C:\\Data\\t2.exe", 5);
    QELEMENT_ENVIRONMENT env = Environment();
    ASSERT_EQ(stored->CommitUpdate(working.get(), &info, &env), 0);
    // The working container became the stored one: nothing of the working copy is left.
    EXPECT_FALSE(ContainerExists(wid));
    // The commit used up the working container, so there is nothing left to remove and kNotFound
    // is the expected answer.
    EXPECT_EQ(working->Remove(), kNotFound);
    // Dropping the object and opening the identifier again checks the stored state, not values
    // held in memory.
    stored.reset();
    auto again = Open(id);
    ASSERT_TRUE(again->IsUsable());
    std::string after = Digest(*again);
    EXPECT_NE(after, before);
    uint8_t d[16];
    std::string want = "the cleaned trigger";
    // The summary digest is the MD5 of the trigger's plain bytes in upper-case hex, so it can be
    // computed here from the text alone.
    ComputeMD5(want.data(), want.size(), d);
    EXPECT_EQ(after, HexUpper(d, 16));
    EXPECT_STREQ(again->InventoryCopy().file_name, "t2.exe");
    // No temporary copy is left in the store.
    for (const auto& f : std::filesystem::directory_iterator(Host(kStoreFolder)))
        EXPECT_EQ(f.path().extension().string().find("tmp"), std::string::npos) << f.path();
}

TEST_F(QeUpdate, CancelAndFailedCommitLeaveTheStoredElement) {
    UUID id = Stored();
    auto stored = Open(id);
    std::string before = Digest(*stored);
    auto working = Create();
    ASSERT_EQ(working->Remove(), 0); // cancel
    EXPECT_EQ(Digest(*stored), before);
    // A commit whose working element is gone fails and changes nothing.
    auto gone = Create();
    // Removing the working element first makes the commit fail at its source, while info and env
    // are still valid.
    ASSERT_EQ(gone->Remove(), 0);
    QELEMENT_INFO info = ElementInfo("C:\\Data\\t.exe", 5);
    QELEMENT_ENVIRONMENT env = Environment();
    EXPECT_NE(stored->CommitUpdate(gone.get(), &info, &env), 0);
    stored.reset();
    // The temporary element lives until the end of the full expression, so the reference passed to
    // Digest stays valid.
    EXPECT_EQ(Digest(*Open(id)), before);
}

TEST_F(QeUpdate, ReportOfAnElementIsWritten) {
    UUID id = Stored();
    auto stored = Open(id);
    QuarantineElement::ReportKeys keys;
    keys.keyA = "owner public key text";
    keys.bitsA = 1024;
    std::string path = "C:\\Data\\report.qer";
    EXPECT_EQ(stored->GenerateReport(path, 3, keys, true), 0);
    EXPECT_GT(ReadFileBytes(path).size(), 0u);
    // The keys are valid here, so the null answer alone causes the refusal.
    EXPECT_EQ(stored->MergeAnalysisAnswer(nullptr, &keys), kInvalidParameter);
}

} // namespace
