// The static file map in one process: creation and opening with the initialisation event,
// the directory and sector operations with their bounds, re-entrant sector locks, and a
// directory or lock that another process left in a state no creator writes.
#include "static_file_map.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace demandscan;

namespace {

// Gives each test its own machine root and one map object. Members are destroyed in reverse order,
// so the map is closed before the root it lives in disappears; keep root declared first.
class DsMap : public ::testing::Test {
protected:
    testsupport::TempRoot root;
    CStaticFileMap map;
};

// Views the start of the mapped block as its directory. Writes through this pointer bypass the
// map's locks and checks, which is how the tests plant damaged states. It is usable only while
// that object has the map open.
MapHeader* Header(CStaticFileMap& m) {
    return reinterpret_cast<MapHeader*>(m.View());
}

} // namespace

TEST_F(DsMap, CreateSizesAndHeader) {
    // The smallest accepted size is 2077, one more than the header's 2076 bytes.
    EXPECT_FALSE(map.CreateMap("m", false, 2076));
    EXPECT_FALSE(map.CreateMap(nullptr, false, 4000));
    ASSERT_TRUE(map.CreateMap("Some\\Path\\m", false, 2077));
    // The header is added on top of the requested size: 2077 + 2076 = 4153. A new map already
    // counts the header as used, so its first sector can't overlap the directory.
    EXPECT_EQ(map.ViewSize(), 4153u);
    EXPECT_EQ(Header(map)->total, 4153u);
    EXPECT_EQ(Header(map)->used, 2076u);
    EXPECT_EQ(Header(map)->count, 0u);
    // The name is the last component: another object sees the same block.
    CStaticFileMap other;
    // Creating an existing name fails whatever size is asked, and the object stays usable: it can
    // open the map afterwards and sees the original size, not 5000.
    EXPECT_FALSE(other.CreateMap("m", false, 5000));
    ASSERT_TRUE(other.OpenMap("m", false, FILE_MAP_ALL_ACCESS));
    EXPECT_EQ(other.ViewSize(), 4153u);
}

TEST_F(DsMap, OpenBeforeCreationNeitherSucceedsNorBlocksTheCreator) {
    EXPECT_FALSE(map.OpenMap("late", true, FILE_MAP_ALL_ACCESS));
    // The second attempt shows that a failed open leaves nothing behind that the next open, or the
    // creator below, could take for a finished map.
    EXPECT_FALSE(map.OpenMap("late", true, FILE_MAP_ALL_ACCESS));
    CStaticFileMap creator;
    EXPECT_TRUE(creator.CreateMap("late", true, 10000));
    EXPECT_TRUE(map.OpenMap("late", true, FILE_MAP_ALL_ACCESS));
    // Global and local names are apart.
    CStaticFileMap local;
    EXPECT_FALSE(local.OpenMap("late", false, FILE_MAP_ALL_ACCESS));
}

TEST_F(DsMap, DirectoryLimits) {
    // 64 sectors of 8 bytes need 512 of the 3000 bytes, so the refusal of the 65th comes from the
    // number of entries and not from lack of space.
    ASSERT_TRUE(map.CreateMap("dir", false, 3000));
    for (uint32_t k = 1; k <= 64; ++k) {
        uint32_t size = 8;
        ASSERT_TRUE(map.AddSector(k, &size)) << k;
    }
    uint32_t size = 4;
    EXPECT_FALSE(map.AddSector(65, &size));
    // A full directory leaves the caller's size alone, unlike the shortage of space further down.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Header(map)->count, 64u);
    // Adding a present key again keeps one entry.
    size = 8;
    EXPECT_TRUE(map.AddSector(3, &size));
    EXPECT_EQ(Header(map)->count, 64u);

    CStaticFileMap small;
    ASSERT_TRUE(small.CreateMap("small", false, 2077));
    size = 2000;
    ASSERT_TRUE(small.AddSector(1, &size));
    size = 100;
    EXPECT_FALSE(small.AddSector(2, &size));
    // When space runs out, the size comes back as what is still free: 2077 - 2000 = 77 bytes.
    EXPECT_EQ(size, 77u);
    size = 0;
    EXPECT_FALSE(small.AddSector(0, &size));
}

