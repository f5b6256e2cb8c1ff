// The scanning engine: objects analysed on the engine's threads, one callback each, results
// from the matching engine; Flush completes everything accepted.
#include "QMNEngAv.h"

#include "scanengine.h"
#include "standin_fixture.h"
#include "test_patterns.h"

#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// What the test's callback saw for one object.
struct Job {
    // Raised last in on_object, on an engine thread, and read by the test thread after Flush; it
    // is atomic because two threads touch it.
    std::atomic<int> calls{0};
    std::thread::id thread;
    // 99 lies outside the detection kinds 0..11, so a kind the callback never stored cannot pass
    // for a real one.
    uint32_t klass = 0, kind = 99, readable = 0, notice = 0;
    // -1 is no engine result code, so it shows that the property was never asked for.
    int kind_result = -1, name_result = -1;
    std::u16string name;
    void* job_seen = nullptr;
};

// File-level because on_object is a plain function pointer with no access to the fixture; SetUp
// binds both before a test can submit anything.
decltype(&QMNENGAV_GetPropertyObject) g_get;
decltype(&QMNENGAV_ReleaseObject) g_release;

// Runs on an engine thread. It copies what the tests check into the caller's Job, since the object
// handle is gone once it returns. Properties that are absent leave the Job defaults in place, and
// for kind and name the result code is kept too, so a test can tell absent from empty.
int WINAPI on_object(void* object, uintptr_t, uintptr_t) {
    const void* p = nullptr;
    // Without the block there is no Job to report to; the test then sees calls still at 0.
    if (g_get(object, 6, &p) != 0)
        return 4;
    auto* job = static_cast<Job*>(static_cast<const QmnEngCallbackBlock*>(p)->job);
    job->job_seen = job;
    job->thread = std::this_thread::get_id();
    if (g_get(object, 7, &p) == 0)
        job->klass = *static_cast<const uint32_t*>(p);
    if (g_get(object, 9, &p) == 0)
        job->readable = *static_cast<const uint32_t*>(p);
    job->kind_result = g_get(object, 12, &p);
    if (job->kind_result == 0)
        job->kind = *static_cast<const uint32_t*>(p);
    job->name_result = g_get(object, 14, &p);
    if (job->name_result == 0)
        job->name = static_cast<const char16_t*>(p);
    if (g_get(object, 19, &p) == 0)
        job->notice = *static_cast<const uint32_t*>(p);
    // An accepted object is released here, by its callback. The release comes after the last
    // property read, and the name has been copied into the Job's own string by then.
    g_release(object);
    job->calls++;
    return 0;
}

