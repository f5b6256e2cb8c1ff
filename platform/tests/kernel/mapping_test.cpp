// File mappings: paging-file mappings shared between processes, 183 without touching the
// contents, interlocked counters across processes, last-close removal (also after a holder
// died), file-backed mappings that grow their file, view arguments.
// ctest-label: process
#include "kobject_support.h"

#include "platform/win32.h"

#include <cstring>
#include <fstream>
#include <sys/stat.h>

using kotest::RootFixture;

namespace {

// Checks named and file-backed mappings as several processes see them. The tests drive a child
// program through kotest to write into, count in or hold a mapping by its name. Where the child
// opens the mapping, the test has to create it first and keep a handle or view until the child is
// joined; where the child creates it, a named event reports that it is ready. A last error of 0
// after a create means a new object, ERROR_ALREADY_EXISTS an existing one.
class Mapping : public RootFixture {
protected:
    // Backs the mapping by the paging file instead of a file on disk; a null name gives an unnamed
    // one.
    static HANDLE create(const char* name, DWORD size) {
        return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
    }
};

TEST_F(Mapping, SharedBetweenProcessesAndAlreadyExistsKeepsContents) {
    SetLastError(0xdeadbeef);
    HANDLE m = create("Global\\shared", 8192);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    for (int i = 0; i < 8192; ++i)
        ASSERT_EQ(v[i], 0) << i; // a new paging-file mapping reads as zero
    std::strcpy(v + 100, "marker");

    SetLastError(0xdeadbeef);
    // The call still returns a handle, so the last error alone tells that the name was taken.
    HANDLE again = create("Global\\shared", 4096);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    auto* v2 = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(v2, nullptr);
    EXPECT_STREQ(v2 + 100, "marker"); // contents untouched, same memory
    EXPECT_TRUE(UnmapViewOfFile(v2));
    CloseHandle(again);

    EXPECT_EQ(kotest::join_child(kotest::spawn_child({"map-write", "Global\\shared", "child"})), 0);
    EXPECT_STREQ(v, "child"); // the child's write is seen through our view

    EXPECT_TRUE(UnmapViewOfFile(v));
    CloseHandle(m);
}

TEST_F(Mapping, InterlockedCountsAcrossThreeProcesses) {
    // The children exit with 107 if they cannot open the name, so the mapping is created before
    // they start.
    HANDLE m = create("counter", 4096);
    auto* v = static_cast<LONG*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    pid_t a = kotest::spawn_child({"map-incr", "counter", "50000"});
    pid_t b = kotest::spawn_child({"map-incr", "counter", "50000"});
    for (int i = 0; i < 50000; ++i)
        InterlockedIncrement(v);
    EXPECT_EQ(kotest::join_child(a), 0);
    EXPECT_EQ(kotest::join_child(b), 0);
    // Three loops of 50000 make 150000; plain additions could overwrite each other and end lower.
    EXPECT_EQ(*v, 150000);
    UnmapViewOfFile(v);
    CloseHandle(m);
}

TEST_F(Mapping, LastHandleOrViewRemovesIt) {
    HANDLE m = create("gone", 4096);
    auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    v[0] = 'x';
    CloseHandle(m);
    // The view alone keeps it.
    HANDLE o = OpenFileMappingA(FILE_MAP_READ, FALSE, "gone");
    ASSERT_NE(o, nullptr);
    // This handle has to go too, or it would keep the mapping alive past the unmapping below.
    CloseHandle(o);
    EXPECT_TRUE(UnmapViewOfFile(v));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "gone"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    SetLastError(0xdeadbeef);
    m = create("gone", 4096);
    EXPECT_EQ(GetLastError(), 0u);
    v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    // If the old mapping had survived, this byte would still be the x written above.
    EXPECT_EQ(v[0], 0);
    UnmapViewOfFile(v);
    CloseHandle(m);
}

TEST_F(Mapping, HolderDeathAcrossProcesses) {
    // Auto-reset, so the first wait consumes the signal and the second wait blocks until the
    // second child sets it. It exists before the spawn because the child skips signalling when it
    // cannot open the event, and the wait has no timeout.
    HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "ready");
    pid_t holder = kotest::spawn_child({"map-hold", "held", "4096", "from-child", "ready"});
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    // Opened before the kill, so that this handle alone carries the contents over the child's
    // death.
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, "held");
    ASSERT_NE(m, nullptr);
    kotest::kill_child(holder);
    auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "from-child"); // we still hold it
    UnmapViewOfFile(v);
    CloseHandle(m);

    // A holder that dies alone takes the mapping with it: a new create starts afresh.
    holder = kotest::spawn_child({"map-hold", "held", "4096", "again", "ready"});
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    kotest::kill_child(holder);
    SetLastError(0xdeadbeef);
    m = create("held", 4096);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(v[0], 0);
    UnmapViewOfFile(v);
    CloseHandle(m);
    CloseHandle(ready);
}

