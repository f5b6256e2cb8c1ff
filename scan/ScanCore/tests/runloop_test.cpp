// The run loop over items whose walkers the tests script: events and item phases, results of
// completed, failed and stopped walks, exceptions turned into codes, the optional registration
// and user token, the quarantine manager every run binds, and the engine's in-flight objects
// that every run waits for before it ends.
#include "walkers_fixture.h"

#include "core/errors.h"
#include "items/items.h"

#include <future>
#include <thread>

using namespace scancore;
using namespace walkertest;

namespace {

using Events = std::vector<Sent>;
using WalkFn = std::function<bool(ItemEnumerator&)>;

constexpr int kBeginEvent = 1, kEndEvent = 2;

class ScriptedWalker : public ItemEnumerator {
public:
    ScriptedWalker(AnalysisSystem& s, AnalysisNotifier& n, CpuLimiterClient* cpu, uint32_t code,
                   const WalkFn& run)
        : ItemEnumerator(s, n, cpu, code), run_(run) {}
    bool Run() override { return run_(*this); }

private:
    WalkFn run_;
};

class ScriptedItem : public AnalizableItem {
public:
    ScriptedItem(uint32_t code, WalkFn run, std::vector<CpuLimiterClient*>& cpus)
        : AnalizableItem(nullptr), code_(code), run_(std::move(run)), cpus_(cpus) {}
    std::unique_ptr<ItemEnumerator> CreateEnumerator(AnalysisSystem& session,
                                                     AnalysisNotifier& notifier,
                                                     CpuLimiterClient* cpu) override {
        cpus_.push_back(cpu);
        return std::make_unique<ScriptedWalker>(session, notifier, cpu, code_, run_);
    }

private:
    uint32_t code_;
    WalkFn run_;
    std::vector<CpuLimiterClient*>& cpus_;
};

Sent Event(uint32_t event, uint32_t value = 0) {
    return {msg::kEvent, event, value};
}
Sent Phase(uint32_t type, uint32_t phase) {
    return {msg::kItemPhase, type, phase};
}

class RunLoop : public WalkerTest {
protected:
    void SetUp() override {
        WalkerTest::SetUp();
        Open();
        notifier_.reset(); // the run makes its own
    }
    void Add(
        uint32_t code, WalkFn run = [](ItemEnumerator&) { return true; }) {
        ASSERT_TRUE(
            list_.AddUnlessBusy(std::make_shared<ScriptedItem>(code, std::move(run), cpus_)));
    }
    int RunList() { return RunAnalysis(*session_, list_); }
    // The caller answers stop to the event given.
    void StopAt(uint32_t event) {
        caller_.answer = [event](int message, void* record) {
            uint32_t words[3];
            memcpy(words, record, sizeof words);
            return message == msg::kEvent && words[1] == event ? 1 : 0;
        };
    }

    AnalizableItemsList list_;
    std::vector<CpuLimiterClient*> cpus_;
};

} // namespace

TEST_F(RunLoop, EmptyList) {
    EXPECT_EQ(RunList(), 2);
    EXPECT_EQ(caller_.All(), (Events{Event(kBeginEvent), Event(kEndEvent)}));
    // Every run binds the quarantine manager.
    EXPECT_NE(std::string(ea_rec_names()).find("MGC_Initialize"), std::string::npos);
}

TEST_F(RunLoop, StopAtTheBeginOrTheEnd) {
    Add(itemcode::kFolder);
    StopAt(kBeginEvent);
    EXPECT_EQ(RunList(), code::kStopped);
    EXPECT_EQ(caller_.All(), (Events{Event(kBeginEvent)}));
    EXPECT_TRUE(cpus_.empty());
    EXPECT_FALSE(session_->HasEngine());

    caller_.Clear();
    StopAt(kEndEvent);
    EXPECT_EQ(RunList(), code::kStopped);
    EXPECT_EQ(caller_.All(), (Events{Event(kBeginEvent), Phase(itemcode::kFolder, 1),
                                     Phase(itemcode::kFolder, 2), Event(kEndEvent)}));
}

