// The session's scan engine and its results: the engine instance made from the options, the
// decoding of a result (class codes, detection types, notices, the name and the engine's
// words), the configuration's filter and where a decoded result goes.
#include "notify_fixture.h"

#include "engine/engine.h"
#include "engine/engine_api.h"
#include "items/items.h"
#include "standin_control.h"

#include <openssl/evp.h>

#include <atomic>
#include <map>

namespace {

using namespace scancore;
using notifytest::kFolder;
using notifytest::Put;
using notifytest::Seen;

using Control = int (*)(int, const char*, long long, char*, unsigned);

// The test control of a stand-in the library has loaded.
Control ControlOf(const char* file, const char* name) {
    HMODULE module = GetModuleHandleA(file);
    return module ? reinterpret_cast<Control>(GetProcAddress(module, name)) : nullptr;
}

// A job that also keeps what the test's callback saw.
struct ProbeJob : EngineJob {
    // Atomic because the callback can run on an engine thread while the test thread owns the job.
    // The callback raises it last, after ok and the decoded fields are written, so a count of 1
    // means one complete decoding.
    std::atomic<int> calls{0};
    bool ok = false;
};

// Decodes in the engine's callback, as the library's own callback does.
int WINAPI DecodeInCallback(void* object, EA_WORD, EA_WORD) {
    // Property 6 gives back the block that Submit attached, and the block leads to the job. The
    // cast holds only for a ProbeJob, so a plain EngineJob, such as one from NewJob, has to be
    // submitted with OnEngineObject instead.
    const QmnEngApi* api = EngineApi();
    const void* value = nullptr;
    if (api->GetPropertyObject(object, 6, &value) != 0)
        return 4;
    auto* job = static_cast<ProbeJob*>(static_cast<const EngineJob::Block*>(value)->job);
    job->ok = DecodeEngineResult(*job, object);
    // The release comes after decoding because DecodeEngineResult reads its values out of this
    // object.
    api->ReleaseObject(object);
    job->calls++;
    return 0;
}

class EngineTest : public notifytest::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        Open();
        Listen(1 | 2 | 32 | 64 | 128);
        // The signature folder has to be set before GetEngine, which passes it on as engine
        // property 7 while making the engine.
        ASSERT_EQ(Set(28678, reinterpret_cast<uintptr_t>(notifytest::kSignatures)), 0);
        notifier_ = std::make_unique<AnalysisNotifier>(*session_);
        engine_ = session_->GetEngine();
        ASSERT_NE(engine_, nullptr);
        api_ = EngineApi();
        ASSERT_NE(api_, nullptr);
        engineControl_ = ControlOf("QMNEngAv.dll", "QMNEngAv_TestControl");
        ASSERT_NE(engineControl_, nullptr);
        // Clears the calls and records left by the engine just made, so a test counts only what it
        // causes itself.
        engineControl_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    // Goes from user to used: the engine first, since its callbacks reach the notifier through
    // their jobs, then the notifier, which was built on the session, and the session last.
    void TearDown() override {
        session_->ReleaseEngine();
        notifier_.reset();
        SessionTest::TearDown();
    }
    // Links the job to this fixture's session and notifier, which decoding needs for the filter
    // and for notice events. The starting status is 4096, and an ordinary decoding turns it into
    // 4097.
    void Prepare(EngineJob& job, uint32_t objectClass = objclass::kDiskFile,
                 uint32_t kind = objkind::kPlainFile) {
        job.session = session_.get();
        job.notifier = notifier_.get();
        job.status = uint32_t(state::kNotAnalysed);
        job.info.objectClass = objectClass;
        job.info.kind = kind;
    }
    // Hands a file to the engine as the analysable objects do; the digest is optional.
    void Submit(EngineJob& job, const std::string& path, const unsigned char* digest = nullptr,
                int(WINAPI* callback)(void*, EA_WORD, EA_WORD) = DecodeInCallback) {
        void* object = nullptr;
        // A failing ASSERT in this helper leaves only the helper, not the test that called it, so
        // the test runs on and fails again at its own expectations.
        ASSERT_EQ(api_->CreateObject(&object), 0);
        ASSERT_EQ(api_->SetPropertyObject(object, 1, reinterpret_cast<uintptr_t>(path.c_str())), 0);
        if (digest) {
            ASSERT_EQ(api_->SetPropertyObject(object, 2, reinterpret_cast<uintptr_t>(digest)), 0);
        }
        ASSERT_EQ(api_->SetPropertyObject(object, 3, 0), 0);
        ASSERT_EQ(api_->SetPropertyObject(object, 5, 1), 0);
        // The block carries the callback and the job together. It must be attached before Analyze,
        // because it is the callback's only way back to the job.
        EngineJob::Block block{0, callback, &job, 0};
        ASSERT_EQ(api_->SetPropertyObject(object, 6, reinterpret_cast<uintptr_t>(&block)), 0);
        ASSERT_EQ(api_->Analyze(engine_, object), 0);
    }
    // The callbacks of the files submitted so far have run when this returns, so tests call it
    // before they read a job. A job on the test's stack must also stay alive until then.
    void Flush() { ASSERT_EQ(api_->Flush(engine_), 0); }
    std::string EngineRecord(const char* name, int n) {
        char buffer[512] = {};
        int length = engineControl_(STANDIN_RECORD, name, n, buffer, sizeof buffer);
        return length < 0 ? "<none>" : buffer;
    }

    std::unique_ptr<AnalysisNotifier> notifier_;
    // Not owned here: the session made the engine and ReleaseEngine ends it. After a release the
    // pointer is stale until a test assigns the result of a new GetEngine.
    void* engine_ = nullptr;
    const QmnEngApi* api_ = nullptr;
    Control engineControl_ = nullptr;
};