class QmnEngAvTest : public testpatterns::StandinTest {
protected:
    // Loads the library and binds its exports by name for each test, then stores a main signature
    // file in the folder that engine() uses by default.
    void SetUp() override {
        load("QMNEngAv.dll", "QMNEngAv_TestControl");
        create_engine_ = bind<decltype(create_engine_)>("QMNENGAV_CreateEngine");
        set_engine_ = bind<decltype(set_engine_)>("QMNENGAV_SetPropertyEngine");
        init_ = bind<decltype(init_)>("QMNENGAV_InitializeEngine");
        flush_ = bind<decltype(flush_)>("QMNENGAV_Flush");
        release_engine_ = bind<decltype(release_engine_)>("QMNENGAV_ReleaseEngine");
        create_object_ = bind<decltype(create_object_)>("QMNENGAV_CreateObject");
        set_object_ = bind<decltype(set_object_)>("QMNENGAV_SetPropertyObject");
        analyze_ = bind<decltype(analyze_)>("QMNENGAV_Analyze");
        g_get = bind<decltype(g_get)>("QMNENGAV_GetPropertyObject");
        g_release = bind<decltype(g_release)>("QMNENGAV_ReleaseObject");
        put("C:\\Sig\\klt.sig", testpatterns::test_sigfile());
    }
    // Returns an engine that is configured but not yet initialised, so a test can still set
    // further properties or check that initialisation is refused. With threads 0 the engine takes
    // one thread per processor.
    void* engine(const char16_t* folder = u"C:\\Sig", int threads = 0) {
        void* e = nullptr;
        // EXPECT instead of ASSERT, because the ASSERT macros need a function that returns void.
        EXPECT_EQ(create_engine_(&e), 0);
        EXPECT_EQ(set_engine_(e, 7, reinterpret_cast<uintptr_t>(folder)), 0);
        EXPECT_EQ(set_engine_(e, 4, uintptr_t(threads)), 0);
        return e;
    }
    // Creates an object for a file as the scanning library does and submits it.
    int submit(void* e, const std::string& path, Job& job) {
        void* o = nullptr;
        EXPECT_EQ(create_object_(&o), 0);
        // This block is a local that ends with submit, while the callback may run later; the Job
        // it points to must live until Flush has returned.
        QmnEngCallbackBlock block{0, on_object, &job, 0};
        EXPECT_EQ(set_object_(o, 1, reinterpret_cast<uintptr_t>(path.c_str())), 0);
        EXPECT_EQ(set_object_(o, 3, 0), 0);
        EXPECT_EQ(set_object_(o, 5, 1), 0);
        EXPECT_EQ(set_object_(o, 6, reinterpret_cast<uintptr_t>(&block)), 0);
        block.job = nullptr; // the engine keeps its own copy
        int rc = analyze_(e, o);
        // A refused object gets no callback, so nobody else would release it. After success the
        // handle must not be touched here: the callback may already have released it.
        if (rc != 0)
            g_release(o);
        return rc;
    }

    // decltype does not evaluate its operand, so these types follow the header's declarations
    // without linking the test against the library.
    decltype(&QMNENGAV_CreateEngine) create_engine_;
    decltype(&QMNENGAV_SetPropertyEngine) set_engine_;
    decltype(&QMNENGAV_InitializeEngine) init_;
    decltype(&QMNENGAV_Flush) flush_;
    decltype(&QMNENGAV_ReleaseEngine) release_engine_;
    decltype(&QMNENGAV_CreateObject) create_object_;
    decltype(&QMNENGAV_SetPropertyObject) set_object_;
    decltype(&QMNENGAV_Analyze) analyze_;
};

TEST_F(QmnEngAvTest, DetectsTheTestPatternThroughTheCallback) {
    put("C:\\Data\\innocent.txt", testpatterns::test_file());
    put("C:\\Data\\archive.zip", testpatterns::zip_store("x.com", testpatterns::test_file()));
    // The pattern starts at offset 100, behind filler, so a match at the start of the file alone
    // would miss it.
    put("C:\\Data\\trojan.dat", std::string(100, '.') + testpatterns::kHarmlessOne);
    put("C:\\Data\\clean.doc", "just words");
    void* e = engine();
    ASSERT_EQ(init_(e), 0);
    Job test_file, zipped, trojan, clean, missing;
    ASSERT_EQ(submit(e, "C:\\Data\\innocent.txt", test_file), 0);
    ASSERT_EQ(submit(e, "C:\\Data\\archive.zip", zipped), 0);
    ASSERT_EQ(submit(e, "C:\\Data\\trojan.dat", trojan), 0);
    ASSERT_EQ(submit(e, "C:\\Data\\clean.doc", clean), 0);
    ASSERT_EQ(submit(e, "C:\\Data\\missing.bin", missing), 0);
    // The Jobs are read only after this returns; before that an engine thread may still be writing
    // them.
    ASSERT_EQ(flush_(e), 0);
    for (Job* j : {&test_file, &zipped, &trojan, &clean, &missing}) {
        EXPECT_EQ(j->calls.load(), 1);
        EXPECT_EQ(j->job_seen, j);
        EXPECT_NE(j->thread, std::this_thread::get_id());
    }
    EXPECT_EQ(test_file.klass, 1u);
    EXPECT_EQ(test_file.kind, 1u);
    EXPECT_EQ(test_file.name, u"Virus.Test.File");
    EXPECT_EQ(zipped.klass, 1u);
    EXPECT_EQ(zipped.name, u"Virus.Test.File");
    EXPECT_EQ(trojan.kind, 3u);
    EXPECT_EQ(trojan.name, u"Trojan.Harmless.One");
    EXPECT_EQ(clean.klass, 8u);
    EXPECT_EQ(clean.readable, 1u);
    // 9 is QMNENG_ABSENT: without a detection there is neither a kind nor a name.
    EXPECT_EQ(clean.kind_result, 9);
    EXPECT_EQ(clean.name_result, 9);
    // An unreadable object has the same class as a clean one; only the readable flag and the
    // notice tell them apart.
    EXPECT_EQ(missing.klass, 8u);
    EXPECT_EQ(missing.readable, 0u);
    EXPECT_EQ(missing.notice, 29u);
    EXPECT_EQ(release_engine_(e), 0);
}

