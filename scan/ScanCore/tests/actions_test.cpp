// Follow-up and actions of a detection on real files of a machine root: the dispatch of every
// action code, questions with apply-to-all, the secondary action, the counters, and the
// quarantine and backup copies as quarantine files (mode 0) and as elements of the quarantine
// manager (mode 2).
#include "malware_fixture.h"

#include "config/config.h"
#include "objects/actions.h"
#include "objects/quarantine.h"
#include "objects/quarantine_records.h"

namespace malwaretest {
namespace {

using namespace scancore;

// Most tests use this one file; a test that needs a second object gives it a path of its own, so
// the leftovers of one action cannot decide the outcome of the next.
constexpr const char* kSample = "C:\\Data\\sample.exe";
constexpr const char* kBody = "infected body";

// Adds to the malware fixture what the action tests share: access to the test exports of the
// quarantine manager library, readers for quarantine files, and a direct way to perform one
// action. The helpers report problems with EXPECT, so a test runs on after a failed lookup and
// receives a zeroed or empty value.
class ActionsTest : public MalwareFixture {
protected:
    // Quarantine-manager test control (the library the session loads as QuarManager.dll).
    template <class F> F Job(const char* name) {
        // GetModuleHandleA finds only a library that is already loaded and takes no reference to
        // it, so ManagerMode() has to run before any helper that goes through Job(). The cast
        // checks nothing: F must match the signature of the export exactly.
        HMODULE m = GetModuleHandleA((std::string(kFolder) + "QuarManager.dll").c_str());
        EXPECT_NE(m, nullptr);
        return reinterpret_cast<F>(GetProcAddress(m, name));
    }
    // Loads the quarantine manager through the session and forgets earlier elements.
    void ManagerMode() {
        // The order matters: the option selects the manager before the session is asked for it,
        // Mgc() brings the library into the process, and only then can Job() find it. The last
        // reset empties the call recorder, so ManagerCalls() starts with nothing from the setup.
        Option(0x5001, 2);
        session_->Mgc();
        Job<void (*)()>("QuarManagerJob_Reset")();
        ea_rec_reset();
    }
    int Components() { return Job<int (*)()>("QuarManagerJob_ComponentCount")(); }
    // Returns a copy of component i. The export receives the addresses of two local flags in any
    // case, so a caller may leave out either output. For an index the export refuses, the check
    // fails and the zeroed structure is returned.
    QELEMENT_COMPONENT_INFO Component(int i, int* committed = nullptr, int* closed = nullptr) {
        QELEMENT_COMPONENT_INFO c{};
        int a = 0, b = 0;
        EXPECT_TRUE(Job<bool (*)(int, QELEMENT_COMPONENT_INFO*, int*, int*)>(
            "QuarManagerJob_Component")(i, &c, &a, &b));
        if (committed)
            *committed = a;
        if (closed)
            *closed = b;
        return c;
    }
    // Builds a new vector at each call. An expression such as Saved()[0].moved therefore reads a
    // temporary that lives until the end of that statement; keep the vector in a variable before
    // binding a reference to an element, as the first manager test does.
    std::vector<QELEMENT_INFO> Saved() {
        std::vector<QELEMENT_INFO> out;
        int n = Job<int (*)()>("QuarManagerJob_SavedCount")();
        for (int i = 0; i < n; ++i) {
            out.emplace_back();
            Job<bool (*)(int, QELEMENT_INFO*)>("QuarManagerJob_Saved")(i, &out.back());
        }
        return out;
    }
    // The calls the quarantine manager heard, in order, without the initialisation.
    std::string ManagerCalls() {
        std::string all = ea_rec_names(), out;
        size_t at = 0;
        // Every recorded name, the last one included, must end with ';' for this loop to advance.
        // The record "MGC_Initialize;MGC_QE_Create;MGC_QE_Close;" becomes "QE_Create QE_Close ":
        // the prefix of four characters is cut off and a blank follows each name, which is why the
        // expected strings in the tests end with a blank.
        while (at < all.size()) {
            size_t end = all.find(';', at);
            std::string name = all.substr(at, end - at);
            if (name.rfind("MGC_", 0) == 0 && name != "MGC_Initialize")
                out += name.substr(4) + " ";
            at = end + 1;
        }
        return out;
    }
    // The one file a folder holds (quarantine and backup files have names of their own).
    std::string OnlyFile(const std::string& folder) {
        // Files() gives bare names, so the folder is put back in front. With more than one file
        // the check fails and the first one is still returned; with none the result is an empty
        // string.
        std::vector<std::string> files = Files(folder);
        EXPECT_EQ(files.size(), 1u) << folder;
        return files.empty() ? std::string() : folder + "\\" + files[0];
    }
    // The header sits at the very start of the file and the stored content follows directly, so
    // tests read the content from offset sizeof(QuarantineFileHeader). A file that is too short
    // leaves the header zeroed. Copying the bytes avoids reading the structure through a string
    // buffer of unknown alignment.
    QuarantineFileHeader Header(const std::string& file) {
        QuarantineFileHeader h{};
        std::string bytes = Read(file);
        EXPECT_GE(bytes.size(), sizeof h);
        if (bytes.size() >= sizeof h)
            std::memcpy(&h, bytes.data(), sizeof h);
        return h;
    }
    // Runs exactly the given action with the question kind and setter of the primary action. The
    // configured actions and the secondary action belong to ProcessMalware(), which other tests
    // call, and the result is not counted here: tests that look at the counters call
    // CountActionResult() themselves.
    bool Perform(TestObject& o, MalwarePtr& d, int action) {
        return o.PerformAction(d, action, &Malware::GetQuestionKind, &Malware::SetPrimaryAction,
                               true);
    }
};

TEST_F(ActionsTest, DeleteRemovesTheFileThroughTheCleaningLibrary) {
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(4, 0, "K4"));
    EXPECT_TRUE(Perform(o, d, action::kDelete));
    EXPECT_FALSE(Exists(kSample));
    EXPECT_EQ(o.State(), state::kDeleted);
    EXPECT_EQ(d->Public().actionTaken, 4u);
    // On success actionState tells the outcome. The tests expect 2 for a disinfection, 3 for a
    // quarantine, 4 for a deletion, 5 for a rename, 6 for a move, 7 for a copy and 8 for a
    // quarantine copy whose source stayed; 1 means tried without success.
    EXPECT_EQ(d->Public().actionState, 4u);
    EXPECT_EQ(d->Public().extra[kHandledWord], 1u);
    EXPECT_TRUE(CountActionResult(o, 1));
    EXPECT_EQ(Counter(123, 6), 1u); // deleted
}

TEST_F(ActionsTest, DeleteNeedsTheCapabilityAndAWorkingClean) {
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(4, 0, "K4"));
    // The second flag is the one that permits deletion. With it off the action is refused, yet the
    // attempt is still recorded in actionState.
    o.SetCapabilities(true, false, true);
    EXPECT_FALSE(Perform(o, d, action::kDelete));
    EXPECT_EQ(d->Public().actionState, 1u); // tried, not done
    o.SetCapabilities(true, true, true);
    // The permission is back, so this refusal can only come from the clean itself.
    StandIn("vrxscs.dll", STANDIN_ANSWER, "SCSCompleteMalwareClean", 9);
    EXPECT_FALSE(Perform(o, d, action::kDelete));
    // A failure code of the engine libraries is kept with 0x10000000 added: the answer 9 becomes
    // 0x10000009. Other tests get 0x10000003 from an answer 3 in the same way.
    EXPECT_EQ(o.Info().error, 0x10000009u);
    EXPECT_EQ(Read(kSample), kBody);
    // A failed action leaves the state at infected, which is what lets the same object and
    // detection be tried again below.
    EXPECT_EQ(o.State(), state::kInfected);
    // A clean finished at the next restart counts as done, with both restart fields set.
    StandIn("vrxscs.dll", STANDIN_ANSWER, "SCSCompleteMalwareClean", 66);
    EXPECT_TRUE(Perform(o, d, action::kDelete));
    EXPECT_EQ(o.State(), state::kDeleted);
    EXPECT_EQ(o.Info().restartNeeded, 1u);
    EXPECT_EQ(d->Public().extra[kRestartNeededWord], 1u);
}