// --- The engine instance ---

TEST_F(EngineTest, EngineIsMadeOnceFromTheOptionsAndReleasedOnRequest) {
    EXPECT_TRUE(session_->HasEngine());
    EXPECT_EQ(session_->GetEngine(), engine_);
    session_->ReleaseEngine();
    EXPECT_FALSE(session_->HasEngine());

    // Set while no engine exists, so that the next GetEngine picks the values up. They are set in
    // another order than the engine receives them, so the records below show the library's order
    // and not the test's.
    ASSERT_EQ(Set(28676, 2), 0);
    ASSERT_EQ(Set(28677, 7), 0);
    ASSERT_EQ(Set(28679, 9), 0);
    ASSERT_EQ(Set(28674, 1), 0);
    ASSERT_EQ(Set(28680, 0x1234), 0);
    engineControl_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    engine_ = session_->GetEngine();
    ASSERT_NE(engine_, nullptr);
    const char* name = "QMNENGAV_SetPropertyEngine";
    // Five options from this test and the signature folder from SetUp make six records. Option
    // 28674 is passed on reversed, its 1 arriving as "8 0", and 0x1234 appears in decimal as 4660.
    ASSERT_EQ(engineControl_(STANDIN_RECORD_COUNT, name, 0, nullptr, 0), 6);
    EXPECT_EQ(EngineRecord(name, 0), "7 C:\\Program Files\\Test\\Sig");
    EXPECT_EQ(EngineRecord(name, 1), "4 2");
    EXPECT_EQ(EngineRecord(name, 2), "6 7");
    EXPECT_EQ(EngineRecord(name, 3), "8 0");
    EXPECT_EQ(EngineRecord(name, 4), "5 9");
    EXPECT_EQ(EngineRecord(name, 5), "3 4660");
}

// Properties are handed over one by one until one is refused. Here 7 is taken and 4 is refused,
// which makes two calls and one record, and the value 7 of option 28677 never reaches the engine.
// Initialisation still follows and GetEngine still answers an engine.
TEST_F(EngineTest, AFailedPropertyLeavesTheRestUnsetButTheEngineIsKept) {
    session_->ReleaseEngine();
    ASSERT_EQ(Set(28676, 300), 0); // more threads than the engine takes: property 4 fails
    ASSERT_EQ(Set(28677, 7), 0);
    engineControl_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    engine_ = session_->GetEngine();
    EXPECT_NE(engine_, nullptr);
    EXPECT_EQ(engineControl_(STANDIN_CALL_COUNT, "QMNENGAV_SetPropertyEngine", 0, nullptr, 0), 2);
    EXPECT_EQ(engineControl_(STANDIN_RECORD_COUNT, "QMNENGAV_SetPropertyEngine", 0, nullptr, 0),
              1); // only the signature folder was taken
    EXPECT_EQ(engineControl_(STANDIN_CALL_COUNT, "QMNENGAV_InitializeEngine", 0, nullptr, 0), 1);
}

TEST_F(EngineTest, AnEngineThatDoesNotInitialiseIsDiscarded) {
    session_->ReleaseEngine();
    engineControl_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    engineControl_(STANDIN_FAIL_NEXT, "QMNENGAV_InitializeEngine", 1, nullptr, 0);
    EXPECT_EQ(session_->GetEngine(), nullptr);
    EXPECT_FALSE(session_->HasEngine());
    EXPECT_EQ(engineControl_(STANDIN_CALL_COUNT, "QMNENGAV_ReleaseEngine", 0, nullptr, 0), 1);
    engine_ = session_->GetEngine(); // the next call tries again
    EXPECT_NE(engine_, nullptr);
}

// --- Decoding results of the real engine ---

struct RealCase {
    const char* name;
    std::string content; // empty: the file does not exist
    uint32_t classCode, type, subtype;
    const char* malware;
};

TEST_F(EngineTest, DecodesTheEnginesVerdictsOfRealFiles) {
    // Without bit 8 in this option the filter would zero the (3, 5) detection of heur.dat, and its
    // row would fail although the engine had found it.
    ASSERT_EQ(Set(1794, 8), 0); // suspicious finds are reported
    const RealCase cases[] = {
        {"test.txt", testpatterns::test_file(), klass::kM1, 1, 1, testpatterns::kNameTestFile},
        {"trojan.dat", std::string("..") + testpatterns::kHarmlessOne, klass::kM1, 1, 8,
         testpatterns::kNameOne},
        {"worm.dat", testpatterns::kHarmlessTwo, klass::kM1, 1, 2, testpatterns::kNameTwo},
        {"heur.dat", notifytest::kHeuristicContent, klass::kSuspicious, 3, 5,
         notifytest::kNameHeuristic},
        {"clean.doc", "just words", klass::kUnknown, 0, 0, ""},
    };
    // The engine keeps a pointer to each job until the flush, so every job needs a fixed address.
    // Held by unique_ptr, the jobs stay put while the vector grows, and an atomic member could not
    // be moved anyway.
    std::vector<std::unique_ptr<ProbeJob>> jobs;
    for (const RealCase& c : cases) {
        std::string path = std::string("C:\\Data\\") + c.name;
        Put(path, c.content);
        jobs.push_back(std::make_unique<ProbeJob>());
        Prepare(*jobs.back());
        Submit(*jobs.back(), path);
    }
    Flush();
    for (size_t i = 0; i < jobs.size(); ++i) {
        const RealCase& c = cases[i];
        ProbeJob& job = *jobs[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(job.calls.load(), 1);
        EXPECT_TRUE(job.ok);
        EXPECT_EQ(job.classCode, c.classCode);
        EXPECT_EQ(job.detection.kind, c.type);
        EXPECT_EQ(job.detection.subtype, c.subtype);
        EXPECT_STREQ(job.detection.name, c.malware);
        EXPECT_EQ(job.status, uint32_t(state::kClean)); // 4096 becomes 4097
        EXPECT_EQ(job.noticeCode, 0u);
        // Only rows with a detection are checked for the engine's words. The flag is the reverse
        // of property 16, so a 0 read there is stored as 1.
        if (c.type) {
            EXPECT_NE(job.detection.engineId, 0u);
            EXPECT_EQ(job.detection.engineFlag, 1u); // property 16 is 0
            EXPECT_EQ(job.detection.engineValue, 0u);
        }
    }
    EXPECT_TRUE(caller_.Of(msg::kEvent).empty());
}

// The path is never put on disk, so the engine answers with a notice and no detection. Decoding
// still succeeds: an unreadable file is a valid result, unlike an unreadable property, which makes
// the decoding false.
TEST_F(EngineTest, AnUnreadableObjectGivesNotice36905AsAnErrorEvent) {
    ProbeJob job;
    Prepare(job);
    Submit(job, "C:\\Data\\missing.bin");
    Flush();
    EXPECT_TRUE(job.ok);
    EXPECT_EQ(job.noticeCode, 36905u);
    EXPECT_EQ(job.classCode, klass::kUnknown);
    EXPECT_EQ(job.detection.kind, 0u);
    std::vector<Seen> events = caller_.Of(msg::kEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].a, uint32_t(event::kError));
    EXPECT_EQ(events[0].b, 36905u);
}