TEST_F(QmnEngAvTest, OneCallbackPerObjectOnSeveralThreads) {
    const int kObjects = 300;
    for (int i = 0; i < kObjects; ++i)
        put("C:\\Many\\f" + std::to_string(i),
            i % 3 == 0 ? testpatterns::test_file() : "clean " + std::to_string(i));
    void* e = engine(u"C:\\Sig", 4);
    ASSERT_EQ(init_(e), 0);
    // Sized once up front, because the engine holds the address of each element until its callback
    // has run.
    std::vector<Job> jobs(kObjects);
    for (int i = 0; i < kObjects; ++i)
        ASSERT_EQ(submit(e, "C:\\Many\\f" + std::to_string(i), jobs[size_t(i)]), 0);
    ASSERT_EQ(flush_(e), 0);
    std::set<std::thread::id> threads;
    for (int i = 0; i < kObjects; ++i) {
        EXPECT_EQ(jobs[size_t(i)].calls.load(), 1) << i;
        EXPECT_EQ(jobs[size_t(i)].klass, i % 3 == 0 ? 1u : 8u) << i;
        threads.insert(jobs[size_t(i)].thread);
    }
    // An upper bound, not an equality: how the objects spread over the threads is up to
    // scheduling, and a thread may get none.
    EXPECT_LE(threads.size(), 4u);
    EXPECT_EQ(flush_(e), 0); // nothing held: returns at once
    EXPECT_EQ(release_engine_(e), 0);
}

// Files on both sides of the size read into memory, archives among them: eight engine threads
// give every object the results one thread gives.
TEST_F(QmnEngAvTest, EightThreadsGiveTheResultsOfOne) {
    // Beyond the memory read: scanned by descriptor.
    const std::string pad(size_t(vrx::ScanEngine::kMemoryScanLimit) + 6000, 'x');
    std::vector<std::string> contents;
    for (int i = 0; i < 120; ++i) {
        std::string c = "clean " + std::to_string(i);
        if (i % 10 == 0)
            c = testpatterns::test_file();
        else if (i % 10 == 3)
            c += testpatterns::kHarmlessOne;
        else if (i % 10 == 7)
            c = testpatterns::zip_store("in.txt", std::string("z ") + testpatterns::kHarmlessTwo);
        // Pads files 3, 19, 35 and so on up to 115, eight in all. File 3 keeps its pattern in
        // front of the padding, file 83 has it behind, past the memory limit, and file 67 is an
        // archive with padding after it.
        if (i % 16 == 3)
            c = (i % 32 == 3 ? c + pad : pad + c);
        contents.push_back(c);
        put("C:\\Mixed\\f" + std::to_string(i), c);
    }
    // Scans the same files with a fresh engine and returns the results in file order, so the order
    // in which callbacks finish does not matter.
    auto run = [&](int threads) {
        void* e = engine(u"C:\\Sig", threads);
        EXPECT_EQ(init_(e), 0);
        std::vector<Job> jobs(contents.size());
        for (size_t i = 0; i < contents.size(); ++i)
            EXPECT_EQ(submit(e, "C:\\Mixed\\f" + std::to_string(i), jobs[i]), 0);
        EXPECT_EQ(flush_(e), 0);
        EXPECT_EQ(release_engine_(e), 0);
        // The thread identifier and the Job address are left out, since they differ between runs
        // without meaning a different result.
        std::vector<std::tuple<int, uint32_t, uint32_t, uint32_t, std::u16string>> out;
        for (const Job& j : jobs)
            out.emplace_back(j.calls.load(), j.klass, j.kind, j.readable, j.name);
        return out;
    };
    auto one = run(1), eight = run(8);
    ASSERT_EQ(one.size(), eight.size());
    int found = 0;
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i], eight[i]) << "f" << i;
        // Checked for the single-thread run only; the equality above carries it over to the run
        // with eight threads.
        EXPECT_EQ(std::get<0>(one[i]), 1) << "f" << i;
        found += std::get<1>(one[i]) == 1u;
    }
    // Of 120 files, 12 have i % 10 == 0, 12 have 3 and 12 have 7, which makes 36; padding hides
    // none of them.
    EXPECT_EQ(found, 36); // every file with a pattern, large ones and archives included
}

