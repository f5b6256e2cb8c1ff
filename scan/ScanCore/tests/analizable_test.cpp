// The analysable object base: the state setter and its merge rules, the capability mask, and
// the detection passes over the real antiviral, cleaning and file-scanning stand-ins.
#include "objects_fixture.h"

namespace {

using namespace objtest;
using scancore::state::kPending;
using scancore::state::kRemoved;

// Stored under option 1 by the tests that run the follow-up cycle and expect the object to stay
// infected, in state 4098, rather than be acted on.
constexpr int32_t kIgnoreAction = 1;

// Adds nothing to the shared fixture; the separate type only gives these tests a suite name of
// their own in gtest.
class AnalizableTest : public ObjectsTest {};

// Each row starts an object in one state, asks for another and checks the answer: true means the
// new state was taken, false that the old one stayed. The rules are not a plain ordering of
// numbers. From 2 the object may still go to 4098 but not to 4097, while 3, 4 and the 8193 and
// 8197 rows refuse what is asked of them.
TEST_F(AnalizableTest, StateSetterKeepsActionStatesAndNeverCleansAnInfectedObject) {
    struct Case {
        int32_t from, to;
        bool taken;
    } cases[] = {
        {4096, 4097, true},
        {4097, 4099, true},
        {4098, 4097, false},
        {4098, 4096, false},
        {2, 4097, false},
        {2, 4098, true},
        {2, 4, true},
        {kPending, 4098, true},
        {4099, 3, true},
        {4098, kRemoved, true},
        {3, 4098, false},
        {4, 4098, false},
        {kRemoved, 4097, false},
        {8193, 4097, false},
        {8197, 4098, false},
    };
    EA_WORD vf = Open("C:\\Data\\clean.txt");
    for (const Case& c : cases) {
        // A new object for each row keeps the state of one row out of the next; all of them share
        // the one open file.
        TestObject o(vf, *session_, *notifier_);
        o.Force(c.from);
        EXPECT_EQ(o.SetState(c.to), c.taken) << c.from << " -> " << c.to;
        int32_t now = c.taken ? c.to : c.from;
        EXPECT_EQ(o.State(), now) << c.from << " -> " << c.to;
        // The published result equals the state except for kRemoved, which is published as 4. The
        // row 4098 -> kRemoved therefore ends with State() at kRemoved and Info().result at 4.
        EXPECT_EQ(o.Info().result, now == kRemoved ? 4u : uint32_t(now));
    }
}

// Merging does not simply copy the child's state or take the larger number. A container at 4097
// becomes 4098 through a child at 4099, and 2 through a child at 3 or 8193. A container at 4099 is
// not lowered by a child at 4097, and a pending child leaves 4096 as it was.
TEST_F(AnalizableTest, ContainerMergeAndClosingStates) {
    struct Merge {
        int32_t container, child, after;
    } merges[] = {
        {4099, 4097, 4099},     {4097, 3, 2},       {4097, 4099, 4098}, {4098, 2, 4098},
        {4096, kPending, 4096}, {4097, 4098, 4098}, {4097, 8193, 2},    {4096, 4096, 4096},
    };
    EA_WORD vf = Open("C:\\Data\\clean.txt");
    for (const Merge& m : merges) {
        TestObject o(vf, *session_, *notifier_);
        o.Force(m.container);
        o.MergeChildState(m.child);
        EXPECT_EQ(o.State(), m.after) << m.container << " + " << m.child;
    }
    // Closing maps a state to a final one without needing an object: 4096 ends as 4097, 4099 and
    // kPending end as 4098, and 3 and 8193 end as 2. The values 4097, 4098 and 2 map to
    // themselves.
    struct Close {
        int32_t state, closing;
    } closes[] = {{4096, 4097},     {4097, 4097}, {4098, 4098}, {4099, 4098},
                  {kPending, 4098}, {2, 2},       {3, 2},       {8193, 2}};
    for (const Close& c : closes)
        EXPECT_EQ(Analizable::ClosingState(c.state), c.closing) << c.state;
}

// The mask starts at 0x88 and each engine bit adds its own part: bit 1 adds 0x01, bit 2 adds 0x06
// and bit 4 adds 0x10. All three give 0x88 + 0x01 + 0x06 + 0x10 = 0x9F.
TEST_F(AnalizableTest, CapabilityMaskFollowsTheEngineBits) {
    struct Case {
        int bits; // -1: the information cannot be read
        uint32_t mask;
    } cases[] = {{0, 0x88}, {1, 0x89}, {2, 0x8E}, {4, 0x98}, {7, 0x9F}, {-1, 0x9F}};
    for (const Case& c : cases) {
        EA_WORD vf = Open("C:\\Data\\clean.txt");
        // The -1 row leaves item 210 unset, so the read fails. The expected mask is then 0x9F, the
        // same as with all three bits set: a failed read withholds no capability.
        if (c.bits >= 0)
            InfoInt(vf, 210, c.bits);
        TestObject o(vf, *session_, *notifier_);
        o.ReadCapabilities();
        EXPECT_EQ(o.CapabilityMask(), c.mask) << c.bits;
    }
}

TEST_F(AnalizableTest, WithoutFollowUpCyclesTheDetectionIsStillReportedUnhandled) {
    // With option 1039 at 0 no follow-up cycle runs. The detection must still reach the final
    // state and the single report, which is what the expectations below separate from the
    // detection pass.
    Set(1039, 0);
    AnalizablePtr o = CreateFileAnalizable(Open("C:\\Data\\eicar.com"), *session_, *notifier_,
                                           nullptr, objclass::kDiskFile, 0, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Analyse(), 0);
    EXPECT_EQ(o->State(), 4098);
    EXPECT_EQ(seen_.detections, 0); // no detection pass was reported
    ASSERT_EQ(seen_.reports.size(), 1u);
    EXPECT_EQ(seen_.reports[0].count, 1u);
    EXPECT_EQ(seen_.reports[0].chain, std::vector<std::string>{testpatterns::kNameTestFile});
    EXPECT_EQ(seen_.reports[0].result, 4098u);
}

TEST_F(AnalizableTest, FollowUpCycleReportsTheDetectionPassAndCountsIt) {
    // Option 1039 is left alone here, unlike in the test above, so the follow-up cycle runs and
    // one detection pass is reported.
    Set(1, kIgnoreAction);
    AnalizablePtr o = CreateFileAnalizable(Open("C:\\Data\\one.txt"), *session_, *notifier_,
                                           nullptr, objclass::kDiskFile, 0, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Analyse(), 0);
    EXPECT_EQ(o->State(), 4098);
    EXPECT_TRUE(o->Ignored());
    EXPECT_EQ(seen_.detections, 1);
    ASSERT_EQ(seen_.reports.size(), 1u);
    EXPECT_EQ(seen_.reports[0].chain, std::vector<std::string>{testpatterns::kNameOne});
    // Disk files count in the block at word 123: analysed (+0) and infected (+1).
    const CountersRecord& counters = notifier_->Counters();
    // The index is the word number less 3, so word 123 is blocks[120] and word 124 is blocks[121].
    EXPECT_EQ(counters.blocks[123 - 3], 1u);
    EXPECT_EQ(counters.blocks[124 - 3], 1u);
}

// Without a signature file the antiviral cannot start: the object ends with the engine access
// code, unreported, and is counted as not analysed. Once the file is back the next object is
// analysed.
TEST_F(AnalizableTest, AnObjectTheEngineCannotTakeIsCountedAsNotAnalysed) {
    // The file has to go before the first analysis, because the engine start that needs it must
    // fail during that call.
    std::filesystem::remove(root_.host(install_ + "klt.sig"));
    AnalizablePtr o = CreateFileAnalizable(Open("C:\\Data\\clean.txt"), *session_, *notifier_,
                                           nullptr, objclass::kDiskFile, 0, 0);
    int error = o->Analyse();
    // Only the top four bits are checked, so any code of the form 0x1xxxxxxx passes; the exact
    // code is compared with FirstFailure() below.
    EXPECT_EQ(uint32_t(error) & 0xF0000000u, 0x10000000u) << std::hex << error;
    EXPECT_TRUE(seen_.reports.empty());
    EXPECT_EQ(notifier_->Counters().notAnalysed, 1u);
    EXPECT_EQ(notifier_->NotAnalysedObjects(), 1u);
    EXPECT_EQ(notifier_->FirstFailure(), error);
    EXPECT_EQ(notifier_->AnalysedObjects(), 0u);

    Put(install_ + "klt.sig", testpatterns::test_sigfile());
    // The same session and notifier are used again. This shows that a failed engine start is not
    // remembered, and that the counters add up: one object analysed, and still one not analysed.
    o = CreateFileAnalizable(Open("C:\\Data\\clean.txt"), *session_, *notifier_, nullptr,
                             objclass::kDiskFile, 0, 0);
    EXPECT_EQ(o->Analyse(), 0);
    EXPECT_EQ(notifier_->AnalysedObjects(), 1u);
    EXPECT_EQ(notifier_->NotAnalysedObjects(), 1u);
    EXPECT_EQ(notifier_->Counters().blocks[123 - 3], 1u);
}

TEST_F(AnalizableTest, TraceAnswer148IsNoErrorOtherAnswersAre) {
    session_->Scs();
    struct Case {
        long long answer; // -1: the stand-in's own answer (no trace)
        // An answer that counts as an error comes back with 0x10000000 added, so 5 becomes
        // 0x10000005; 148 becomes 0.
        uint32_t error;
    } cases[] = {{-1, 0}, {148, 0}, {5, 0x10000005}};
    for (const Case& c : cases) {
        seen_.reports.clear();
        // Needed in every round: it drops the answer set for the previous row and the earlier
        // calls, without which the call count of 1 expected below would fail from the second row
        // on.
        Control("vrxscs.dll", "vrxscs_TestControl", STANDIN_RESET, nullptr);
        if (c.answer >= 0)
            Control("vrxscs.dll", "vrxscs_TestControl", STANDIN_ANSWER, "SCSDetectMalwareTrace",
                    c.answer);
        AnalizablePtr o = CreateFileAnalizable(Open("C:\\Data\\clean.txt"), *session_, *notifier_,
                                               nullptr, objclass::kDiskFile, 0, 0);
        EXPECT_EQ(o->Analyse(), int(c.error)) << c.answer;
        // A trace error does not touch the verdict: with answer 5 the object still ends at 4097,
        // and the code shows only in the return value and the report.
        EXPECT_EQ(o->State(), 4097);
        EXPECT_EQ(Control("vrxscs.dll", "vrxscs_TestControl", STANDIN_CALL_COUNT,
                          "SCSDetectMalwareTrace"),
                  1);
        ASSERT_EQ(seen_.reports.size(), 1u);
        EXPECT_EQ(seen_.reports[0].error, c.error);
    }
}

// The limit is inclusive: with 100, a file of 100 bytes is checked and one of 101 is not. A limit
// of 0 does not mean unlimited, since 10 bytes are checked but 0xA00001 bytes, one more than 10
// MiB, are not.
TEST_F(AnalizableTest, HiddenCheckSkipsObjectsLargerThanTheSizeLimit) {
    struct Case {
        int limit;
        size_t size;
        bool hidden;
    } cases[] = {{100, 100, true}, {100, 101, false}, {0, 10, true}, {0, 0xA00001, false}};
    Set(1809, 2);
    for (const Case& c : cases) {
        seen_.reports.clear();
        Set(1810, uintptr_t(c.limit));
        Put("C:\\Data\\sized.bin", std::string(c.size, 'x'));
        EA_WORD vf = Open("C:\\Data\\sized.bin");
        InfoInt(vf, 0, 47); // a format of file kind 2
        InfoInt(vf, 14, 1); // the engine access layer's hidden-object indicator
        InfoText(vf, 18, "0123456789abcdef");
        AnalizablePtr o =
            CreateFileAnalizable(vf, *session_, *notifier_, nullptr, objclass::kDiskFile, 0, 0);
        // Guards the setup: the rows are only meaningful for an object of file kind 2.
        ASSERT_EQ(o->GetFileKind(), 2);
        EXPECT_EQ(o->Analyse(), 0);
        EXPECT_EQ(o->State(), c.hidden ? 4099 : 4097) << c.limit << " " << c.size;
        ASSERT_EQ(seen_.reports.size(), 1u);
        EXPECT_EQ(seen_.reports[0].count, c.hidden ? 1u : 0u);
    }
}

// A result handed over before Analyse() decides the final state by its kind alone, as the file is
// the same in each row. Kinds 2 and 13 share state 8196. A report is still sent, with a count of
// 0.
TEST_F(AnalizableTest, ResultKindsThatCannotBeAnalysedEndWithoutDetection) {
    struct Case {
        uint32_t kind;
        int32_t state;
    } cases[] = {{2, 8196}, {10, 8194}, {11, 8193}, {12, 8195}, {13, 8196}};
    for (const Case& c : cases) {
        // Resets the whole record, not just the reports, because the number of detection passes is
        // checked for each row too.
        seen_ = Seen{};
        AnalizablePtr o = CreateFileAnalizable(Open("C:\\Data\\clean.txt"), *session_, *notifier_,
                                               nullptr, objclass::kDiskFile, 0, 0);
        MalwareInfo known{};
        known.kind = c.kind;
        o->SetKnownResult(known, 0, 0);
        EXPECT_EQ(o->Analyse(), 0);
        EXPECT_EQ(o->State(), c.state) << c.kind;
        EXPECT_EQ(seen_.detections, 0);
        ASSERT_EQ(seen_.reports.size(), 1u);
        EXPECT_EQ(seen_.reports[0].count, 0u);
        EXPECT_EQ(seen_.reports[0].result, uint32_t(c.state));
    }
}

TEST_F(AnalizableTest, PendingResultWhoseTextIsInTheSecondSetEndsClean) {
    Set(1, kIgnoreAction);
    // The explicit \0 and the literal's own terminator give two zero bytes, an empty string that
    // closes the list. It is static because the option carries only the address, so the text must
    // stay in place while the session may read it.
    static const char list[] = "released-element\0";
    Set(2057, uintptr_t(list));
    struct Case {
        const char* text;
        int32_t state;
        size_t chain;
    } cases[] = {{"released-element", 4097, 0}, {"another-element", 4098, 1}};
    for (const Case& c : cases) {
        seen_ = Seen{};
        EA_WORD vf = Open("C:\\Data\\clean.txt");
        // This text alone differs between the rows: it matches the list entry in the first and not
        // in the second.
        InfoText(vf, 23, c.text);
        AnalizablePtr o =
            CreateFileAnalizable(vf, *session_, *notifier_, nullptr, objclass::kDiskFile, 0, 0);
        MalwareInfo known{};
        known.kind = 1;
        known.subtype = 1;
        std::strcpy(known.name, "Trojan.Known.Result");
        known.engineId = 77;
        o->SetKnownResult(known, 36904, 1);
        EXPECT_EQ(o->Analyse(), 0);
        EXPECT_EQ(o->State(), c.state) << c.text;
        ASSERT_EQ(seen_.reports.size(), 1u);
        EXPECT_EQ(seen_.reports[0].chain.size(), c.chain);
        // A released result is also wiped from the object's information: the kind goes from the 1
        // set above to 0, along with the empty chain.
        EXPECT_EQ(o->Info().engineResultKind, c.chain ? 1u : 0u);
    }
}

} // namespace
