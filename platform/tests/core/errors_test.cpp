// FormatMessage over the layer's table, local/heap blocks and the pointer probes.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Formats through a va_list, as callers with their own variadic wrapper do.
DWORD format_v(DWORD flags, const void* src, DWORD id, char* buf, DWORD size, ...) {
    // FormatMessageA takes the address of a va_list here, not the list itself, and reads the
    // inserts through it, so va_end must wait until the call has returned.
    va_list ap;
    va_start(ap, size);
    DWORD r = FormatMessageA(flags, src, id, 0, buf, size, &ap);
    va_end(ap);
    return r;
}

// The returned count leaves out the terminating zero, so it equals strlen of the text. The last
// case is an HRESULT: 0x80070005 carries Win32 code 5 in its low 16 bits and yields the same text
// as 5.
TEST(FormatMessage, SystemTextsEndWithCrLf) {
    struct Case {
        DWORD code;
        const char* text;
    } cases[] = {
        {0, "The operation completed successfully.\r\n"},
        {2, "The system cannot find the file specified.\r\n"},
        {5, "Access is denied.\r\n"},
        {87, "The parameter is incorrect.\r\n"},
        {122, "The data area passed to a system call is too small.\r\n"},
        {183, "Cannot create a file when that file already exists.\r\n"},
        {259, "No more data is available.\r\n"},
        {1223, "The operation was canceled by the user.\r\n"},
        {0x80070005u, "Access is denied.\r\n"},
    };
    for (const auto& c : cases) {
        char buf[256];
        // With no zero byte in the buffer beforehand, the string comparison passes only if the
        // call writes its own terminator.
        memset(buf, 'x', sizeof buf);
        // A marker no call here would set: finding it afterwards proves that success leaves the
        // last error alone.
        SetLastError(0xdeadbeef);
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, c.code, 0, buf, sizeof buf, nullptr);
        EXPECT_EQ(n, strlen(c.text)) << c.code;
        EXPECT_STREQ(buf, c.text) << c.code;
        EXPECT_EQ(GetLastError(), 0xdeadbeefu) << c.code;
    }
    // Every code the layer's header names has a text.
    for (DWORD code : {1u, 3u, 6u, 8u, 13u, 32u, 120u, 126u, 127u, 234u, 258u, 288u, 317u, 1008u,
                       1060u, 1332u, 1113u, 15100u}) {
        char buf[512];
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, buf, sizeof buf, nullptr);
        // Must be an ASSERT: with n at 0 or 1, buf + n - 2 below would point before the buffer.
        ASSERT_GT(n, 2u) << code;
        EXPECT_EQ(std::string(buf + n - 2), "\r\n") << code;
    }
}

TEST(FormatMessage, UnknownCodeAndBadArguments) {
    char buf[64] = "marker";
    SetLastError(0xdeadbeef);
    EXPECT_EQ(
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, buf, sizeof buf, nullptr),
        0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);
    // A failed lookup leaves the caller's buffer as it was.
    EXPECT_STREQ(buf, "marker");

    SetLastError(0xdeadbeef);
    // Flags of 0 name no source for the text, which is refused even though code 2 has one.
    EXPECT_EQ(FormatMessageA(0, nullptr, 2, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    SetLastError(0xdeadbeef);
    // Code 2 exists, but an explicit language without texts fails with its own error, distinct
    // from that of an unknown code.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2,
                             MAKELANGID(LANG_SPANISH, SUBLANG_DEFAULT), buf, sizeof buf, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MUI_FILE_NOT_FOUND);

    // The text of 2 is 44 characters with the line break: 44 fits in 45, not in 44.
    char small[45];
    memset(small, 'x', sizeof small);
    SetLastError(0xdeadbeef);
    // The array has 45 bytes but the call is told 44, which makes small[44] a guard byte: it must
    // still hold 'x' after the failure.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, small, 44, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small[44], 'x');
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, small, 45, nullptr), 44u);
}

TEST(FormatMessage, AllocateBufferIsLocalAlloced) {
    char* text = nullptr;
    SetLastError(0xdeadbeef);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
    // that receives the new block, hence the cast. The size is then a minimum to allocate, and 0
    // asks for no more than the text needs.
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    ASSERT_EQ(n, 19u);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Access is denied.\r\n");
    // 17 characters plus the line break make 19, and the terminator needs one byte more.
    EXPECT_GE(LocalSize(text), 20u);
    EXPECT_EQ(LocalFree(text), nullptr);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);

    WCHAR* wide = nullptr;
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0,
                       reinterpret_cast<WCHAR*>(&wide), 0, nullptr);
    // The wide call counts characters, not bytes, so the result is 19 again.
    ASSERT_EQ(n, 19u);
    EXPECT_EQ(std::u16string(wide), u"Access is denied.\r\n");
    LocalFree(wide);
}

