// AgentQuar.dll over the real quarantine manager: the answers while not initialised, the
// element records and the list, identifiers of any form, restoration with its packet 7841,
// deletion, and the quarantine signature file's date and installation.
#include "agentquar_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include "support/tree_path.h"

namespace {

using aqtest::AgentQuarFixture;

class AgentQuarTest : public AgentQuarFixture {};

// No Init here: each request must answer 5 whatever its arguments are, even a null list, so the
// state is checked ahead of them.
TEST_F(AgentQuarTest, EveryRequestWaitsForTheInitialisation) {
    QTINE_ELEMENT_INFO* info = nullptr;
    QTINE_ELEMENT_INFO_LIST* list = nullptr;
    char folder[1040] = {};
    int a = 0, b = 0;
    SYSTEMTIME date{};
    EXPECT_EQ(GetQElementInfo_("x", &info), 5);
    EXPECT_EQ(GetAllQElementsInfo_(&list), 5);
    EXPECT_EQ(Restore_("x", folder, nullptr), 5);
    EXPECT_EQ(Delete_("x"), 5);
    EXPECT_EQ(GenerateReportFile_("x", 0, "C:\\r"), 5);
    EXPECT_EQ(ProccessQEARFile_("C:\\a", &a, &b), 5);
    EXPECT_EQ(GetQuarantineFileDate_("C:\\q", &date), 5);
    EXPECT_EQ(FreeQElementInfoList_(nullptr), 5);
    EXPECT_EQ(Finalize_(), -1) << "not initialised";
}

TEST_F(AgentQuarTest, ElementsListedDescribedAndDeleted) {
    Init();
    QTINE_ELEMENT_INFO_LIST* list = nullptr;
    ASSERT_EQ(GetAllQElementsInfo_(&list), 0);
    ASSERT_NE(list, nullptr);
    // An empty quarantine still yields a list object, which must be freed like any other, with a
    // zero count and no records.
    EXPECT_EQ(list->count, 0u) << "empty quarantine";
    EXPECT_EQ(list->records, nullptr);
    FreeQElementInfoList_(list);

    const std::string first = Quarantine("one.exe", "first sample");
    const std::string second = Quarantine("two.exe", "second sample, longer");
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(GetAllQElementsInfo_(&list), 0);
    ASSERT_EQ(list->count, 2u);
    // Identifiers are gathered in a set because the test relies on no order in the list.
    std::set<std::string> ids;
    for (uint32_t i = 0; i < list->count; ++i) {
        const QTINE_ELEMENT_INFO& r = list->records[i];
        EXPECT_EQ(r.size, 1420u);
        EXPECT_EQ(r.version, 1u);
        EXPECT_EQ(r.restorable, 1);
        ids.insert(r.elementId);
    }
    EXPECT_EQ(ids, (std::set<std::string>{first, second}));
    FreeQElementInfoList_(list);

    // The same identifier in braces and capitals must find the same element, and the record must
    // still give the plain lower-case text.
    std::string upper = "{" + first + "}";
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& form : {first, upper}) {
        QTINE_ELEMENT_INFO* info = nullptr;
        ASSERT_EQ(GetQElementInfo_(form.c_str(), &info), 0) << form;
        EXPECT_STREQ(info->elementId, first.c_str());
        EXPECT_GT(info->size32, 0u);
        EXPECT_EQ(info->inContainer, 0);
        EXPECT_STREQ(info->fileName, "one.exe");
        // restorePath is the folder alone with its backslash, the name being in fileName; Restore
        // hands back the two joined.
        EXPECT_STREQ(info->restorePath, "C:\\Victims\\")
            << info->restorePath << " " << info->fileName;
        FreeQElementInfo_(info);
    }
    // Starts from a non-null value so that the check below proves the failing call clears the
    // pointer.
    QTINE_ELEMENT_INFO* none = reinterpret_cast<QTINE_ELEMENT_INFO*>(1);
    const int garbage = GetQElementInfo_("not an identifier", &none);
    EXPECT_TRUE(garbage == 4 || garbage == -1) << garbage;
    EXPECT_EQ(none, nullptr);

    EXPECT_EQ(Delete_(second.c_str()), 0);
    QTINE_ELEMENT_INFO* info = nullptr;
    // After deletion the element is unknown both to the query and to a second deletion, which
    // answer 4.
    EXPECT_EQ(GetQElementInfo_(second.c_str(), &info), 4);
    EXPECT_EQ(Delete_(second.c_str()), 4);
    EXPECT_EQ(AddQtineExclusion_(1, "a", "b"), -1);
}