TEST_F(ActionsTest, DisinfectionTheEngineCuresOnlyByRemovalEndsRemoved) {
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain", 1, 7)); // type 2, severity 1
    ASSERT_TRUE(d->CanDisinfect());
    // Two libraries take part. The engine first disinfects and reports how it did so, then the
    // clean carries out the removal on disk. The state therefore ends as removed and not as
    // disinfected, but the counter update adds both states to the same word, 4.
    EXPECT_TRUE(Perform(o, d, action::kDisinfect));
    // The stand-in marks every detection as cured by removal; the clean removes the file.
    EXPECT_EQ(d->Info().reserved, 2u);
    EXPECT_FALSE(Exists(kSample));
    EXPECT_EQ(o.State(), state::kRemoved);
    EXPECT_EQ(o.Info().result, 4u);
    EXPECT_EQ(d->Public().actionState, 2u);
    EXPECT_TRUE(CountActionResult(o, 1));
    EXPECT_EQ(Counter(123, 4), 1u); // disinfected
}

// When a disinfection is asked for and the detection is no virus of severity 1, the file is
// deleted instead. The record keeps the action that was asked for: actionTaken and actionState are
// both 2, not the 4 of a deletion, and the state is removed rather than deleted.
TEST_F(ActionsTest, DisinfectOfOtherDetectionsDeletesInstead) {
    struct Case {
        MalwareInfo result;
        bool disinfectable;
    } cases[] = {
        {Result(1, 2, "Virus.Severity2", 1, 7), true}, // a virus, but not of severity 1
        {Result(4, 0, "K4", 1, 0), false},             // not a virus, not disinfectable
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result.name);
        // The detection name doubles as the file name, so each case works on a file of its own.
        std::string path = std::string(kData) + c.result.name;
        TestObject& o = Object(path, kBody);
        MalwarePtr d = Detection(c.result);
        EXPECT_EQ(d->CanDisinfect(), c.disinfectable);
        EXPECT_TRUE(Perform(o, d, action::kDisinfect));
        EXPECT_FALSE(Exists(path));
        EXPECT_EQ(o.State(), state::kRemoved);
        EXPECT_EQ(d->Public().actionTaken, 2u);
        EXPECT_EQ(d->Public().actionState, 2u);
    }
}

TEST_F(ActionsTest, DisinfectNeedsCapabilityAndEngineSuccess) {
    // A plain virus the engine cannot disinfect stays a failed disinfection (the secondary
    // action may follow); it is not deleted in its place.
    TestObject& n = Object(std::string(kData) + "plain.exe", kBody);
    // The last argument, the engine's number for the malware, is 0 here, and that makes this virus
    // impossible to disinfect. The K4 case of the previous test also has 0 but is deleted, because
    // it is not a virus of severity 1.
    MalwarePtr plain = Detection(Result(1, 1, "Virus.Plain", 1, 0));
    EXPECT_FALSE(Perform(n, plain, action::kDisinfect));
    EXPECT_EQ(Read(std::string(kData) + "plain.exe"), kBody);
    EXPECT_EQ(n.State(), state::kInfected);

    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain", 1, 7));
    // The obstacles are tested one at a time: first the missing capability, then, with the
    // capabilities restored, the block set on the detection. Without the restoring line the second
    // refusal would prove nothing about the block.
    o.SetCapabilities(false, false, true);
    EXPECT_FALSE(Perform(o, d, action::kDisinfect));
    o.SetCapabilities(true, true, true);
    d->SetDisinfectionBlocked(true);
    EXPECT_FALSE(Perform(o, d, action::kDisinfect));
    EXPECT_EQ(o.State(), state::kInfected);
    EXPECT_EQ(Read(kSample), kBody);

    // A new object and a new detection are needed because the block stays set on the earlier one.
    // Here it is the engine that fails, with 3, and the file must not be cleaned after that.
    TestObject& p = Object(std::string(kData) + "second.exe", kBody);
    MalwarePtr e = Detection(Result(1, 1, "Virus.Plain", 1, 7));
    StandIn("vrxavs.dll", STANDIN_ANSWER, "AVSDisinfectVirus", 3);
    EXPECT_FALSE(Perform(p, e, action::kDisinfect));
    EXPECT_EQ(p.Info().error, 0x10000003u);
    EXPECT_EQ(p.State(), state::kInfected);
    EXPECT_EQ(Read(std::string(kData) + "second.exe"), kBody);
}

TEST_F(ActionsTest, AttachedMailPartIsDisinfectedWithoutTheClean) {
    std::string path = std::string(kData) + "attachment.exe";
    TestObject& o = Object(path, kBody, objclass::kMailAttachment);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain", 1, 7));
    StandIn("vrxavs.dll", STANDIN_RESET, "", 0);
    EXPECT_TRUE(Perform(o, d, action::kDisinfect));
    // The state follows the engine's outcome and not the disk: it says removed while the file at
    // the path still has its bytes.
    EXPECT_EQ(o.State(), state::kRemoved);
    EXPECT_EQ(Read(path), kBody); // no complete clean for a part of a mail
    // The engine's setting 1001 is off around the disinfection and back to the switch after.
    EXPECT_EQ(StandInRecord("vrxavs.dll", "AVSSetConfigInt", -2), "1001 0");
    EXPECT_EQ(StandInRecord("vrxavs.dll", "AVSSetConfigInt", -1), "1001 1");
}

TEST_F(ActionsTest, KindsWithoutRestartOperationsRelyOnTheDisinfectionOutcome) {
    TestObject& o = Object(kSample, kBody);
    // With this switch off the clean is not used, so success has to come from a disinfection that
    // the engine has already carried out on the object. A deletion alone has no such outcome and
    // fails; the disinfection below brings its own and succeeds.
    o.restartOperations = false;
    MalwarePtr k4 = Detection(Result(4, 0, "K4"));
    EXPECT_FALSE(Perform(o, k4, action::kDelete)); // no outcome yet
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain", 1, 7));
    EXPECT_TRUE(Perform(o, d, action::kDisinfect));
    EXPECT_EQ(o.State(), state::kRemoved);
    EXPECT_EQ(Read(kSample), kBody); // the kind removes its content itself
}