TEST_F(EngineTest, TypesTheConfigurationSwitchesOffAreZeroed) {
    unsigned char md5[16];
    unsigned int n = 0;
    std::string hashed = testpatterns::kHashedContent;
    EVP_Digest(hashed.data(), hashed.size(), md5, &n, EVP_md5(), nullptr);
    Put("C:\\Data\\heur.dat", notifytest::kHeuristicContent);

    ProbeJob adware, heuristic;
    Prepare(adware);
    Prepare(heuristic);
    // No file exists at this path, so the detection can come only from the digest passed as
    // property 2. Type 7 is switched off by default, hence the zeroed record below.
    Submit(adware, "C:\\Data\\gone.bin", md5); // found by its digest only: adware (7, 0)
    Submit(heuristic, "C:\\Data\\heur.dat");
    Flush();
    for (ProbeJob* job : {&adware, &heuristic}) {
        EXPECT_TRUE(job->ok);
        EXPECT_EQ(job->detection.kind, 0u);
        EXPECT_STREQ(job->detection.name, "");
        EXPECT_EQ(job->detection.engineId, 0u);
    }
    EXPECT_EQ(heuristic.classCode, klass::kSuspicious); // the class stays

    // Option 1798 admits type 7. The same digest submitted again now keeps its type and name,
    // which shows that the filter and not the engine emptied the first record.
    ASSERT_EQ(Set(1798, 1), 0);
    ProbeJob allowed;
    Prepare(allowed);
    Submit(allowed, "C:\\Data\\gone.bin", md5);
    Flush();
    EXPECT_EQ(allowed.detection.kind, 7u);
    EXPECT_STREQ(allowed.detection.name, testpatterns::kNameHashed);
}

// --- Decoding, property by property, through an engine object of the test's own ---

// An engine object whose properties the test sets: code and value per id.
struct FakeObject {
    // The first of each pair is the code that reading the property answers and the second is its
    // value. An id missing from the map reads as absent, which is a different case from one that
    // fails with a code of its own.
    std::map<int, std::pair<int, uint32_t>> props;
    std::u16string name;
    void Value(int id, uint32_t v) { props[id] = {0, v}; }
    void Fail(int id, int code) { props[id] = {code, 0}; }
    void Drop(int id) { props.erase(id); }
};

// Answers the way the engine does, through a pointer to the value and not the value itself. The
// pointer leads into the map entry and stays good until that property is dropped. Id 14 is the
// name and is absent when the string is empty; a failed read leaves the pointer null.
int WINAPI FakeGet(void* object, int id, const void** pointer) {
    auto* o = static_cast<FakeObject*>(object);
    *pointer = nullptr;
    if (id == 14) {
        if (o->name.empty())
            return engres::kAbsent;
        *pointer = o->name.c_str();
        return 0;
    }
    auto it = o->props.find(id);
    if (it == o->props.end())
        return engres::kAbsent;
    if (it->second.first == 0)
        *pointer = &it->second.second;
    return it->second.first;
}

// Every other entry stays null, so decoding through this table may only read properties. Releasing
// the object is the callback's task, and a call to any other entry from DecodeEngineResult would
// crash these tests.
QmnEngApi FakeApi() {
    QmnEngApi api{};
    api.GetPropertyObject = FakeGet;
    return api;
}

// The result of a plain engine answer: class bit, no kind, the must-read words present.
FakeObject Answer(uint32_t classBit) {
    // Properties 7 to 10 must all be readable or decoding answers false. Kind, name and engine
    // words are left out because they are optional, and each test adds the ones it is about.
    FakeObject o;
    o.Value(7, classBit);
    o.Value(8, 100);
    o.Value(9, 1);
    o.Value(10, 3);
    return o;
}

// Decodes made-up answers directly on the test thread, with no file and no callback. It still
// builds on EngineTest, because a job needs a session for the filter and a notifier for the
// events.
class DecodeTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Every detection type passes the filter here; the filter has its own test.
        ASSERT_EQ(Set(1794, 8), 0);
        // Together with bit 8 of option 1794 this admits types 4 to 9, so a zero type in these
        // tests comes from the decoding and not from the configuration.
        for (uint32_t id : {1798u, 1799u, 1800u, 1801u, 1802u, 1805u})
            ASSERT_EQ(Set(id, 1), 0);
    }
    bool Decode(EngineJob& job, FakeObject& object) {
        QmnEngApi api = FakeApi();
        return DecodeEngineResult(job, &object, api);
    }
};

