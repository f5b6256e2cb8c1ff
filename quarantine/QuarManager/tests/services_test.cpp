// The management services of QuarManager.dll in the serving process: start and stop counts,
// the records of saves, removals, restores and settings reaching the registered callbacks,
// registration counts, and the size and age purges.
#include "mgc_fixture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using namespace qmtest;

constexpr int kUnexpected = static_cast<int>(0x8000FFFFu);

// What one callback saw.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Record> records;

    static int Take(const void* record, void* context) {
        auto* self = static_cast<Seen*>(context);
        std::lock_guard<std::mutex> g(self->lock);
        self->records.push_back(*static_cast<const Record*>(record));
        self->changed.notify_all();
        return 0;
    }
    // Waits until `n` records arrived (at most 10 s); the records so far.
    std::vector<Record> Wait(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        changed.wait_for(g, std::chrono::seconds(10), [&] { return records.size() >= n; });
        return records;
    }
    std::string Kinds() {
        std::lock_guard<std::mutex> g(lock);
        std::string s;
        for (const Record& r : records)
            s += std::to_string(r.kind) + "/" + std::to_string(r.value) + " ";
        return s;
    }
};

class QmServices : public MgcFixture {
protected:
    void TearDown() override {
        if (started)
            m.StopServices();
        MgcFixture::TearDown();
    }
    void StartServices() {
        ASSERT_EQ(m.StartServices(), 0);
        started = true;
    }
    // A file of `size` bytes that does not compress.
    static std::string Noise(size_t size, uint32_t seed) {
        std::string s(size, '\0');
        for (char& c : s) {
            seed = seed * 1664525u + 1013904223u;
            c = static_cast<char>(seed >> 24);
        }
        return s;
    }
    bool started = false;
};

TEST_F(QmServices, StartAndStopCount) {
    EXPECT_EQ(m.StartServices(), 0x20000004);
    Init();
    EXPECT_EQ(m.StopServices(), 1); // never started
    StartServices();
    EXPECT_EQ(m.StartServices(), kUnexpected);
    SetLastError(0);
    EXPECT_EQ(m.StopServices(), 0); // one start remains
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kUnexpected));
    EXPECT_EQ(m.StopServices(), 1);
    started = false;
    StartServices(); // and again after a stop
}

