// The quarantine notices as interface-manager packets, byte for byte through the client of the
// install folder, and the machine identifier and the file-service watcher.
#include "machine_id.h"
#include "quarantine_host.h"

#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace {

using namespace guardsvc;
using Control = int (*)(int, const char*, long long, char*, unsigned);

// Copying through memcpy lets a field be read at any byte offset without an aligned pointer.
// Nothing checks the bounds, so the tests assert the packet's size first.
uint32_t U32(const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Each test hands made-up records to OnNotification and reads back what reached ImDispatchRequest
// in IMBRIDGE.DLL. The fixture holds its own reference to that DLL from SetUp to TearDown, so the
// recorded calls stay readable after a notification has returned.
class GsQuarantineNotices : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testsupport::install_build();
        im = LoadLibraryExA((folder + "IMBRIDGE.DLL").c_str(), nullptr,
                            LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(im, nullptr);
        control = reinterpret_cast<Control>(GetProcAddress(im, "IMBRIDGE_TestControl"));
        ASSERT_NE(control, nullptr);
        control(STANDIN_RESET, "", 0, nullptr, 0);
    }
    void TearDown() override { FreeLibrary(im); }
    int Notify(uint32_t kind, uint32_t subKind, uint32_t value) {
        // The seven words fill offsets 0 to 27 and the rest of the record stays zero. The
        // repeated-digit words are markers: the first and last are looked for at offsets 120 and
        // 132 of a packet, so a shifted copy is noticed.
        uint8_t record[3160] = {};
        const uint32_t words[7] = {kind,       subKind,    0x11111111, 0x22222222,
                                   0x33333333, 0x44444444, value};
        std::memcpy(record, words, sizeof words);
        return quarantine::OnNotification(record, const_cast<char*>(folder.c_str()));
    }
    std::vector<std::string> Packets() {
        std::vector<std::string> out;
        int n = control(STANDIN_RECORD_COUNT, "ImDispatchRequest", 0, nullptr, 0);
        for (int i = 0; i < n; ++i) {
            std::vector<char> b(8192);
            int len = control(STANDIN_RECORD, "ImDispatchRequest", i, b.data(),
                              static_cast<unsigned>(b.size()));
            // Built from the returned length, because packets hold zero bytes that would cut a C
            // string short.
            out.emplace_back(b.data(), static_cast<size_t>(len));
        }
        return out;
    }

    // Constructed before SetUp runs, so the temporary root is already in place when install_build
    // fills the folder.
    testsupport::TempRoot root;
    std::string folder;
    HMODULE im = nullptr;
    Control control = nullptr;
};

TEST_F(GsQuarantineNotices, RemovedElementsAndAttentionSizeBecomePackets) {
    EXPECT_EQ(Notify(2, 2, 0), 0);
    EXPECT_EQ(Notify(2, 3, 0), 0);
    EXPECT_EQ(Notify(8, 0, 1024), 0);
    auto p = Packets();
    ASSERT_EQ(p.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(p[i].size(), 980u);
        EXPECT_EQ(U32(p[i], 0), 0x1ACA64Au);
        EXPECT_EQ(U32(p[i], 4), 7841u); // type, subtype 0
        // The low half holds 8 and the high half the packet's size: 8 | (980 << 16) is 0x03D40008.
        EXPECT_EQ(U32(p[i], 8), 8u | (980u << 16));
        EXPECT_EQ(U32(p[i], 36), 2u);
        EXPECT_EQ(U32(p[i], 40), 3u);
        EXPECT_EQ(U32(p[i], 44), 1u);
        EXPECT_NE(U32(p[i], 80), 0u); // a FILETIME
        EXPECT_EQ(U32(p[i], 116), 1u);
        EXPECT_EQ(U32(p[i], 120), 0x11111111u);
        EXPECT_EQ(U32(p[i], 132), 0x44444444u);
        EXPECT_EQ(U32(p[i], 136), 4u);
        // Among the checked fields only this one tells the two sub-kinds apart: 2 becomes 4 and 3
        // becomes 5.
        EXPECT_EQ(U32(p[i], 144), i == 0 ? 4u : 5u);
    }
    ASSERT_EQ(p[2].size(), 420u);
    EXPECT_EQ(U32(p[2], 4), 7839u);
    EXPECT_EQ(U32(p[2], 116), 8u);
    EXPECT_EQ(U32(p[2], 120), 14u);
    // The value travels as text with six decimals, so the number 1024 arrives as 1024.000000.
    EXPECT_STREQ(p[2].data() + 128, "1024.000000");
}