// Only bit 1 takes its type from the engine's kind; other bits rely on the job's preset. Bit 4096
// accepts the preset (3, 6) but drops (3, 5) and (1, 6), bit 4 gives (3, 5) whatever the preset
// says, and bit 2 gives no type and adds 0x2000 to the status: 0x1001 becomes 0x3001.
TEST_F(DecodeTest, ClassBitsGiveClassCodesAndTypes) {
    struct Case {
        uint32_t bit;
        uint32_t presetType, presetSubtype;
        uint32_t classCode, type, subtype, status;
    } cases[] = {
        {1, 3, 5, klass::kM1, 0, 0, 4097}, // no kind given: no detection
        {4096, 3, 6, klass::kM2, 3, 6, 4097},
        {4096, 3, 5, klass::kM2, 0, 0, 4097},
        {4096, 1, 6, klass::kM2, 0, 0, 4097},
        {2048, 3, 5, klass::kM3, 3, 5, 4097},
        {256, 3, 2, klass::kS1, 3, 2, 4097},
        {512, 3, 10, klass::kS2, 3, 10, 4097},
        {1024, 3, 6, klass::kS3, 3, 6, 4097},
        {2, 3, 6, klass::kG1, 0, 0, 0x3001},
        {64, 3, 6, klass::kG2, 3, 6, 4097},
        {128, 3, 6, klass::kG3, 3, 6, 4097},
        {4, 3, 6, klass::kSuspicious, 3, 5, 4097},
        {8, 3, 6, klass::kUnknown, 3, 6, 4097},
        {8, 3, 5, klass::kUnknown, 0, 0, 4097},
        {16, 3, 6, 99, 0, 0, 4097}, // not a class bit: the class code stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        EngineJob job;
        Prepare(job);
        // No expected class has the code 99, so finding it afterwards proves that the decoding did
        // not write the field.
        job.classCode = 99;
        job.presetType = c.presetType;
        job.presetSubtype = c.presetSubtype;
        FakeObject o = Answer(c.bit);
        EXPECT_TRUE(Decode(job, o));
        EXPECT_EQ(job.classCode, c.classCode);
        EXPECT_EQ(job.detection.kind, c.type);
        EXPECT_EQ(job.detection.subtype, c.subtype);
        EXPECT_EQ(job.status, c.status);
    }
}

// Property 12 chooses the type when the class bit is 1. Kinds 0, 12 and 13 all give (6, 0), and 14
// lies past the table and gives no detection. A kind of 0 that is present therefore differs from
// an absent kind, which also gives none.
TEST_F(DecodeTest, EngineKindsOfM1ResultsGiveTheDetectionType) {
    const std::pair<uint32_t, std::pair<uint32_t, uint32_t>> cases[] = {
        {0, {6, 0}},  {1, {1, 1}},  {2, {1, 2}},  {3, {1, 8}},  {4, {1, 32}},
        {5, {5, 0}},  {6, {4, 0}},  {7, {8, 0}},  {8, {7, 0}},  {9, {7, 0}},
        {10, {1, 4}}, {11, {9, 0}}, {12, {6, 0}}, {13, {6, 0}}, {14, {0, 0}}};
    for (auto [kind, expected] : cases) {
        SCOPED_TRACE(kind);
        EngineJob job;
        Prepare(job);
        FakeObject o = Answer(1);
        o.Value(12, kind);
        EXPECT_TRUE(Decode(job, o));
        EXPECT_EQ(job.classCode, klass::kM1);
        EXPECT_EQ(job.detection.kind, expected.first);
        EXPECT_EQ(job.detection.subtype, expected.second);
    }
}

TEST_F(DecodeTest, NoticeNumbersGiveNoticeCodesSentFirst) {
    // Numbers 29 to 34 map one to one by adding 36876, so 29 gives 36905 and 34 gives 36910. Other
    // nonzero numbers, tried here with 1 and 35 on either side of the range, share 36904, and 0
    // sends no event.
    const std::pair<uint32_t, uint32_t> cases[] = {{29, 36905}, {30, 36906}, {31, 36907},
                                                   {32, 36908}, {33, 36909}, {34, 36910},
                                                   {1, 36904},  {35, 36904}, {0, 0}};
    for (auto [number, code] : cases) {
        SCOPED_TRACE(number);
        // The caller collects messages for the whole test, so without this the second case would
        // also count the event of the first.
        caller_.Clear();
        EngineJob job;
        Prepare(job);
        FakeObject o = Answer(1);
        o.Value(12, 3);
        o.Value(19, number);
        EXPECT_TRUE(Decode(job, o));
        EXPECT_EQ(job.noticeCode, code);
        std::vector<Seen> events = caller_.Of(msg::kEvent);
        ASSERT_EQ(events.size(), code ? 1u : 0u);
        if (code) {
            EXPECT_EQ(events[0].a, uint32_t(event::kError));
            EXPECT_EQ(events[0].b, code);
        }
        EXPECT_EQ(job.detection.kind, 1u); // the result is decoded as well
    }
}

