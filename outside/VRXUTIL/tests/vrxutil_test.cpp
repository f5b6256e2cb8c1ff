// The utility and allocation libraries, reached by ordinal as their callers reach them.
#include "standin_fixture.h"

#include <cstring>

namespace {

// Holds both libraries open during a test: lib_ comes from the base fixture, alloc_ is loaded
// here.
class OrdinalTest : public testpatterns::StandinTest {
protected:
    void SetUp() override {
        load("VRXUTIL.dll", "VRXUTIL_TestControl");
        std::string host;
        ASSERT_TRUE(winlayer::host_path(testpatterns::kInstall, host));
        // The library must lie in the host directory behind the test's Windows path before it can
        // be loaded by that path. copy_file throws if the target already exists.
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/VRXALLOC.dll",
                                   host + "/VRXALLOC.dll");
        alloc_ = LoadLibraryExA("C:\\Program Files\\Test\\VRXALLOC.dll", nullptr,
                                LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(alloc_, nullptr);
    }
    void TearDown() override {
        // TearDown runs even after a failed SetUp, when alloc_ may still be null.
        FreeLibrary(alloc_);
        StandinTest::TearDown();
    }
    // The cast is unchecked: F must match the signature of the exported function exactly. A
    // missing ordinal is reported by number, but the test carries on with the null pointer.
    template <class F> F util(int ordinal) {
        F f = reinterpret_cast<F>(GetProcAddress(lib_, MAKEINTRESOURCEA(ordinal)));
        EXPECT_NE(f, nullptr) << ordinal;
        return f;
    }
    template <class F> F alloc(int ordinal) {
        F f = reinterpret_cast<F>(GetProcAddress(alloc_, MAKEINTRESOURCEA(ordinal)));
        EXPECT_NE(f, nullptr) << ordinal;
        return f;
    }
    HMODULE alloc_ = nullptr;
};

TEST_F(OrdinalTest, EveryOrdinalHasItsOwnName) {
    for (int o : {16, 19, 22, 23, 24, 25, 26, 28, 34, 35, 36, 40, 41})
        EXPECT_NE(GetProcAddress(lib_, MAKEINTRESOURCEA(o)), nullptr) << o;
    // 27 is a gap in the numbering, and a lookup there must find nothing rather than a neighbour.
    EXPECT_EQ(GetProcAddress(lib_, MAKEINTRESOURCEA(27)), nullptr);
    // Ordinal and name must lead to the same address, not merely to similar functions.
    EXPECT_EQ(GetProcAddress(lib_, MAKEINTRESOURCEA(35)),
              GetProcAddress(lib_, "VrxUtil_CanonicalText"));
    for (int o : {1, 2, 3, 4, 5, 9, 10, 11, 13, 26, 28, 29, 31, 32, 33, 34, 36, 37, 38, 40, 41})
        EXPECT_NE(GetProcAddress(alloc_, MAKEINTRESOURCEA(o)), nullptr) << o;
}

TEST_F(OrdinalTest, TextsModulePathAndPlatform) {
    auto canonical = util<char* (*)(const char*, int)>(35);
    auto free_text = util<void (*)(void*)>(36);
    auto free_at = util<void (*)(void**)>(16);
    // The second case turns each '/' into '\' and then folds the pair before "Test" into one. The
    // third keeps its leading pair. The last expects a new empty text, which differs from the null
    // that a null input gives.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"  Trojan.Harmless.ONE ", "trojan.harmless.one"},
                 {"C:/Program Files//Test\\A.EXE", "c:\\program files\\test\\a.exe"},
                 {"\\\\server\\share", "\\\\server\\share"},
                 {"", ""}};
    for (const auto& c : cases) {
        char* t = canonical(c.in, 0);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t, c.out);
        free_text(t);
    }
    EXPECT_EQ(canonical(nullptr, 0), nullptr);

    auto to_narrow = util<char* (*)(const char16_t*, int, int*)>(40);
    auto to_wide = util<char16_t* (*)(const char*, int)>(41);
    // Starting at -1 shows that the call really wrote the length, 8 without the terminator.
    int len = -1;
    // Held as void* because the function of ordinal 16 takes the address of a void*.
    void* n = to_narrow(u"Worm.Two", -1, &len);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(static_cast<char*>(n), "Worm.Two");
    EXPECT_EQ(len, 8);
    free_at(&n);
    EXPECT_EQ(n, nullptr);
    char16_t* w = to_wide("abc", -1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::u16string(w), u"abc");
    free_text(w);

    auto path = util<int (*)(HMODULE, char*, unsigned)>(25);
    char buf[MAX_PATH];
    ASSERT_EQ(path(lib_, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "C:\\Program Files\\Test\\VRXUTIL.dll");
    // Five bytes cannot hold the path, so an error is expected instead of a cut-off path.
    EXPECT_NE(path(lib_, buf, 5), 0);
    EXPECT_NE(path(lib_, nullptr, 10), 0);

    auto platform = util<unsigned (*)()>(28);
    // The default 0x0002 shares no bit with 0x3050. The value set next, 0x3052, adds exactly those
    // bits to it.
    EXPECT_EQ(platform() & 0x3050u, 0u);
    control(STANDIN_SET, "platform_word", 0x3052);
    EXPECT_EQ(platform(), 0x3052u);
    EXPECT_EQ(util<int (*)()>(23)(), 0);
    auto sa = util<SECURITY_ATTRIBUTES* (*)()>(24)();
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->nLength, sizeof(SECURITY_ATTRIBUTES));

    auto load_lib = util<HMODULE (*)(const char*, HANDLE, unsigned)>(26);
    // Flag 8 is LOAD_WITH_ALTERED_SEARCH_PATH. Loading a module that is already loaded gives the
    // same handle and one more reference, which the FreeLibrary below gives back while alloc_
    // stays valid.
    HMODULE again = load_lib("C:\\Program Files\\Test\\VRXALLOC.dll", nullptr, 8);
    EXPECT_EQ(again, alloc_);
    FreeLibrary(again);
    EXPECT_EQ(load_lib("C:\\Program Files\\Test\\none.dll", nullptr, 8), nullptr);
}

