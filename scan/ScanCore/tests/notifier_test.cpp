// The run's notifier: which messages reach the caller under a mask, the sticky stop request,
// the counters record and the counters library, the progress of items and nested levels, and
// the detail buffer of an object result.
#include "notify_fixture.h"

#include "malware/malware.h"
#include "objects/analizable.h"

#include "standin_control.h"

#include <thread>

namespace {

using namespace scancore;
using notifytest::Seen;

// An analysable object that only answers its counter block and counter code.
class CountedObject : public Analizable {
public:
    CountedObject(AnalysisSystem& s, AnalysisNotifier& n, uint32_t base, uint32_t code)
        : Analizable(0, s, n, nullptr, objclass::kDiskFile, objkind::kPlainFile, 0), base_(base),
          code_(code) {}
    // The base selects a block of counter words rather than a single word: 33 leads to the words
    // from 30 on, and 123 to those from 120 on.
    uint32_t GetCounterBase() override { return base_; }
    // This code concerns the counters library. With kNone the library gets no count under a code
    // of the object's own, while the words of the counters record are still raised.
    uint32_t GetReportCategory() override { return code_; }
    uint32_t GetObjectAnswers() override { return 0; }

private:
    uint32_t base_, code_;
};

class CountedMalware : public Malware {
public:
    CountedMalware(AnalysisSystem& s, int category, uint32_t code)
        : Malware(s), category_(category), code_(code) {}
    // The category picks the word within the object's block, counted from word 10: category 4
    // raises word 14.
    int GetCategory() override { return category_; }
    uint32_t GetCounterCode() override { return code_; }

private:
    int category_;
    uint32_t code_;
};

// Message bits the caller can mask. Bit 4, the question, is left out because Ask reaches the
// caller even under mask 0.
constexpr uint32_t kAll = 1 | 2 | 16 | 32 | 64 | 128 | 512;

class NotifierTest : public notifytest::SessionTest {
protected:
    // The order matters: the callback options are set on the open session, and the notifier is
    // built on that session. A second call replaces the session first, so a test that loops must
    // reset notifier_ beforehand. The returned reference ends with that reset.
    AnalysisNotifier& Make(uint32_t mask, const std::string& product = "1000") {
        Open(product);
        Listen(mask);
        notifier_ = std::make_unique<AnalysisNotifier>(*session_);
        return *notifier_;
    }
    // The notifier was built on the session, so it has to go before the base class drops the
    // session.
    void TearDown() override {
        notifier_.reset();
        SessionTest::TearDown();
    }
    std::unique_ptr<AnalysisNotifier> notifier_;
};

TEST_F(NotifierTest, MaskZeroLetsOnlyTheQuestionThrough) {
    AnalysisNotifier& n = Make(0);
    AnalizableInfo info{};
    uint8_t data[52] = {7};
    EXPECT_TRUE(n.SendEvent(event::kBegin, 0));
    EXPECT_TRUE(n.ItemBegin(7));
    EXPECT_TRUE(n.ObjectBegins());
    EXPECT_TRUE(n.SetCurrentObject("C:\\a.txt"));
    EXPECT_TRUE(n.CountAnalysedAt(3, counter::kNone));
    EXPECT_TRUE(n.SetLevelProgress(50));
    EXPECT_TRUE(n.ReportObject(&info, nullptr));
    EXPECT_TRUE(n.ReportResult(&info, 0, nullptr, nullptr, nullptr));
    n.Notice(5);
    EXPECT_TRUE(n.ItemDone());
    EXPECT_TRUE(n.ItemEnd(7));
    // With its message masked off, AskYesNo cannot get an answer and falls back to false, unlike
    // the calls above, which answer true for continue.
    EXPECT_FALSE(n.AskYesNo());
    uint32_t action = 2;
    bool all = true;
    // The callback answers through the record and returns 0 to continue; a nonzero return would be
    // taken as a stop request, whatever the record holds.
    caller_.answer = [](int message, void* record) {
        if (message == msg::kQuestion) {
            static_cast<QuestionRecord*>(record)->action = 4;
            static_cast<QuestionRecord*>(record)->flag = 1;
        }
        return 0;
    };
    EXPECT_TRUE(n.Ask(&info, data, 9, 0x0D, action, all));
    // Callback keeps its copy of the record before it runs answer, so the copy shows the proposed
    // action 2, while the caller's 4 is seen only in the variable passed to Ask.
    std::vector<Seen> seen = caller_.Seen_();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, msg::kQuestion);
    EXPECT_EQ(seen[0].size, sizeof(QuestionRecord));
    EXPECT_EQ(seen[0].a, 9u);
    EXPECT_EQ(seen[0].b, 2u); // the asker's proposal goes out
    EXPECT_EQ(seen[0].allowed, 0x0Du);
    EXPECT_EQ(seen[0].data52[0], 7);
    EXPECT_EQ(action, 4u);
    EXPECT_TRUE(all);
}