TEST_F(DecodeTest, NameAndEngineWords) {
    EngineJob job;
    Prepare(job);
    FakeObject o = Answer(1);
    o.Value(12, 2);
    // Each word has its own property: 13 gives the id, 15 the value and 16 the flag. The flag is
    // stored reversed, so the 1 set here is expected as 0.
    o.Value(13, 0x1234);
    o.Value(15, 2);
    o.Value(16, 1);
    o.name = u"Worm.Harmless.Two";
    EXPECT_TRUE(Decode(job, o));
    EXPECT_STREQ(job.detection.name, "Worm.Harmless.Two");
    EXPECT_EQ(job.detection.engineId, 0x1234u);
    EXPECT_EQ(job.detection.engineValue, 2u);
    EXPECT_EQ(job.detection.engineFlag, 0u);
    EXPECT_EQ(job.detection.reserved, 0u);

    // Values outside their range leave the words; a long name is cut to 63 characters.
    EngineJob other;
    Prepare(other);
    // A start value that decoding never produces, so that a word left alone can be told from one
    // set to 0 or 1.
    other.detection.engineFlag = 5;
    FakeObject p = Answer(1);
    p.Value(12, 2);
    p.Value(15, 3);
    p.Value(16, 7);
    // Of the 80 characters 63 remain, followed by the terminator. Building a std::string from the
    // result also checks that the terminator is there.
    p.name = std::u16string(80, u'x');
    EXPECT_TRUE(Decode(other, p));
    EXPECT_EQ(std::string(other.detection.name), std::string(63, 'x'));
    EXPECT_EQ(other.detection.engineValue, 0u);
    EXPECT_EQ(other.detection.engineFlag, 5u);

    EngineJob zero;
    Prepare(zero);
    FakeObject q = Answer(1);
    q.Value(12, 2);
    q.Value(16, 0);
    EXPECT_TRUE(Decode(zero, q));
    EXPECT_EQ(zero.detection.engineFlag, 1u);
}

// Each false result leaves the class code at 99, yet the type may already be filled in, so a
// caller has to test the answer and not the type. For optional properties the code decides: 13
// absent is accepted, while 13 failing with 2 is not.
TEST_F(DecodeTest, UnreadablePropertiesMakeTheResultFalse) {
    struct Case {
        int id;
        int code;           // what reading the property answers
        bool ok;            // the decoding's answer
        uint32_t classCode; // 99: left as it was
        uint32_t type;
    } cases[] = {
        {7, 2, false, 99, 0}, // no class: no type either
        {7, engres::kAbsent, false, 99, 0},
        {8, 2, false, 99, 1}, // the type is still derived
        {9, engres::kAbsent, false, 99, 1},
        {10, 4, false, 99, 1},
        {12, engres::kAbsent, true, klass::kM1, 0}, // optional ones may be absent
        {13, engres::kAbsent, true, klass::kM1, 1},
        {15, engres::kAbsent, true, klass::kM1, 1},
        {16, engres::kAbsent, true, klass::kM1, 1},
        {13, 2, false, 99, 1},
        {16, 8, false, 99, 1},
    };
    for (const Case& c : cases) {
        // Joins id and code into one readable number for the failure message: property 16 with
        // code 8 shows as 1608.
        SCOPED_TRACE(c.id * 100 + c.code);
        EngineJob job;
        Prepare(job);
        job.classCode = 99;
        FakeObject o = Answer(1);
        // Kind 3 gives type 1, so a type of 0 in a row shows that losing that property stopped the
        // type from being derived.
        o.Value(12, 3);
        o.Value(13, 5);
        o.Value(15, 0);
        o.Value(16, 0);
        if (c.code == engres::kAbsent)
            o.Drop(c.id);
        else
            o.Fail(c.id, c.code);
        EXPECT_EQ(Decode(job, o), c.ok);
        EXPECT_EQ(job.classCode, c.classCode);
        EXPECT_EQ(job.detection.kind, c.type);
    }
}

TEST_F(DecodeTest, AFailedNameConversionMakesTheResultFalse) {
    EngineJob warm;
    Prepare(warm);
    FakeObject w = Answer(1);
    w.name = u"Virus.Test.File";
    ASSERT_TRUE(Decode(warm, w)); // binds the utility library
    Control utility = ControlOf("VRXUTIL.dll", "VRXUTIL_TestControl");
    ASSERT_NE(utility, nullptr);
    // Taken after the warming decode, so anything freed there is already in the baseline and the
    // last check sees only the failing decode.
    int frees = utility(STANDIN_CALL_COUNT, "VrxUtil_FreeText", 0, nullptr, 0);
    utility(STANDIN_FAIL_NEXT, "VrxUtil_WideToNarrow", 1, nullptr, 0);
    EngineJob job;
    Prepare(job);
    FakeObject o = Answer(1);
    o.Value(12, 1);
    o.name = u"Virus.Test.File";
    // The failure costs the name and the overall answer but not the type. A record with an empty
    // name can therefore still carry a detection.
    EXPECT_FALSE(Decode(job, o));
    EXPECT_STREQ(job.detection.name, "");
    EXPECT_EQ(job.detection.kind, 1u);
    // Nothing was converted, so nothing is freed.
    EXPECT_EQ(utility(STANDIN_CALL_COUNT, "VrxUtil_FreeText", 0, nullptr, 0), frees);
}

// --- The configuration's filter ---