// One restoration is checked from three sides: the returned path and flag, the file back on disk,
// and the bytes of the single packet recorded by the interface module.
TEST_F(AgentQuarTest, RestorationReturnsThePathAndSendsItsPacket) {
    Init();
    const std::string id = Quarantine("back.exe", "restore me");
    // Forgets earlier records, so the count of 1 below belongs to this restoration.
    imControl_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    char folder[1040] = {};
    // Starts at -1 so that the 1 expected below must have been written by the call.
    int same = -1;
    ASSERT_EQ(Restore_(("{" + id + "}").c_str(), folder, &same), 0);
    EXPECT_STREQ(folder, "C:\\Victims\\back.exe") << folder;
    EXPECT_EQ(same, 1) << folder;
    EXPECT_TRUE(std::filesystem::exists(root_.host("C:\\Victims\\back.exe")));

    ASSERT_EQ(imControl_(STANDIN_RECORD_COUNT, "ImDispatchRequest", 0, nullptr, 0), 1);
    char packet[1024] = {};
    // The recorder answers with the packet's length, 980, which also stands inside the packet at
    // offset 10; the buffer is larger, so nothing is cut.
    ASSERT_EQ(imControl_(STANDIN_RECORD, "ImDispatchRequest", 0, packet, sizeof packet), 980);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, packet + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, packet + at, 2);
        return v;
    };
    // wide chooses a four-byte read over a two-byte one: {4, 7841, false} compares only bytes 4
    // and 5, leaving 6 and 7 to the next row.
    const struct {
        size_t offset;
        uint32_t value;
        bool wide;
    } fields[] = {{0, 0x1ACA64A, true}, {4, 7841, false}, {6, 0, false},  {8, 8, false},
                  {10, 980, false},     {36, 1, true},    {40, 3, true},  {44, 1, true},
                  {116, 1, true},       {136, 3, true},   {144, 2, true}, {668, 1, true}};
    for (const auto& f : fields)
        EXPECT_EQ(f.wide ? u32(f.offset) : u16(f.offset), f.value) << "offset " << f.offset;
    UUID expected{};
    UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(id.c_str())), &expected);
    // The identifier is binary here, bytes 120 to 135, directly before the field at 136.
    EXPECT_EQ(0, std::memcmp(packet + 120, &expected, 16));
    EXPECT_STREQ(packet + 404, "C:\\Victims\\back.exe");
    uint64_t when = 0;
    std::memcpy(&when, packet + 76, 8);
    EXPECT_NE(when, 0u);
}

TEST_F(AgentQuarTest, QuarantineSignatureFileDateAndInstallation) {
    Init();
    SYSTEMTIME date{};
    // Arguments are checked before the file: null gives 3, and a path with no file gives 8 for
    // both requests.
    EXPECT_EQ(GetQuarantineFileDate_(nullptr, &date), 3);
    EXPECT_EQ(GetQuarantineFileDate_("C:\\missing.sig", &date), 8);
    EXPECT_EQ(UpdateQuarantineFile_("C:\\missing.sig", &date), 8);
    std::filesystem::copy_file(QUARSIG_FIXTURE, root_.host("C:\\new.sig"));
    ASSERT_EQ(GetQuarantineFileDate_("C:\\new.sig", &date), 0);
    const WORD year = date.wYear;
    EXPECT_NE(year, 0);
    SYSTEMTIME installed{};
    ASSERT_EQ(UpdateQuarantineFile_("C:\\new.sig", &installed), 0);
    EXPECT_TRUE(std::filesystem::exists(root_.host(install_ + "Qtine.Sig")));
    EXPECT_EQ(installed.wYear, year) << "dated from the installed copy";
    // The file exists, so this gets past the answer 8 and fails in the DLL's reading with -1. The
    // temporary stream closes at the end of the statement, so the text is written out before the
    // call.
    std::ofstream(root_.host("C:\\broken.sig")) << "not a signature file";
    EXPECT_EQ(GetQuarantineFileDate_("C:\\broken.sig", &date), -1);
}

