// The antiviral library: detection of the test patterns in disk and memory files, whatever
// the name and inside a zip; updates that refuse damaged files and keep the engine.
#include "vrxavs.h"

#include "scanengine.h"
#include "sigfile.h"
#include "standin_fixture.h"
#include "test_patterns.h"
#include "vfile.h"

#include <cstring>

namespace {

// Drives the antiviral library through its exported functions, bound by name from the loaded
// library, on disk files and memory blocks that carry test patterns. SetUp opens a handle and
// gives it signature file number 12 as the main file, so each test starts with a working engine
// and can compare against that number. detect_file writes a disk file, opens it and passes it to
// names_of, which runs one detection and returns the names found. TearDown frees the handle before
// the base class does its own part.
class VrxAvsTest : public testpatterns::StandinTest {
protected:
    void SetUp() override {
        load("vrxavs.dll", "vrxavs_TestControl");
        init_ = bind<decltype(init_)>("AVSInitializeAntiviralSubsystem");
        free_ = bind<decltype(free_)>("AVSFreeAntiviralSubsystem");
        update_ = bind<decltype(update_)>("AVSUpdateSystem");
        detect_ = bind<decltype(detect_)>("AVSDetectVirus");
        disinfect_ = bind<decltype(disinfect_)>("AVSDisinfectVirus");
        get_int_ = bind<decltype(get_int_)>("AVSGetConfigInt");
        set_int_ = bind<decltype(set_int_)>("AVSSetConfigInt");
        get_text_ = bind<decltype(get_text_)>("AVSGetConfigString");
        last_error_ = bind<decltype(last_error_)>("AVSGetLastError");
        handle_ = init_(nullptr, 0);
        ASSERT_NE(handle_, nullptr);
        std::string sig = testpatterns::test_sigfile(12);
        // The update takes what it needs during the call, so this block may end with SetUp while
        // the engine lives on.
        auto f = vrx::open_memory(sig.data(), sig.size());
        ASSERT_EQ(update_(handle_, f.get(), 1), 0);
    }
    void TearDown() override {
        free_(handle_);
        StandinTest::TearDown();
    }
    // Detection names of a file written under `name`.
    std::vector<std::string> detect_file(const std::string& name, const std::string& content) {
        std::string path = std::string("C:\\Data\\") + name;
        put(path, content);
        int error = 0;
        auto f = vrx::open_disk(path, "rb", &error);
        EXPECT_NE(f, nullptr);
        return names_of(f.get());
    }
    std::vector<std::string> names_of(vrx::VirtualFile* f) {
        AvsDetectionEntry entries[10];
        // The 0x55 fill plays an uncleared caller buffer: a name that the library did not
        // terminate would come out with extra characters and fail the comparison.
        std::memset(entries, 0x55, sizeof entries);
        // Room for 10 entries, with the found count starting at 99, so the count used below has to
        // come from the library.
        AvsDetectionRecord record{1, 0, 10, 99, entries};
        EXPECT_EQ(detect_(handle_, f, &record), 0);
        std::vector<std::string> names;
        for (uint32_t i = 0; i < record.found; ++i)
            names.push_back(entries[i].name);
        return names;
    }