TEST_F(ActionsTest, RenameGivesTheFileTheLayersName) {
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(6, 0, "Joke"));
    EXPECT_TRUE(Perform(o, d, action::kRename));
    // The new name is the old one with ".vir" appended, extension included: sample.exe becomes
    // sample.exe.vir.
    EXPECT_EQ(Read(std::string(kSample) + ".vir"), kBody);
    EXPECT_FALSE(Exists(kSample));
    EXPECT_EQ(o.State(), state::kRenamed);
    EXPECT_EQ(d->Public().actionState, 5u);

    // A mail attachment keeps its name: the rename counts as done.
    std::string attachment = std::string(kData) + "attachment.doc";
    TestObject& a = Object(attachment, kBody, objclass::kMailAttachment);
    MalwarePtr e = Detection(Result(6, 0, "Joke"));
    EXPECT_TRUE(Perform(a, e, action::kRename));
    EXPECT_EQ(Read(attachment), kBody);
    EXPECT_EQ(a.State(), state::kRenamed);

    // A rename that only the next restart can do counts as done.
    std::string locked = std::string(kData) + "locked.exe";
    TestObject& l = Object(locked, kBody);
    MalwarePtr h = Detection(Result(6, 0, "Joke"));
    // A rename that fails at once is tried again as an operation for the next restart. That one is
    // not available yet, and its error replaces the first: 0x10000032 is reported and not
    // 0x10000004.
    StandIn("vrxvfs.dll", STANDIN_ANSWER, "VFSRename", 4);
    EXPECT_FALSE(Perform(l, h, action::kRename));
    EXPECT_EQ(l.Info().error, 0x10000032u);
    // The direct rename still fails, so the success below can only come from the scheduled one.
    // The state is then renamed although the file keeps its old name until the restart.
    StandIn("vrxscs.dll", STANDIN_ANSWER, "SCSSetOperationOnReboot", 66);
    EXPECT_TRUE(Perform(l, h, action::kRename));
    EXPECT_EQ(l.State(), state::kRenamed);
    EXPECT_EQ(l.Info().restartNeeded, 1u);
    EXPECT_EQ(Read(locked), kBody);
    StandIn("vrxvfs.dll", STANDIN_CLEAR, "VFSRename", 0);

    // Kind 9 cannot be renamed; archive members not while option 1808 is set.
    TestObject& k = Object(std::string(kData) + "k9.exe", kBody);
    MalwarePtr f = Detection(Result(9, 0, "K9"));
    // The detection refuses here, not the object: AllowsRename() is true for the same object
    // further down, even with option 1808 set.
    EXPECT_FALSE(Perform(k, f, action::kRename));
    TestObject& m = Object(std::string(kData) + "member.exe", kBody, objclass::kDiskFile,
                           objkind::kArchiveMember);
    EXPECT_TRUE(m.AllowsRename());
    // The option is looked up when the question is put: the member allowed a rename a line
    // earlier, and the same object now refuses it.
    Option(1808, 1);
    EXPECT_FALSE(m.AllowsRename());
    EXPECT_TRUE(k.AllowsRename());
    MalwarePtr g = Detection(Result(6, 0, "Joke"));
    EXPECT_FALSE(Perform(m, g, action::kRename));
    EXPECT_EQ(m.State(), state::kInfected);
}

TEST_F(ActionsTest, MovePutsTheFileIntoTheMoveFolder) {
    // Putting a file there creates the move folder, which must exist beforehand: the next test
    // shows a move into a missing folder being refused. The extra file also makes it visible that
    // only the moved file is added.
    Put("C:\\Moved\\existing.txt", "x");
    TextOption(6, "C:\\Moved");
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(6, 0, "Joke"));
    EXPECT_TRUE(Perform(o, d, action::kMove));
    EXPECT_EQ(Read("C:\\Moved\\sample.exe"), kBody);
    EXPECT_FALSE(Exists(kSample));
    EXPECT_EQ(o.State(), state::kMoved);
    EXPECT_EQ(d->Public().actionState, 6u);
    // The second argument is the amount to add, so one call with 3 raises the counter of moved
    // files from 0 to 3.
    EXPECT_TRUE(CountActionResult(o, 3));
    EXPECT_EQ(Counter(123, 7), 3u); // moved
}

// A move first reserves a name in the target folder and then moves the file onto it. When both the
// direct move and the restart-time move fail, the reserved file has to be deleted again, or an
// empty sample.exe would stay in the folder.
TEST_F(ActionsTest, FailedMoveLeavesNothingBehindUnlessItWasScheduled) {
    Put("C:\\Moved\\existing.txt", "x");
    TextOption(6, "C:\\Moved");
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(6, 0, "Joke"));
    StandIn("vrxvfs.dll", STANDIN_ANSWER, "VFSMove", 4);
    // Neither the move nor the restart-time move: failure, and the reserved name is gone.
    EXPECT_FALSE(Perform(o, d, action::kMove));
    EXPECT_EQ(Files("C:\\Moved"), std::vector<std::string>{"existing.txt"});
    EXPECT_EQ(Read(kSample), kBody);
    EXPECT_EQ(o.State(), state::kInfected);
    EXPECT_EQ(o.Info().error, 0x10000032u); // the restart operation is not available
    // Without a folder to reserve a name in, nothing is tried.
    TextOption(6, "C:\\Missing");
    EXPECT_FALSE(Perform(o, d, action::kMove));
    // A move scheduled for the next restart counts as done.
    TextOption(6, "C:\\Moved");
    // VFSMove still answers 4, so the success below rests on the scheduled operation alone. Both
    // 65, used here, and 66, used for the rename, count as scheduled.
    StandIn("vrxscs.dll", STANDIN_ANSWER, "SCSSetOperationOnReboot", 65);
    EXPECT_TRUE(Perform(o, d, action::kMove));
    EXPECT_EQ(o.State(), state::kMoved);
    EXPECT_EQ(o.Info().restartNeeded, 1u);
    EXPECT_EQ(d->Public().extra[kRestartNeededWord], 1u);
}

TEST_F(ActionsTest, CopyWritesARenamedCopyIntoTheCopyFolder) {
    Put("C:\\Copies\\existing.txt", "x");
    TextOption(13, "C:\\Copies");
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(3, 2, "Suspicious.Gen"));
    // The detection itself decides whether a copy is permitted. This suspicious one allows it,
    // while the virus at the end of the test is refused although the copy folder is set and
    // exists.
    ASSERT_TRUE(d->CanCopy());
    EXPECT_TRUE(Perform(o, d, action::kCopy));
    EXPECT_EQ(Read("C:\\Copies\\sample.exe.vir"), kBody);
    // The copy must appear only under the name with ".vir" appended, so no second file with the
    // original extension comes into being.
    EXPECT_FALSE(Exists("C:\\Copies\\sample.exe"));
    EXPECT_EQ(Read(kSample), kBody);
    EXPECT_EQ(o.State(), state::kCopied);
    EXPECT_EQ(d->Public().actionState, 7u);
    // Viruses are never copied.
    MalwarePtr v = Detection(Result(1, 1, "Virus.Plain"));
    EXPECT_FALSE(Perform(Object(std::string(kData) + "v.exe", kBody), v, action::kCopy));
}

// As with a move, the target name exists before the content is copied, so a failure has to delete
// that empty file. The error is 0x10000032 again and not the 0x10000004 of the failed copy itself.
TEST_F(ActionsTest, FailedCopyLeavesNoEmptyCopy) {
    Put("C:\\Copies\\existing.txt", "x");
    TextOption(13, "C:\\Copies");
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(3, 2, "Suspicious.Gen"));
    StandIn("vrxvfs.dll", STANDIN_ANSWER, "VFSCopy", 4);
    EXPECT_FALSE(Perform(o, d, action::kCopy));
    EXPECT_EQ(Files("C:\\Copies"), std::vector<std::string>{"existing.txt"});
    EXPECT_EQ(o.State(), state::kInfected);
    EXPECT_EQ(o.Info().error, 0x10000032u);
    // A copy folder that does not exist: the layer's error.
    TextOption(13, "C:\\Missing");
    // With the copy working again, the error that follows can only come from the missing folder.
    StandIn("vrxvfs.dll", STANDIN_CLEAR, "VFSCopy", 0);
    EXPECT_FALSE(Perform(o, d, action::kCopy));
    EXPECT_EQ(o.Info().error, 0x10000005u);
}