TEST_F(AgentQuarTest, ReportsOfMissingElementsAndAnswersWithoutKeys) {
    Init();
    // With one element present, the 4 below comes from the unknown identifier and not from an
    // empty quarantine.
    const std::string id = Quarantine("report.exe", "small");
    EXPECT_EQ(GenerateReportFile_("{00000000-0000-0000-0000-000000000001}", 0, "C:\\r.qer"), 4);
    // Both start at 7, so the zeros at the end prove that failing calls reset them.
    int changed = 7, rescan = 7;
    EXPECT_EQ(ProccessQEARFile_("C:\\none.qear", &changed, &rescan), 8);
    // The same missing file now gives 3, which puts the null check before the file check.
    EXPECT_EQ(ProccessQEARFile_("C:\\none.qear", nullptr, &rescan), 3);
    std::ofstream(root_.host("C:\\answer.qear")) << "answer";
    EXPECT_EQ(ProccessQEARFile_("C:\\answer.qear", &changed, &rescan), 4) << "no key file";
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(rescan, 0);
}

} // namespace

namespace {

using aqtest::AgentQuarFixture;

class AgentQuarConfig : public AgentQuarFixture {};

// The quarantine signature file's settings reach the quarantine manager, its exclusion lists
// the settings store.
TEST_F(AgentQuarConfig, SettingsAndExclusionListsOfTheSignatureFile) {
    // QuarSigProduct turns this product id into 8 for the DLL, which selects the values expected
    // below; ids other than 1, 6 and 8 would ask for -1.
    testsupport::reg_dword("HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic", "PRODUCT_ID", 1);
    Init();
    std::filesystem::copy_file(QUARSIG_FIXTURE, root_.host("C:\\Qtine.Sig"));
    decltype(&AgentQuar_SetConfig) setConfig = nullptr;
    Bind(setConfig, plugin_, "AgentQuar_SetConfig");
    int (*getInt)(uint32_t, uint32_t*) = nullptr;
    Bind(getInt, manager_, "MGC_GetConfigInt");
    EXPECT_EQ(setConfig(nullptr, 3), -1);
    ASSERT_EQ(setConfig("C:\\Qtine.Sig", 2), 0);
    uint32_t size = 0, percent = 0;
    // Asked of the manager directly: items 2 and 3 are where ApplySettings puts the numbers found
    // at 5428 and 5432 of the record.
    ASSERT_EQ(getInt(2, &size), 0);
    ASSERT_EQ(getInt(3, &percent), 0);
    EXPECT_EQ(size, 900u) << "the QSPROXY row of product 1";
    EXPECT_EQ(percent, 68u);

    ASSERT_EQ(setConfig("C:\\Qtine.Sig", 1), 0);
    // The lists are read back through a store handle of the test's own, apart from the plugin, so
    // they must have been saved and not just set.
    HMODULE store = LoadLibraryA((install_ + "CfgStore.dll").c_str());
    ASSERT_NE(store, nullptr);
    auto open = reinterpret_cast<void* (*)()>(GetProcAddress(store, "CfgStore_Open"));
    auto read = reinterpret_cast<int (*)(void*, const char*, const char*)>(
        GetProcAddress(store, "CfgStore_ReadConfigFile"));
    auto getArray = reinterpret_cast<char** (*)(void*, DWORD, DWORD)>(
        GetProcAddress(store, "CfgStore_GetArray"));
    auto freeArray =
        reinterpret_cast<void (*)(char***)>(GetProcAddress(store, "CfgStore_FreeArray"));
    auto close = reinterpret_cast<void (*)(void*)>(GetProcAddress(store, "CfgStore_Close"));
    void* h = open();
    ASSERT_NE(h, nullptr);
    read(h, nullptr, nullptr);
    const struct {
        DWORD section, item;
        std::vector<std::string> texts;
    } lists[] = {{0x2003, 0x79003, {"1A2B3C4D", "abc"}},
                 {1, 0x4B002, {"0123456789abcdef0123456789abcdef"}},
                 {1, 0x4B003, {"W32/Sample.A", "Trj/Fixture & Co"}}};
    for (const auto& l : lists) {
        char** array = getArray(h, l.section, l.item);
        std::vector<std::string> got;
        // The array ends with a null pointer. A missing list leaves got empty, which then fails
        // the comparison.
        for (char** p = array; p && *p; ++p)
            got.push_back(*p);
        EXPECT_EQ(got, l.texts) << std::hex << l.section << " " << l.item;
        freeArray(&array);
    }
    close(h);
    FreeLibrary(store);
}

TEST_F(AgentQuarConfig, ReportsUpToTheLimitAreWrittenOneByteMoreIsRefused) {
    Init();
    auto noise = [](size_t size) {
        std::string bytes(size, '\0');
        // A fixed non-zero seed gives the same bytes on every run; from zero, xorshift would yield
        // only zeros.
        uint64_t x = 88172645463325252ull; // xorshift: bytes that do not pack
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        return bytes;
    };
    auto stored = [&](const std::string& id) {
        QTINE_ELEMENT_INFO* info = nullptr;
        EXPECT_EQ(GetQElementInfo_(id.c_str(), &info), 0);
        const uint64_t size = info ? info->size32 : 0;
        FreeQElementInfo_(info);
        return size;
    };
    // The limit is on the stored element, which rounds the content up to whole cipher blocks
    // of 8 bytes and adds a header: the largest stored size at or below the limit is reported,
    // the next one (8 bytes more) is refused.
    int made = 0;
    auto quarantine = [&](uint64_t file, uint64_t* size) {
        const std::string id =
            Quarantine("s" + std::to_string(made++) + ".bin", noise(size_t(file)));
        *size = id.empty() ? 0 : stored(id);
        return id;
    };
    // Reports are sealed for the public key of the key file.
    std::ofstream(root_.host(install_ + "QMQ.Sig"))
        << "[KEYS]\r\nPUBLIC_KEY_SIZE_BYTES=1024\r\nPUBLIC_KEY_SIZE=21\r\n"
           "PUBLIC_KEY=owner public key text\r\n";
    // The stored size of one file size may move by a block between elements (the element's
    // own texts differ), so the two sides are looked for, not derived: an element within one
    // block at or below the limit, and one within one block above it.
    const uint64_t limit = 5242880;
    // Starts 1024 bytes under the limit to leave room for what storage adds; the loop corrects the
    // guess from the measured sizes.
    uint64_t file = limit - 1024, size = 0;
    std::string sides[2];
    uint64_t sideSizes[2] = {};
    for (int attempt = 0; attempt < 16 && (sides[0].empty() || sides[1].empty()); ++attempt) {
        const std::string id = quarantine(file, &size);
        ASSERT_FALSE(id.empty());
        const int side = size <= limit ? 0 : 1;
        // Near means within 8 bytes: 5242873 to 5242880 passes for side 0, and 5242881 to 5242888
        // for side 1.
        const bool nearLimit = side == 0 ? size + 8 > limit : size <= limit + 8;
        if (nearLimit && sides[side].empty()) {
            sides[side] = id;
            sideSizes[side] = size;
            // Steps one block toward the other side. The -8 wraps when converted to unsigned, and
            // the addition then comes out as a subtraction.
            file += side == 0 ? 8 : -8;
            continue;
        }
        // Too far from the limit, or a side already found: the element is removed and the file
        // size moved by the measured distance. A stored size of 5242000 is 880 short, so the file
        // grows by 880; the minimum of 8 keeps the search moving even at distance 0.
        Delete_(id.c_str());
        if (size > limit)
            file -= std::max<uint64_t>(8, (size - limit) / 8 * 8);
        else
            file += std::max<uint64_t>(8, (limit - size) / 8 * 8);
    }
    ASSERT_FALSE(sides[0].empty()) << "no stored size within a block below the limit";
    ASSERT_FALSE(sides[1].empty()) << "no stored size within a block above the limit";
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(sideSizes[side]);
        const std::string& id = sides[side];
        const int expected = side == 0 ? 0 : kAgentQuarTooLarge;
        QTINE_ELEMENT_INFO* info = nullptr;
        ASSERT_EQ(GetQElementInfo_(id.c_str(), &info), 0);
        // Quarantined just now (the summary date is the detection time of the element).
        SYSTEMTIME now{};
        GetSystemTime(&now);
        FILETIME a{}, b{};
        ASSERT_TRUE(SystemTimeToFileTime(&info->quarantineDate, &a));
        ASSERT_TRUE(SystemTimeToFileTime(&now, &b));
        // Signed 100-nanosecond counts, so the difference may fall either way; the bound is 3600
        // seconds of 10000000 units, one hour.
        const auto ticks = [](const FILETIME& f) {
            return int64_t((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime);
        };
        EXPECT_LT(std::llabs(ticks(a) - ticks(b)), 3600LL * 10000000);
        FreeQElementInfo_(info);
        // Each side writes its own path, so the refused report cannot be mistaken for the first
        // one's file.
        const std::string report = "C:\\report" + std::to_string(side) + ".qer";
        EXPECT_EQ(GenerateReportFile_(id.c_str(), 0, report.c_str()), expected);
        // A report is written only within the limit, and is not empty.
        const bool written = std::filesystem::exists(root_.host(report)) &&
                             std::filesystem::file_size(root_.host(report)) > 0;
        EXPECT_EQ(written, expected == 0);
    }
}

} // namespace

