// The virtual-file library: disk files in every mode, signature-file parts, memory blocks,
// copy (with truncation), rename, move, delete, information items and refusals.
#include "vrxvfs.h"

#include "sigfile.h"
#include "standin_fixture.h"
#include "test_patterns.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Tests reach the library only through pointers looked up by export name, so a missing or misnamed
// export shows up as well as wrong behaviour. Each test starts with a fresh handle in fs_.
class VrxVfsTest : public testpatterns::StandinTest {
protected:
    void SetUp() override {
        load("vrxvfs.dll", "vrxvfs_TestControl");
// BIND(VFSOpen) becomes VFSOpen_ = bind<decltype(&::VFSOpen)>("VFSOpen"): the pointer type comes
// from the header, so a changed signature needs no edit here. The library has to be loaded first.
#define BIND(f) f##_ = bind<decltype(&::f)>(#f)
        BIND(VFSInitializeVirtualFileSystem);
        BIND(VFSFreeVirtualFileSystem);
        BIND(VFSOpen);
        BIND(VFSClose);
        BIND(VFSCopy);
        BIND(VFSMove);
        BIND(VFSDelete);
        BIND(VFSRename);
        BIND(VFSFilelength);
        BIND(VFSSeek);
        BIND(VFSTell);
        BIND(VFSRead);
        BIND(VFSWrite);
        BIND(VFSChsize);
        BIND(VFSGetInfoInt);
        BIND(VFSSetInfoInt);
        BIND(VFSGetInfoString);
        BIND(VFSSetInfoString);
        BIND(VFSGetLastError);
        BIND(VFSSetConfigString);
        BIND(VFSUpdateSystem);
#undef BIND
        fs_ = VFSInitializeVirtualFileSystem_(0);
        ASSERT_NE(fs_, nullptr);
    }
    // Freeing the handle also closes the files a test left open, so tests need not close each one.
    // It comes before the base teardown, while the handle is still in use by this fixture alone.
    void TearDown() override {
        VFSFreeVirtualFileSystem_(fs_);
        StandinTest::TearDown();
    }
    // Reads the file on the host, past the library, to check what really reached the disk. A file
    // that cannot be opened gives "<missing>", which keeps it apart from an empty one.
    std::string host_content(const std::string& windows_path) {
        std::string host;
        EXPECT_TRUE(winlayer::host_path(windows_path, host));
        std::ifstream in(host, std::ios::binary);
        if (!in)
            return "<missing>";
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Asks for one item of n bytes, so only a complete read returns 1; a short one divides down to
    // 0. An empty file skips the read, since an item size of 0 answers 0. The position is left at
    // the end.
    std::string read_whole(void* f) {
        int64_t n = VFSFilelength_(fs_, f);
        std::string s(size_t(n > 0 ? n : 0), '\0');
        EXPECT_EQ(VFSSeek_(fs_, f, 0, 0), 0);
        if (n > 0) {
            EXPECT_EQ(VFSRead_(fs_, s.data(), uint64_t(n), 1, f), 1);
        }
        return s;
    }

#define DECL(f) decltype(&::f) f##_ = nullptr
    DECL(VFSInitializeVirtualFileSystem);
    DECL(VFSFreeVirtualFileSystem);
    DECL(VFSOpen);
    DECL(VFSClose);
    DECL(VFSCopy);
    DECL(VFSMove);
    DECL(VFSDelete);
    DECL(VFSRename);
    DECL(VFSFilelength);
    DECL(VFSSeek);
    DECL(VFSTell);
    DECL(VFSRead);
    DECL(VFSWrite);
    DECL(VFSChsize);
    DECL(VFSGetInfoInt);
    DECL(VFSSetInfoInt);
    DECL(VFSGetInfoString);
    DECL(VFSSetInfoString);
    DECL(VFSGetLastError);
    DECL(VFSSetConfigString);
    DECL(VFSUpdateSystem);
#undef DECL
    // A test that frees this handle itself must put a new one here, because TearDown frees
    // whatever it holds.
    void* fs_ = nullptr;
};

TEST_F(VrxVfsTest, DiskFilesInEveryMode) {
    put("C:\\Data\\a.txt", "0123456789");
    void* f = VFSOpen_(fs_, "DIS", "C:\\Data\\a.txt", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(VFSFilelength_(fs_, f), 10);
    char buf[8] = {};
    EXPECT_EQ(VFSSeek_(fs_, f, 4, 0), 0);
    // Four bytes from position 4 are "4567"; the result counts items, 4 / 2 = 2, while the
    // position moves by bytes to 8.
    EXPECT_EQ(VFSRead_(fs_, buf, 2, 2, f), 2); // two items of two bytes
    EXPECT_STREQ(buf, "4567");
    EXPECT_EQ(VFSTell_(fs_, f), 8);
    // The library takes whichever pointer is a live file as the file and the other as the buffer.
    // Two of the ten bytes are left after position 8, so eight items of one byte yield 2.
    EXPECT_EQ(VFSRead_(fs_, f, 1, 8, buf), 2);   // the file first works too
    EXPECT_EQ(VFSWrite_(fs_, buf, 1, 1, f), -1); // read-only
    char name[64];
    EXPECT_EQ(VFSGetInfoString_(fs_, f, 2, name, sizeof name), 0);
    EXPECT_STREQ(name, "C:\\Data\\a.txt");
    EXPECT_EQ(VFSGetInfoString_(fs_, f, 1, name, sizeof name), 0);
    EXPECT_STREQ(name, "a.txt");
    // The path has 13 characters and needs 14 bytes with its end mark. The text is refused whole,
    // not cut short.
    EXPECT_EQ(VFSGetInfoString_(fs_, f, 2, name, 5), 1); // too small
    EXPECT_EQ(VFSGetLastError_(fs_), 1);
    EXPECT_EQ(VFSClose_(fs_, f), 0);
    EXPECT_EQ(VFSClose_(fs_, f), 3); // closed

    void* w = VFSOpen_(fs_, "DIS", "C:\\Data\\new.bin", "w+b");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(VFSWrite_(fs_, const_cast<char*>("abcdef"), 3, 2, w), 2);
    int changed = 0;
    EXPECT_EQ(VFSGetInfoInt_(fs_, w, 6, &changed), 0);
    EXPECT_EQ(changed, 1);
    // The position stands at 6 after the write; cutting works on the length alone and leaves
    // "abcd".
    EXPECT_EQ(VFSChsize_(fs_, w, 4), 0);
    EXPECT_EQ(VFSClose_(fs_, w), 0);
    EXPECT_EQ(host_content("C:\\Data\\new.bin"), "abcd");

    void* u = VFSOpen_(fs_, "DIS", "C:\\Data\\new.bin", "r+b");
    ASSERT_NE(u, nullptr);
    // Origin 2 counts from the end, so the write appends at offset 4 instead of replacing the
    // first byte.
    EXPECT_EQ(VFSSeek_(fs_, u, 0, 2), 0);
    EXPECT_EQ(VFSWrite_(fs_, const_cast<char*>("Z"), 1, 1, u), 1);
    VFSClose_(fs_, u);
    EXPECT_EQ(host_content("C:\\Data\\new.bin"), "abcdZ");

    // Both refusals return null, and only the last error tells them apart: 5 for a file that
    // cannot be opened, 3 for a mode that is not understood.
    EXPECT_EQ(VFSOpen_(fs_, "DIS", "C:\\Data\\none.bin", "rb"), nullptr);
    EXPECT_EQ(VFSGetLastError_(fs_), 5);
    EXPECT_EQ(VFSOpen_(fs_, "DIS", "C:\\Data\\a.txt", "zz"), nullptr);
    EXPECT_EQ(VFSGetLastError_(fs_), 3);
}

TEST_F(VrxVfsTest, SignaturePartsMemoryAndOtherKinds) {
    std::string sig = testpatterns::test_sigfile();
    put("C:\\Sig\\klt.sig", sig);
    void* f = VFSOpen_(fs_, "DIS", "C:\\Sig\\klt.sig", "rb");
    ASSERT_NE(f, nullptr);
    uint32_t id = vrx::kPartDatabaseBase + vrx::kPartNdb;
    // For "SIG" the name argument is an open virtual file and the last one points to a 32-bit part
    // id; neither is a text.
    void* part = VFSOpen_(fs_, "SIG", f, &id);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(read_whole(part), testpatterns::test_ndb());
    EXPECT_EQ(VFSWrite_(fs_, const_cast<char*>("x"), 1, 1, part), -1);
    uint32_t vfs_part = vrx::kPartVfs;
    void* own = VFSOpen_(fs_, "SIG", f, &vfs_part);
    ASSERT_NE(own, nullptr);
    // The update reads the part to its end before it answers, so 0 also shows that the part is
    // readable.
    EXPECT_EQ(VFSUpdateSystem_(fs_, own, 0), 0);
    uint32_t missing = 0x1234;
    EXPECT_EQ(VFSOpen_(fs_, "SIG", f, &missing), nullptr);
    EXPECT_EQ(VFSGetLastError_(fs_), 6);
    int local = 0;
    EXPECT_EQ(VFSOpen_(fs_, "SIG", &local, &id), nullptr); // not a virtual file

    // The length bounds the block, not the text's end mark: 5 of the 11 characters are taken.
    uint32_t length = 5;
    void* mem = VFSOpen_(fs_, "MEM", "hello world", &length);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(read_whole(mem), "hello");
    // Without a source the block starts empty, yet it can be written and grows with the write.
    void* empty = VFSOpen_(fs_, "MEM", nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(VFSFilelength_(fs_, empty), 0);
    EXPECT_EQ(VFSWrite_(fs_, const_cast<char*>("grow"), 4, 1, empty), 1);
    EXPECT_EQ(read_whole(empty), "grow");

    // "SEC" is a known kind but takes the pointer value itself as a drive index. The address of a
    // text lies far outside 0 to 25, so it gets the same 50 as the kinds the library does not
    // serve.
    for (const char* kind : {"DIR", "RBT", "SEC", "Tcp"}) {
        EXPECT_EQ(VFSOpen_(fs_, kind, "x", nullptr), nullptr) << kind;
        EXPECT_EQ(VFSGetLastError_(fs_), 50) << kind;
    }

    // A message part saved to a file: shown under its own name; a zip is a container.
    put("C:\\Data\\part.tmp", "PK\x03\x04 rest of a zip");
    // The name lacks the "kltex:" prefix, so it is opened as a disk file in "r+b" mode, which does
    // not create a missing one. The container mark comes from the first four bytes, not from the
    // ".zip" in the shown name.
    void* saved = VFSOpen_(fs_, "EX_", "C:\\Data\\part.tmp", "docs.zip");
    ASSERT_NE(saved, nullptr);
    char shown[64] = {};
    EXPECT_EQ(VFSGetInfoString_(fs_, saved, 1, shown, int(sizeof shown)), 0);
    EXPECT_STREQ(shown, "docs.zip");
    int container = 0;
    EXPECT_EQ(VFSGetInfoInt_(fs_, saved, 4, &container), 0);
    EXPECT_EQ(container, 1);
    EXPECT_EQ(read_whole(saved), std::string("PK\x03\x04 rest of a zip"));
    EXPECT_EQ(VFSOpen_(fs_, "EX_", "C:\\Data\\missing.tmp", "x"), nullptr);
    EXPECT_EQ(VFSGetLastError_(fs_), 5);
}

TEST_F(VrxVfsTest, CopyTruncatesRenameMoveDelete) {
    put("C:\\Data\\long.bin", std::string(1000, 'L'));
    put("C:\\Data\\short.bin", "short");
    void* dst = VFSOpen_(fs_, "DIS", "C:\\Data\\long.bin", "r+b");
    void* src = VFSOpen_(fs_, "DIS", "C:\\Data\\short.bin", "rb");
    ASSERT_NE(dst, nullptr);
    ASSERT_NE(src, nullptr);
    // The copy writes five bytes over the first five of 1000 and then cuts the file to 5. Without
    // the cut, 995 old bytes would follow "short".
    EXPECT_EQ(VFSCopy_(fs_, dst, src), 0);
    EXPECT_EQ(host_content("C:\\Data\\long.bin"), "short");
    // Whether the destination can be written is checked before any byte is copied, so the refused
    // copy leaves the source file as it was for the steps below.
    EXPECT_EQ(VFSCopy_(fs_, src, dst), 4); // read-only destination
    EXPECT_EQ(VFSCopy_(fs_, dst, nullptr), 3);

    // With no name given, the library picks the first free one beside the file: ".vir" is added,
    // or ".1.vir" and so on when that is taken. The open file follows its new path, which the move
    // and delete below rely on.
    EXPECT_EQ(VFSRename_(fs_, src, nullptr), 0);
    EXPECT_EQ(host_content("C:\\Data\\short.bin.vir"), "short");
    EXPECT_EQ(host_content("C:\\Data\\short.bin"), "<missing>");
    EXPECT_EQ(VFSMove_(fs_, src, "C:\\Data\\moved.bin"), 0);
    EXPECT_EQ(host_content("C:\\Data\\moved.bin"), "short");
    EXPECT_EQ(VFSDelete_(fs_, src), 0);
    EXPECT_EQ(host_content("C:\\Data\\moved.bin"), "<missing>");
    // Deleting removes the file on disk but not the open virtual file, which still has to be
    // closed.
    EXPECT_EQ(VFSClose_(fs_, src), 0);
    EXPECT_EQ(VFSClose_(fs_, dst), 0);
}

TEST_F(VrxVfsTest, QuarantineFileHoldsItsHeaderThenTheContent) {
    put("C:\\Data\\sample.bin", "infected content");
    put("C:\\Quarantine\\q1.tmp", "");
    void* src = VFSOpen_(fs_, "DIS", "C:\\Data\\sample.bin", "rb");
    void* q = VFSOpen_(fs_, "QRT", "C:\\Quarantine\\q1.tmp", "w+b");
    ASSERT_NE(src, nullptr);
    ASSERT_NE(q, nullptr);
    uint32_t length = 6;
    void* header = VFSOpen_(fs_, "MEM", "HEAD:!", &length);
    ASSERT_NE(header, nullptr);
    // The text argument is really a pointer to an open virtual file. The library recognises it as
    // live and reads it whole, so the header is its 6 bytes and the length 869 is not used.
    EXPECT_EQ(VFSSetInfoString_(fs_, q, 21, static_cast<const char*>(header), 869), 0);
    // The header's bytes were taken over when it was set, so its file may be closed before the
    // copy.
    EXPECT_EQ(VFSClose_(fs_, header), 0);
    // The copy writes the 6 header bytes, then the 16 of content, and cuts the file at 22.
    EXPECT_EQ(VFSCopy_(fs_, q, src), 0);
    EXPECT_EQ(host_content("C:\\Quarantine\\q1.tmp"), "HEAD:!infected content");
    // Bytes given directly are a header too; a plain disk file takes no header.
    void* q2 = VFSOpen_(fs_, "QRT", "C:\\Quarantine\\q2.tmp", "w+b");
    EXPECT_EQ(VFSSetInfoString_(fs_, q2, 21, "abc", 3), 0);
    EXPECT_EQ(VFSCopy_(fs_, q2, src), 0);
    EXPECT_EQ(host_content("C:\\Quarantine\\q2.tmp"), "abcinfected content");
    void* plain = VFSOpen_(fs_, "DIS", "C:\\Quarantine\\plain.bin", "w+b");
    // On a plain file item 21 is stored like any other text and succeeds; the copy puts it in
    // front only for files opened as "QRT".
    EXPECT_EQ(VFSSetInfoString_(fs_, plain, 21, "abc", 3), 0);
    EXPECT_EQ(VFSCopy_(fs_, plain, src), 0);
    EXPECT_EQ(host_content("C:\\Quarantine\\plain.bin"), "infected content");
    // A missing mode is refused before the disk is touched.
    EXPECT_EQ(VFSOpen_(fs_, "QRT", "C:\\Quarantine\\q3.tmp", nullptr), nullptr);
    EXPECT_EQ(VFSGetLastError_(fs_), 3);
}

TEST_F(VrxVfsTest, MoveIntoAFolderKeepsTheName) {
    put("C:\\Data\\one.bin", "one");
    // This file is here so that the folder C:\Moved exists; otherwise the move would take
    // "C:\Moved" as the new file name.
    put("C:\\Moved\\keep.txt", "");
    void* f = VFSOpen_(fs_, "DIS", "C:\\Data\\one.bin", "rb");
    ASSERT_NE(f, nullptr);
    // An existing folder as destination gets a backslash and the part of the path after its last
    // backslash, here "one.bin".
    EXPECT_EQ(VFSMove_(fs_, f, "C:\\Moved"), 0);
    EXPECT_EQ(host_content("C:\\Moved\\one.bin"), "one");
    EXPECT_EQ(host_content("C:\\Data\\one.bin"), "<missing>");
    char path[64];
    EXPECT_EQ(VFSGetInfoString_(fs_, f, 2, path, sizeof path), 0);
    EXPECT_STREQ(path, "C:\\Moved\\one.bin");
}

TEST_F(VrxVfsTest, FilesBelongToTheirHandle) {
    put("C:\\Data\\a.txt", "abc");
    void* other = VFSInitializeVirtualFileSystem_(0);
    void* f = VFSOpen_(fs_, "DIS", "C:\\Data\\a.txt", "rb");
    ASSERT_NE(f, nullptr);
    // Live files are looked up in one table for all handles, which also names the owner. Reading
    // and asking are open to any live handle; closing is for the owner.
    EXPECT_EQ(VFSFilelength_(other, f), 3); // another handle's file is served
    EXPECT_EQ(VFSClose_(other, f), 3);      // and never closed by it
    // A bad handle has no place to keep an error, so -1 is the only sign.
    EXPECT_EQ(VFSFilelength_(nullptr, f), -1);
    char buf[4];
    EXPECT_EQ(VFSRead_(fs_, buf, 1, 3, nullptr), -1);
    EXPECT_EQ(VFSFreeVirtualFileSystem_(other), 0);
    EXPECT_EQ(VFSFreeVirtualFileSystem_(other), 3);
    void* g = VFSOpen_(fs_, "DIS", "C:\\Data\\a.txt", "rb");
    EXPECT_EQ(VFSFreeVirtualFileSystem_(fs_), 0); // closes both files
    // The handle is checked first and is already gone, so g is not looked at.
    EXPECT_EQ(VFSFilelength_(fs_, g), -1);
    // TearDown needs a live handle again.
    fs_ = VFSInitializeVirtualFileSystem_(0);
    // Item 0 names a further library to load, and a failed load answers 5. The call is recorded
    // before the load is tried, which is why the next one has record index 1.
    EXPECT_EQ(VFSSetConfigString_(fs_, 0, "C:\\Program Files\\Test\\none.dll", 30), 5);
    EXPECT_EQ(VFSSetConfigString_(fs_, 4, "C:\\Sig", 6), 0);
    EXPECT_EQ(record("VFSSetConfigString", 1), "4 C:\\Sig");
}

} // namespace

namespace {

// Boot sectors of removable drives: the image beside the drive's description, exactly 512
// bytes; a drive without one has no disk, a fixed drive none at all.
TEST_F(VrxVfsTest, BootSectorsOfRemovableDrives) {
    const std::string drives = root_.path() + "/drives/";
    std::filesystem::create_directories(drives + "a");
    std::filesystem::create_directories(drives + "e");
    std::filesystem::create_directories(drives + "f");
    std::ofstream(drives + "e.drive") << "type=removable\n";
    std::ofstream(drives + "f.drive") << "type=removable\n";
    std::string sector(512, '\0');
    // Neighbouring bytes differ (7, 38, 69 and so on), and a value comes back only after 256
    // bytes, so a shifted or partly filled sector does not compare equal.
    for (size_t i = 0; i < sector.size(); ++i)
        sector[i] = static_cast<char>(i * 31 + 7);
    sector[510] = '\x55';
    sector[511] = '\xAA';
    std::ofstream(drives + "a.boot", std::ios::binary) << sector;
    // The library tries to read 513 bytes and accepts exactly 512, so this image is one byte too
    // short.
    std::ofstream(drives + "f.boot", std::ios::binary) << sector.substr(0, 511);
    std::ofstream(drives + "c.boot", std::ios::binary) << sector;

    // The drive index travels in the name pointer, so A: is a null pointer and must not be refused
    // as a missing name.
    void* a = VFSOpen_(fs_, "SEC", reinterpret_cast<void*>(intptr_t{0}), nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(read_whole(a), sector);
    char shown[16] = {};
    EXPECT_EQ(VFSGetInfoString_(fs_, a, 1, shown, int(sizeof shown)), 0);
    EXPECT_STREQ(shown, "A:\\");
    EXPECT_EQ(VFSClose_(fs_, a), 0);
    EXPECT_EQ(record("VFSOpen", 0), "SEC 0");

    // Error 5 means a removable drive without a usable image, 50 an index or drive that cannot
    // serve at all. Drive 2 has a full image on purpose: the drive type is checked before the
    // image is looked for.
    const struct {
        intptr_t index;
        int error;
        const char* what;
    } refusals[] = {
        {4, 5, "removable without an image: no disk"},
        {5, 5, "an image of 511 bytes"},
        {2, 50, "a fixed drive, even with an image"},
        {1, 50, "a drive that is not there"},
        {26, 50, "past Z:"},
        {-1, 50, "before A:"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(VFSOpen_(fs_, "SEC", reinterpret_cast<void*>(r.index), nullptr), nullptr)
            << r.what;
        EXPECT_EQ(VFSGetLastError_(fs_), r.error) << r.what;
    }
}

} // namespace

namespace {

// The digest of a disk file is kept for its handle and made again once the file changed under
// it: written with another length, or with the same length a little later.
TEST_F(VrxVfsTest, KeptDigestFollowsTheFileItWasMadeOf) {
    struct Case {
        const char* rewrite;
        bool wait; // the rewrite comes after the file's time moved on
    };
    // The first text is longer than the ten bytes before it, so the size alone gives the change
    // away. The second has ten bytes too, and only the file times can show it.
    const Case cases[] = {{"another content, longer", false}, {"BBBBBBBBBB", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rewrite);
        put("C:\\Data\\d.bin", "AAAAAAAAAA");
        void* f = VFSOpen_(fs_, "DIS", "C:\\Data\\d.bin", "rb");
        ASSERT_NE(f, nullptr);
        // Room for the 16 digest bytes and an end mark. A digest is binary and may contain zeros,
        // hence memcmp and no string comparison.
        char first[17] = {}, again[17] = {}, later[17] = {}, fresh[17] = {};
        ASSERT_EQ(VFSGetInfoString_(fs_, f, 18, first, sizeof first), 0);
        ASSERT_EQ(VFSGetInfoString_(fs_, f, 18, again, sizeof again), 0);
        EXPECT_EQ(std::memcmp(first, again, 16), 0);
        // File times move in steps, so a rewrite right after the digest could leave the same time
        // and the old digest would pass as current.
        if (c.wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        void* w = VFSOpen_(fs_, "DIS", "C:\\Data\\d.bin", "r+b");
        ASSERT_NE(w, nullptr);
        const size_t n = std::strlen(c.rewrite);
        // Writing starts at offset 0 and does not cut the file, so a rewrite shorter than ten
        // bytes would leave old ones at the end.
        EXPECT_EQ(VFSWrite_(fs_, const_cast<char*>(c.rewrite), n, 1, w), 1);
        VFSClose_(fs_, w);
        ASSERT_EQ(VFSGetInfoString_(fs_, f, 18, later, sizeof later), 0);
        // A newly opened file has no kept digest, so this one is computed from the content and
        // serves as the reference for the digest asked through f.
        void* g = VFSOpen_(fs_, "DIS", "C:\\Data\\d.bin", "rb");
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(VFSGetInfoString_(fs_, g, 18, fresh, sizeof fresh), 0);
        EXPECT_NE(std::memcmp(first, later, 16), 0);
        EXPECT_EQ(std::memcmp(later, fresh, 16), 0);
        VFSClose_(fs_, g);
        VFSClose_(fs_, f);
    }
}

// Calls of many threads are each counted while nothing is set, and a failure set meanwhile is
// met by the next call.
TEST_F(VrxVfsTest, ControlCountsCallsOfManyThreadsAndMeetsAFailureSetMeanwhile) {
    put("C:\\Data\\c.txt", "12345");
    void* f = VFSOpen_(fs_, "DIS", "C:\\Data\\c.txt", "rb");
    ASSERT_NE(f, nullptr);
    // Counts are compared as differences, so earlier calls do not matter: 8 threads with 500 calls
    // each must add exactly 4000.
    const int before = control(STANDIN_CALL_COUNT, "VFSFilelength");
    constexpr int kThreads = 8, kCalls = 500;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The threads only count wrong answers; the checks follow after the join, when the counts are
    // final.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i)
                if (VFSFilelength_(fs_, f) != 5)
                    ++wrong;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "VFSFilelength"), before + kThreads * kCalls);
    // The value 1 makes a single call fail; the one after it reaches the file again. A set answer,
    // by contrast, stays until it is cleared.
    ASSERT_EQ(control(STANDIN_FAIL_NEXT, "VFSFilelength", 1), 0);
    EXPECT_EQ(VFSFilelength_(fs_, f), -1);
    EXPECT_EQ(VFSFilelength_(fs_, f), 5);
    ASSERT_EQ(control(STANDIN_ANSWER, "VFSFilelength", 77), 0);
    EXPECT_EQ(VFSFilelength_(fs_, f), 77);
    ASSERT_EQ(control(STANDIN_CLEAR, "VFSFilelength"), 0);
    EXPECT_EQ(VFSFilelength_(fs_, f), 5);
    // A reset also sets the counts back, so the next call is counted as the first.
    control(STANDIN_RESET, nullptr);
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "VFSFilelength"), 0);
    EXPECT_EQ(VFSFilelength_(fs_, f), 5);
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "VFSFilelength"), 1);
    VFSClose_(fs_, f);
}

} // namespace