// None of these three codes counts as a performed action, so Perform() returns false for each, and
// neither the file nor the state changes. They differ in their traces: ignore sets the object's
// ignored mark, and stop leaves the stop code as the error.
TEST_F(ActionsTest, IgnoreStopAndUnknownCodes) {
    Option(0x2002, msg::kEvent);
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(6, 0, "Joke"));
    EXPECT_FALSE(Perform(o, d, action::kIgnore));
    EXPECT_TRUE(o.Ignored());
    EXPECT_FALSE(Perform(o, d, action::kStop));
    EXPECT_EQ(o.Info().error, uint32_t(code::kStopped));
    EXPECT_FALSE(Perform(o, d, 99));
    // Of the three calls above only one sends an event to the client.
    ASSERT_EQ(questions_.events.size(), 1u);
    EXPECT_EQ(questions_.events[0].event, 4u);
    EXPECT_EQ(questions_.events[0].value, 4u);
    EXPECT_EQ(Read(kSample), kBody);
    EXPECT_EQ(o.State(), state::kInfected);
}

TEST_F(ActionsTest, AskedActionIsCarriedOutAndAppliedToAllWhenAsked) {
    Option(1, action::kAsk);
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain", 1, 7));
    // A scripted answer holds the chosen action and the apply-to-all choice; a third field, used
    // in the next test, is the client's wish to stop.
    questions_.script = {{action::kDelete, true}};
    o.ProcessMalware(d);
    ASSERT_EQ(questions_.asked.size(), 1u);
    // This reference points into the vector of recorded questions. The next question adds to that
    // vector and may move its elements, so everything is read from q before then.
    const QuestionRecord& q = questions_.asked[0];
    EXPECT_EQ(q.size, sizeof(QuestionRecord));
    EXPECT_EQ(q.object, &o.Info());
    EXPECT_EQ(q.kind, 1u);
    EXPECT_EQ(q.action, 1u); // proposed: ignore
    // The detection's answers (ignore, delete, rename, disinfect), the object's and the
    // capability mask (no move, no copy).
    EXPECT_EQ(q.allowed, 0x1Du);
    uint32_t type;
    // The data of the question starts with the detection's type in four bytes. They are copied out
    // because the field is plain bytes to this test.
    std::memcpy(&type, q.data, sizeof type);
    EXPECT_EQ(type, 2u);
    EXPECT_FALSE(Exists(kSample));
    EXPECT_EQ(o.State(), state::kDeleted);
    // The answer became the primary action of the kind for the rest of the session.
    EXPECT_EQ(session_->ActionInt(slot::kPrimary), action::kDelete);

    // Without apply-to-all the configured action stays ask.
    Option(1, action::kAsk);
    TestObject& p = Object(std::string(kData) + "second.exe", kBody);
    MalwarePtr e = Detection(Result(1, 1, "Virus.Plain", 1, 7));
    // Answers are used in order, so the added one serves the second question.
    questions_.script.push_back({action::kRename, false});
    p.ProcessMalware(e);
    EXPECT_EQ(questions_.asked.size(), 2u);
    EXPECT_EQ(p.State(), state::kRenamed);
    EXPECT_EQ(session_->ActionInt(slot::kPrimary), action::kAsk);
}

TEST_F(ActionsTest, QuestionsThatCannotOfferAnythingOrThatStopTheScan) {
    Option(1, action::kAsk);
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(6, 0, "Joke"));
    // The answers the object allows are combined with those of the detection. Only ignore is left
    // here, and a question with a single possible answer is not put to the client: the action
    // falls to ignore at once.
    o.answers = answer::kIgnore; // the object allows nothing else
    EXPECT_FALSE(o.ProcessMalware(d));
    EXPECT_TRUE(questions_.asked.empty());
    EXPECT_EQ(AskActionCode(o, d, &Malware::GetQuestionKind, &Malware::SetPrimaryAction),
              action::kIgnore);

    // Opens the object's side of the mask again, so the next call does ask.
    o.answers = 0xFF;
    questions_.script = {{action::kStop}};
    EXPECT_FALSE(o.ProcessMalware(d));
    EXPECT_EQ(o.Info().error, uint32_t(code::kStopped));

    // A client that asks to stop: ignore, and the stop code.
    TestObject& p = Object(std::string(kData) + "second.exe", kBody);
    MalwarePtr e = Detection(Result(6, 0, "Joke"));
    // The stop wish in the third field outweighs the rest of the answer: the file is not deleted,
    // and in spite of apply-to-all the primary action stays ask.
    questions_.script.push_back({action::kDelete, true, 1});
    EXPECT_FALSE(p.ProcessMalware(e));
    EXPECT_EQ(p.Info().error, uint32_t(code::kStopped));
    EXPECT_TRUE(p.Ignored());
    EXPECT_EQ(Read(std::string(kData) + "second.exe"), kBody);
    EXPECT_EQ(session_->ActionInt(slot::kPrimary), action::kAsk);
}

TEST_F(ActionsTest, SecondaryActionFollowsAFailedPrimary) {
    // Option 2 switches the secondary action on, option 1 holds the primary action and option 3
    // the secondary one.
    Option(2, 1);
    Option(1, action::kMove); // no move folder: fails
    Option(3, action::kDelete);
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(6, 0, "Joke"));
    // The return value does not say whether an action succeeded. It is false here although the
    // secondary action deleted the file, as the state and actionTaken show.
    EXPECT_FALSE(o.ProcessMalware(d)); // done, but the state is not one to go on from
    EXPECT_EQ(o.State(), state::kDeleted);
    EXPECT_EQ(d->Public().actionTaken, 4u);
    // Cleaned detections are counted per category from word 20 on, so category 5 is found in word
    // 25. ProcessMalware() has updated it without a call to CountActionResult().
    EXPECT_EQ(Counter(123, 20 + 5), 1u); // cleaned detection of category 5

    // A secondary question has kind 2 and applies to the secondary entry.
    Option(3, action::kAsk);
    TestObject& p = Object(std::string(kData) + "second.exe", kBody);
    MalwarePtr e = Detection(Result(6, 0, "Joke"));
    questions_.script = {{action::kRename, true}};
    p.ProcessMalware(e);
    ASSERT_EQ(questions_.asked.size(), 1u);
    EXPECT_EQ(questions_.asked[0].kind, 2u);
    EXPECT_EQ(p.State(), state::kRenamed);
    // Apply-to-all writes the answer into the secondary slot, since a secondary question comes
    // with a setter of its own.
    EXPECT_EQ(session_->ActionInt(slot::kSecondary), action::kRename);
}

// Two separate reasons keep the file from being deleted. An ignored detection is a decision and
// not a failed action, so nothing follows it; and after a real failure the secondary action still
// needs option 2.
TEST_F(ActionsTest, NoSecondaryAfterIgnoreOrWithoutOptionTwo) {
    Option(1, action::kIgnore);
    Option(3, action::kDelete);
    Option(2, 1);
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(6, 0, "Joke"));
    EXPECT_FALSE(o.ProcessMalware(d));
    EXPECT_EQ(Read(kSample), kBody);
    Option(2, 0);
    // The move has no folder and fails, so only option 2, now off, stands between the file and its
    // deletion.
    Option(1, action::kMove);
    EXPECT_FALSE(o.ProcessMalware(d));
    EXPECT_EQ(Read(kSample), kBody);
    EXPECT_EQ(o.State(), state::kInfected);
}