TEST_F(QmServices, ChangesReachTheCallbacksOfTheirKinds) {
    Init();
    StartServices();
    Seen all, removals;
    ASSERT_EQ(m.RegisterCallback(15, &Seen::Take, &all), 0);
    ASSERT_EQ(m.RegisterCallback(2, &Seen::Take, &removals), 0);
    EXPECT_EQ(m.UnregisterCallback(4, &Seen::Take, &removals), 0); // never registered for 4

    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", "MZ one"));
    ASSERT_TRUE(MakeFile("C:\\Scan\\two.exe", "MZ two"));
    UUID a{}, b{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", a), 0);
    ASSERT_EQ(Quarantine("C:\\Scan\\two.exe", b), 0);
    char place[1040] = {};
    ASSERT_EQ(m.Restore(&a, place, sizeof(place)), 0);
    ASSERT_EQ(m.Remove(&b), 0);
    ASSERT_EQ(m.SetConfigInt(2, 500), 0); // kind 16: no callback
    EXPECT_EQ(m.SetConfigInt(0x7777, 1), 2);

    std::vector<Record> r = all.Wait(4);
    ASSERT_EQ(r.size(), 4u) << all.Kinds();
    EXPECT_EQ(all.Kinds(), "1/1 1/1 4/0 2/1 ");
    EXPECT_EQ(memcmp(r[0].id, &a, 16), 0);
    EXPECT_STREQ(r[0].name, "test.com");
    EXPECT_STREQ(r[0].folder, "C:\\Scan\\");
    EXPECT_EQ(r[0].size, r[2].size);
    EXPECT_GT(r[0].size, 0u);
    EXPECT_STREQ(r[2].text, place);
    EXPECT_EQ(memcmp(r[3].id, &b, 16), 0);
    EXPECT_EQ(removals.Wait(1).size(), 1u);
    EXPECT_EQ(removals.Kinds(), "2/1 ");
}

TEST_F(QmServices, RegistrationCountsPerKind) {
    Init();
    StartServices();
    Seen s;
    ASSERT_EQ(m.RegisterCallback(3, &Seen::Take, &s), 0);
    ASSERT_EQ(m.RegisterCallback(6, &Seen::Take, &s), 0); // kind 2 twice, called once
    ASSERT_EQ(m.UnregisterCallback(2, &Seen::Take, &s), 0);
    ASSERT_EQ(m.RegisterCallback(0x30, &Seen::Take, &s), 0); // no kind of these bits

    ASSERT_TRUE(MakeFile("C:\\Scan\\a.com", "a"));
    ASSERT_TRUE(MakeFile("C:\\Scan\\b.com", "b"));
    UUID a{}, b{};
    ASSERT_EQ(Quarantine("C:\\Scan\\a.com", a), 0);
    ASSERT_EQ(Quarantine("C:\\Scan\\b.com", b), 0);
    ASSERT_EQ(m.Remove(&a), 0);
    char place[1040];
    ASSERT_EQ(m.Restore(&b, place, sizeof(place)), 0);
    s.Wait(4);
    EXPECT_EQ(s.Kinds(), "1/1 1/1 2/1 4/0 ");

    // Gone for kind 2 only once its second registration goes.
    ASSERT_EQ(m.UnregisterCallback(2, &Seen::Take, &s), 0);
    ASSERT_TRUE(MakeFile("C:\\Scan\\c.com", "c"));
    UUID c{};
    ASSERT_EQ(Quarantine("C:\\Scan\\c.com", c), 0);
    ASSERT_EQ(m.Remove(&c), 0);
    s.Wait(5);
    Sleep(300);
    EXPECT_EQ(s.Kinds(), "1/1 1/1 2/1 4/0 1/1 ");
}

TEST_F(QmServices, SizePurgeTakesTheOldestAndWarns) {
    Init();
    ASSERT_EQ(m.SetConfigInt(2, 1), 0);  // 1 MiB
    ASSERT_EQ(m.SetConfigInt(3, 50), 0); // down to 512 KiB
    StartServices();
    Seen s;
    ASSERT_EQ(m.RegisterCallback(15, &Seen::Take, &s), 0);
    // A new element enters the size index after the purges its save runs.
    UUID ids[4] = {};
    for (int i = 0; i < 4; ++i) {
        std::string path = "C:\\Scan\\big" + std::to_string(i) + ".bin";
        ASSERT_TRUE(MakeFile(path, Noise(400 * 1024, i + 1)));
        ASSERT_EQ(Quarantine(path, ids[i]), 0);
        s.Wait(i + 1 + (i >= 2 ? 1 : 0));
    }
    // The third save finds 800 KiB: above the target, below the maximum, so it warns once;
    // the fourth finds 1.2 MiB: the two oldest go (≥ 1.2 MiB − 512 KiB).
    std::vector<Record> r = s.Wait(7);
    EXPECT_EQ(s.Kinds(), "1/1 1/1 1/1 8/0 1/1 2/2 2/2 ");
    ASSERT_EQ(r.size(), 7u);
    uint64_t usage = 0, maximum = 0;
    memcpy(&usage, r[3].id, 8);
    memcpy(&maximum, r[3].id + 8, 8);
    EXPECT_EQ(maximum, 1u << 20);
    EXPECT_GT(usage, 512u * 1024);
    EXPECT_EQ(memcmp(r[5].id, &ids[0], 16), 0);
    EXPECT_EQ(memcmp(r[6].id, &ids[1], 16), 0);
    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(ids[2]) + "\n" + IdText(ids[3]) + "\n");
    uint32_t flag = 9;
    EXPECT_EQ(m.GetConfigInt(0x10000001, &flag), 0);
    EXPECT_EQ(flag, 1u);
}