TEST(FormatMessage, InsertsFromStrings) {
    // Every case gets the same four arguments: %1 is a.txt, %2 is C:\dir, %3 is -42 and %4 is
    // 0xBEEF. The number picks the argument whatever the order in the text, and a printf format
    // may follow between exclamation marks: %1!-6s! pads the five characters of a.txt to six. With
    // the width mask, line breaks in the source turn into spaces while %n still gives a real one.
    struct Case {
        DWORD flags;
        const char* src;
        const char* expect;
    } cases[] = {
        {0, "file %1 in %2", "file a.txt in C:\\dir"},
        {0, "%2 before %1", "C:\\dir before a.txt"},
        {0, "n=%3!d! hex=%4!08X! str=%1!-6s!|", "n=-42 hex=0000BEEF str=a.txt |"},
        {0, "100%% done%0 ignored", "100% done"},
        {0, "line%nnext%ttab%.", "line\r\nnext\ttab."},
        {FORMAT_MESSAGE_IGNORE_INSERTS, "keep %1 and %2!d!", "keep %1 and %2!d!"},
        {FORMAT_MESSAGE_MAX_WIDTH_MASK, "one\r\ntwo%nthree\r\n", "one two\r\nthree "},
    };
    for (const auto& c : cases) {
        char buf[128];
        memset(buf, 'x', sizeof buf);
        DWORD n = format_v(FORMAT_MESSAGE_FROM_STRING | c.flags, c.src, 0, buf, sizeof buf, "a.txt",
                           "C:\\dir", -42, 0xBEEF);
        EXPECT_STREQ(buf, c.expect) << c.src;
        EXPECT_EQ(n, strlen(c.expect)) << c.src;
    }
    // An argument array, and an insert without arguments.
    DWORD_PTR array[] = {reinterpret_cast<DWORD_PTR>("x"), 7};
    char buf[64];
    // With the array flag the last parameter points to DWORD_PTR elements, one per insert, holding
    // either a value or a string pointer; the cast only satisfies the signature.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "%1=%2!u!",
                             0, 0, buf, sizeof buf, reinterpret_cast<va_list*>(array)),
              3u);
    EXPECT_STREQ(buf, "x=7");
    SetLastError(0xdeadbeef);
    // Without FORMAT_MESSAGE_IGNORE_INSERTS, an insert that has no arguments to draw on fails the
    // call.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "%1", 0, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(LocalHeap, LocalAllocSizesAndZeroes) {
    SetLastError(0xdeadbeef);
    auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p[i], 0);
    EXPECT_EQ(LocalSize(p), 100u);
    // A non-zero fill tells the kept bytes from the new ones after the resize: 99 is the last old
    // byte, 100 the first that LMEM_ZEROINIT must clear.
    memset(p, 0xAB, 100);
    // The block may move, so only q is valid from here on.
    auto* q = static_cast<unsigned char*>(LocalReAlloc(p, 5000, LMEM_MOVEABLE | LMEM_ZEROINIT));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(LocalSize(q), 5000u);
    EXPECT_EQ(q[99], 0xAB);
    EXPECT_EQ(q[100], 0);
    EXPECT_EQ(q[4999], 0);
    EXPECT_EQ(LocalFree(q), nullptr);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);

    // A fixed block does not move without LMEM_MOVEABLE.
    void* f = LocalAlloc(LMEM_FIXED, 16);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(LocalReAlloc(f, 1 << 20, LMEM_FIXED), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    // A refused resize leaves the old block intact and still owned by the caller, who has to free
    // it.
    EXPECT_EQ(LocalSize(f), 16u);
    LocalFree(f);

    // Freed or foreign pointers are refused, not freed.
    int on_stack = 0;
    SetLastError(0xdeadbeef);
    // LocalFree returns null on success and hands back the pointer it was given on failure.
    EXPECT_EQ(LocalFree(&on_stack), &on_stack);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(LocalSize(&on_stack), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(LocalFree(nullptr), nullptr);

    HGLOBAL g = GlobalAlloc(GHND, 8);
    ASSERT_NE(g, nullptr);
    // The layer's handle to a movable block is the block's address, so locking gives back the same
    // value.
    EXPECT_EQ(GlobalLock(g), g);
    EXPECT_EQ(GlobalSize(g), 8u);
    EXPECT_EQ(GlobalFree(g), nullptr);
}

TEST(LocalHeap, PrivateHeaps) {
    // A maximum size of 0 makes a heap that can grow.
    HANDLE heap = HeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[63], 0);
    EXPECT_EQ(HeapSize(heap, 0, p), 64u);
    // A block of one heap is not a block of another.
    SetLastError(0xdeadbeef);
    // Failure is (SIZE_T)-1 because 0 is a legitimate block size.
    EXPECT_EQ(HeapSize(GetProcessHeap(), 0, p), (SIZE_T)-1);
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, p));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // The refused HeapFree above must not have touched the block, since its own heap now resizes
    // it.
    p = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 128));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[127], 0);
    HeapAlloc(heap, 0, 10); // left for HeapDestroy
    EXPECT_TRUE(HeapDestroy(heap));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(HeapAlloc(heap, 0, 1), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(HeapDestroy(GetProcessHeap()));

    HANDLE bounded = HeapCreate(0, 0, 100);
    void* a = HeapAlloc(bounded, 0, 80);
    EXPECT_NE(a, nullptr);
    // 80 and 40 bytes together exceed the maximum of 100, although either would fit alone.
    EXPECT_EQ(HeapAlloc(bounded, 0, 40), nullptr);
    EXPECT_TRUE(HeapFree(bounded, 0, a));
    EXPECT_TRUE(HeapFree(bounded, 0, nullptr));
    HeapDestroy(bounded);
}