// Primary and secondary action are the same quarantine, and the first attempt has already failed.
// For a cookie the second attempt is turned into a deletion instead of repeating what cannot work,
// and actionTaken shows the 4 of a deletion.
TEST_F(ActionsTest, CookieQuarantinedTwiceIsDeleted) {
    Option(2, 1);
    Option(1, action::kMoveQuarantine); // no quarantine folder: fails
    Option(3, action::kMoveQuarantine);
    std::string cookie = std::string(kData) + "cookie.txt";
    TestObject& o = Object(cookie, kBody, objclass::kDiskFile, objkind::kCookie2);
    MalwarePtr d = Detection(Result(7, 0, "Spy", 1));
    o.ProcessMalware(d);
    EXPECT_EQ(d->Public().actionTaken, 4u);
    EXPECT_EQ(o.State(), state::kDeleted);
    EXPECT_FALSE(Exists(cookie));
}

TEST_F(ActionsTest, CategoryActionOfAResult) {
    // The slots receive the values 10 to 15 in this order, so the number returned below tells
    // which slot was read: 14, for example, is the slot for suspicious detections.
    const uint32_t entries[] = {slot::kPrimary, slot::kSpyware, slot::kAdware,
                                slot::kKind6,   slot::kSuspect, slot::kApplication};
    for (uint32_t i = 0; i < 6; ++i)
        session_->SetActionInt(entries[i], int32_t(10 + i));
    TestObject& o = Object(kSample, kBody);
    struct Case {
        uint32_t kind;
        const char* name;
        int action;
    } cases[] = {{1, "Virus", 10}, {3, "Suspicious", 14}, {6, "Joke", 13}, {6, "application.x", 15},
                 {7, "Spy", 11},   {7, "ADWARE.y", 12},   {9, "K9", 10},   {0, "", 10},
                 {12, "Other", 10}};
    for (const Case& c : cases)
        EXPECT_EQ(o.GetCategoryAction(Result(c.kind, 0, c.name)), c.action) << c.name;
}

TEST_F(ActionsTest, CounterUpdateByState) {
    TestObject& o = Object(kSample, kBody);
    struct Case {
        int32_t state;
        uint32_t word; // 0: nothing counted
    } cases[] = {{state::kDisinfected, 4}, {state::kRemoved, 4},
                 {state::kQuarantined, 8}, {state::kCopiedToQuarantine, 8},
                 {state::kDeleted, 6},     {state::kRenamed, 5},
                 {state::kMoved, 7},       {state::kCopied, 9},
                 {state::kInfected, 0},    {state::kClean, 0}};
    for (const Case& c : cases) {
        // The counters keep growing over the cases, and several states share a word: disinfected
        // and removed both add to 4. Each case is therefore compared with the values just before
        // it, and all ten words are checked to show that no other one moved.
        uint32_t before[10];
        for (uint32_t w = 0; w < 10; ++w)
            before[w] = Counter(123, w);
        o.ForceState(c.state);
        // The update reports success also for infected and clean, where it counts nothing.
        EXPECT_TRUE(CountActionResult(o, 2));
        for (uint32_t w = 0; w < 10; ++w)
            EXPECT_EQ(Counter(123, w), before[w] + (c.word && w == c.word ? 2u : 0u))
                << c.state << " word " << w;
    }
}

// Quarantine mode 0: quarantine files of the engine access layer.

class QuarantineFileTest : public ActionsTest {
protected:
    // The base setup comes first because the paths and options used here belong to the machine
    // root and session it prepares. Both folders are created in advance: a backup into a missing
    // folder fails. ManagerMode() is not called, which leaves these tests with quarantine files.
    void SetUp() override {
        ActionsTest::SetUp();
        std::filesystem::create_directories(Host("C:\\Quarantine"));
        std::filesystem::create_directories(Host("C:\\Backup"));
        TextOption(7, "C:\\Quarantine");
        TextOption(8, "C:\\Backup");
    }
};

TEST_F(QuarantineFileTest, QuarantineFileHoldsTheHeaderAndTheContent) {
    TestObject& o = Object(kSample, kBody);
    const uint8_t digest[4] = {0xde, 0xad, 0xbe, 0xef};
    // Only the first four bytes are given a pattern, enough to recognise the object's digest in
    // the header. A backup, in contrast, leaves these bytes zero.
    std::memcpy(o.Info().kindData.file.digest, digest, 4);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain", 1, 7));
    EXPECT_TRUE(Perform(o, d, action::kMoveQuarantine));
    EXPECT_FALSE(Exists(kSample));
    EXPECT_EQ(o.State(), state::kQuarantined);
    EXPECT_EQ(d->Public().actionState, 3u);
    EXPECT_EQ(d->Public().extra[kHandledWord], 1u);

    std::string file = OnlyFile("C:\\Quarantine");
    // The content is stored unchanged after the header.
    EXPECT_EQ(Read(file).substr(sizeof(QuarantineFileHeader)), kBody);
    QuarantineFileHeader h = Header(file);
    EXPECT_EQ(uint32_t(h.type), kQuarantineFileType);
    EXPECT_EQ(uint32_t(h.version1), 6u);
    // The time is that of the copy, so only a lower bound can be checked.
    EXPECT_GE(uint32_t(h.copyTime.wYear), 2024u);
    EXPECT_STREQ(h.fileName, "sample.exe");
    EXPECT_STREQ(h.folder, "C:\\Data");
    EXPECT_EQ(uint32_t(h.flags), 0x80000000u);
    // Value 2 of the definition files: the test signature file's date, 2026-12-16, in seconds.
    EXPECT_EQ(uint32_t(h.signatureFileNumber), 1797379200u);
    EXPECT_EQ(uint32_t(h.version2), 6u);
    char user[257] = {};
    // On input this is the size of the buffer in characters, terminator included. Asking Windows
    // for the name lets the test run under whatever account is in use.
    DWORD n = sizeof user;
    ASSERT_TRUE(GetUserNameA(user, &n));
    EXPECT_STREQ(h.userName, user);
    EXPECT_STREQ(h.engineVersion, "12.0");
    EXPECT_EQ(std::memcmp(h.digest, digest, 4), 0);
    EXPECT_EQ(uint32_t(h.one), 1u);
    EXPECT_EQ(uint32_t(h.suspicionLevel), 0u);
    EXPECT_TRUE(CountActionResult(o, 1));
    EXPECT_EQ(Counter(123, 8), 1u); // quarantined
}

// When the content is stored but the source can be deleted neither now nor at the restart, the
// quarantine file is kept and the action still succeeds. It is reported as a copy: state copied to
// quarantine, actionState 8. The error stays set in spite of the success, so it cannot serve as a
// test for failure.
TEST_F(QuarantineFileTest, SourceThatCannotBeDeletedIsOnlyCopied) {
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain"));
    StandIn("vrxvfs.dll", STANDIN_ANSWER, "VFSDelete", 5);
    EXPECT_TRUE(Perform(o, d, action::kMoveQuarantine));
    EXPECT_EQ(Read(kSample), kBody);
    EXPECT_EQ(o.State(), state::kCopiedToQuarantine);
    EXPECT_EQ(d->Public().actionState, 8u);
    EXPECT_EQ(o.Info().error, 0x10000032u); // the restart-time deletion is not available
    EXPECT_EQ(o.Info().restartNeeded, 0u);
    EXPECT_EQ(Read(OnlyFile("C:\\Quarantine")).substr(sizeof(QuarantineFileHeader)), kBody);
}