// The default callback leaves the record untouched. The proposed action therefore comes back as 3,
// but the flag passed in as true returns as false: it is an output of Ask and not a default the
// asker can set.
TEST_F(NotifierTest, QuestionWithoutAnAnswerKeepsTheDefaults) {
    AnalysisNotifier& n = Make(0);
    AnalizableInfo info{};
    uint32_t action = 3;
    bool all = true;
    EXPECT_TRUE(n.Ask(&info, nullptr, 1, 0xFF, action, all));
    EXPECT_EQ(action, 3u);
    EXPECT_FALSE(all);
}

TEST_F(NotifierTest, AStopAnswerIsStickyForTheRestOfTheRun) {
    AnalysisNotifier& n = Make(kAll);
    // Only the counters message is answered with a stop. The begin event therefore still succeeds,
    // and ObjectBegins, which sends the counters, is the call that sets the stop.
    caller_.answer = [](int message, void*) { return message == msg::kCounters ? 1 : 0; };
    EXPECT_TRUE(n.SendEvent(event::kBegin, 0));
    EXPECT_FALSE(n.ObjectBegins());
    EXPECT_TRUE(n.Stopped());
    caller_.answer = nullptr; // the caller answers continue from now on
    AnalizableInfo info{};
    uint32_t action = 1;
    bool all = false;
    // The callback would now answer 0, so a false from here on can come only from the stop kept in
    // the notifier.
    EXPECT_FALSE(n.SendEvent(event::kEnd, 0));
    EXPECT_FALSE(n.ItemBegin(7));
    EXPECT_FALSE(n.ItemEnd(7));
    EXPECT_FALSE(n.SetCurrentObject("x"));
    EXPECT_FALSE(n.ReportObject(&info, nullptr));
    EXPECT_FALSE(n.ReportResult(&info, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(n.Ask(&info, nullptr, 1, 0xFF, action, all));
    EXPECT_FALSE(n.AskYesNo());
    // Masked off, the item and report messages still answer the stop; the others continue.
    ASSERT_EQ(Set(8194, 0), 0);
    // The mask was changed after the notifier was built and takes effect at once: SendEvent
    // answered false above and answers true below. The mask is thus looked up during the run and
    // not fixed at construction.
    EXPECT_FALSE(n.ItemBegin(7));
    EXPECT_FALSE(n.ItemEnd(7));
    EXPECT_FALSE(n.ReportObject(&info, nullptr));
    EXPECT_FALSE(n.ReportResult(&info, 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(n.SendEvent(event::kEnd, 0));
    EXPECT_TRUE(n.ObjectEnds());
    EXPECT_TRUE(n.SetCurrentObject("y"));
    EXPECT_TRUE(n.CountAnalysedAt(3, counter::kNone));
    EXPECT_TRUE(n.SetLevelProgress(10));
    EXPECT_TRUE(n.ItemDone());
}

TEST_F(NotifierTest, NoticeAnswersAndThrownExceptionsDoNotStop) {
    AnalysisNotifier& n = Make(kAll);
    // Returns a stop value for the notice and throws for other messages. The notifier must ignore
    // the first and catch the second, treating it as continue.
    caller_.answer = [](int message, void*) -> int {
        if (message == msg::kNotice)
            return 1;
        throw 42;
    };
    n.Notice(36904);
    EXPECT_FALSE(n.Stopped());
    EXPECT_TRUE(n.SendEvent(event::kWarning, 2));
    EXPECT_TRUE(n.ObjectBegins());
    EXPECT_FALSE(n.Stopped());
    ASSERT_EQ(caller_.Of(msg::kNotice).size(), 1u);
    EXPECT_EQ(caller_.Of(msg::kNotice)[0].a, 36904u);
    // The event is on record although its callback threw, because Caller keeps the message before
    // it calls answer.
    ASSERT_EQ(caller_.Of(msg::kEvent).size(), 1u);
    EXPECT_EQ(caller_.Of(msg::kEvent)[0].a, 3u);
    EXPECT_EQ(caller_.Of(msg::kEvent)[0].b, 2u);
}

// The flag goes out as 1 and the caller may clear it. Left at 1 with bit 32 in the mask, two
// messages arrive; cleared to 0, or with bit 32 masked off, the detection arrives alone.
TEST_F(NotifierTest, AKeptDetectionFlagIsFollowedByNotice0x20001) {
    struct Case {
        uint32_t mask;
        uint32_t answerFlag; // what the caller leaves in the flag word
        size_t notices;
    } cases[] = {{kAll, 1, 1}, {kAll, 0, 0}, {kAll & ~32u, 1, 0}};
    for (const Case& c : cases) {
        AnalysisNotifier& n = Make(c.mask);
        caller_.Clear();
        caller_.answer = [&](int message, void* record) {
            if (message == msg::kDetection)
                static_cast<DetectionReport*>(record)->flag = c.answerFlag;
            return 0;
        };
        AnalizableInfo info{};
        MalwareDetectionRecord detail{};
        EXPECT_TRUE(n.ReportObject(&info, &detail));
        std::vector<Seen> seen = caller_.Seen_();
        ASSERT_EQ(seen.size(), 1 + c.notices) << c.mask << " " << c.answerFlag;
        EXPECT_EQ(seen[0].message, msg::kDetection);
        EXPECT_EQ(seen[0].a, 1u); // sent as 1
        EXPECT_EQ(seen[0].object, &info);
        EXPECT_EQ(seen[0].detail, &detail);
        if (c.notices) {
            EXPECT_EQ(seen[1].message, msg::kNotice);
            EXPECT_EQ(seen[1].a, kNoticeDetectionKept);
        }
        // Make opens a new session before it replaces the notifier, so the old notifier must be
        // gone before the next case.
        notifier_.reset();
    }
}

TEST_F(NotifierTest, YesNoQuestionAnswersTheCallersChoice) {
    AnalysisNotifier& n = Make(16);
    EXPECT_FALSE(n.AskYesNo()); // answered 0
    caller_.answer = [](int, void* record) {
        static_cast<YesNoRecord*>(record)->answer = 1;
        return 0;
    };
    EXPECT_TRUE(n.AskYesNo());
    // The record says yes but the return value asks for a stop. The stop wins: AskYesNo answers
    // false and the run stays stopped.
    caller_.answer = [](int, void* record) {
        static_cast<YesNoRecord*>(record)->answer = 1;
        return 1;
    };
    EXPECT_FALSE(n.AskYesNo());
    EXPECT_TRUE(n.Stopped());
}

// The item type and the event value must pass through unchanged. Begin and end of an item share
// one message and differ only in the phase, 1 and 2.
TEST_F(NotifierTest, ItemPhasesAndEventsCarryTheirValues) {
    AnalysisNotifier& n = Make(kAll);
    EXPECT_TRUE(n.ItemBegin(0x11002));
    EXPECT_TRUE(n.ItemEnd(0x11002));
    EXPECT_TRUE(n.SendEvent(event::kError, 0x20000008));
    std::vector<Seen> seen = caller_.Seen_();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].message, msg::kItemPhase);
    EXPECT_EQ(seen[0].size, sizeof(ItemPhaseRecord));
    EXPECT_EQ(seen[0].a, 0x11002u);
    EXPECT_EQ(seen[0].b, 1u);
    EXPECT_EQ(seen[1].b, 2u);
    EXPECT_EQ(seen[2].message, msg::kEvent);
    EXPECT_EQ(seen[2].size, sizeof(EventRecord));
    EXPECT_EQ(seen[2].a, uint32_t(event::kError));
    EXPECT_EQ(seen[2].b, 0x20000008u);
}

TEST_F(NotifierTest, CountersGoToTheWordsOfTheObjectsBlock) {
    AnalysisNotifier& n = Make(1);
    // Base 33 puts the object's words at 30 to 59, which is why the checks below read from blocks
    // + 30.
    CountedObject object(*session_, n, 33, counter::kNone); // block 1
    CountedMalware malware(*session_, 4, counter::kNone);
    EXPECT_TRUE(n.CountAnalysed(object));
    EXPECT_TRUE(n.AddFound(object, 3));
    EXPECT_TRUE(n.CountNotice(object));
    EXPECT_TRUE(n.CountFlagged(object));
    // Pairs of action code and the word it raises. Codes 3 and 8 share word 8, so two counts of 2
    // leave 4 there, while the other words end at 2.
    const std::pair<int, uint32_t> actions[] = {{2, 4}, {5, 5}, {4, 6}, {6, 7},
                                                {3, 8}, {8, 8}, {7, 9}};
    for (auto [code, word] : actions)
        EXPECT_TRUE(n.CountAction(object, code, 2));
    EXPECT_TRUE(n.CountAction(object, action::kIgnore)); // counts nothing
    EXPECT_TRUE(n.CountDetection(object, malware));
    // The index is counted from word 20 of the block, so 9 raises word 29, the last one of this
    // block.
    EXPECT_TRUE(n.CountByIndex(object, 9));
    EXPECT_TRUE(n.CountAnalysedAt(123, counter::kNone));

    const uint32_t* block = n.Counters().blocks + 30;
    EXPECT_EQ(block[counter::kAnalysed], 1u);
    EXPECT_EQ(block[counter::kFound], 3u);
    EXPECT_EQ(block[counter::kNotice], 1u);
    EXPECT_EQ(block[counter::kFlagged], 1u);
    EXPECT_EQ(block[4], 2u);
    EXPECT_EQ(block[5], 2u);
    EXPECT_EQ(block[6], 2u);
    EXPECT_EQ(block[7], 2u);
    EXPECT_EQ(block[8], 4u); // move and copy to quarantine
    EXPECT_EQ(block[9], 2u);
    EXPECT_EQ(block[14], 1u);
    EXPECT_EQ(block[29], 1u);
    EXPECT_EQ(n.Counters().blocks[120], 1u);

    std::vector<Seen> sent = caller_.Of(msg::kCounters);
    // One message per call: four counts, seven actions, the ignored action, the detection, the
    // index and the direct count make 15. The ignored action thus still sends the record although
    // it raises no word.
    ASSERT_EQ(sent.size(), 15u);
    EXPECT_EQ(sent.back().size, sizeof(CountersRecord));
    EXPECT_EQ(sent.back().changes, change::kCounter);
    EXPECT_EQ(sent.back().blocks[30 + 14], 1u);
}

// Change flags are not cleared once sent. Each record carries its own flag and those of the
// earlier calls, so a receiver cannot take a set flag as proof that the thing has just happened.
TEST_F(NotifierTest, ChangeFlagsAccumulateAndTheCurrentObjectIsShown) {
    AnalysisNotifier& n = Make(1);
    EXPECT_TRUE(n.ObjectBegins());
    EXPECT_TRUE(n.SetCurrentObject("C:\\Data\\file.txt"));
    EXPECT_TRUE(n.ObjectEnds());
    std::vector<Seen> sent = caller_.Of(msg::kCounters);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].changes, change::kObjectBegan);
    EXPECT_EQ(sent[1].changes, change::kObjectBegan | change::kProgress);
    EXPECT_EQ(sent[1].current, "C:\\Data\\file.txt");
    EXPECT_EQ(sent[2].changes, change::kObjectBegan | change::kProgress | change::kObjectEnded);
    EXPECT_EQ(sent[2].itemNumber, 1u);
}