TEST_F(OrdinalTest, NamedObjectsAndBlocks) {
    auto create_mutex = alloc<HANDLE (*)(SECURITY_ATTRIBUTES*, int, const char*, int)>(38);
    auto create_event = alloc<HANDLE (*)(SECURITY_ATTRIBUTES*, int, int, const char*, int)>(34);
    auto wait = alloc<DWORD (*)(HANDLE, DWORD)>(41);
    auto set_event = alloc<int (*)(HANDLE)>(36);
    auto reset_event = alloc<int (*)(HANDLE)>(37);
    auto release = alloc<int (*)(HANDLE)>(40);
    auto close = alloc<int (*)(HANDLE)>(33);

    HANDLE m = create_mutex(nullptr, 0, "VRXTEST_MTX", 1);
    ASSERT_NE(m, nullptr);
    HANDLE same = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\VRXTEST_MTX");
    EXPECT_NE(same, nullptr);
    // The mutex starts without an owner, so this wait takes it at once. The release must come from
    // the same thread, as only the owner can release a mutex.
    EXPECT_EQ(wait(m, 0), 0u);
    EXPECT_EQ(release(m), 1);
    CloseHandle(same);
    HANDLE e = create_event(nullptr, 1, 0, "VRXTEST_EVT", 0);
    ASSERT_NE(e, nullptr);
    // 258 is WAIT_TIMEOUT: with a timeout of 0 the wait only polls the state. The event starts
    // unset, answers 0 once set, and 258 again after the reset.
    EXPECT_EQ(wait(e, 0), 258u);
    EXPECT_EQ(set_event(e), 1);
    EXPECT_EQ(wait(e, 0), 0u);
    EXPECT_EQ(reset_event(e), 1);
    EXPECT_EQ(wait(e, 0), 258u);
    EXPECT_EQ(close(e), 1);
    EXPECT_EQ(close(m), 1);

    auto create_map =
        alloc<HANDLE (*)(HANDLE, SECURITY_ATTRIBUTES*, DWORD, DWORD, DWORD, const char*)>(29);
    auto map = alloc<void* (*)(HANDLE, DWORD, DWORD, DWORD, size_t)>(31);
    auto unmap = alloc<int (*)(void*)>(32);
    // INVALID_HANDLE_VALUE asks for memory backed by the paging file instead of a file; such
    // memory starts as zeros, which the read of words[0] checks. The 16 bytes hold four words.
    HANDLE mapping =
        create_map(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, "VRXTEST_MEM");
    ASSERT_NE(mapping, nullptr);
    // A size of 0 maps the whole object.
    auto* words = static_cast<volatile uint32_t*>(map(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(unmap(const_cast<uint32_t*>(words)), 1);
    close(mapping);

    auto open_block = alloc<void* (*)(const char*, int)>(9);
    auto create_block = alloc<void* (*)(const char*, size_t, int)>(10);
    auto address = alloc<void* (*)(void*)>(13);
    auto close_block = alloc<void (*)(void*)>(11);
    // Opening must not create: the name is unknown until create_block runs.
    EXPECT_EQ(open_block("VRXTEST_BLK", 1), nullptr);
    void* b = create_block("VRXTEST_BLK", 16, 1);
    ASSERT_NE(b, nullptr);
    // Word 1 covers bytes 4 to 7 of the 16. Reading 77 through the second handle shows that both
    // reach the same memory, whatever address each is given.
    static_cast<uint32_t*>(address(b))[1] = 77;
    void* b2 = open_block("VRXTEST_BLK", 1);
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(static_cast<uint32_t*>(address(b2))[1], 77u);
    close_block(b2);
    close_block(b);
    EXPECT_EQ(address(b), nullptr); // closed
    close_block(b);                 // twice: nothing happens

    auto allocate = alloc<void* (*)(size_t, unsigned)>(1);
    auto zeroed = alloc<void* (*)(size_t, size_t, void*)>(2);
    auto free_block = alloc<void (*)(void*)>(4);
    auto dup = alloc<char* (*)(const char*)>(5);
    auto reg = alloc<int (*)(unsigned, unsigned)>(26);
    void* p = allocate(10, 0);
    ASSERT_NE(p, nullptr);
    free_block(p);
    // 4 times 8 gives 32 bytes, so index 31 is the last one and shows that clearing reaches the
    // end.
    auto* z = static_cast<unsigned char*>(zeroed(4, 8, nullptr));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[31], 0);
    free_block(z);
    char* d = dup("text");
    EXPECT_STREQ(d, "text");
    free_block(d);
    EXPECT_EQ(reg(20, 0x01040709), 0);
}

} // namespace