decltype(&QMNENGAV_Flush) g_flush;
void* g_engine = nullptr;
// Starts at a value that is no result code, so a callback that never ran cannot look like a
// refusal.
std::atomic<int> g_flush_result{-1};

// Calls Flush while its own object is still being completed. Flush waits for every accepted
// object, so waiting here would never end; the engine has to refuse instead.
int WINAPI flush_from_callback(void* object, uintptr_t, uintptr_t) {
    g_flush_result = g_flush(g_engine);
    g_release(object);
    return 0;
}

TEST_F(QmnEngAvTest, ACallbackCannotWaitForItsOwnEngine) {
    put("C:\\Data\\one.txt", "one");
    // The engine and g_flush are set before Analyze, because the callback may run as soon as the
    // object is accepted.
    g_engine = engine();
    g_flush = flush_;
    ASSERT_EQ(init_(g_engine), 0);
    void* o = nullptr;
    ASSERT_EQ(create_object_(&o), 0);
    QmnEngCallbackBlock block{0, flush_from_callback, nullptr, 0};
    ASSERT_EQ(set_object_(o, 1, reinterpret_cast<uintptr_t>("C:\\Data\\one.txt")), 0);
    ASSERT_EQ(set_object_(o, 6, reinterpret_cast<uintptr_t>(&block)), 0);
    ASSERT_EQ(analyze_(g_engine, o), 0);
    // The same call from the test's thread is allowed, and it makes sure the callback has stored
    // its result before the check.
    ASSERT_EQ(flush_(g_engine), 0);
    EXPECT_EQ(g_flush_result.load(), QMNENG_WRONG_STATE);
    EXPECT_EQ(release_engine_(g_engine), 0);
}

TEST_F(QmnEngAvTest, DigestIsLookedUpWhenTheNameCannotBeRead) {
    void* e = engine();
    ASSERT_EQ(init_(e), 0);
    unsigned char md5[16];
    unsigned n = 0;
    std::string c = testpatterns::kHashedContent;
    // Only the digest of the content reaches the engine. The content itself is never stored as a
    // file, so the detection below can come from the digest alone.
    EVP_Digest(c.data(), c.size(), md5, &n, EVP_md5(), nullptr);
    void* o = nullptr;
    Job job;
    QmnEngCallbackBlock block{0, on_object, &job, 0};
    ASSERT_EQ(create_object_(&o), 0);
    // No file of this name is put in place, which forces the lookup by digest.
    ASSERT_EQ(set_object_(o, 1, reinterpret_cast<uintptr_t>("0123456789abcdef")), 0);
    ASSERT_EQ(set_object_(o, 2, reinterpret_cast<uintptr_t>(md5)), 0);
    ASSERT_EQ(set_object_(o, 6, reinterpret_cast<uintptr_t>(&block)), 0);
    ASSERT_EQ(analyze_(e, o), 0);
    ASSERT_EQ(flush_(e), 0);
    EXPECT_EQ(job.calls.load(), 1);
    EXPECT_EQ(job.name, u"Adware.Harmless.Hashed");
    EXPECT_EQ(job.kind, 9u);
    release_engine_(e);
}

