// Searches of layered and name-space providers, the strings of a handle, handle checks and the
// per-thread result codes.
#include "fixture.h"

#include <thread>

namespace pctest {
namespace {

using PcFind = PcFixture;

TEST_F(PcFind, FirstLspRefusesBadArguments) {
    // Each row gives the arguments and the code expected. Flag 4 lies outside the accepted values
    // 0 to 3. Catalog 2 is a valid number that fails later, when it is listed, and so gives -1 and
    // not 5.
    struct Case {
        int catalog;
        bool with_handle;
        DWORD flags;
        int code;
    } cases[] = {
        {1, true, 4, 5}, {3, true, 0, 5}, {-1, true, 0, 5}, {1, false, 0, 5}, {2, true, 0, -1}};
    for (const Case& c : cases) {
        // Starts as a non-null value, so the null found afterwards proves that the call cleared
        // the handle even though it refused.
        void* h = reinterpret_cast<void*>(0x1);
        Captured io;
        EXPECT_EQ(api_.FindFirstLsp(c.catalog, c.with_handle ? &h : nullptr, c.flags), 1);
        EXPECT_EQ(api_.GetLastError(), c.code) << c.catalog << " " << c.flags;
        if (c.with_handle) {
            EXPECT_EQ(h, nullptr);
        }
        if (c.catalog == 2) {
            EXPECT_NE(io.err().find("Unable to enumerate 64-bit Winsock catalog from 32-bit "
                                    "process!"),
                      std::string::npos);
        }
    }
}

TEST_F(PcFind, FlagsChooseEntries) {
    ASSERT_EQ(InstallOwn(), 0);
    // One dummy and two layered entries. With the own provider's dummy and two layered entries,
    // that makes the 6 that flag 2 lists below.
    InstallForeign(MakeGuid(1), MakeGuid(2), "C:\\Foreign\\foreign.dll", 2);
    const std::string own = "KLT LSP|" + install_ + "kltlsp.dll";
    const std::string foreign = "Foreign dummy|C:\\Foreign\\foreign.dll";
    // Without flags: one entry per provider DLL among the dummy and layered entries.
    EXPECT_EQ(ListLsp(0), (std::vector<std::string>{own, foreign}));
    // 0x2: every dummy and layered entry (the own one has two layered entries, TCP and UDP).
    EXPECT_EQ(ListLsp(2).size(), 6u);
    // 0x1: the base providers join, but they share one DLL, so only the first of them.
    std::vector<std::string> with_base = ListLsp(1);
    // The first base provider, the own provider and the foreign one.
    ASSERT_EQ(with_base.size(), 3u);
    EXPECT_NE(with_base[0].find("mswsock.dll"), std::string::npos);
    EXPECT_EQ(with_base[1], own);
    // 0x3: all of the catalog.
    EXPECT_EQ(ListLsp(3).size(), Catalog().size());
}

TEST_F(PcFind, InfoStringSizesAndIds) {
    ASSERT_EQ(InstallOwn(), 0);
    void* h = nullptr;
    ASSERT_EQ(api_.FindFirstLsp(1, &h, 0), 0);
    const std::string name = "KLT LSP";
    DWORD size = 0;
    // A null buffer only asks for the size: "KLT LSP" has 7 characters, so the answer is 8 with
    // the terminator.
    EXPECT_EQ(api_.GetInfoString(h, 1, nullptr, &size), 0);
    EXPECT_EQ(size, name.size() + 1);
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    // One byte short, at 7. The call must fail with code 10, report the 8 it needs and write
    // nothing, which the 'x' filling shows.
    size = static_cast<DWORD>(name.size());
    EXPECT_EQ(api_.GetInfoString(h, 1, buffer, &size), 1);
    EXPECT_EQ(api_.GetLastError(), 10);
    EXPECT_EQ(size, name.size() + 1);
    EXPECT_EQ(buffer[0], 'x');
    size = static_cast<DWORD>(name.size() + 1);
    EXPECT_EQ(api_.GetInfoString(h, 1, buffer, &size), 0);
    EXPECT_STREQ(buffer, name.c_str());

    // Ids 2 and 3 are known but give a layered entry no string, each with its own code. Ids 4 and
    // -1 are unknown, and a missing size pointer is a bad argument.
    struct Case {
        int id;
        bool with_size;
        int code;
    } cases[] = {{2, true, 6}, {3, true, 4}, {4, true, 5}, {-1, true, 5}, {0, false, 5}};
    for (const Case& c : cases) {
        // Set again in each round because a call may overwrite it with the size it needs.
        size = sizeof buffer;
        EXPECT_EQ(api_.GetInfoString(h, c.id, buffer, c.with_size ? &size : nullptr), 1);
        EXPECT_EQ(api_.GetLastError(), c.code) << c.id;
    }
    int value = 0;
    EXPECT_EQ(api_.GetInfoInt(h, 0, &value), 1);
    EXPECT_EQ(api_.GetLastError(), 5);
    EXPECT_EQ(api_.FindCloseLsp(h), 0);
}

TEST_F(PcFind, HandlesOfAnotherKindOrTagAreRefused) {
    ASSERT_EQ(InstallOwn(), 0);
    void* lsp = nullptr;
    ASSERT_EQ(api_.FindFirstLsp(1, &lsp, 0), 0);
    // A handle carries its kind, so the name-space calls refuse a layered one with code 4. The
    // refused close must not free it, as the handle is used again below.
    EXPECT_EQ(api_.FindNextNsp(lsp), 1);
    EXPECT_EQ(api_.GetLastError(), 4);
    EXPECT_EQ(api_.FindCloseNsp(lsp), 1);
    EXPECT_EQ(api_.GetLastError(), 4);
    void* nsp = nullptr;
    ASSERT_EQ(api_.FindFirstNsp(1, &nsp, 0), 0);
    char buffer[8];
    DWORD size = sizeof buffer;
    EXPECT_EQ(api_.GetInfoString(nsp, 0, buffer, &size), 1);
    EXPECT_EQ(api_.GetLastError(), 4);

    // The first DWORD of a handle holds its tag. It is saved here and put back after the checks,
    // because the close at the end would otherwise refuse the handle too.
    DWORD saved = *static_cast<DWORD*>(lsp);
    *static_cast<DWORD*>(lsp) = 0x00BADB02;
    EXPECT_EQ(api_.FindNextLsp(lsp), 1);
    EXPECT_EQ(api_.GetLastError(), 4);
    EXPECT_EQ(api_.GetInfoString(lsp, 1, buffer, &size), 1);
    EXPECT_EQ(api_.GetLastError(), 4);
    *static_cast<DWORD*>(lsp) = saved;
    // A null handle is a bad argument with code 5, unlike a handle with a wrong tag, which gives
    // 4.
    EXPECT_EQ(api_.FindNextLsp(nullptr), 1);
    EXPECT_EQ(api_.GetLastError(), 5);
    EXPECT_EQ(api_.FindCloseLsp(lsp), 0);
    EXPECT_EQ(api_.FindCloseNsp(nsp), 0);
}

TEST_F(PcFind, NameSpacesListedAndDeletedById) {
    void* h = nullptr;
    // Name-space searches are called with flags 0 elsewhere; here flag 1 is refused.
    EXPECT_EQ(api_.FindFirstNsp(1, &h, 1), 1);
    EXPECT_EQ(api_.GetLastError(), 5);
    EXPECT_EQ(h, nullptr);

    GUID id = MakeGuid(7);
    std::u16string ident = u"Foreign name space";
    std::u16string path = u"C:\\Foreign\\nsp.dll";
    ASSERT_EQ(WSCInstallNameSpace(ident.data(), path.data(), NS_DNS, 1, &id), 0);
    std::vector<std::string> ids;
    ASSERT_EQ(api_.FindFirstNsp(1, &h, 0), 0);
    // The first call already stands on an entry, so each entry is read before moving on. Code 9
    // after the loop tells the end of the list from a real failure.
    do {
        ids.push_back(Info(h, 3));
    } while (api_.FindNextNsp(h) == 0);
    EXPECT_EQ(api_.GetLastError(), 9);
    EXPECT_EQ(api_.FindCloseNsp(h), 0);
    ASSERT_GE(ids.size(), 2u);
    // The new name space is listed last, behind those that were there before.
    EXPECT_EQ(ids.back(), "Foreign name space");

    EXPECT_EQ(api_.DeleteNspById(1, "foreign name space"), 1); // case-sensitive
    EXPECT_EQ(api_.GetLastError(), 11);
    // The refused deletions run while the entry still exists, so their failure comes from the
    // arguments and not from a missing entry.
    EXPECT_EQ(api_.DeleteNspById(3, "Foreign name space"), 1);
    EXPECT_EQ(api_.GetLastError(), 5);
    EXPECT_EQ(api_.DeleteNspById(1, "Foreign name space"), 0);
    ASSERT_EQ(api_.FindFirstNsp(1, &h, 0), 0);
    size_t left = 0;
    do {
        EXPECT_NE(Info(h, 3), "Foreign name space");
        ++left;
    } while (api_.FindNextNsp(h) == 0);
    // Exactly one entry is gone, so the deletion did not take any others with it.
    EXPECT_EQ(left, ids.size() - 1);
    EXPECT_EQ(api_.FindCloseNsp(h), 0);
}

TEST_F(PcFind, CodesAreKeptPerThread) {
    EXPECT_EQ(api_.FindFirstLsp(9, nullptr, 0), 1);
    EXPECT_EQ(api_.GetLastError(), 5);
    // Neither variable starts with a value that is expected later, so the checks fail if the
    // thread did not write them.
    int fresh = -2;
    int own = -2;
    std::thread t([&] {
        fresh = api_.GetLastError();
        // Readable memory of 64 zero bytes, so the call can inspect the tag and find it wrong,
        // which gives code 4.
        DWORD not_a_handle[16] = {};
        DWORD size = 0;
        api_.GetInfoString(not_a_handle, 2, nullptr, &size);
        own = api_.GetLastError();
    });
    t.join();
    EXPECT_EQ(fresh, 0);
    EXPECT_EQ(own, 4);
    // The other thread's code 4 has not replaced this thread's 5.
    EXPECT_EQ(api_.GetLastError(), 5);
}

} // namespace
} // namespace pctest