TEST_F(EngineTest, AcceptDetectionByTypeAndSwitches) {
    auto record = [](uint32_t kind, uint32_t subtype) {
        MalwareInfo m{};
        m.kind = kind;
        m.subtype = subtype;
        return m;
    };
    EXPECT_TRUE(AcceptDetection(nullptr, *session_));
    for (uint32_t kind : {0u, 1u}) {
        MalwareInfo m = record(kind, 1);
        EXPECT_TRUE(AcceptDetection(&m, *session_)) << kind;
    }
    for (uint32_t kind : {2u, 10u, 11u, 12u, 13u}) {
        MalwareInfo m = record(kind, 0);
        EXPECT_FALSE(AcceptDetection(&m, *session_)) << kind;
    }
    // Suspicious subtype 5 only with bit 8 of option 1794; other subtypes always.
    MalwareInfo suspicious = record(3, 5), other = record(3, 2);
    EXPECT_TRUE(AcceptDetection(&other, *session_));
    // The option is read as bits and not as a number: 7 lacks bit 8 and is refused, while 8 and -1
    // both contain it.
    for (auto [value, accepted] : {std::pair{0, false}, {7, false}, {8, true}, {-1, true}}) {
        ASSERT_EQ(Set(1794, uintptr_t(value)), 0);
        EXPECT_EQ(AcceptDetection(&suspicious, *session_), accepted) << value;
    }
    // Types 4..9, each by its own option.
    const uint32_t options[] = {1799, 1800, 1801, 1798, 1802, 1805};
    for (uint32_t type = 4; type <= 9; ++type) {
        MalwareInfo m = record(type, 0);
        EXPECT_FALSE(AcceptDetection(&m, *session_)) << type;
    }
    // Options are switched on one after another and stay on, and every type is tried after each
    // step. After i = 2 types 4, 5 and 6 pass and 7 does not, because 7 - 4 = 3 exceeds 2. An
    // option that opened a wrong type would show here.
    for (uint32_t i = 0; i < 6; ++i) {
        ASSERT_EQ(Set(options[i], 1), 0);
        for (uint32_t type = 4; type <= 9; ++type) {
            MalwareInfo m = record(type, 0);
            EXPECT_EQ(AcceptDetection(&m, *session_), type - 4 <= i) << options[i] << " " << type;
        }
    }
}

// --- Where a decoded result goes ---

// A job the library owns: handed to the engine with the library's own callback.
EngineJob* NewJob(AnalysisSystem& session, AnalysisNotifier& notifier, uint32_t objectClass,
                  uint32_t kind, const std::string& path) {
    // The caller must not delete the job once it is submitted with OnEngineObject, because the
    // library frees it. The exception is a job taken back with TakeNextQueued, which the test then
    // frees through FreeEngineJob.
    auto* job = new EngineJob;
    job->session = &session;
    job->notifier = &notifier;
    job->status = uint32_t(state::kNotAnalysed);
    job->info.objectClass = objectClass;
    job->info.kind = kind;
    job->path = path;
    job->ansiPath = path;
    job->name = path;
    // Must follow the assignments, because the record holds plain pointers into the job's strings.
    // A test that sets memberPath or the chain afterwards has to call it again.
    job->AimTexts();
    return job;
}

TEST_F(EngineTest, ADetectionWhoseCanonicalNameIsExcludedIsReportedClean) {
    session_->SetAccepting(true);
    // With the literal's own terminator the bytes end in two zeros, the usual end of a list of
    // strings.
    static const char excluded[] = "Virus.Test.File\0";
    ASSERT_EQ(Set(2055, reinterpret_cast<uintptr_t>(excluded)), 0);
    Put("C:\\Data\\test.txt", testpatterns::test_file());
    MalwareInfo named{};
    named.kind = 1;
    // Differs from the excluded name in case and in the blanks around it, and is still refused.
    std::strcpy(named.name, "  VIRUS.test.FILE ");
    EXPECT_FALSE(AcceptDetection(&named, *session_)); // compared in canonical form
    std::strcpy(named.name, "Virus.Test.Other");
    EXPECT_TRUE(AcceptDetection(&named, *session_));

    EngineJob* job = NewJob(*session_, *notifier_, objclass::kDiskFile, objkind::kPlainFile,
                            "C:\\Data\\test.txt");
    // Raised before the submission, because the engine may finish the file on its own thread
    // before Submit returns. The library's callback lowers the count, so each such submission
    // needs exactly one BeginPending, and WaitPending returns when all are done.
    session_->BeginPending();
    Submit(*job, "C:\\Data\\test.txt", nullptr, OnEngineObject);
    Flush();
    session_->WaitPending();
    std::vector<Seen> seen = caller_.Seen_();
    // Exactly two messages: an excluded detection is counted as clean and reported as clean, with
    // no detection message before them.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, msg::kCounters);
    EXPECT_EQ(seen[0].blocks[120], 1u);
    EXPECT_EQ(seen[1].message, msg::kObjectResult);
    EXPECT_EQ(seen[1].result, uint32_t(state::kClean));
}

TEST_F(EngineTest, ACleanResultIsCountedAndReportedFromTheEngineThread) {
    session_->SetAccepting(true);
    Put("C:\\Data\\clean.doc", "just words");
    const struct {
        uint32_t objectClass;
        size_t word; // counter word of the clean count
    } cases[] = {{objclass::kDiskFile, 120}, {objclass::kProcessFile, 0}};
    // The object class decides which counter goes up: word 120 for a file on disk and word 0 for
    // the file of a process. The result message is the same for both.
    for (const auto& c : cases) {
        caller_.Clear();
        EngineJob* job = NewJob(*session_, *notifier_, c.objectClass, objkind::kPlainFile,
                                "C:\\Data\\clean.doc");
        session_->BeginPending();
        Submit(*job, "C:\\Data\\clean.doc", nullptr, OnEngineObject);
        Flush();
        session_->WaitPending();
        std::vector<Seen> seen = caller_.Seen_();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].message, msg::kCounters);
        EXPECT_EQ(seen[0].blocks[c.word], 1u);
        EXPECT_EQ(seen[1].message, msg::kObjectResult);
        EXPECT_EQ(seen[1].count, 0u);
        EXPECT_FALSE(seen[1].hadBuffer);
        EXPECT_EQ(seen[1].result, uint32_t(state::kClean));
    }
}