// Property 4 tells what the caller's own detection found nothing with. The engine matches the
// object again only when that leaves out something of its own (another main file, its extra
// file, archives); a covered object is neither read nor matched: a file carrying the test
// pattern then comes back clean, and one that does not exist comes back read.
TEST_F(QmnEngAvTest, AnObjectIsMatchedOnlyForWhatTheCallersDetectionLeftOut) {
    struct Case {
        const char* applied; // property 4
        bool extraFile;      // the engine has "kltexp.sig" (number 3)
        uint32_t archives;   // engine property 8
        bool matched;        // the engine reads and matches the object
    };
    // The main file has number 7 and the extra file number 3. "7.0.9:1" covers an engine without
    // an extra file, whose main number and archive setting both agree. "7.0.0:1" does not cover
    // one with the extra file, because 0 is not 3, so the object is matched.
    const Case cases[] = {
        {"7.0.0:1", false, 1, false},
        {"7.0.9:1", false, 1, false}, // a further file of the caller's adds nothing to match
        {"7.3.0:1", true, 1, false},
        {"7.3.0:1", false, 1, false}, // the caller applied more than the engine has
        {"7.0.0:0", false, 0, false}, // neither opens archives
        {"7.0.0:0", false, 1, true},  // the engine opens archives, the caller did not
        {"8.0.0:1", false, 1, true},  // another main file
        {"0.0.0:1", false, 1, true},
        {"7.0.0:1", true, 1, true}, // the engine's extra file was not applied
        {"7.4.0:1", true, 1, true}, // another extra file was
        {"7.0:1", false, 1, true},  // malformed texts are no claim
        {"7.0.0:2", false, 1, true},
        {"7.0.0:1 ", false, 1, true},
        {"+7.0.0:1", false, 1, true},
        {"", false, 1, true},
        {"99999999999.0.0:1", false, 1, true},
    };
    put("C:\\Obj\\test.com", testpatterns::test_file());
    put("C:\\Extra\\klt.sig", testpatterns::test_sigfile());
    put("C:\\Extra\\kltexp.sig", testpatterns::test_sigfile(3));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.applied) + (c.extraFile ? " with kltexp.sig" : "") +
                     " archives " + std::to_string(c.archives));
        void* e = engine(c.extraFile ? u"C:\\Extra" : u"C:\\Sig", 1);
        // Set between engine() and initialisation, the only time engine properties are accepted.
        ASSERT_EQ(set_engine_(e, 8, c.archives), 0);
        ASSERT_EQ(init_(e), 0);
        // The record carries on from case to case, so each case compares against its own starting
        // count.
        int before = control(STANDIN_RECORD_COUNT, "QMNENGAV_Match");
        Job found, missing;
        // Deduction turns both literals into const char*, so the two pairs share one type although
        // the paths differ in length.
        for (auto [path, job] : {std::pair{"C:\\Obj\\test.com", &found},
                                 std::pair{"C:\\Obj\\missing.com", &missing}}) {
            void* o = nullptr;
            ASSERT_EQ(create_object_(&o), 0);
            QmnEngCallbackBlock block{0, on_object, job, 0};
            ASSERT_EQ(set_object_(o, 1, reinterpret_cast<uintptr_t>(path)), 0);
            ASSERT_EQ(set_object_(o, 4, reinterpret_cast<uintptr_t>(c.applied)), 0);
            ASSERT_EQ(set_object_(o, 6, reinterpret_cast<uintptr_t>(&block)), 0);
            ASSERT_EQ(analyze_(e, o), 0);
        }
        ASSERT_EQ(flush_(e), 0);
        EXPECT_EQ(release_engine_(e), 0);
        // Both objects count when matching is due, the missing one included: its name is recorded
        // even though it cannot be read.
        EXPECT_EQ(control(STANDIN_RECORD_COUNT, "QMNENGAV_Match") - before, c.matched ? 2 : 0);
        EXPECT_EQ(found.calls.load(), 1);
        EXPECT_EQ(missing.calls.load(), 1);
        EXPECT_EQ(found.klass, c.matched ? 1u : 8u);
        EXPECT_EQ(found.name, c.matched ? u"Virus.Test.File" : u"");
        EXPECT_EQ(missing.klass, 8u);
        EXPECT_EQ(missing.readable, c.matched ? 0u : 1u);
        EXPECT_EQ(missing.notice, c.matched ? 29u : 0u);
    }
    void* o = nullptr;
    ASSERT_EQ(create_object_(&o), 0);
    // A null text is refused outright, unlike the empty text above, which is accepted and treated
    // as no claim.
    EXPECT_EQ(set_object_(o, 4, 0), QMNENG_BAD_ARGUMENT);
    EXPECT_EQ(g_release(o), 0);
}