TEST_F(Mapping, FileBackedMappingGrowsTheFile) {
    HANDLE f = CreateFileA("C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_INVALID)); // empty file, no size
    // A size beyond the end extends the empty file at once, to exactly 10000 bytes rather than a
    // whole number of pages; the stat below runs before a view exists.
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 10000, "filemap");
    ASSERT_NE(m, nullptr);
    struct stat st;
    ASSERT_EQ(stat(root.host("C:\\data.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10000);
    auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    std::strcpy(v + 9000, "tail");
    EXPECT_TRUE(FlushViewOfFile(v + 9000, 5));
    // The file was opened with share mode 0, but the child reaches it through the mapping's name
    // and does not open the file itself.
    EXPECT_EQ(kotest::join_child(kotest::spawn_child({"map-write", "filemap", "head"})), 0);
    EXPECT_STREQ(v, "head");
    EXPECT_TRUE(UnmapViewOfFile(v));
    CloseHandle(m);
    CloseHandle(f);
    std::ifstream in(root.host("C:\\data.bin"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), 10000u);
    EXPECT_EQ(bytes.substr(0, 4), "head");
    EXPECT_EQ(bytes.substr(9000, 4), "tail");
}

TEST_F(Mapping, ArgumentErrors) {
    // Two 64K units, 131072 bytes: mapping 65536 bytes from offset 65536 ends exactly at the
    // limit, and 65537 goes one byte over. An offset has to be a multiple of 64K, so 4096 is
    // refused though it is a page boundary.
    HANDLE ro =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 65536 * 2, nullptr);
    ASSERT_NE(ro, nullptr);
    struct Case {
        const char* what;
        DWORD access;
        DWORD offset;
        SIZE_T bytes;
        DWORD error; // 0: succeeds
    } cases[] = {{"read", FILE_MAP_READ, 0, 0, 0},
                 {"second 64K", FILE_MAP_READ, 65536, 65536, 0},
                 {"copy of read-only", FILE_MAP_COPY, 0, 4096, 0},
                 {"write to read-only", FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
                 {"unaligned", FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
                 {"past the end", FILE_MAP_READ, 65536, 65537, ERROR_ACCESS_DENIED}};
    for (const Case& c : cases) {
        SetLastError(0xdeadbeef);
        void* v = MapViewOfFile(ro, c.access, 0, c.offset, c.bytes);
        if (c.error == 0) {
            EXPECT_NE(v, nullptr) << c.what;
            // Unlike a create, a successful view leaves the last error alone.
            EXPECT_EQ(GetLastError(), 0xdeadbeefu) << c.what;
            EXPECT_TRUE(UnmapViewOfFile(v));
        } else {
            EXPECT_EQ(v, nullptr) << c.what;
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
    }
    struct Bad {
        const char* what;
        DWORD protect;
        DWORD size;
        DWORD error;
    } bad[] = {{"no size", PAGE_READWRITE, 0, ERROR_INVALID_PARAMETER},
               {"bad protection", PAGE_NOACCESS, 4096, ERROR_INVALID_PARAMETER}};
    for (const Bad& b : bad) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, b.protect, 0, b.size, nullptr),
                  nullptr)
            << b.what;
        EXPECT_EQ(GetLastError(), b.error) << b.what;
    }
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "kind");
    SetLastError(0xdeadbeef);
    // Events and mappings share one set of names, so a name held by an event cannot be used for a
    // mapping.
    EXPECT_EQ(create("kind", 4096), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(MapViewOfFile(ev, FILE_MAP_READ, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    int local = 0;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(UnmapViewOfFile(&local));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));

    // MapViewOfFileEx at a free address, then at a taken one.
    HANDLE rw = create(nullptr, 65536);
    // Mapping once and unmapping finds an address that is free and suits a view, which the next
    // call then asks for by value.
    void* probe = MapViewOfFile(rw, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(UnmapViewOfFile(probe));
    void* at = MapViewOfFileEx(rw, FILE_MAP_WRITE, 0, 0, 0, probe);
    EXPECT_EQ(at, probe);
    SetLastError(0xdeadbeef);
    // The view from the call before is still mapped there, so the request is refused rather than
    // placed elsewhere.
    EXPECT_EQ(MapViewOfFileEx(rw, FILE_MAP_WRITE, 0, 0, 0, probe), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
    UnmapViewOfFile(at);
    for (HANDLE h : {ro, ev, rw})
        CloseHandle(h);
}

} // namespace