TEST_F(RunLoop, ItemsInListOrder) {
    for (uint32_t code : {itemcode::kFolder, itemcode::kAllDrives, itemcode::kObject})
        Add(code);
    EXPECT_EQ(RunList(), 0);
    EXPECT_EQ(caller_.All(),
              (Events{Event(kBeginEvent), Phase(itemcode::kFolder, 1), Phase(itemcode::kFolder, 2),
                      Phase(itemcode::kAllDrives, 1), Phase(itemcode::kAllDrives, 2),
                      Phase(itemcode::kObject, 1), Phase(itemcode::kObject, 2), Event(kEndEvent)}));
    // Every walker gets the run's CPU limiter client.
    ASSERT_EQ(cpus_.size(), 3u);
    EXPECT_NE(cpus_[0], nullptr);
    EXPECT_EQ(cpus_[1], cpus_[0]);
    EXPECT_EQ(cpus_[2], cpus_[0]);
}

// A walker that fails ends the item loop: the result is 2 when no item had completed, else 0.
TEST_F(RunLoop, AFailingWalkerEndsTheLoop) {
    struct Case {
        size_t failing;
        int result;
        size_t walked;
    } cases[] = {{0, 2, 1}, {1, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        AnalizableItemsList list;
        size_t walked = 0;
        for (size_t i = 0; i < 3; ++i)
            list.AddUnlessBusy(std::make_shared<ScriptedItem>(
                itemcode::kObject,
                [&walked, i, failing = c.failing](ItemEnumerator&) {
                    ++walked;
                    return i != failing;
                },
                cpus_));
        caller_.Clear();
        EXPECT_EQ(RunAnalysis(*session_, list), c.result);
        EXPECT_EQ(walked, c.walked);
        Events all = caller_.All();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), Event(kEndEvent));
        EXPECT_EQ(caller_.Errors().size(), 0u);
    }
}

// A stop during the second item ends the run with 0x7000 and releases the engine; a complete
// run keeps it.
TEST_F(RunLoop, StopDuringTheSecondItemReleasesTheEngine) {
    bool thirdWalked = false;
    Add(itemcode::kFolder, [](ItemEnumerator& w) { return w.Session().GetEngine() != nullptr; });
    Add(itemcode::kObject, [](ItemEnumerator& w) {
        w.Notifier().SendEvent(event::kWarning, 2);
        return true;
    });
    Add(itemcode::kObject, [&](ItemEnumerator&) { return thirdWalked = true; });
    StopAt(event::kWarning);
    EXPECT_EQ(RunList(), code::kStopped);
    EXPECT_FALSE(thirdWalked);
    EXPECT_FALSE(session_->HasEngine());
    EXPECT_EQ(caller_.Of(msg::kEvent).back(), Event(kEndEvent)); // still told, answering stop

    AnalizableItemsList again;
    again.AddUnlessBusy(std::make_shared<ScriptedItem>(
        itemcode::kFolder, [](ItemEnumerator& w) { return w.Session().GetEngine() != nullptr; },
        cpus_));
    caller_.answer = nullptr;
    EXPECT_EQ(RunAnalysis(*session_, again), 0);
    EXPECT_TRUE(session_->HasEngine());
}