TEST_F(NotifierTest, TheCountersLibraryGetsEachCountWithItsCodes) {
    // Opened directly instead of through Make, because options 24577 and 1794 are set between
    // opening the session and building the notifier. The notifier is a local, so it is destroyed
    // before TearDown drops the session.
    Open();
    ASSERT_EQ(Set(24577, 1), 0);
    ASSERT_EQ(Set(1794, 1), 0);
    Listen(0);
    AnalysisNotifier n(*session_);
    // Result 13 is accepted as well as 0. As v starts at 0, a counter that was not filled in reads
    // as 0 and fails the comparison with 1.
    auto value = [&](uint32_t group, uint32_t item) {
        uint32_t v = 0;
        int r = session_->Counters().KLTCOUNT_GetDailyCounterValue(group, item, 0, &v);
        EXPECT_TRUE(r == 0 || r == 13) << r;
        return v;
    };
    CountedObject file(*session_, n, 123, 1);
    CountedObject none(*session_, n, 3, counter::kNone);
    CountedMalware worm(*session_, 0, 5);
    CountedMalware silent(*session_, 0, counter::kNone);
    n.CountAnalysed(file);          // (1, 0) and, with option 1794, (7, 0)
    n.CountNotice(file);            // (7, 19)
    n.CountDetection(file, worm);   // (1, 5)
    n.CountDetection(file, silent); // skipped
    n.CountAnalysed(none);          // only the mapped (6, 0)
    // Base 3 was used for the object without a code too, which was counted in group 6. Here code 3
    // leads to group 9, so the base alone does not decide the mapped group.
    n.CountAnalysedAt(3, 3);        // (3, 0) and (9, 0)
    EXPECT_EQ(value(1, 0), 1u);
    EXPECT_EQ(value(7, 0), 1u);
    EXPECT_EQ(value(7, 19), 1u);
    EXPECT_EQ(value(1, 5), 1u);
    EXPECT_EQ(value(6, 0), 1u);
    EXPECT_EQ(value(3, 0), 1u);
    EXPECT_EQ(value(9, 0), 1u);
    // The end event asks the library to write its counters.
    HMODULE library = GetModuleHandleA("KLTCNTRS.DLL");
    ASSERT_NE(library, nullptr);
    auto control = reinterpret_cast<int (*)(int, const char*, long long, char*, unsigned)>(
        GetProcAddress(library, "KLTCNTRS_TestControl"));
    ASSERT_NE(control, nullptr);
    // The number of writes so far is taken first, so that only the one caused by the end event is
    // measured.
    int writes = control(STANDIN_CALL_COUNT, "KLTCOUNT_WriteToFileNow", 0, nullptr, 0);
    // The mask holds back the message to the caller but not the write: the library must be told to
    // save even when no event is delivered.
    EXPECT_TRUE(n.SendEvent(event::kEnd, 0));
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "KLTCOUNT_WriteToFileNow", 0, nullptr, 0), writes + 1);
    EXPECT_TRUE(caller_.Seen_().empty()); // mask 0: nothing reached the caller
}