namespace {

using aqtest::AgentQuarFixture;

class AgentQuarScan : public AgentQuarFixture {};

// The quarantine scan: one unattended request of scan type 10 with the quarantine item.
TEST_F(AgentQuarScan, QuarantineScanRequest) {
    // The recording DemandScan.dll has to replace the installed one before the test loads it.
    std::filesystem::copy_file(AGENTQUAR_DEMANDSCAN, root_.host(install_ + "DemandScan.dll"),
                               std::filesystem::copy_options::overwrite_existing);
    // The test keeps its own hold on the module, so the log and the chosen answer survive if the
    // plugin unloads it.
    HMODULE scan = LoadLibraryA((install_ + "DemandScan.dll").c_str());
    ASSERT_NE(scan, nullptr);
    auto log = reinterpret_cast<const char* (*)()>(GetProcAddress(scan, "DemandScanTest_Log"));
    auto answer = reinterpret_cast<void (*)(bool)>(GetProcAddress(scan, "DemandScanTest_Answer"));
    decltype(&AgentQuar_ScanQuarantine) scanQuarantine = nullptr;
    Bind(scanQuarantine, plugin_, "AgentQuar_ScanQuarantine");
    EXPECT_EQ(scanQuarantine(), 5);
    Init();
    EXPECT_EQ(scanQuarantine(), 0);
    // The whole log is compared, so a missing, repeated or reordered step fails the test.
    EXPECT_EQ(std::string(log()), "Initialize\n"
                                  "Config hidden=1 agent=0 origin=0 window=1 type=10 config= id=\n"
                                  "Item type=8 path=(none)\n"
                                  "Process\n"
                                  "Finalize\n");
    answer(false);
    EXPECT_EQ(scanQuarantine(), -1);
    FreeLibrary(scan);
}

} // namespace