TEST_F(QuarantineFileTest, SourceDeletionScheduledForTheRestartCountsAsMoved) {
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain"));
    StandIn("vrxvfs.dll", STANDIN_ANSWER, "VFSDelete", 5);
    // The direct deletion fails as in the previous test; the only difference is that the restart
    // operation is accepted. That is enough to report a full quarantine and to leave no error
    // behind.
    StandIn("vrxscs.dll", STANDIN_ANSWER, "SCSSetOperationOnReboot", 65);
    EXPECT_TRUE(Perform(o, d, action::kMoveQuarantine));
    EXPECT_EQ(o.State(), state::kQuarantined);
    EXPECT_EQ(o.Info().error, 0u);
    EXPECT_EQ(o.Info().restartNeeded, 1u);
    EXPECT_EQ(d->Public().extra[kRestartNeededWord], 1u);
}

TEST_F(QuarantineFileTest, CopyToQuarantineKeepsTheSourceAndTellsTheSuspicionLevel) {
    struct Case {
        // Pairs of the detection's subtype and the level expected in the header: 2 gives 1, 6
        // gives 3, and 10 gives 0.
        uint32_t subtype, level;
    } cases[] = {{2, 1}, {6, 3}, {10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtype);
        // OnlyFile() accepts exactly one file, so the quarantine file of the previous case has to
        // go first.
        std::filesystem::remove_all(Host("C:\\Quarantine"));
        std::filesystem::create_directories(Host("C:\\Quarantine"));
        std::string path = std::string(kData) + "s" + std::to_string(c.subtype) + ".exe";
        TestObject& o = Object(path, kBody);
        MalwarePtr d = Detection(Result(3, c.subtype, "Suspicious.Gen"));
        EXPECT_TRUE(Perform(o, d, action::kCopyQuarantine));
        EXPECT_EQ(Read(path), kBody);
        EXPECT_EQ(o.State(), state::kCopiedToQuarantine);
        EXPECT_EQ(d->Public().actionState, 8u);
        QuarantineFileHeader h = Header(OnlyFile("C:\\Quarantine"));
        EXPECT_EQ(uint32_t(h.type), kQuarantineFileType);
        EXPECT_EQ(uint32_t(h.suspicionLevel), c.level);
    }
}

TEST_F(QuarantineFileTest, BackupBeforeDisinfection) {
    Option(5, 1);
    TestObject& o = Object(kSample, kBody);
    // Filling the digest with 0xAB makes the later check meaningful: zeros in the header then
    // prove that a backup does not take the digest over, instead of showing a field that was empty
    // anyway.
    std::memset(o.Info().kindData.file.digest, 0xAB, 16);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain", 1, 7));
    ASSERT_TRUE(d->NeedsBackup());
    EXPECT_TRUE(Perform(o, d, action::kDisinfect));
    EXPECT_EQ(o.State(), state::kRemoved);
    std::string backup = OnlyFile("C:\\Backup");
    QuarantineFileHeader h = Header(backup);
    EXPECT_EQ(uint32_t(h.type), kBackupFileType);
    // The OR of the four bytes is 0 only if each of them is 0.
    EXPECT_EQ(h.digest[0] | h.digest[1] | h.digest[2] | h.digest[3], 0);
    EXPECT_EQ(uint32_t(h.suspicionLevel), 0u);
    EXPECT_EQ(Read(backup).substr(sizeof h), kBody);
    EXPECT_TRUE(Files("C:\\Quarantine").empty());

    // The no-backup flag of the object skips it.
    TestObject& p = Object(std::string(kData) + "second.exe", kBody);
    p.SetNoBackupFlag(true);
    MalwarePtr e = Detection(Result(1, 1, "Virus.Plain", 1, 7));
    EXPECT_TRUE(Perform(p, e, action::kDelete));
    // The one file is the backup of the first object; the deletion of the second added none.
    EXPECT_EQ(Files("C:\\Backup").size(), 1u);
}

// The backup comes before any change to the file. If it cannot be written, both the disinfection
// and the deletion are refused, so the user does not lose a file without the copy that option 5
// asks for.
TEST_F(QuarantineFileTest, FailedBackupStopsTheDisinfection) {
    Option(5, 1);
    TextOption(8, "C:\\Missing");
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain", 1, 7));
    EXPECT_FALSE(Perform(o, d, action::kDisinfect));
    EXPECT_FALSE(Perform(o, d, action::kDelete));
    EXPECT_EQ(Read(kSample), kBody);
    EXPECT_EQ(o.State(), state::kInfected);
}

TEST_F(QuarantineFileTest, IncompleteQuarantineFileIsDeleted) {
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain"));
    StandIn("vrxvfs.dll", STANDIN_ANSWER, "VFSCopy", 4);
    EXPECT_FALSE(Perform(o, d, action::kMoveQuarantine));
    // Here the error of the copy itself is kept, unlike a plain copy into the copy folder, which
    // ends with 0x10000032. The unfinished file must be gone from the folder.
    EXPECT_EQ(o.Info().error, 0x10000004u);
    EXPECT_TRUE(Files("C:\\Quarantine").empty());
    EXPECT_EQ(Read(kSample), kBody);
    EXPECT_EQ(o.State(), state::kInfected);
    // The engine version belongs in the header: without it there is no quarantine file.
    StandIn("vrxvfs.dll", STANDIN_CLEAR, "VFSCopy", 0);
    StandIn("vrxavs.dll", STANDIN_ANSWER, "AVSGetConfigString", 3);
    EXPECT_FALSE(Perform(o, d, action::kMoveQuarantine));
    EXPECT_EQ(o.Info().error, 0x10000003u);
    EXPECT_TRUE(Files("C:\\Quarantine").empty());
    // Makes the engine version readable again, so the last refusal can only be due to the folder
    // option.
    StandIn("vrxavs.dll", STANDIN_CLEAR, "AVSGetConfigString", 0);
    // Without a quarantine folder nothing is available.
    TextOption(7, "");
    EXPECT_FALSE(d->CanQuarantine());
    EXPECT_FALSE(Perform(o, d, action::kMoveQuarantine));
}

// Quarantine mode 2: elements of the quarantine manager.

TEST_F(ActionsTest, ManagerQuarantineTakesWhatTheCleanRemoves) {
    ManagerMode();
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain", 1, 4242));
    // While the clean removes the file, the element takes it in as a component, and the element is
    // saved at the end. This order is visible in the recorded calls: the component is added,
    // committed and closed before QE_Save.
    EXPECT_TRUE(Perform(o, d, action::kMoveQuarantine));
    EXPECT_FALSE(Exists(kSample));
    EXPECT_EQ(o.State(), state::kQuarantined);
    EXPECT_EQ(d->Public().actionState, 3u);
    EXPECT_EQ(ManagerCalls(),
              "QE_Create QE_AddComponent QE_CommitComponent QE_CloseComponent QE_Save QE_Close ");

    // This has to stop the test on failure, because component 0 is read next.
    ASSERT_EQ(Components(), 1);
    int committed = 0, closed = 0;
    QELEMENT_COMPONENT_INFO c = Component(0, &committed, &closed);
    EXPECT_EQ(c.type, component::kFile);
    EXPECT_STREQ(c.file.path, kSample);
    EXPECT_EQ(c.file.relation, 1u);
    EXPECT_EQ(c.file.engine, 256u);
    EXPECT_EQ(c.file.security, nullptr); // the stand-in has no descriptors
    EXPECT_TRUE(committed);
    EXPECT_TRUE(closed);

    std::vector<QELEMENT_INFO> saved = Saved();
    ASSERT_EQ(saved.size(), 1u);
    const QELEMENT_INFO& info = saved[0];
    // A fixed number and not a sizeof: the size is part of the layout shared with the library, so
    // a changed structure shows up here.
    EXPECT_EQ(info.size, 6764u);
    EXPECT_STREQ(info.name, kSample);
    EXPECT_EQ(info.archiveMember, 0u);
    EXPECT_EQ(info.scanKindMask, uint32_t(session_->LockConfiguration()->AnalysisKindMask()));
    EXPECT_EQ(std::memcmp(&info.sessionId, &session_->SessionGuid(), sizeof(GUID)), 0);
    EXPECT_EQ(info.quarantineType, 1u);
    // This is the last argument given to Result() above, passed through the detection to the
    // element.
    EXPECT_EQ(info.engineId, 4242u);
    EXPECT_STREQ(info.malwareName, "Virus.Plain");
    // A quarantine that took the file away has 1 here; copies and backups have -2.
    EXPECT_EQ(info.moved, 1);
    EXPECT_GE(info.created.wYear, 2024);

    // The element's identifiers are the object's quarantine record.
    uint8_t id[16];
    std::memcpy(id, o.Info().quarantineRecord, 16);
    // The manager's test library hands out identifiers with the bytes 1 to 16, which makes a
    // missing or shifted copy easy to see.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(id[i], i + 1);
    EXPECT_STREQ(o.Info().kindData.file.quarantineId, ""); // only for suspicious detections
}

