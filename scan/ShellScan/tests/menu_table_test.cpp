// The menu table: entries per menu handle, the 49-entry bound, joins, and the references it
// holds on the data objects.
#include "menu_table.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace shellscan;

// A data object that only counts its references.
class Counted final : public IDataObject {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP GetData(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    STDMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP DUnadvise(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
    // Starts at 1 for the test's own reference, so 2 means the table holds one. Release never
    // deletes, because the objects live in a vector.
    ULONG refs = 1;
};

// The base keeps Menu(0) from being null, which marks a free entry. The table only compares
// handles, so no real menu is needed.
HMENU Menu(uintptr_t n) {
    return reinterpret_cast<HMENU>(0x1000 + n);
}

TEST(ShellScanMenuTable, FortyNineEntriesThenNothingIsKept) {
    std::vector<Counted> data(51);
    for (int i = 0; i < kMenuEntriesUsed; ++i)
        EXPECT_EQ(EnterDataObject(Menu(i), &data[i]), Entered::Created) << i;
    EXPECT_EQ(EntriesInUse(), kMenuEntriesUsed);
    // Menu(100) has no entry to join and 49 are in use, so the object is refused and its count
    // stays at 1.
    EXPECT_EQ(EnterDataObject(Menu(100), &data[49]), Entered::Full);
    EXPECT_EQ(data[49].refs, 1u);
    // A second selection of a menu joins its entry.
    EXPECT_EQ(EnterDataObject(Menu(3), &data[50]), Entered::Joined);
    EXPECT_EQ(data[50].refs, 2u);
    // The table's references now belong to the test: the releases below bring both counts back to
    // 1, and the later FreeEntries(Menu(3)) finds nothing.
    auto taken = TakeDataObjects(Menu(3));
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], &data[3]);
    EXPECT_EQ(taken[1], &data[50]);
    for (auto* d : taken)
        d->Release();
    EXPECT_EQ(EntriesInUse(), kMenuEntriesUsed - 1);
    for (int i = 0; i < kMenuEntriesUsed; ++i)
        FreeEntries(Menu(i));
    EXPECT_EQ(EntriesInUse(), 0);
    for (auto& d : data)
        EXPECT_EQ(d.refs, 1u);
    EXPECT_TRUE(TakeDataObjects(Menu(3)).empty());
}

TEST(ShellScanMenuTable, ThreadsShareTheTable) {
    // Each thread has its own menu and its own 40 objects, so the plain, non-atomic counts are
    // touched by one thread at a time; only the table is shared.
    std::vector<Counted> data(8 * 40);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                EnterDataObject(Menu(t), &data[t * 40 + i]);
                // Frees after every fifth object (i = 4, 9, up to 39), so entries come and go
                // while other threads search the array.
                if (i % 5 == 4)
                    FreeEntries(Menu(t));
            }
            FreeEntries(Menu(t));
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(EntriesInUse(), 0);
    for (auto& d : data)
        EXPECT_EQ(d.refs, 1u);
}

} // namespace