TEST_F(QmServices, AgePurgeFollowsTheSetting) {
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\old.com", "old"));
    ASSERT_TRUE(MakeFile("C:\\Scan\\new.com", "new"));
    UUID old{}, fresh{};
    SYSTEMTIME now{};
    GetSystemTime(&now);
    FILETIME ft{};
    SystemTimeToFileTime(&now, &ft);
    ULARGE_INTEGER t{};
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    t.QuadPart -= 10ull * 864000000000ull; // ten days ago
    ft.dwLowDateTime = t.LowPart;
    ft.dwHighDateTime = t.HighPart;
    SYSTEMTIME then{};
    FileTimeToSystemTime(&ft, &then);
    ASSERT_EQ(Quarantine("C:\\Scan\\old.com", old, 4, &then), 0);
    ASSERT_EQ(Quarantine("C:\\Scan\\new.com", fresh, 4, &now), 0);
    StartServices();
    Seen s;
    ASSERT_EQ(m.RegisterCallback(2, &Seen::Take, &s), 0);
    ASSERT_EQ(m.SetConfigInt(4, 5), 0); // five days: the change itself purges
    std::vector<Record> r = s.Wait(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].value, 3u);
    EXPECT_EQ(memcmp(r[0].id, &old, 16), 0);
    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(fresh) + "\n");
}

} // namespace

namespace {

using namespace qmtest;

class QmDispatch : public MgcFixture {
protected:
    void TearDown() override {
        m.StopServices();
        MgcFixture::TearDown();
    }
};

// Holds the dispatch thread at the first removal until released.
struct Gate {
    HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Gate() {
        CloseHandle(reached);
        CloseHandle(release);
    }
    static int Hold(const void*, void* context) {
        auto* g = static_cast<Gate*>(context);
        SetEvent(g->reached);
        WaitForSingleObject(g->release, 10000);
        return 0;
    }
};

int Throw(const void*, void*) {
    throw 42;
}

TEST_F(QmDispatch, SavesGoAheadOfWaitingRecordsAndAThrowingCallbackStopsNobody) {
    Init();
    ASSERT_EQ(m.StartServices(), 0);
    Gate gate;
    Seen seen;
    ASSERT_EQ(m.RegisterCallback(1, &Throw, nullptr), 0);
    ASSERT_EQ(m.RegisterCallback(2, &Gate::Hold, &gate), 0);
    ASSERT_EQ(m.RegisterCallback(15, &Seen::Take, &seen), 0);
    UUID ids[4];
    for (int i = 0; i < 3; ++i) {
        std::string path = "C:\\Scan\\q" + std::to_string(i) + ".com";
        ASSERT_TRUE(MakeFile(path, "MZ " + std::to_string(i)));
        ASSERT_EQ(Quarantine(path, ids[i]), 0);
    }
    seen.Wait(3);
    ASSERT_EQ(m.Remove(&ids[0]), 0);
    ASSERT_EQ(WaitForSingleObject(gate.reached, 10000), WAIT_OBJECT_0);
    // While the dispatch waits: a removal, a save, a removal.
    ASSERT_EQ(m.Remove(&ids[1]), 0);
    ASSERT_TRUE(MakeFile("C:\\Scan\\q3.com", "MZ 3"));
    ASSERT_EQ(Quarantine("C:\\Scan\\q3.com", ids[3]), 0);
    ASSERT_EQ(m.Remove(&ids[2]), 0);
    Sleep(200);
    SetEvent(gate.release);
    std::vector<Record> r = seen.Wait(7);
    ASSERT_EQ(seen.Kinds(), "1/1 1/1 1/1 2/1 1/1 2/1 2/1 ");
    EXPECT_EQ(memcmp(r[4].id, &ids[3], 16), 0);
    EXPECT_EQ(memcmp(r[5].id, &ids[1], 16), 0);
    EXPECT_EQ(memcmp(r[6].id, &ids[2], 16), 0);
}

} // namespace

namespace {

using namespace qmtest;

class QmUndated : public MgcFixture {
protected:
    void TearDown() override {
        m.StopServices();
        MgcFixture::TearDown();
    }
};

// An element without a detection date counts from its save, not from the year 1601.
TEST_F(QmUndated, AgePurgeSparesElementsWithoutADate) {
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\undated.com", "MZ undated"));
    UUID id{};
    ASSERT_EQ(Quarantine("C:\\Scan\\undated.com", id), 0);
    ASSERT_EQ(m.SetConfigInt(4, 5), 0);
    ASSERT_EQ(m.StartServices(), 0); // the start runs the age purge
    Seen s;
    ASSERT_EQ(m.RegisterCallback(2, &Seen::Take, &s), 0);
    ASSERT_EQ(m.SetConfigInt(4, 4), 0); // and so does the change
    Sleep(500);
    EXPECT_EQ(s.Kinds(), "");
    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(id) + "\n");
}

} // namespace