struct ProgressCase {
    uint32_t items;
    const char* product;
    uint32_t afterFirst; // overall progress once the first item is done
    uint32_t halfSecond; // overall progress half-way through the second item
};

TEST_F(NotifierTest, OverallProgressSpreadsOverTheItems) {
    // With product 2001 and five items the first item weighs 80 and the others share 20, 5 each:
    // half of the second gives 80 + 2.5, cut to 82. Otherwise the items weigh the same: four give
    // 25, then 25 + 12.5, cut to 37. With a single item the value stays at 100 though progress is
    // set again after it is done.
    const ProgressCase cases[] = {
        {5, "2001", 80, 82}, {4, "2001", 25, 37}, {5, "1000", 20, 30}, {1, "2001", 100, 100}};
    for (const ProgressCase& c : cases) {
        AnalysisNotifier& n = Make(1, c.product);
        n.SetItemCount(c.items);
        EXPECT_TRUE(n.SetLevelProgress(50));
        // ItemDone sends the record with the item at 100 and only then moves on to item 2 at 0.
        // The finished state is therefore read from the sent message and the new one from the
        // notifier.
        EXPECT_TRUE(n.ItemDone());
        EXPECT_EQ(caller_.Of(msg::kCounters).back().overall, c.afterFirst) << c.items;
        EXPECT_EQ(caller_.Of(msg::kCounters).back().itemProgress, 100u);
        EXPECT_EQ(n.Counters().itemNumber, 2u);
        EXPECT_EQ(n.Counters().itemProgress, 0u);
        EXPECT_TRUE(n.SetLevelProgress(50));
        EXPECT_EQ(n.Counters().overallProgress, c.halfSecond) << c.items << " " << c.product;
        caller_.Clear();
        notifier_.reset();
    }
}