TEST_F(ActionsTest, ManagerCopyLeavesEveryItemInPlace) {
    ManagerMode();
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(6, 0, "Joke"));
    // A copy goes through the same component steps as a quarantine, but the source is left in
    // place. The element shows the difference by moved -2 and quarantine type 2.
    EXPECT_TRUE(Perform(o, d, action::kCopyQuarantine));
    EXPECT_EQ(Read(kSample), kBody);
    EXPECT_EQ(o.State(), state::kCopiedToQuarantine);
    EXPECT_EQ(d->Public().actionState, 8u);
    ASSERT_EQ(Components(), 1);
    int committed = 0, closed = 0;
    Component(0, &committed, &closed);
    EXPECT_TRUE(committed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(Saved().size(), 1u);
    EXPECT_EQ(Saved()[0].moved, -2);
    EXPECT_EQ(Saved()[0].quarantineType, 2u);
}

TEST_F(ActionsTest, ManagerQuarantineOfAnArchiveMemberStoresItsContent) {
    ManagerMode();
    std::string member = std::string(kData) + "member.exe";
    TestObject& o = Object(member, kBody, objclass::kDiskFile, objkind::kArchiveMember);
    MalwarePtr d = Detection(Result(3, 2, "Suspicious.Gen"));
    Option(1795, 1);
    EXPECT_TRUE(Perform(o, d, action::kMoveQuarantine));
    EXPECT_FALSE(Exists(member));
    EXPECT_EQ(o.State(), state::kQuarantined);
    // The summary is asked for after the save and before the close, while the element is still
    // open.
    EXPECT_EQ(ManagerCalls(), "QE_Create QE_AddComponent QE_CommitComponent QE_CloseComponent "
                              "QE_Save QE_GetSummaryInfo QE_Close ");
    ASSERT_EQ(Components(), 1);
    QELEMENT_COMPONENT_INFO c = Component(0);
    // A member is stored through the object's own content and not read again from its path; the
    // path is only recorded beside it.
    EXPECT_EQ(c.file.content, o.Content());
    EXPECT_STREQ(c.file.path, member.c_str());
    EXPECT_EQ(c.file.engine, 8u);
    EXPECT_EQ(c.file.heuristicLevel, 1u); // the detection's own fields follow
    ASSERT_EQ(Saved().size(), 1u);
    EXPECT_EQ(Saved()[0].archiveMember, 1u);
    EXPECT_EQ(Saved()[0].quarantineType, 6u);
    EXPECT_EQ(Saved()[0].engineId, 0u); // not written for quarantine type 6
    EXPECT_STREQ(Saved()[0].malwareName, "");
}

TEST_F(ActionsTest, ManagerQuarantineOfAMemberThatCannotBeDeletedIsOnlyCopied) {
    ManagerMode();
    std::string member = std::string(kData) + "member.exe";
    TestObject& o = Object(member, kBody, objclass::kDiskFile, objkind::kArchiveMember);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain"));
    StandIn("vrxvfs.dll", STANDIN_ANSWER, "VFSDelete", 5);
    // The element is complete before the member is deleted, so a failed deletion still leaves a
    // valid copy and the action succeeds as one. The error is the deletion's own, 0x10000005, and
    // not the 0x10000032 that a quarantine file reports in the same situation.
    EXPECT_TRUE(Perform(o, d, action::kMoveQuarantine));
    EXPECT_EQ(Read(member), kBody);
    EXPECT_EQ(o.State(), state::kCopiedToQuarantine);
    EXPECT_EQ(d->Public().actionState, 8u);
    EXPECT_EQ(o.Info().error, 0x10000005u);
}

TEST_F(ActionsTest, ManagerQuarantineKeepsAnItemTheElementCouldNotTake) {
    ManagerMode();
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain"));
    // The export takes the name of a manager call and the error it should give; 0 makes the call
    // work again. It can be fetched only after ManagerMode() has loaded the library.
    auto fail = Job<void (*)(const char*, int)>("QuarManagerJob_Fail");
    fail("MGC_QE_AddComponent", 87);
    EXPECT_FALSE(Perform(o, d, action::kMoveQuarantine));
    fail("MGC_QE_AddComponent", 0);
    EXPECT_EQ(Read(kSample), kBody); // the clean was told to keep it
    EXPECT_NE(o.State(), state::kQuarantined);
    EXPECT_EQ(Saved().size(), 0u);
}

TEST_F(ActionsTest, ManagerQuarantineOfAMemberKeepsItWhenTheSaveFails) {
    ManagerMode();
    std::string member = std::string(kData) + "member.exe";
    TestObject& o = Object(member, kBody, objclass::kDiskFile, objkind::kArchiveMember);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain"));
    auto fail = Job<void (*)(const char*, int)>("QuarManagerJob_Fail");
    // The component is stored without trouble and only the save fails. The member may be deleted
    // only after a successful save, so it must survive here, and the element must be closed all
    // the same.
    fail("MGC_QE_Save", 87);
    EXPECT_FALSE(Perform(o, d, action::kMoveQuarantine));
    fail("MGC_QE_Save", 0);
    EXPECT_EQ(Read(member), kBody); // nothing stored, so the member stays
    EXPECT_NE(o.State(), state::kQuarantined);
    EXPECT_EQ(ManagerCalls(), "QE_Create QE_AddComponent QE_CommitComponent QE_CloseComponent "
                              "QE_Save QE_Close ");
}