    decltype(&AVSInitializeAntiviralSubsystem) init_;
    decltype(&AVSFreeAntiviralSubsystem) free_;
    decltype(&AVSUpdateSystem) update_;
    decltype(&AVSDetectVirus) detect_;
    decltype(&AVSDisinfectVirus) disinfect_;
    decltype(&AVSGetConfigInt) get_int_;
    decltype(&AVSSetConfigInt) set_int_;
    decltype(&AVSGetConfigString) get_text_;
    decltype(&AVSGetLastError) last_error_;
    void* handle_ = nullptr;
};

TEST_F(VrxAvsTest, DetectsTheTestPatternWhateverTheName) {
    using V = std::vector<std::string>;
    EXPECT_EQ(detect_file("readme.txt", testpatterns::test_file()), V{testpatterns::kNameTestFile});
    // The pattern starts at byte 2 here and is followed by more bytes, so a match only at the
    // start or over the whole file would fail.
    EXPECT_EQ(detect_file("no extension", "xx" + testpatterns::test_file() + "yy"),
              V{testpatterns::kNameTestFile});
    EXPECT_EQ(
        detect_file("bundle.zip", testpatterns::zip_store("a.com", testpatterns::test_file())),
        V{testpatterns::kNameTestFile});
    EXPECT_EQ(detect_file("clean.exe", "MZ nothing here"), V{});
    // Two patterns in one file give one name each, in this order. The outer parentheses keep the
    // comma inside the braces from splitting the macro argument.
    EXPECT_EQ(detect_file("two.bin", std::string(testpatterns::kHarmlessOne) + "-" +
                                         testpatterns::kHarmlessTwo),
              (V{testpatterns::kNameOne, testpatterns::kNameTwo}));
    std::string t = testpatterns::test_file();
    auto mem = vrx::open_memory(t.data(), t.size());
    EXPECT_EQ(names_of(mem.get()), V{testpatterns::kNameTestFile});
}

// Small disk files are read into memory and scanned there, larger ones through their
// descriptor: the same patterns are found on both sides of the limit (64 KiB), at the start
// and at the very end of the file and inside an archive, and the file's position is kept.
TEST_F(VrxAvsTest, SmallAndLargeDiskFilesGiveTheSameDetections) {
    using V = std::vector<std::string>;
    const size_t limit = vrx::ScanEngine::kMemoryScanLimit;
    const std::string one = testpatterns::kHarmlessOne, two = testpatterns::kHarmlessTwo;
    // With the limit at 65536 the sizes are 100, 65535, 65536, 65537 and 81920: well below, one
    // byte either side, exactly on it, and a quarter above.
    for (size_t size : {size_t(100), limit - 1, limit, limit + 1, limit + limit / 4}) {
        SCOPED_TRACE(size);
        // The filler length is an unsigned subtraction, so the smallest size must hold both
        // patterns together; a longer pattern would need a larger first size.
        std::string head = one + std::string(size - one.size() - two.size(), 'q') + two;
        EXPECT_EQ(detect_file("plain.bin", head),
                  (V{testpatterns::kNameOne, testpatterns::kNameTwo}));
        EXPECT_EQ(detect_file("clean.bin", std::string(size, 'q')), V{});
        std::string zip = testpatterns::zip_store("a.txt", std::string(size, 'q') + one);
        EXPECT_EQ(detect_file("packed.zip", zip), V{testpatterns::kNameOne});
        put("C:\\Data\\seek.bin", head);
        int error = 0;
        auto f = vrx::open_disk("C:\\Data\\seek.bin", "rb", &error);
        ASSERT_NE(f, nullptr);
        // Position 7 lies behind the start of the first pattern. Finding both names shows that the
        // scan begins at byte 0, and the read afterwards shows that the position went back to 7.
        ASSERT_EQ(f->seek(7, 0), 7);
        EXPECT_EQ(names_of(f.get()).size(), 2u);
        char c = 0;
        EXPECT_EQ(f->read(&c, 1), 1);
        EXPECT_EQ(c, head[7]);
    }
}

TEST_F(VrxAvsTest, EntriesCarryTypeNameIdentifierAndOutcome) {
    std::string content = testpatterns::kHarmlessOne;
    auto mem = vrx::open_memory(content.data(), content.size());
    AvsDetectionEntry entries[2];
    std::memset(entries, 0x55, sizeof entries);
    // Two entries exist but the record admits one, so the second serves as a guard against writing
    // past the capacity.
    AvsDetectionRecord record{1, 0, 1, 0, entries};
    ASSERT_EQ(detect_(handle_, mem.get(), &record), 0);
    ASSERT_EQ(record.found, 1u);
    EXPECT_EQ(entries[0].type, 1u); // trojan: virus family, subtype 8
    EXPECT_EQ(entries[0].subtype, 8u);
    EXPECT_STREQ(entries[0].name, testpatterns::kNameOne);
    EXPECT_NE(entries[0].identifier, 0u);
    EXPECT_EQ(entries[0].outcome, 2u);
    EXPECT_EQ(entries[1].type, 0x55555555u); // capacity 1: the second entry is untouched
    // Cleared so that the 2 checked below can only come from AVSDisinfectVirus, not from the
    // detection before it. The name is not a curable one, so the content is left alone.
    entries[0].outcome = 0;
    EXPECT_EQ(disinfect_(handle_, mem.get(), &record), 0);
    EXPECT_EQ(entries[0].outcome, 2u);
    EXPECT_EQ(get_int_(handle_, 1000), 0);
    EXPECT_EQ(get_int_(handle_, 1003), 4);
    EXPECT_EQ(get_int_(handle_, 1004), 12);
    char buf[16];
    // Text 1002 joins the numbers of the main and the extra file; with no extra file given yet the
    // second number is 0.
    EXPECT_EQ(get_text_(handle_, 1002, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "12.0");
}

TEST_F(VrxAvsTest, DamagedUpdatesKeepTheEngine) {
    std::string sig = testpatterns::test_sigfile(13);
    // One byte short, the file no longer parses as a signature file, which is error 22.
    auto cut = vrx::open_memory(sig.data(), sig.size() - 1);
    EXPECT_EQ(update_(handle_, cut.get(), 1), 1);
    EXPECT_EQ(last_error_(handle_), 22);
    // This file parses, but "zz" is not a hex pattern, so the refusal comes later, from building
    // the engine, and the error is 23.
    std::string bad_db = vrx::build_sigfile(vrx::standard_sigfile(14, 20260101, "Bad:0:*:zz\n"));
    auto bad = vrx::open_memory(bad_db.data(), bad_db.size());
    EXPECT_EQ(update_(handle_, bad.get(), 2), 1);
    EXPECT_EQ(last_error_(handle_), 23);
    // Still the number from SetUp: neither refused file replaced a part of the set in force.
    EXPECT_EQ(get_int_(handle_, 1004), 12);
    EXPECT_EQ(detect_file("still.txt", testpatterns::test_file()),
              std::vector<std::string>{testpatterns::kNameTestFile});
    auto good = vrx::open_memory(sig.data(), sig.size());
    // The type is checked before the file is read, so even a good file is refused.
    EXPECT_EQ(update_(handle_, good.get(), 9), 1); // unknown type
    // Type 10 replaces the main file just as type 1 does, which is why item 1004 moves to 13.
    EXPECT_EQ(update_(handle_, good.get(), 10), 0);
    EXPECT_EQ(get_int_(handle_, 1004), 13);
}

// Text 1020 names the signature files the engine in force was built from, and whether a
// detection opens archives: an extra file switched off counts only from the next update on, a
// refused update changes nothing.
TEST_F(VrxAvsTest, TheAppliedTextFollowsTheEngineInForce) {
    auto applied = [&] {
        char buf[64] = {};
        EXPECT_EQ(get_text_(handle_, 1020, buf, sizeof buf), 0);
        return std::string(buf);
    };
    auto update = [&](const std::string& sig, int type) {
        auto f = vrx::open_memory(sig.data(), sig.size());
        return update_(handle_, f.get(), type);
    };
    EXPECT_EQ(applied(), "12.0.0:1");
    // Type 2 fills the extra slot and type 3 the further slot, the second and third numbers of the
    // text.
    ASSERT_EQ(update(testpatterns::test_sigfile(3), 2), 0);
    ASSERT_EQ(update(testpatterns::test_sigfile(5), 3), 0);
    EXPECT_EQ(applied(), "12.3.5:1");
    // Item 1014 decides whether an update builds the extra file in; setting it does not rebuild
    // the engine.
    ASSERT_EQ(set_int_(handle_, 1014, 0), 0);
    EXPECT_EQ(applied(), "12.3.5:1"); // until the next update
    // This update rebuilds from main 13 and further 5 and leaves the extra file out, so its place
    // in the text becomes 0.
    ASSERT_EQ(update(testpatterns::test_sigfile(13), 1), 0);
    EXPECT_EQ(applied(), "13.0.5:1");
    std::string bad = vrx::build_sigfile(vrx::standard_sigfile(14, 20260101, "Bad:0:*:zz\n"));
    EXPECT_EQ(update(bad, 1), 1);
    // Item 1001 is read at each detection, so unlike 1014 it shows in the text at once.
    ASSERT_EQ(set_int_(handle_, 1001, 0), 0);
    EXPECT_EQ(applied(), "13.0.5:0");
    // "13.0.5:0" has 8 characters and needs a ninth byte for its end, so a buffer of 8 is one too
    // small.
    char small[8];
    EXPECT_EQ(get_text_(handle_, 1020, small, sizeof small), 1);
    EXPECT_EQ(last_error_(handle_), 150);
}

TEST_F(VrxAvsTest, BadArgumentsAnswerWithoutWork) {
    AvsDetectionEntry entry;
    AvsDetectionRecord record{1, 0, 0, 0, &entry};
    std::string t = testpatterns::test_file();
    auto mem = vrx::open_memory(t.data(), t.size());
    EXPECT_EQ(detect_(handle_, mem.get(), &record), 1); // no capacity
    EXPECT_EQ(last_error_(handle_), 3);
    record.capacity = 1;
    EXPECT_EQ(detect_(handle_, nullptr, &record), 1);
    // Readable zero bytes do not carry the mark that as_virtual_file looks for behind the table
    // pointer.
    char not_a_file[64] = {};
    EXPECT_EQ(detect_(handle_, not_a_file, &record), 1);                  // readable, no file
    EXPECT_EQ(detect_(handle_, reinterpret_cast<void*>(16), &record), 1); // unreadable
    EXPECT_EQ(detect_(handle_, mem.get(), nullptr), 1);
    int not_a_handle = 0;
    // A pointer that is no live handle has no place to keep an error, so the answer itself is 3
    // instead of 1.
    EXPECT_EQ(detect_(&not_a_handle, mem.get(), &record), 3);
    EXPECT_EQ(detect_(nullptr, mem.get(), &record), 3);
    void* fresh = init_(nullptr, 0); // no signatures yet
    EXPECT_EQ(detect_(fresh, mem.get(), &record), 1);
    EXPECT_EQ(last_error_(fresh), 24);
    EXPECT_EQ(free_(fresh), 0);
    EXPECT_EQ(free_(fresh), 3);
    // The answer set through the test control comes back as it is, although this call has valid
    // arguments.
    control(STANDIN_ANSWER, "AVSDetectVirus", 7);
    EXPECT_EQ(detect_(handle_, mem.get(), &record), 7);
    // The count covers the nine detection calls of this test, among them those refused for a bad
    // handle or argument and the one with the set answer.
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "AVSDetectVirus"), 9);
}

} // namespace