TEST_F(NotifierTest, ItemProgressNeverGoesBackWithinAnItem) {
    AnalysisNotifier& n = Make(1);
    n.SetItemCount(2);
    EXPECT_TRUE(n.SetLevelProgress(40));
    // A lower value is dropped: the item stays at 40, which is 20 overall with two items. The call
    // still sends its record, so three messages are counted below.
    EXPECT_TRUE(n.SetLevelProgress(30));
    EXPECT_EQ(n.Counters().itemProgress, 40u);
    EXPECT_EQ(n.Counters().overallProgress, 20u);
    EXPECT_TRUE(n.SetLevelProgress(250)); // capped
    EXPECT_EQ(n.Counters().itemProgress, 100u);
    EXPECT_EQ(n.Counters().overallProgress, 50u);
    std::vector<Seen> sent = caller_.Of(msg::kCounters);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].itemProgress, 40u);
    EXPECT_EQ(sent[0].changes, change::kProgress);
}

TEST_F(NotifierTest, NestedLevelsShareTheirWeightOfTheItem) {
    AnalysisNotifier& n = Make(1);
    n.SetItemCount(1);
    {
        // Values set inside a level are scaled by its weight: 50 at weight 50 gives 25. When the
        // guard goes out of scope the full weight is added to the level below, whatever value had
        // been reached, so the item ends at 50 although this level stood at 70.
        AnalysisNotifier::Level walk(n, 50);
        EXPECT_TRUE(n.SetLevelProgress(50)); // half of the first half
        EXPECT_EQ(n.Counters().itemProgress, 25u);
        {
            AnalysisNotifier::Level inner(n, 20);
            EXPECT_TRUE(n.SetLevelProgress(50)); // (50·20/100 + 50)·50/100
            EXPECT_EQ(n.Counters().itemProgress, 30u);
        }
        // The inner level is complete: its weight is added to the walk's level.
        EXPECT_EQ(n.Counters().itemProgress, 35u);
    }
    // The walk is complete: half of the item.
    EXPECT_EQ(n.Counters().itemProgress, 50u);
    // With both levels gone the value is again the item's own percentage: 60 replaces 50 and is
    // not added to it.
    EXPECT_TRUE(n.SetLevelProgress(60));
    EXPECT_EQ(n.Counters().itemProgress, 60u);
    n.PopLevel(); // level 0 stays
    EXPECT_EQ(n.Counters().itemProgress, 60u);
}