TEST_F(DsMap, SectorBoundsAndStack) {
    ASSERT_TRUE(map.CreateMap("rw", false, 3000));
    uint32_t size = 2;
    ASSERT_TRUE(map.AddSector(1, &size));
    size = 16;
    ASSERT_TRUE(map.AddSector(2, &size));
    uint32_t v = 0, length = 4;
    EXPECT_FALSE(map.ReadSector(1, 0, &v, &length));
    // A failed read reports how much there was to read: 2 bytes in a 2-byte sector, and 0 when the
    // offset of 5 lies past its end.
    EXPECT_EQ(length, 2u);
    length = 1;
    EXPECT_FALSE(map.ReadSector(1, 5, &v, &length));
    EXPECT_EQ(length, 0u);
    // An increment works on four bytes, so the 2-byte sector must be refused, not written past its
    // end.
    EXPECT_FALSE(map.IncrementSector(1));
    length = 4;
    EXPECT_FALSE(map.ReadSector(9, 0, &v, &length));
    EXPECT_FALSE(map.ReadSector(2, 0, nullptr, &length));

    uint32_t a = 11, b = 22;
    length = 4;
    ASSERT_TRUE(map.AppendToSector(2, &a, &length));
    ASSERT_TRUE(map.AppendToSector(2, &b, &length));
    uint32_t out = 0;
    // Append and pop work as a stack: 22 went in last and comes out first, then 11. A pop from the
    // empty sector fails with length 0.
    ASSERT_TRUE(map.PopFromSector(2, &out, &length));
    EXPECT_EQ(out, 22u);
    ASSERT_TRUE(map.PopFromSector(2, &out, &length));
    EXPECT_EQ(out, 11u);
    EXPECT_FALSE(map.PopFromSector(2, &out, &length));
    EXPECT_EQ(length, 0u);
    uint32_t big[5] = {};
    length = sizeof big;
    EXPECT_FALSE(map.AppendToSector(2, big, &length));
    // The 20 bytes don't fit, and the length reports 16, the whole sector: the two pops gave their
    // space back.
    EXPECT_EQ(length, 16u);

    uint32_t value = 0;
    ASSERT_TRUE(map.WriteU32(2, 41));
    ASSERT_TRUE(map.IncrementSector(2, &value));
    EXPECT_EQ(value, 42u);
}

TEST_F(DsMap, CompareSectors) {
    ASSERT_TRUE(map.CreateMap("cmp", false, 3000));
    for (uint32_t k : {1u, 2u}) {
        uint32_t size = 4;
        ASSERT_TRUE(map.AddSector(k, &size));
    }
    // The values -2 and 2 tell which sector is missing, the first or the second, and so stay
    // distinct from the -1, 0 and 1 of a real comparison.
    EXPECT_EQ(map.CompareSectors(7, 1), -2);
    EXPECT_EQ(map.CompareSectors(1, 7), 2);
    EXPECT_EQ(map.CompareSectors(1, 2), 0);
    map.WriteU32(1, 0xFFFFFFFFu); // unsigned comparison
    EXPECT_EQ(map.CompareSectors(1, 2), 1);
    EXPECT_EQ(map.CompareSectors(2, 1), -1);
}

TEST_F(DsMap, ReentrantLocks) {
    ASSERT_TRUE(map.CreateMap("locks", false, 3000));
    uint32_t size = 4;
    ASSERT_TRUE(map.AddSector(1, &size));
    ASSERT_TRUE(map.LockSector(1, 0));
    ASSERT_TRUE(map.LockSector(1, 0));
    EXPECT_TRUE(map.WriteU32(1, 5)); // the single access re-enters
    std::atomic<int> result{-1};
    // The attempt needs another thread, since the owner would simply re-enter. Joining before the
    // read guarantees that the result is the finished attempt's.
    auto tryLock = [&] {
        std::thread([&] { result = map.LockSector(1, 100) ? 1 : 0; }).join();
        return result.load();
    };
    EXPECT_EQ(tryLock(), 0);
    EXPECT_TRUE(map.UnlockSector(1));
    // One unlock of two does not free the sector. The write in between took and released its own
    // hold, so exactly two unlocks are due and the third fails.
    EXPECT_EQ(tryLock(), 0);
    EXPECT_TRUE(map.UnlockSector(1));
    EXPECT_FALSE(map.UnlockSector(1));
    EXPECT_EQ(tryLock(), 1); // that thread ended holding it
}