TEST_F(QmnEngAvTest, RefusalsAndOrder) {
    void* e = nullptr;
    EXPECT_EQ(create_engine_(nullptr), QMNENG_BAD_ARGUMENT);
    void* missing = engine(u"C:\\NoSuchFolder");
    // The folder is accepted when it is set; its absence shows only at initialisation. The engine
    // handle stays live after the failure and still has to be released.
    EXPECT_EQ(init_(missing), QMNENG_NO_SIGNATURES);
    release_engine_(missing);
    std::string damaged = testpatterns::test_sigfile();
    // Flips one bit in the middle and keeps the size, so the file has to be refused for its
    // content.
    damaged[damaged.size() / 2] ^= 1;
    put("C:\\Damaged\\klt.sig", damaged);
    void* bad = engine(u"C:\\Damaged");
    EXPECT_EQ(init_(bad), QMNENG_NO_SIGNATURES);
    release_engine_(bad);

    e = engine();
    Job job;
    EXPECT_EQ(submit(e, "C:\\x", job), QMNENG_NOT_READY); // before initialisation
    EXPECT_EQ(set_engine_(e, 42, 1), QMNENG_UNKNOWN_ID);
    ASSERT_EQ(init_(e), 0);
    EXPECT_EQ(init_(e), QMNENG_WRONG_STATE);
    EXPECT_EQ(set_engine_(e, 4, 2), QMNENG_WRONG_STATE); // too late

    void* o = nullptr;
    ASSERT_EQ(create_object_(&o), 0);
    // A refused Analyze leaves the object with the caller, so the same handle serves the checks
    // that follow.
    EXPECT_EQ(analyze_(e, o), QMNENG_BAD_ARGUMENT); // no callback block
    // Starts non-null so that the null check below proves the call cleared the pointer.
    const void* p = reinterpret_cast<const void*>(1);
    EXPECT_EQ(g_get(o, 7, &p), QMNENG_ABSENT);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_get(o, 7, nullptr), QMNENG_BAD_ARGUMENT);
    EXPECT_EQ(set_object_(o, 6, 0), QMNENG_BAD_ARGUMENT);
    EXPECT_EQ(set_object_(o, 99, 0), QMNENG_UNKNOWN_ID);
    EXPECT_EQ(g_release(o), 0);
    EXPECT_EQ(g_release(o), QMNENG_BAD_HANDLE);
    // A readable address that was never handed out as a handle, so the refusal must come from
    // checking the handle.
    int fake = 0;
    EXPECT_EQ(analyze_(&fake, &fake), QMNENG_BAD_HANDLE);
    EXPECT_EQ(flush_(&fake), QMNENG_BAD_HANDLE);
    EXPECT_EQ(release_engine_(e), 0);
    EXPECT_EQ(release_engine_(e), QMNENG_BAD_HANDLE);
}

} // namespace