TEST_F(NotifierTest, LevelsOnOtherThreadsChangeNothing) {
    AnalysisNotifier& n = Make(1);
    n.SetItemCount(1);
    std::thread other([&] {
        // Had this push counted, 50 at weight 10 would give 5. The item reaches 50 instead, so a
        // level from another thread is ignored while its progress value still gets through.
        AnalysisNotifier::Level walk(n, 10);
        n.SetLevelProgress(50);
    });
    other.join();
    // Without the pushed level the value went to level 0 itself.
    EXPECT_EQ(n.Counters().itemProgress, 50u);
}

// Reads the detail buffer of message 128.
struct Detail {
    // Only refers to the buffer, so the vector of kept messages must outlive it. Reads are not
    // bounds checked, which is why the tests assert the buffer size first.
    const std::vector<uint8_t>& b;
    uint32_t Word(size_t at) const {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
    std::string Bytes(size_t at, size_t n) const {
        return std::string(reinterpret_cast<const char*>(b.data() + at), n);
    }
};

// The buffer is 37 fixed bytes (nine words and one byte), then path, member name, extra data and
// the 88-byte detection, then 16 closing bytes. The fixed parts make the 53 in the size: 53 + 15 +
// 7 + 3 + 88 = 166.
TEST_F(NotifierTest, ObjectResultDetailBufferLayout) {
    AnalysisNotifier& n = Make(128);
    AnalizableInfo info{};
    info.kind = objkind::kPlainFile;
    info.objectClass = objclass::kMailAttachment;
    info.ansiPath = "C:\\Mail\\msg.eml";
    info.memberPath = "att.exe";
    // Each byte holds its own index, so the closing bytes of the buffer tell which part of the
    // kind data was copied.
    for (int i = 0; i < 104; ++i)
        info.kindData.raw[i] = uint8_t(i);
    MalwareDetectionRecord second{};
    MalwareDetectionRecord first{};
    first.publicType = 2;
    first.severity = 16;
    first.disinfectable = 1;
    first.next = &second;
    uint8_t ids[3] = {0xA1, 0xB2, 0xC3};
    ExtraData extra{3, ids};
    MalwareInfo detection{};
    detection.kind = 1;
    std::strcpy(detection.name, "Worm.Harmless.Two");

    EXPECT_TRUE(n.ReportResult(&info, 2, &first, &extra, &detection));
    std::vector<Seen> sent = caller_.Of(msg::kObjectResult);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size, sizeof(ObjectResultRecord));
    EXPECT_EQ(sent[0].object, &info);
    EXPECT_EQ(sent[0].count, 2u);
    EXPECT_EQ(sent[0].chain, &first);
    Detail d{sent[0].buffer};
    // Lengths of "C:\\Mail\\msg.eml", "att.exe" and the three id bytes. The strings are stored
    // without a terminating null, so a reader needs these lengths to find where each part starts.
    const uint32_t l1 = 15, l2 = 7, l3 = 3;
    ASSERT_EQ(sent[0].buffer.size(), 53 + l1 + l2 + l3 + 88);
    EXPECT_EQ(d.Word(0), 53 + l1 + l2 + l3 + 88);
    EXPECT_EQ(d.Word(4), l1);
    EXPECT_EQ(d.Word(8), l2);
    EXPECT_EQ(d.Word(12), l3);
    EXPECT_EQ(d.Word(16), objclass::kMailAttachment);
    EXPECT_EQ(d.Word(20), objkind::kPlainFile);
    EXPECT_EQ(d.Word(24), 2u);
    EXPECT_EQ(d.Word(28), 16u);
    EXPECT_EQ(d.Word(32), 88u);
    EXPECT_EQ(sent[0].buffer[36], 1);
    EXPECT_EQ(d.Bytes(37, l1), "C:\\Mail\\msg.eml");
    EXPECT_EQ(d.Bytes(37 + l1, l2), "att.exe");
    EXPECT_EQ(d.Bytes(37 + l1 + l2, l3), "\xA1\xB2\xC3");
    EXPECT_EQ(std::memcmp(sent[0].buffer.data() + 37 + l1 + l2 + l3, &detection, 88), 0);
    // The values 12 to 27 show that the buffer ends with 16 bytes of the kind data, taken from
    // offset 12.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(sent[0].buffer[37 + l1 + l2 + l3 + 88 + i], 12 + i);
}