TEST_F(DsMap, LockOfAnEndedProcessIsTakenOver) {
    ASSERT_TRUE(map.CreateMap("dead", false, 3000));
    uint32_t size = 4;
    ASSERT_TRUE(map.AddSector(1, &size));
    // An owner that no process has: a child that ended.
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string line = "\"Z:\\bin\\true\"";
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    // The child must have ended before its id is used as the owner, or the lock would belong to a
    // running process.
    WaitForSingleObject(pi.hProcess, 10000);
    DWORD deadPid = pi.dwProcessId;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Sector 1 is the only one added, so it has entry 0. The reference points into the shared
    // block, so assigning to it changes the lock the map itself uses.
    OwnerLock& lock = Header(map)->entries[0].lock;
    lock = OwnerLock{1234, deadPid, 3, 1};
    EXPECT_TRUE(map.WriteU32(1, 9));
    // The write took over the dead owner's lock and then released it completely, leaving nothing
    // for the next user to clear.
    EXPECT_EQ(lock.busy, 0u);
    // A taken lock that names no owner is claimed after a while; a running owner's is not.
    lock = OwnerLock{0, 0, 0, 1};
    EXPECT_TRUE(map.LockSector(1, 3000));
    EXPECT_TRUE(map.UnlockSector(1));
    // The owner named here is this running process, so the lock is respected and the wait of 300
    // runs out.
    lock = OwnerLock{1, GetCurrentProcessId(), 1, 1};
    EXPECT_FALSE(map.LockSector(1, 300));
    uint32_t v = 0;
    EXPECT_FALSE(map.ReadU32(1, &v)); // bounded, not for ever
}

// Each case damages one directory field after the sector has worked. An append position of 17, for
// example, is just past the 16-byte sector. Every access must check the directory again, as
// another process can change it at any time.
TEST_F(DsMap, CorruptDirectoryIsRefusedAtEachAccess) {
    struct Case {
        const char* what;
        void (*corrupt)(MapHeader*);
    } cases[] = {
        {"key 0", [](MapHeader* h) { h->entries[0].key = 0; }},
        {"offset in the header", [](MapHeader* h) { h->entries[0].offset = 100; }},
        {"area past the end", [](MapHeader* h) { h->entries[0].size = 0x7FFFFFFF; }},
        {"offset past the end", [](MapHeader* h) { h->entries[0].offset = 0xFFFFFF00u; }},
        {"append past the size", [](MapHeader* h) { h->entries[0].append = 17; }},
        {"count above 64", [](MapHeader* h) { h->count = 65; }},
        {"total changed", [](MapHeader* h) { h->total = 0xFFFFFFFFu; }},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A separate name per case keeps one damaged block from being met by the next case.
        std::string name = "corrupt" + std::to_string(n++);
        CStaticFileMap m;
        ASSERT_TRUE(m.CreateMap(name.c_str(), false, 3000));
        uint32_t size = 16;
        ASSERT_TRUE(m.AddSector(1, &size));
        // This successful write proves the sector sound beforehand, so the failures below come
        // from the damage alone.
        ASSERT_TRUE(m.WriteU32(1, 1));
        // A second object, as a process that never saw the sector.
        CStaticFileMap fresh;
        // The first object has already used the sector and this one has not; both must refuse, so
        // neither earlier knowledge nor the lack of it may skip the check.
        ASSERT_TRUE(fresh.OpenMap(name.c_str(), false, FILE_MAP_ALL_ACCESS));
        c.corrupt(Header(m));
        uint32_t v = 0, length = 4;
        EXPECT_FALSE(m.ReadU32(1, &v)) << c.what;
        EXPECT_FALSE(fresh.ReadU32(1, &v)) << c.what;
        EXPECT_FALSE(m.AppendToSector(1, &v, &length)) << c.what;
        EXPECT_FALSE(m.PopFromSector(1, &v, &length)) << c.what;
        EXPECT_FALSE(m.IncrementSector(1)) << c.what;
    }
}

TEST_F(DsMap, ClosedObjectFailsEverything) {
    ASSERT_TRUE(map.CreateMap("closed", false, 3000));
    uint32_t size = 4;
    ASSERT_TRUE(map.AddSector(1, &size));
    EXPECT_TRUE(map.CloseMap());
    uint32_t v;
    EXPECT_FALSE(map.ReadU32(1, &v));
    EXPECT_FALSE(map.AddSector(2, &size));
    // The block went with the last view: the name can be created again.
    EXPECT_TRUE(map.CreateMap("closed", false, 3000));
}