TEST_F(ActionsTest, ManagerRecordsTheSuspiciousElementsIdentifierAndDigest) {
    ManagerMode();
    auto summary = std::make_unique<QELEMENT_SUMMARY_INFO>();
    std::memset(summary.get(), 0, sizeof *summary);
    // The structure carries its own size, as the element information does. It is zeroed first so
    // that the parts not filled here have a known value.
    summary->size = sizeof *summary;
    std::strcpy(summary->identifier, "{01020304-0506-0708-090A-0B0C0D0E0F10}");
    // The digest arrives as 32 hexadecimal digits without a terminator. Two digits make one byte,
    // so "00112233" starts the 16 bytes expected below with 0x00, 0x11, 0x22, 0x33.
    std::memcpy(summary->digest, "00112233445566778899aabbccddeeff", 32);
    Job<void (*)(const void*, unsigned)>("QuarManagerJob_SetSummary")(summary.get(),
                                                                      sizeof *summary);
    Option(1040, 1);
    TestObject& o = Object(kSample, kBody);
    // The identifier and digest are recorded for suspicious detections, so both the object's state
    // and the detection are made suspicious here.
    o.ForceState(state::kSuspicious);
    MalwarePtr d = Detection(Result(3, 2, "Suspicious.Gen")); // severity 4
    EXPECT_TRUE(Perform(o, d, action::kCopyQuarantine));
    EXPECT_STREQ(o.Info().kindData.file.quarantineId, "{01020304-0506-0708-090A-0B0C0D0E0F10}");
    const uint8_t want[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(std::memcmp(o.Info().kindData.file.digest, want, 16), 0);
}

TEST_F(ActionsTest, ManagerRefusesObjectsOverTheSizeLimit) {
    ManagerMode();
    // The limit is in bytes and inclusive: 11 bytes are refused and 10 are accepted. The refusal
    // comes before the manager is called, as the empty call list shows.
    Option(1810, 10);
    TestObject& big = Object(std::string(kData) + "big.exe", std::string(11, 'x'));
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain"));
    EXPECT_FALSE(Perform(big, d, action::kCopyQuarantine));
    EXPECT_EQ(ManagerCalls(), "");
    TestObject& fits = Object(std::string(kData) + "fits.exe", std::string(10, 'x'));
    EXPECT_TRUE(Perform(fits, d, action::kCopyQuarantine));
}

TEST_F(ActionsTest, DefaultSizeLimitIsTenMebibytes) {
    ManagerMode();
    // 0xA00001 is 10 * 1024 * 1024 + 1, one byte over the limit that holds when option 1810 is not
    // set.
    TestObject& big = Object(std::string(kData) + "big.exe", std::string(0xA00001, 'x'));
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain"));
    EXPECT_FALSE(Perform(big, d, action::kCopyQuarantine));
    EXPECT_EQ(ManagerCalls(), "");
}

TEST_F(ActionsTest, ManagerErrorsAreKeptInTheirFamily) {
    ManagerMode();
    auto fail = Job<void (*)(const char*, int)>("QuarManagerJob_Fail");
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain"));
    // Errors of the manager get the family 0x40000000 in place of the one they came with:
    // 0x20001401 becomes 0x40001401, and the plain code 87, which is 0x57, becomes 0x40000057. The
    // engine libraries use 0x10000000, so the error tells which side failed.
    fail("MGC_QE_Create", 0x20001401);
    EXPECT_FALSE(Perform(o, d, action::kCopyQuarantine));
    EXPECT_EQ(o.Info().error, 0x40001401u);
    fail("MGC_QE_Create", 0);
    fail("MGC_QE_Save", 87);
    EXPECT_FALSE(Perform(o, d, action::kCopyQuarantine));
    EXPECT_EQ(o.Info().error, 0x40000057u);
    EXPECT_EQ(Job<int (*)()>("QuarManagerJob_OpenElements")(), 0); // closed after all
    fail("MGC_QE_Save", 0);
    // A failing close also fails the action, although the save before it went through, and the
    // object stays infected.
    fail("MGC_QE_Close", 0x20000C06);
    EXPECT_FALSE(Perform(o, d, action::kCopyQuarantine));
    EXPECT_EQ(o.Info().error, 0x40000C06u);
    EXPECT_EQ(o.State(), state::kInfected);
    // A quarantine through the manager needs the capability to delete.
    fail("MGC_QE_Close", 0);
    // Moving into the quarantine ends with the removal of the source, so it depends on the same
    // flag as a deletion. The failures are cleared first, so that this flag is the only obstacle.
    o.SetCapabilities(true, false, true);
    EXPECT_FALSE(Perform(o, d, action::kMoveQuarantine));
    EXPECT_EQ(Read(kSample), kBody);
}

TEST_F(ActionsTest, ManagerBackupBeforeDeletionKeepsTheFileForTheDeletion) {
    ManagerMode();
    Option(5, 1);
    TestObject& o = Object(kSample, kBody);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain"));
    EXPECT_TRUE(Perform(o, d, action::kDelete));
    EXPECT_FALSE(Exists(kSample));
    EXPECT_EQ(o.State(), state::kDeleted);
    ASSERT_EQ(Saved().size(), 1u);
    // The backup is stored as a copy, so the file is still there for the deletion that follows; a
    // backup that took it away would leave the deletion nothing to work on.
    EXPECT_EQ(Saved()[0].moved, -2);
}

TEST_F(ActionsTest, CleanedQuarantineElementIsStoredBack) {
    ManagerMode();
    auto fail = Job<void (*)(const char*, int)>("QuarManagerJob_Fail");
    const GUID id{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    std::string file = std::string(kData) + "element.bin";
    TestObject& e = Object(file, kBody, objclass::kQuarantineElement, objkind::kQuarantineElement);
    MalwarePtr d = Detection(Result(1, 1, "Virus.Plain"));
    // The name is passed in UTF-8, where the two bytes C3 A9 are one accented letter; the element
    // expects it as the single byte E9. The content goes into an existing element, so
    // QE_InitUpdate and QE_CommitUpdate take the places of QE_Create and QE_Save.
    EXPECT_TRUE(StoreBackQuarantineElement(e, *d, id, "element \xc3\xa9.bin", true));
    EXPECT_EQ(e.State(), state::kQuarantineStoredBack);
    EXPECT_EQ(ManagerCalls(), "QE_InitUpdate QE_AddComponent QE_CommitComponent "
                              "QE_CloseComponent QE_CommitUpdate QE_Close ");
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("MGC_QE_InitUpdate", args));
    EXPECT_EQ(args[1], 0); // a new content, not a copy of the stored one
    ASSERT_EQ(Saved().size(), 1u);
    EXPECT_STREQ(Saved()[0].name, "element \xe9.bin"); // the display name in the ANSI code page
    EXPECT_EQ(Saved()[0].archiveMember, 1u);

    // Refusals: no update element, or a commit that fails (cancelled, no store-back).
    TestObject& f = Object(std::string(kData) + "second.bin", kBody, objclass::kQuarantineElement,
                           objkind::kQuarantineElement);
    fail("MGC_QE_InitUpdate", 2);
    EXPECT_FALSE(StoreBackQuarantineElement(f, *d, id, "second.bin", false));
    EXPECT_EQ(f.Info().error, 0x40000002u);
    fail("MGC_QE_InitUpdate", 0);
    fail("MGC_QE_CommitUpdate", 13);
    // Forgets the calls of the attempts above, so the list checked below belongs to this one
    // alone.
    ea_rec_reset();
    EXPECT_FALSE(StoreBackQuarantineElement(f, *d, id, "second.bin", false));
    EXPECT_EQ(f.Info().error, 0x4000000Du);
    // A failed commit must be followed by a cancel before the close, so that the update is given
    // up and the element is still released.
    EXPECT_EQ(ManagerCalls(), "QE_InitUpdate QE_AddComponent QE_CommitComponent "
                              "QE_CloseComponent QE_CommitUpdate QE_CancelUpdate QE_Close ");
    EXPECT_EQ(f.State(), state::kInfected);
    // A close that finds the stored element gone is accepted.
    fail("MGC_QE_CommitUpdate", 0);
    // The same call failing with 0x20000C06 makes a quarantine copy fail; the code 2 is let
    // through here because the update has already been committed.
    fail("MGC_QE_Close", 2);
    TestObject& g = Object(std::string(kData) + "third.bin", kBody, objclass::kQuarantineElement,
                           objkind::kQuarantineElement);
    EXPECT_TRUE(StoreBackQuarantineElement(g, *d, id, "third.bin", false));
    EXPECT_EQ(g.State(), state::kQuarantineStoredBack);
}

} // namespace
} // namespace malwaretest