// A page that cannot be read, and a read-only page, fenced by a readable page before them.
struct Pages : ::testing::Test {
    void SetUp() override {
        ps = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base = static_cast<char*>(
            mmap(nullptr, 3 * ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(base, MAP_FAILED);
        // The fill has to come before the mprotect calls, as writing to the second or third page
        // afterwards would fault. It also leaves no zero byte in any page, which the string probes
        // rely on.
        memset(base, 'a', 3 * ps);
        mprotect(base + ps, ps, PROT_READ);
        mprotect(base + 2 * ps, ps, PROT_NONE);
    }
    void TearDown() override { munmap(base, 3 * ps); }
    size_t ps = 0;
    char* base = nullptr;
};

TEST_F(Pages, ProbesNeverFault) {
    EXPECT_FALSE(IsBadReadPtr(base, 2 * ps));
    // Two pages are readable, so a single byte more reaches the third and makes the whole range
    // bad.
    EXPECT_TRUE(IsBadReadPtr(base, 2 * ps + 1));
    EXPECT_TRUE(IsBadReadPtr(base + 2 * ps, 1));
    EXPECT_TRUE(IsBadReadPtr(nullptr, 1));
    // An empty range touches no memory, so even a null pointer passes.
    EXPECT_FALSE(IsBadReadPtr(nullptr, 0));
    // The range starts 5 bytes below the top of the address space, so adding 16 wraps round to 11;
    // an end computed without an overflow check would look small and harmless.
    EXPECT_TRUE(IsBadReadPtr(reinterpret_cast<void*>(~uintptr_t{0} - 4), 16));

    EXPECT_FALSE(IsBadWritePtr(base, ps));
    EXPECT_TRUE(IsBadWritePtr(base, ps + 1));
    EXPECT_TRUE(IsBadWritePtr(base + ps, 1));
    EXPECT_TRUE(IsBadWritePtr(base + 2 * ps, 1));
    // Probing for write access must not alter the contents.
    EXPECT_EQ(base[ps - 1], 'a');

    // A string running into the unreadable page without a terminator.
    EXPECT_TRUE(IsBadStringPtrA(base + ps, 2 * ps));
    EXPECT_FALSE(IsBadStringPtrA(base + ps, ps)); // limited before the bad page
    char ok[] = "short";
    // The terminator ends the probe after six bytes, long before the limit of 1000.
    EXPECT_FALSE(IsBadStringPtrA(ok, 1000));
    EXPECT_TRUE(IsBadStringPtrA(nullptr, 1));
}

// A forked child probes its own memory: a page the parent still maps but the child dropped is
// bad there (probing through the parent's process id would read the parent's page).
TEST_F(Pages, ProbesOfAForkedChildSeeItsOwnMemory) {
    // Anything the probe sets up on first use is then in place before the fork and is inherited by
    // the child.
    EXPECT_FALSE(IsBadReadPtr(base, ps)); // the parent probes first
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Unmapping affects only the child's copy of the address space; the last check of the test
        // confirms that the parent's page is still there.
        munmap(base, ps);
        bool ok = IsBadReadPtr(base, 1) && !IsBadReadPtr(base + ps, ps) &&
                  GetCurrentProcessId() == DWORD(getpid());
        // The verdict travels in the exit status, and _exit keeps the child from running the test
        // program's exit handlers.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(IsBadReadPtr(base, ps));
}

} // namespace