TEST_F(EngineTest, TheNoticeGoesOutBeforeTheRestOfTheResult) {
    session_->SetAccepting(true);
    EngineJob* job =
        NewJob(*session_, *notifier_, objclass::kDiskFile, objkind::kPlainFile, "C:\\No\\x");
    session_->BeginPending();
    Submit(*job, "C:\\No\\x", nullptr, OnEngineObject);
    Flush();
    session_->WaitPending();
    std::vector<Seen> seen = caller_.Seen_();
    // The order matters to the caller, which learns why the object could not be read before the
    // counters and the object's result arrive.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].message, msg::kEvent);
    EXPECT_EQ(seen[0].b, 36905u);
    EXPECT_EQ(seen[1].message, msg::kCounters);
    EXPECT_EQ(seen[2].message, msg::kObjectResult);
}

// The callback must finish its bookkeeping even when the session takes no results. If the count
// stayed up, WaitPending would never return and this test would hang.
TEST_F(EngineTest, AResultWhileNotAcceptingIsReleasedUnread) {
    session_->SetAccepting(false);
    Put("C:\\Data\\test.txt", testpatterns::test_file());
    EngineJob* job = NewJob(*session_, *notifier_, objclass::kDiskFile, objkind::kPlainFile,
                            "C:\\Data\\test.txt");
    session_->BeginPending();
    Submit(*job, "C:\\Data\\test.txt", nullptr, OnEngineObject);
    Flush();
    session_->WaitPending(); // the pending count still went down
    EXPECT_TRUE(caller_.Seen_().empty());
}

TEST_F(EngineTest, ADetectionOfAMemberWaitsForItsContainer) {
    session_->SetAccepting(true);
    Put("C:\\Data\\member.dat", std::string("..") + testpatterns::kHarmlessOne);
    const std::string container = "C:\\Mail\\store.pst";
    ASSERT_EQ(session_->OpenContainer(container), 0);
    EngineJob* job = NewJob(*session_, *notifier_, objclass::kMailStoreMember,
                            objkind::kArchiveMember, "C:\\Data\\member.dat");
    job->memberPath = container;
    // Called a second time because NewJob aimed the pointers before memberPath was set.
    job->AimTexts();
    session_->BeginPending();
    Submit(*job, "C:\\Data\\member.dat", nullptr, OnEngineObject);
    Flush();
    session_->WaitPending();
    EXPECT_TRUE(caller_.Of(msg::kObjectResult).empty());
    EngineJob* queued = nullptr;
    EXPECT_EQ(session_->TakeNextQueued(&queued), kStoreNotOpen); // still open: not ready
    ASSERT_EQ(session_->CloseContainer(container), 0);
    // Closing the container makes its detections ready. The queue hands out the submitted job
    // itself and not a copy, and from here on the test owns it and has to free it.
    ASSERT_EQ(session_->TakeNextQueued(&queued), 0);
    ASSERT_EQ(queued, job);
    EXPECT_EQ(queued->detection.kind, 1u);
    EXPECT_EQ(queued->detection.subtype, 8u);
    EXPECT_TRUE(queued->resultReceived);
    FreeEngineJob(queued);
}

TEST_F(EngineTest, ADetectionInsideAnOpenContainerIsReportedFromTheEngineThread) {
    try {
        RegisterMalwareKinds();
    } catch (const MalwareFactories::AlreadyRegistered&) {
        // another test of the program registered them
    }
    session_->SetAccepting(true);
    Put("C:\\Data\\member.dat", std::string("..") + testpatterns::kHarmlessOne);
    const std::string container = "C:\\Mail\\store.pst";
    // Unlike OpenContainer in the previous test, this makes the detection go out at once from the
    // engine's callback instead of waiting in the store.
    session_->AddOpenContainer(container);
    EngineJob* job = NewJob(*session_, *notifier_, objclass::kMailStoreMember,
                            objkind::kArchiveMember, "C:\\Data\\member.dat");
    job->memberPath = container;
    // The chain and its names are separate vectors with one entry each per result. AimTexts must
    // run after both are filled, since it stores pointers into them and a later resize could move
    // the entries.
    job->chain.resize(1); // a result found earlier in the same object
    job->chain[0].publicType = 6;
    job->chainNames = {"Spyware.Earlier"};
    job->AimTexts();
    session_->BeginPending();
    Submit(*job, "C:\\Data\\member.dat", nullptr, OnEngineObject);
    Flush();
    session_->WaitPending();
    std::vector<Seen> seen = caller_.Seen_();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].message, msg::kDetection);
    EXPECT_EQ(seen[0].actionState, 2u);
    EXPECT_EQ(seen[0].handled, 1u);
    EXPECT_EQ(seen[0].result, 2u);
    EXPECT_EQ(seen[1].message, msg::kNotice); // the caller kept the detection's flag
    EXPECT_EQ(seen[1].a, kNoticeDetectionKept);
    EXPECT_EQ(seen[2].message, msg::kObjectResult);
    EXPECT_EQ(seen[2].count, 2u);
    // The new result is appended after the earlier one. Its type shows as 2 although the
    // detection's own kind is 1, because the chain carries the public type.
    EXPECT_EQ(seen[2].chainTypes, (std::vector<uint32_t>{6, 2})); // the earlier one, then this
    EXPECT_TRUE(seen[2].hadBuffer);
    EXPECT_EQ(seen[2].result, 2u);
    // Nothing waits in the store: the job was freed there.
    EngineJob* queued = nullptr;
    // The code that meant "not ready yet" for an open container is also the answer when nothing is
    // queued.
    EXPECT_EQ(session_->TakeNextQueued(&queued), kStoreNotOpen);
}