TEST_F(GsQuarantineNotices, OtherRecordsSendNothing) {
    EXPECT_EQ(Notify(2, 7, 0), 0);
    EXPECT_EQ(Notify(2, 0, 0), 0);
    // An unknown kind has its own return code, while the unhandled sub-kinds of kind 2 above count
    // as success without a packet.
    EXPECT_EQ(Notify(4, 2, 0), quarantine::kUnknownKind);
    EXPECT_EQ(Notify(static_cast<uint32_t>(-1000), 2, 0), quarantine::kUnknownKind);
    EXPECT_EQ(quarantine::OnNotification(nullptr, nullptr), -1);
    EXPECT_TRUE(Packets().empty());
    // An interface manager that does not open: -1, nothing sent.
    control(STANDIN_FAIL_NEXT, "ImInitializeInterfaceManager", 1, nullptr, 0);
    // The same kind does send a packet when the manager opens, so both the -1 and the empty list
    // come from the failed open.
    EXPECT_EQ(Notify(8, 0, 5), -1);
    EXPECT_TRUE(Packets().empty());
}

TEST(GsMachineId, MadeOnceKeptAndMendedWhenBroken) {
    testsupport::TempRoot root;
    char first[37] = {}, again[37] = {};
    UUID id{};
    ASSERT_EQ(ObtenerMUID(&id, first), 0);
    EXPECT_EQ(std::strlen(first), 36u);
    // The binary identifier is optional: with null only the text is returned, and it must match
    // the one made by the first call.
    EXPECT_EQ(ObtenerMUID(nullptr, again), 0);
    EXPECT_STREQ(first, again);
    // The key without the value, and a value that does not parse: a new identifier.
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUidsKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    RegDeleteValueA(k, "MUID");
    ASSERT_EQ(ObtenerMUID(nullptr, again), 0);
    EXPECT_STRNE(first, again);
    // The length 11 is ten characters plus the terminator.
    RegSetValueExA(k, "MUID", 0, REG_SZ, reinterpret_cast<const BYTE*>("not-a-uuid"), 11);
    char mended[37] = {};
    ASSERT_EQ(ObtenerMUID(nullptr, mended), 0);
    EXPECT_EQ(std::strlen(mended), 36u);
    char stored[64] = {};
    DWORD size = sizeof stored;
    RegQueryValueExA(k, "MUID", nullptr, nullptr, reinterpret_cast<BYTE*>(stored), &size);
    // The new identifier must also replace the broken text in the registry, or the next call would
    // make yet another one.
    EXPECT_STREQ(stored, mended);
    RegCloseKey(k);
}

TEST(GsFileServiceWatcher, FollowsStartAndEndAndStops) {
    testsupport::TempRoot root;
    std::atomic<int> starts{0}, ends{0};
    // Already started when the watcher comes: the start is seen at once.
    HANDLE started = CreateEventA(nullptr, TRUE, TRUE, kFileServiceStarted);
    HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, kFileServiceEnded);
    ASSERT_TRUE(started && ended);
    VigilanteServicio* w = nullptr;
    // Lambdas without captures convert to plain function pointers, so each counter travels through
    // the void pointer. The counters are atomic because the test polls them while the watcher may
    // be counting.
    ASSERT_EQ(CrearVigilanteServicio([](void* a) { ++*static_cast<std::atomic<int>*>(a); }, &starts,
                                     [](void* a) { ++*static_cast<std::atomic<int>*>(a); }, &ends,
                                     &w),
              0);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 200 && starts == 0; ++i)
        Sleep(10);
    EXPECT_EQ(starts.load(), 1);
    // Both events are manual-reset and stay set until cleared. A start event left set could be
    // counted again after the end, and the last check allows exactly one start.
    ResetEvent(started);
    SetEvent(ended);
    for (int i = 0; i < 200 && ends == 0; ++i)
        Sleep(10);
    EXPECT_EQ(ends.load(), 1);
    ResetEvent(ended);
    // Destroyed while the counters and both event handles still exist, since the watcher was given
    // pointers to the counters.
    DestruirVigilanteServicio(w);
    EXPECT_EQ(starts.load(), 1);
    DestruirVigilanteServicio(nullptr);
    CloseHandle(started);
    CloseHandle(ended);
}

} // namespace