TEST_F(NotifierTest, ObjectResultDetailVariants) {
    AnalysisNotifier& n = Make(128);
    AnalizableInfo info{};
    info.kind = objkind::kPlainFile;
    info.objectClass = objclass::kDiskFile; // no extra data for file objects
    info.ansiPath = "C:\\a.com";
    MalwareDetectionRecord first{};
    uint8_t ids[2] = {1, 2};
    ExtraData extra{2, ids};
    EXPECT_TRUE(n.ReportResult(&info, 1, &first, &extra, nullptr));
    // With a count of 0 and no chain the message is still sent, but without a detail buffer, so a
    // receiver has to expect a null there.
    EXPECT_TRUE(n.ReportResult(&info, 0, nullptr, &extra, nullptr));
    std::vector<Seen> sent = caller_.Of(msg::kObjectResult);
    ASSERT_EQ(sent.size(), 2u);
    Detail d{sent[0].buffer};
    // Only the eight characters of the path follow the fixed parts. The extra data was passed in,
    // yet its length is 0 because the object is a disk file.
    ASSERT_EQ(sent[0].buffer.size(), 53u + 8);
    EXPECT_EQ(d.Word(8), 0u);  // no member name
    EXPECT_EQ(d.Word(12), 0u); // no extra data
    EXPECT_EQ(d.Word(32), 0u); // no detection record
    EXPECT_EQ(sent[0].buffer[36], 0);
    EXPECT_FALSE(sent[1].hadBuffer); // nothing chained, no buffer
    EXPECT_EQ(sent[1].count, 0u);
}

} // namespace