TEST_F(EngineTest, ADetectionOfAFileIsActedOnThroughAnObjectItem) {
    // Item types and malware kinds, unless another test of the program registered them.
    try {
        RegisterAllFactories();
    } catch (...) {
    }
    try {
        RegisterMalwareKinds();
    } catch (const MalwareFactories::AlreadyRegistered&) {
    }
    ASSERT_EQ(Set(1, action::kIgnore), 0); // leave the file as it is
    session_->SetAccepting(true);
    Put("C:\\Data\\test.txt", testpatterns::test_file());
    EngineJob* job = NewJob(*session_, *notifier_, objclass::kDiskFile, objkind::kPlainFile,
                            "C:\\Data\\test.txt");
    // Kept only as an address to compare with and never dereferenced.
    const void* jobRecord = &job->info; // the job is freed by the time the object reports
    session_->BeginPending();
    Submit(*job, "C:\\Data\\test.txt", nullptr, OnEngineObject);
    Flush();
    session_->WaitPending();
    std::vector<Seen> reports = caller_.Of(msg::kObjectResult);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].count, 1u);
    EXPECT_EQ(reports[0].chainTypes, (std::vector<uint32_t>{2}));
    EXPECT_EQ(reports[0].result, uint32_t(state::kInfected));
    EXPECT_NE(reports[0].object, jobRecord); // reported by the object the item built
    std::vector<Seen> detections = caller_.Of(msg::kDetection);
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_EQ(detections[0].result, uint32_t(state::kInfected));
    // The size still matches the content put there, so the ignore action did not remove or shorten
    // the file.
    EXPECT_EQ(testpatterns::test_file().size(),
              std::filesystem::file_size(notifytest::Host("C:\\Data\\test.txt")));
}

// A quarantine element file that waits for its engine result.
class WaitingObject : public Analizable {
public:
    WaitingObject(AnalysisSystem& s, AnalysisNotifier& n)
        : Analizable(0, s, n, nullptr, objclass::kQuarantineElement, objkind::kQuarantineElement,
                     0) {}
    uint32_t GetCounterBase() override { return 3; }
    uint32_t GetObjectAnswers() override { return 0x0D; }
};

TEST_F(EngineTest, AWaitingObjectTakesItsResultAndNothingIsReported) {
    session_->SetAccepting(true);
    Put("C:\\Data\\element.dat", std::string("..") + testpatterns::kHarmlessOne);
    WaitingObject waiting(*session_, *notifier_);
    EngineJob* job = NewJob(*session_, *notifier_, objclass::kQuarantineElement,
                            objkind::kQuarantineElement, "C:\\Data\\element.dat");
    // With a waiting object set, the callback stores the result there and sends no message. The
    // object has to outlive the callback, which holds here because WaitPending returns before it
    // leaves scope.
    job->waiting = &waiting;
    session_->BeginPending();
    Submit(*job, "C:\\Data\\element.dat", nullptr, OnEngineObject);
    Flush();
    session_->WaitPending();
    EXPECT_TRUE(caller_.Seen_().empty());
    // Receiving the result does not settle the object: its state stays pending, and only the
    // stored record and the flag engineResultStored show that the engine has answered.
    EXPECT_EQ(waiting.State(), state::kPending);
    EXPECT_EQ(waiting.EngineResult().kind, 1u);
    EXPECT_EQ(waiting.EngineResult().subtype, 8u);
    EXPECT_STREQ(waiting.EngineResult().name, testpatterns::kNameOne);
    EXPECT_EQ(waiting.Info().engineResultStored, 1u);
}

TEST_F(EngineTest, ADetectionWithoutAContainerPathIsDropped) {
    session_->SetAccepting(true);
    Put("C:\\Data\\member.dat", std::string("..") + testpatterns::kHarmlessOne);
    // The job's path and the path given to the engine differ on purpose. The engine scans a real
    // file and does find something, but the job's own name yields no container, so the result is
    // neither reported nor queued, while the pending count still goes down.
    EngineJob* job = NewJob(*session_, *notifier_, objclass::kMailAttachment, objkind::kPlainFile,
                            "attachment.dat"); // no backslash: no container path
    session_->BeginPending();
    Submit(*job, "C:\\Data\\member.dat", nullptr, OnEngineObject);
    Flush();
    session_->WaitPending();
    EXPECT_TRUE(caller_.Seen_().empty());
    EngineJob* queued = nullptr;
    EXPECT_EQ(session_->TakeNextQueued(&queued), kStoreNotOpen);
}

TEST(EngineJobTest, AimTextsPointsTheRecordAndChainAtTheJobsCopies) {
    EngineJob job;
    job.name = "n";
    job.path = "C:\\p";
    job.ansiPath = "C:\\a";
    job.chain.resize(3);
    job.chainNames = {"one", "two", "three"};
    job.AimTexts();
    // Compares addresses and not text, to prove that the record points at the job's own strings.
    // Short strings may be stored inside the string objects themselves, so a job that is copied or
    // moved has to be aimed again.
    EXPECT_EQ(job.info.name, job.name.c_str());
    EXPECT_EQ(job.info.path, job.path.c_str());
    // An empty memberPath becomes a null pointer and not a pointer to an empty text, so a reader
    // can test for the path with a null check.
    EXPECT_EQ(job.info.memberPath, nullptr);
    EXPECT_EQ(job.info.ansiPath, job.ansiPath.c_str());
    // The chain is a linked list laid over the vector: each entry points at its neighbour and the
    // last one ends it with null.
    EXPECT_EQ(job.chain[0].next, &job.chain[1]);
    EXPECT_EQ(job.chain[1].next, &job.chain[2]);
    EXPECT_EQ(job.chain[2].next, nullptr);
    EXPECT_STREQ(job.chain[2].name, "three");
    EXPECT_EQ(job.FirstResult(), &job.chain[0]);
    EXPECT_EQ(job.Extra().bytes, nullptr);
}

} // namespace