namespace {

using aqtest::AgentQuarFixture;

class AgentQuarKinds : public AgentQuarFixture {};

// Element kinds: the record type, whether it can be restored, and which kinds stay; a mail
// element of kind 7 is restored to its source folder.
TEST_F(AgentQuarKinds, KindsMapToTypesAndRules) {
    Init();
    // Kind 1 is the only row that cannot be restored, and kinds 7, 8 and 9 are the ones that
    // cannot be deleted.
    const struct {
        uint32_t kind;
        int32_t type;
        uint8_t restorable;
        int deleteResult;
        const char* detectionText;
    } rows[] = {{1, 3, 0, 0, ""},
                {2, 4, 1, 0, ""},
                {3, 5, 1, 0, ""},
                {5, 6, 1, 0, ""},
                {6, 1, 1, 0, ""},
                {7, 2, 1, kAgentQuarNotDeletable, "74"}, // the mail element's number
                {8, 0, 1, kAgentQuarNotDeletable, ""},
                {9, 0, 1, kAgentQuarNotDeletable, ""}};
    // (Kind 4 is no element a caller saves; 7 to 9 are mail elements.)
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE("kind " + std::to_string(r.kind));
        const std::string id = Quarantine("kind" + std::to_string(n++) + ".exe", "sample", r.kind);
        ASSERT_FALSE(id.empty());
        QTINE_ELEMENT_INFO* info = nullptr;
        ASSERT_EQ(GetQElementInfo_(id.c_str(), &info), 0);
        EXPECT_EQ(info->type, r.type);
        EXPECT_EQ(info->restorable, r.restorable);
        EXPECT_STREQ(info->detectionText, r.detectionText);
        FreeQElementInfo_(info);
        if (r.kind == 1) {
            // Cleared first, so the count of 0 proves that a refused restoration sends nothing.
            imControl_(STANDIN_RESET, nullptr, 0, nullptr, 0);
            char folder[1040] = {};
            EXPECT_EQ(Restore_(id.c_str(), folder, nullptr), kAgentQuarNotRestorable);
            EXPECT_EQ(imControl_(STANDIN_RECORD_COUNT, "ImDispatchRequest", 0, nullptr, 0), 0)
                << "no packet";
        }
        EXPECT_EQ(Delete_(id.c_str()), r.deleteResult);
        // The refused deletion has left the element in place, so it can still be restored.
        if (r.kind == 7) {
            // Restored into its source folder, whatever the manager answers.
            char folder[1040] = {};
            EXPECT_EQ(Restore_(id.c_str(), folder, nullptr), 0);
            // n has already moved on, so n - 1 names this row: kind 7 is the sixth row, hence
            // kind5.exe.
            EXPECT_EQ(std::string(folder), "C:\\Victims\\kind" + std::to_string(n - 1) + ".exe");
        }
    }
}

} // namespace
