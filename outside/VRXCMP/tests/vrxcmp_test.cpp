// The container library over the virtual-file library's files, with the memory-stream back
// end and the user-data slots beside it: containers on disk and in memory, the pack call,
// damaged archives, content information and files shared between handles.
#include "VRXCMP.h"
#include "VRXVFILE.h"
#include "memstrm.h"
#include "vrxvfs.h"

#include "kernel/paths.h"
#include "platform/win32.h"
#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

constexpr const char* kInstall = "C:\\Program Files\\Test\\";

// Loads the four libraries from a test install folder and calls them through their exports, as a
// program would. Each test gets a fresh file-system handle with the memory-stream back end set.
class VrxContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string host;
        ASSERT_TRUE(winlayer::host_path(kInstall, host));
        std::filesystem::create_directories(host);
        for (const char* f : {"vrxvfs.dll", "memstrm.dll", "VRXVFILE.dll", "VRXCMP.dll"})
            std::filesystem::copy_file(testsupport::build_bin_dir() + "/" + f, host + "/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
        vfs_ = load("vrxvfs.dll");
        cmp_ = load("VRXCMP.dll");
        vfile_ = load("VRXVFILE.dll");
        mem_ = load("memstrm.dll");
        ASSERT_TRUE(vfs_ && cmp_ && vfile_ && mem_);
// BIND(cmp_, CMP_Open) looks up "CMP_Open" in cmp_ and stores it in CMP_Open_. The header's
// declaration supplies only the type, so the test need not link to the library.
#define BIND(lib, f) f##_ = reinterpret_cast<decltype(&::f)>(GetProcAddress(lib, #f))
        BIND(vfs_, VFSInitializeVirtualFileSystem);
        BIND(vfs_, VFSFreeVirtualFileSystem);
        BIND(vfs_, VFSOpen);
        BIND(vfs_, VFSClose);
        BIND(vfs_, VFSRead);
        BIND(vfs_, VFSWrite);
        BIND(vfs_, VFSSeek);
        BIND(vfs_, VFSFilelength);
        BIND(vfs_, VFSGetInfoInt);
        BIND(vfs_, VFSGetInfoString);
        BIND(vfs_, VFSSetConfigString);
        BIND(vfs_, VFSGetLastError);
        BIND(cmp_, CMP_Create);
        BIND(cmp_, CMP_Open);
        BIND(cmp_, CMP_AddEntry);
        BIND(cmp_, CMP_DeleteEntry);
        BIND(cmp_, CMP_EntryCount);
        BIND(cmp_, CMP_EntryName);
        BIND(cmp_, CMP_EntrySize);
        BIND(cmp_, CMP_ReadEntry);
        BIND(cmp_, CMP_Close);
        BIND(cmp_, CMP_Pack);
        BIND(cmp_, CMP_Unpack);
        BIND(cmp_, VRXCMP_TestControl);
        BIND(vfile_, VFILE_SetUserData);
        BIND(vfile_, VFILE_GetUserData);
        BIND(vfile_, VFILE_RemoveUserData);
        BIND(mem_, MemStrm_Capacity);
#undef BIND
        fs_ = VFSInitializeVirtualFileSystem_(0);
        ASSERT_NE(fs_, nullptr);
        std::string back_end = std::string(kInstall) + "memstrm.dll";
        // Memory files opened through this handle need the back end, so it is set before any test
        // body calls mem.
        ASSERT_EQ(VFSSetConfigString_(fs_, 0, back_end.c_str(), int(back_end.size())), 0);
        // Clears the library's records, so that the counts and texts checked later come from this
        // test alone.
        VRXCMP_TestControl_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    void TearDown() override {
        // The handle is freed while vrxvfs.dll is still loaded, since the call lives there; the
        // libraries then go in the reverse of their load order.
        VFSFreeVirtualFileSystem_(fs_);
        for (HMODULE m : {mem_, vfile_, cmp_, vfs_})
            if (m)
                FreeLibrary(m);
    }
    HMODULE load(const char* file) {
        return LoadLibraryExA((std::string(kInstall) + file).c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    // For "MEM" the last argument points to the size, where a disk file takes its mode string.
    // Empty content is passed as a null pointer with size 0.
    void* mem(const std::string& bytes) {
        uint32_t n = uint32_t(bytes.size());
        return VFSOpen_(fs_, "MEM", bytes.empty() ? nullptr : bytes.data(), &n);
    }
    // Reads from the start whatever the current position is, and leaves the position at the end. A
    // negative length gives an empty string.
    std::string whole(void* f) {
        int64_t n = VFSFilelength_(fs_, f);
        std::string s(size_t(n > 0 ? n : 0), '\0');
        VFSSeek_(fs_, f, 0, 0);
        if (n > 0) {
            EXPECT_EQ(VFSRead_(fs_, s.data(), 1, uint64_t(n), f), n);
        }
        return s;
    }
    // Gives the entry's content, or the result code in angle brackets, so one comparison covers
    // both: a missing entry reads as "<5>", a damaged one as "<1>".
    std::string entry(void* c, const char* name) {
        void* out = mem("");
        int rc = CMP_ReadEntry_(c, name, out);
        std::string s = rc == 0 ? whole(out) : "<" + std::to_string(rc) + ">";
        VFSClose_(fs_, out);
        return s;
    }
    std::string host(const std::string& windows) {
        std::string h;
        EXPECT_TRUE(winlayer::host_path(windows, h));
        return h;
    }

    // A member, so it exists before SetUp maps the first path and lasts until after TearDown.
    testsupport::TempRoot root_;
    HMODULE vfs_ = nullptr, cmp_ = nullptr, vfile_ = nullptr, mem_ = nullptr;
    void* fs_ = nullptr;
// Declares each pointer with the type of the function in the header; the name gets a trailing
// underscore, which BIND relies on.
#define DECL(f) decltype(&::f) f##_ = nullptr
    DECL(VFSInitializeVirtualFileSystem);
    DECL(VFSFreeVirtualFileSystem);
    DECL(VFSOpen);
    DECL(VFSClose);
    DECL(VFSRead);
    DECL(VFSWrite);
    DECL(VFSSeek);
    DECL(VFSFilelength);
    DECL(VFSGetInfoInt);
    DECL(VFSGetInfoString);
    DECL(VFSSetConfigString);
    DECL(VFSGetLastError);
    DECL(CMP_Create);
    DECL(CMP_Open);
    DECL(CMP_AddEntry);
    DECL(CMP_DeleteEntry);
    DECL(CMP_EntryCount);
    DECL(CMP_EntryName);
    DECL(CMP_EntrySize);
    DECL(CMP_ReadEntry);
    DECL(CMP_Close);
    DECL(CMP_Pack);
    DECL(CMP_Unpack);
    DECL(VRXCMP_TestControl);
    DECL(VFILE_SetUserData);
    DECL(VFILE_GetUserData);
    DECL(VFILE_RemoveUserData);
    DECL(MemStrm_Capacity);
#undef DECL
};

// The seed is fixed, so a second call with the same size gives the same bytes and a test can
// rebuild the expected content instead of keeping it.
std::string random_bytes(size_t n) {
    std::mt19937 g(7);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(g());
    return s;
}

// Runs the same steps on a disk file and on a memory file: create, save, reopen, change, save
// again and reopen. The results must agree although the two are saved in different ways.
TEST_F(VrxContainerTest, ContainersRoundTripOnDiskAndInMemory) {
    std::filesystem::create_directories(host("C:\\Box"));
    for (bool disk : {true, false}) {
        SCOPED_TRACE(disk ? "disk" : "memory");
        void* file = disk ? VFSOpen_(fs_, "DIS", "C:\\Box\\c.zip", "w+b") : mem("");
        ASSERT_NE(file, nullptr);
        void* c = CMP_Create_(file);
        ASSERT_NE(c, nullptr);
        void* a = mem("first entry");
        void* b = mem(random_bytes(3000));
        void* e = mem("");
        EXPECT_EQ(CMP_AddEntry_(c, "QEINFO", a), 0);
        EXPECT_EQ(CMP_AddEntry_(c, "0123abcd", b), 0);
        EXPECT_EQ(CMP_AddEntry_(c, "empty", e), 0);
        // The container's own file is refused as an entry, since a save would have to read it
        // while replacing it.
        EXPECT_EQ(CMP_AddEntry_(c, "self", file), 3);
        EXPECT_EQ(CMP_Close_(c, 1), 0);
        if (disk) {
            EXPECT_EQ(std::filesystem::file_size(host("C:\\Box\\c.zip")),
                      uint64_t(VFSFilelength_(fs_, file)))
                << "the virtual file reads the new archive";
            for (const auto& f : std::filesystem::directory_iterator(host("C:\\Box")))
                EXPECT_EQ(f.path().filename(), "c.zip") << "no temporary file left";
        }

        c = CMP_Open_(file);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(CMP_EntryCount_(c), 3);
        char name[16];
        EXPECT_EQ(CMP_EntryName_(c, 1, name, sizeof name), 0);
        // Entries keep the order in which they were added, so index 1 is the second one.
        EXPECT_STREQ(name, "0123abcd");
        // The name needs 9 bytes with its NUL, so a buffer of 4 is refused.
        EXPECT_EQ(CMP_EntryName_(c, 1, name, 4), 1);
        // With three entries the last valid index is 2.
        EXPECT_EQ(CMP_EntryName_(c, 3, name, sizeof name), 5);
        EXPECT_EQ(CMP_EntrySize_(c, "qeinfo"), 11) << "names compare ignoring case";
        EXPECT_EQ(entry(c, "QEINFO"), "first entry");
        EXPECT_EQ(entry(c, "0123ABCD"), random_bytes(3000));
        EXPECT_EQ(entry(c, "empty"), "");
        EXPECT_EQ(entry(c, "absent"), "<5>");
        // Delete one, replace one: written as a complete new archive.
        void* again = mem("second entry");
        EXPECT_EQ(CMP_DeleteEntry_(c, "EMPTY"), 0);
        // The first call already removed it under the other spelling.
        EXPECT_EQ(CMP_DeleteEntry_(c, "empty"), 5);
        EXPECT_EQ(CMP_AddEntry_(c, "QEINFO", again), 0);
        EXPECT_EQ(CMP_Close_(c, 1), 0);
        c = CMP_Open_(file);
        ASSERT_NE(c, nullptr);
        // Three entries less the deleted one; replacing QEINFO adds none.
        EXPECT_EQ(CMP_EntryCount_(c), 2);
        EXPECT_EQ(entry(c, "QEINFO"), "second entry");
        // This entry was not given again, so its bytes were carried over from the old archive.
        EXPECT_EQ(entry(c, "0123abcd"), random_bytes(3000));
        // A close without save and an unchanged one write nothing.
        EXPECT_EQ(CMP_Close_(c, 1), 0);
        EXPECT_EQ(CMP_Close_(c, 1), 3) << "closed";
        // Four closes were made in this pass, but only the two that wrote an archive count. The
        // count runs on into the memory pass, hence 2 and then 4.
        EXPECT_EQ(VRXCMP_TestControl_(STANDIN_RECORD_COUNT, "CMP_Close", 0, nullptr, 0),
                  disk ? 2 : 4);
        // The sources are closed only now, after the saves that read them.
        for (void* f : {a, b, e, again, file})
            VFSClose_(fs_, f);
    }
}

// Damages one good archive in several ways and checks where each is noticed: at opening, or only
// when the member is read.
TEST_F(VrxContainerTest, DamagedArchivesAndMembersAreRefused) {
    void* file = mem("");
    void* c = CMP_Create_(file);
    void* a = mem(std::string(2000, 'A'));
    ASSERT_EQ(CMP_AddEntry_(c, "a", a), 0);
    ASSERT_EQ(CMP_Close_(c, 1), 0);
    const std::string good = whole(file);
    // Finds the first place of a signature; with a single member, that is its only local header.
    auto at = [&](const char* magic) { return good.find(magic); };
    struct Case {
        const char* what;
        std::string bytes;
        bool opens; // the central directory still agrees; reading the member then fails
    };
    // Cutting 5 bytes leaves the 22-byte end record incomplete.
    std::string flipped = good, renamed = good, cut = good.substr(0, good.size() - 5);
    // The local header has 30 fixed bytes, then the one-byte name "a"; 100 bytes further on lies
    // content. It is stored unpacked, so the flip turns an 'A' into an 'a' and leaves the headers
    // intact.
    flipped[at("PK\x03\x04") + 30 + 1 + 100] ^= 0x20; // a content byte: the CRC no longer matches
    // Offset 30 is the first byte of the name in the local header; the central directory still
    // says "a".
    renamed[at("PK\x03\x04") + 30] = 'b';             // the local name disagrees
    const Case cases[] = {
        {"empty", "", false},
        {"not an archive", "plain text", false},
        {"truncated", cut, false},
        {"local header disagrees", renamed, false},
        {"content flipped", flipped, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        void* f = mem(k.bytes);
        void* opened = CMP_Open_(f);
        EXPECT_EQ(opened != nullptr, k.opens);
        if (opened) {
            EXPECT_EQ(entry(opened, "a"), "<1>");
            CMP_Close_(opened, 0);
        }
        VFSClose_(fs_, f);
    }
    int local = 0;
    // The address of a plain int is neither a file nor a container, and the calls have to answer
    // with their error values.
    EXPECT_EQ(CMP_Open_(&local), nullptr) << "no virtual file";
    EXPECT_EQ(CMP_AddEntry_(&local, "a", a), 3) << "no container";
    EXPECT_EQ(CMP_EntryCount_(nullptr), -1);
}

// Packs and unpacks content that shrinks, content that does not, and none. The sizes are far below
// the 4 MiB above which pack first probes the beginning of the content.
TEST_F(VrxContainerTest, PackMakesOneMemberDeflatedOrStored) {
    struct Case {
        const char* what;
        std::string content;
        bool shrinks;
    };
    const Case cases[] = {{"text", std::string(20000, 't'), true},
                          {"random", random_bytes(20000), false},
                          {"empty", "", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        void* in = mem(k.content);
        void* packed = mem("");
        ASSERT_EQ(CMP_Pack_(in, packed, 9, "MBLEK"), 0);
        int64_t size = VFSFilelength_(fs_, packed);
        // 20000 equal letters deflate to almost nothing. For the other two, only the framing of
        // one member may be added, which must stay below 256 bytes even for empty content.
        if (k.shrinks)
            EXPECT_LT(size, 1000);
        else
            EXPECT_LT(size, int64_t(k.content.size()) + 256) << "stored, not grown by deflate";
        // The output starts with other content, so the comparison also shows that unpacking
        // replaces it.
        void* out = mem("old output");
        ASSERT_EQ(CMP_Unpack_(packed, out), 0);
        EXPECT_EQ(whole(out), k.content);
        for (void* f : {in, packed, out})
            VFSClose_(fs_, f);
    }
    void* in = mem("x");
    void* out = mem("");
    EXPECT_EQ(CMP_Pack_(in, out, 8, "MBLEK"), 3) << "method 9 only";
    EXPECT_EQ(CMP_Pack_(in, out, 9, "MBLEX"), 3) << "the pack parameter is checked";
    // Source and destination may not be the same file.
    EXPECT_EQ(CMP_Pack_(in, in, 9, "MBLEK"), 3);
    char record[64];
    // The record joins the method and the parameter with a space; the last pack call before it
    // passed 9 and "MBLEK".
    VRXCMP_TestControl_(STANDIN_RECORD, "CMP_Pack", 0, record, sizeof record);
    EXPECT_STREQ(record, "9 MBLEK");
    EXPECT_EQ(CMP_Unpack_(in, out), 1) << "no archive";
}

TEST_F(VrxContainerTest, MemoryFilesComeFromTheMemoryStreamBackEnd) {
    void* f = mem("");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(MemStrm_Capacity_(f), 1024) << "first buffer";
    std::string bytes(3000, 'g');
    EXPECT_EQ(VFSWrite_(fs_, bytes.data(), 1, bytes.size(), f), 3000);
    // 3000 bytes do not fit in 1024 or 2048, so the buffer ends at 4096.
    EXPECT_EQ(MemStrm_Capacity_(f), 4096) << "doubles as it grows";
    EXPECT_EQ(whole(f), bytes);
    int local = 0;
    // A pointer that is no memory stream gives -1 rather than a size.
    EXPECT_EQ(MemStrm_Capacity_(&local), -1);
    // A back end that does not exist is refused.
    void* other = VFSInitializeVirtualFileSystem_(0);
    EXPECT_EQ(VFSSetConfigString_(other, 0, "C:\\Nowhere\\memstrm.dll", 0), 5);
    VFSFreeVirtualFileSystem_(other);
}

// Covers what a file tells about its content, what a second handle may do with it, and how a
// deleted disk file is reported.
TEST_F(VrxContainerTest, ContentInformationAndFilesOfAnotherHandle) {
    struct Case {
        std::string content;
        const char* label;
    };
    // This literal ends at its NUL when it becomes a string, so the content is the three bytes
    // before it. The next case gives its length explicitly.
    const Case cases[] = {{"MZ\x90\x00", "EXE"},
                          {std::string("PK\x03\x04rest", 8), "ZIP"},
                          {"<?xml version", "XML"},
                          {"abc", ""}, // no known kind: no label
                          {"", ""}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.content);
        void* f = mem(k.content);
        // Preset to "x", so that an empty label proves the call wrote one even when it returns 3.
        char label[16] = "x";
        EXPECT_EQ(VFSGetInfoString_(fs_, f, 23, label, sizeof label), *k.label ? 0 : 3);
        EXPECT_STREQ(label, k.label);
        VFSClose_(fs_, f);
    }
    // Information 18: the 16 bytes of the content's MD5.
    void* f = mem("abc");
    unsigned char digest[17];
    // 15 bytes cannot hold the 16-byte digest and are refused; further down, exactly 16 are
    // enough.
    EXPECT_EQ(VFSGetInfoString_(fs_, f, 18, reinterpret_cast<char*>(digest), 15), 1);
    ASSERT_EQ(VFSGetInfoString_(fs_, f, 18, reinterpret_cast<char*>(digest), 17), 0);
    const unsigned char abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                   0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::memcmp(digest, abc, 16), 0);

    // Another handle reads the file and its information, and can neither change nor close it.
    void* other = VFSInitializeVirtualFileSystem_(0);
    char three[4] = {};
    EXPECT_EQ(VFSSeek_(other, f, 0, 0), 0);
    EXPECT_EQ(VFSRead_(other, three, 1, 3, f), 3);
    EXPECT_STREQ(three, "abc");
    unsigned char again[16];
    EXPECT_EQ(VFSGetInfoString_(other, f, 18, reinterpret_cast<char*>(again), 16), 0);
    EXPECT_EQ(std::memcmp(again, abc, 16), 0);
    EXPECT_EQ(VFSClose_(other, f), 3);
    EXPECT_EQ(VFSWrite_(other, const_cast<char*>("x"), 1, 1, f), -1) << "read, never changed";
    VFSFreeVirtualFileSystem_(other);
    EXPECT_EQ(whole(f), "abc") << "still open for its own handle";

    // Information 205: a disk file deleted under it is unusable.
    std::filesystem::create_directories(host("C:\\Box"));
    void* d = VFSOpen_(fs_, "DIS", "C:\\Box\\gone.bin", "w+b");
    ASSERT_NE(d, nullptr);
    // Starts at -1, a value that is neither answer, so the 0 below must come from the call.
    int unusable = -1;
    EXPECT_EQ(VFSGetInfoInt_(fs_, d, 205, &unusable), 0);
    EXPECT_EQ(unusable, 0);
    std::filesystem::remove(host("C:\\Box\\gone.bin"));
    // The query itself still succeeds; only the value changes.
    EXPECT_EQ(VFSGetInfoInt_(fs_, d, 205, &unusable), 0);
    EXPECT_EQ(unusable, 1);
    // A memory file has no disk file that could vanish, so it stays usable.
    EXPECT_EQ(VFSGetInfoInt_(fs_, f, 205, &unusable), 0);
    EXPECT_EQ(unusable, 0);
}

// Adds up the released values. With 1 and 10 in use, the sum tells which were released: 1 is the
// first alone, 11 is each of them once.
int g_released = 0;
void count_release(void* data) {
    g_released += *static_cast<int*>(data);
}

// Follows data attached to files through the ways it can leave: the file is closed, the data is
// taken out, or the whole handle is freed.
TEST_F(VrxContainerTest, UserDataIsReleasedWhenTheFileCloses) {
    g_released = 0;
    int one = 1, ten = 10;
    void* f = mem("x");
    EXPECT_EQ(VFILE_SetUserData_(f, 300, &one, count_release), 0);
    // The refused call leaves the first value in place, as the lookup below shows.
    EXPECT_EQ(VFILE_SetUserData_(f, 300, &ten, count_release), 183) << "slot in use";
    // Data without a release function is refused, even for a free slot.
    EXPECT_EQ(VFILE_SetUserData_(f, 301, &ten, nullptr), 3);
    EXPECT_EQ(VFILE_GetUserData_(f, 300), &one);
    EXPECT_EQ(VFILE_GetUserData_(f, 299), nullptr);
    int local = 0;
    EXPECT_EQ(VFILE_SetUserData_(&local, 300, &one, count_release), 3) << "no virtual file";
    EXPECT_EQ(VFILE_GetUserData_(&local, 300), nullptr);
    EXPECT_EQ(VFSClose_(fs_, f), 0);
    // Only the value 1 was released; the refused attempts with 10 left nothing behind.
    EXPECT_EQ(g_released, 1);

    // Taken out: never released; left on a file: released when its handle goes.
    void* g = mem("y");
    EXPECT_EQ(VFILE_SetUserData_(g, 300, &ten, count_release), 0);
    EXPECT_EQ(VFILE_RemoveUserData_(g, 300), 0);
    EXPECT_EQ(VFILE_RemoveUserData_(g, 300), 5);
    EXPECT_EQ(VFSClose_(fs_, g), 0);
    // The sum is unchanged, because the data was removed before the file closed.
    EXPECT_EQ(g_released, 1);
    void* other = VFSInitializeVirtualFileSystem_(0);
    void* h = VFSOpen_(other, "MEM", nullptr, nullptr);
    EXPECT_EQ(VFILE_SetUserData_(h, 300, &ten, count_release), 0);
    // The file is still open here; freeing its handle closes it and releases the 10, so the sum
    // goes from 1 to 11.
    VFSFreeVirtualFileSystem_(other);
    EXPECT_EQ(g_released, 11);
}

} // namespace