TEST_F(RunLoop, ExceptionsBecomeResultCodes) {
    struct Case {
        const char* what;
        std::function<void()> thrower;
        int code;
    } cases[] = {
        {"session exception", [] { throw AnalysisException{0x10000005}; }, 0x10000005},
        {"Win32 error", [] { throw scancore::Win32Exception(ERROR_ACCESS_DENIED); }, 0x20000005},
        {"an integer", [] { throw 3; }, code::kIntegerThrown},
        {"out of memory", [] { throw std::bad_alloc(); }, code::kOutOfMemory},
        {"anything else", [] { throw std::runtime_error("x"); }, code::kUnexpected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnalizableItemsList list;
        list.AddUnlessBusy(std::make_shared<ScriptedItem>(
            itemcode::kObject,
            [&](ItemEnumerator&) -> bool {
                c.thrower();
                return true;
            },
            cpus_));
        caller_.Clear();
        EXPECT_EQ(RunAnalysis(*session_, list), c.code);
        EXPECT_EQ(caller_.All(),
                  (Events{Event(kBeginEvent), Phase(itemcode::kObject, 1),
                          Event(event::kError, uint32_t(c.code)), Event(kEndEvent)}));
    }
    // A caller that answers stop to the error gets 0x7000 and no end event.
    AnalizableItemsList list;
    list.AddUnlessBusy(std::make_shared<ScriptedItem>(
        itemcode::kObject, [](ItemEnumerator&) -> bool { throw 3; }, cpus_));
    StopAt(event::kError);
    caller_.Clear();
    EXPECT_EQ(RunAnalysis(*session_, list), code::kStopped);
    EXPECT_EQ(caller_.All().back(), Event(event::kError, code::kIntegerThrown));
}

// Objects that could not be analysed fail the run only when no object was analysed at all;
// the run's code is the first such object's.
TEST_F(RunLoop, ARunThatAnalysedNoObjectFails) {
    struct Case {
        const char* what;
        int analysed;
        std::vector<int32_t> failed;
        int result;
    } cases[] = {
        {"nothing met", 0, {}, 0},
        {"every object failed", 0, {0x10000005, 0x20000002}, 0x10000005},
        {"some were analysed", 1, {0x10000005, 0x10000005}, 0},
        {"all were analysed", 2, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnalizableItemsList list;
        list.AddUnlessBusy(std::make_shared<ScriptedItem>(
            itemcode::kFolder,
            [&c](ItemEnumerator& w) {
                for (int32_t code : c.failed)
                    w.Notifier().CountNotAnalysed(code);
                for (int i = 0; i < c.analysed; ++i)
                    w.Notifier().CountAnalysedAt(kFirstBlockWord, counter::kNone);
                EXPECT_EQ(w.Notifier().Counters().notAnalysed, c.failed.size());
                return true;
            },
            cpus_));
        caller_.Clear();
        EXPECT_EQ(RunAnalysis(*session_, list), c.result);
        EXPECT_EQ(caller_.Errors(),
                  c.result ? std::vector<uint32_t>{uint32_t(c.result)} : std::vector<uint32_t>{});
        EXPECT_EQ(caller_.All().back(), Event(kEndEvent));
    }
    // Answered stop, the failure ends the run with 0x7000 and no end event.
    AnalizableItemsList list;
    list.AddUnlessBusy(std::make_shared<ScriptedItem>(
        itemcode::kObject,
        [](ItemEnumerator& w) { return w.Notifier().CountNotAnalysed(0x10000005); }, cpus_));
    StopAt(event::kError);
    caller_.Clear();
    EXPECT_EQ(RunAnalysis(*session_, list), code::kStopped);
    EXPECT_EQ(caller_.All().back(), Event(event::kError, 0x10000005));
}

TEST_F(RunLoop, AQuarantineManagerThatCannotBeBoundEndsTheRun) {
    std::filesystem::remove(Host(std::string(kFolder) + "QuarManager.dll"));
    Add(itemcode::kObject);
    int missing = code::kWin32Family | ERROR_MOD_NOT_FOUND;
    EXPECT_EQ(RunList(), missing);
    EXPECT_EQ(caller_.All(), (Events{Event(kBeginEvent), Event(event::kError, uint32_t(missing)),
                                     Event(kEndEvent)}));
    EXPECT_TRUE(cpus_.empty());
}

// Registration without a communication library, and the user token without the process memory
// library: neither is held, nothing is reported, the run is not affected.
TEST_F(RunLoop, OptionalRegistrationAndUserToken) {
    ASSERT_EQ(Set(3841, 1), 0);
    ASSERT_EQ(Set(3842, 1), 0);
    Add(itemcode::kObject);
    EXPECT_EQ(RunList(), 0);
    EXPECT_TRUE(caller_.Errors().empty());
    EXPECT_EQ(session_->UserToken(), nullptr);
    EXPECT_EQ(session_->UserSid(), "");
}

// A run that fails while an object is still with the engine waits until its result callback
// has finished with the run's notifier before it reports the failure and tears the run down.
TEST_F(RunLoop, AFailedRunWaitsForObjectsInFlight) {
    std::promise<void> thrown;
    std::thread callback;
    Add(itemcode::kObject, [&](ItemEnumerator& w) -> bool {
        AnalysisSystem& session = w.Session();
        AnalysisNotifier& notifier = w.Notifier();
        session.BeginPending();
        callback = std::thread([&session, &notifier, done = thrown.get_future()]() mutable {
            done.wait();
            notifier.SendEvent(event::kError, 0x1234); // a result reported late
            session.EndPending();
        });
        thrown.set_value();
        throw AnalysisException{0x10000009};
    });
    EXPECT_EQ(RunList(), 0x10000009);
    callback.join();
    EXPECT_EQ(caller_.Errors(), (std::vector<uint32_t>{0x1234, 0x10000009}));
}

// So does a stopped run, which drops the results instead of acting on them.
TEST_F(RunLoop, AStoppedRunWaitsForObjectsInFlight) {
    std::promise<void> stopped;
    std::atomic<bool> callbackDone{false};
    std::thread callback;
    Add(itemcode::kObject, [&](ItemEnumerator& w) {
        AnalysisSystem& session = w.Session();
        AnalysisNotifier& notifier = w.Notifier();
        session.BeginPending();
        callback = std::thread([&, done = stopped.get_future()]() mutable {
            done.wait();
            notifier.SendEvent(event::kError, 0x1234);
            callbackDone = true;
            session.EndPending();
        });
        notifier.SendEvent(event::kWarning, 2); // answered stop
        stopped.set_value();
        return true;
    });
    StopAt(event::kWarning);
    EXPECT_EQ(RunList(), code::kStopped);
    EXPECT_TRUE(callbackDone);
    callback.join();
    EXPECT_FALSE(session_->IsAccepting());
}

// A count of objects in flight left over from an earlier run does not hold up the next one.
TEST_F(RunLoop, EveryRunStartsWithNothingPending) {
    session_->BeginPending();
    session_->BeginPending();
    Add(itemcode::kObject);
    EXPECT_EQ(RunList(), 0);
    EXPECT_TRUE(session_->IsAccepting());
    EXPECT_TRUE(session_->IsEnumerationEnded());
}

// The whole road with the library's own objects and the scan engine: a folder item whose tree
// holds one file with a test pattern is walked, the file reported as a detection, and the run
// completes.
TEST_F(RunLoop, AFolderWithTheRealObjects) {
    Drive('D', "fixed");
    Put("D:\\Tree\\clean.txt", "nothing to see");
    Put("D:\\Tree\\sub\\found.txt", std::string("prefix ") + testpatterns::kHarmlessOne);
    ASSERT_EQ(Set(1, 1), 0);     // detections are ignored: the files stay as they are
    ASSERT_EQ(Set(28673, 1), 0); // objects the engine takes are analysed asynchronously
    RegisterAllFactories();
    AnalizableItemData d{};
    d.size = kItemDataSize;
    d.szPath = "D:\\Tree";
    d.flags = 1;
    ASSERT_TRUE(list_.AddUnlessBusy(AnalizableFactories::Instance().Create(itemcode::kFolder, &d)));
    EXPECT_EQ(RunList(), 0);
    EXPECT_GE(caller_.Count(msg::kDetection), 1);
    EXPECT_TRUE(caller_.Errors().empty());
    EXPECT_EQ(caller_.All().back(), Event(kEndEvent));
}
