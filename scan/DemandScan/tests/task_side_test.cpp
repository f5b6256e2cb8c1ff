// The task side of the scan manager in one process: the counters of a progress record, the
// setting code maps, list options, cloud exclusions over 30 days, the map's room for a partner,
// and the callback's answers per message kind and record size.
#include "cloud_exclusions.h"
#include "ds_fixture.h"
#include "scan_manager.h"
#include "scan_map_layout.h"
#include "scan_object.h"
#include "scan_records.h"
#include "static_file_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace demandscan;

namespace {

TEST(DsTaskSide, CountersOfAProgressRecord) {
    ScanProgressRecord r{};
    r.size = sizeof r;
    // Every word gets a different value, so a wrong total points to the words that were added.
    // Counter 8, for instance, is 122 + 123 + 182 + 183 + 242 + 243 = 1095, from three groups that
    // lie 60 words apart.
    for (uint32_t i = 0; i < 270; ++i)
        r.blocks[i] = i + 1; // block word n holds n + 1
    DEMANDSCAN_CONTADORES c = CountersOf(r);
    // Index: the block words it adds (32-bit offsets 12 + 4n of the record).
    const struct {
        // Indexes 19 to 24 follow the same pattern as 13 to 18, only 60 words further on: 13 reads
        // word 0 and 19 reads word 60. Index 4 stays 0 although every word is filled.
        int index;
        uint32_t value;
    } cases[] = {
        {1, 31},
        {2, 32 + 33},
        {3, 35},
        {4, 0},
        {7, 121 + 181 + 241},
        {8, 122 + 123 + 182 + 183 + 242 + 243},
        {9, 125 + 185 + 245},
        {10, 126 + 186 + 246},
        {11, 127 + 187 + 247},
        {12, 129 + 189 + 249},
        {13, 1},
        {14, 2 + 3},
        {15, 5},
        {16, 6},
        {17, 7},
        {18, 9},
        {19, 61},
        {20, 62 + 63},
        {21, 65},
        {22, 66},
        {23, 67},
        {24, 69},
        {0, 1},
    };
    for (auto& k : cases)
        EXPECT_EQ(c.value[k.index], k.value) << "index " << k.index;

    // Slot 0 is a flag while slot 13 is a number: 5 - 2 = 3 and 5 + 2 = 7, but the flag of b must
    // survive the subtraction as 1 where plain arithmetic would go below zero.
    DEMANDSCAN_CONTADORES a{}, b{};
    a.value[13] = 5;
    b.value[13] = 2;
    b.value[0] = 1;
    EXPECT_EQ(SubCounters(a, b).value[13], 3u);
    EXPECT_EQ(SubCounters(a, b).value[0], 1u); // the flag is an OR
    EXPECT_EQ(AddCounters(a, b).value[13], 7u);
    EXPECT_TRUE(SameCounters(a, a));
    EXPECT_FALSE(SameCounters(a, b));
}

// Each pair is a stored code and the action expected for it. The secondary and questionless maps
// are easy to confuse: 2 and 3 become 4 and 3 in the first but 3 and 4 in the second. Primary code
// 8 and questionless code 5 give 256, while secondary code 4 falls to 1.
TEST(DsTaskSide, SettingCodeMaps) {
    const uint32_t primary[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 5},  {4, 4},
                                   {5, 3}, {6, 2}, {7, 1}, {8, 256}};
    for (auto& p : primary)
        EXPECT_EQ(ConvertirAccionPrimariaCfgAnalisis(p[0]), p[1]) << p[0];
    const uint32_t secondary[][2] = {{0, 1}, {1, 5}, {2, 4}, {3, 3}, {4, 1}};
    for (auto& p : secondary)
        EXPECT_EQ(SecondaryAction(p[0]), p[1]) << p[0];
    const uint32_t questionless[][2] = {{0, 1}, {1, 5}, {2, 3}, {3, 4}, {4, 1}, {5, 256}};
    for (auto& p : questionless)
        EXPECT_EQ(QuestionlessAction(p[0]), p[1]) << p[0];
}

TEST(DsTaskSide, ListOptions) {
    EXPECT_TRUE(MultiString({}).empty());
    EXPECT_TRUE(MultiString({""}).empty());
    std::vector<char> two = MultiString({"a", "", "bc"});
    // The length is given explicitly because the list contains zero bytes: one after each string
    // and one more to end the list, 6 bytes for a and bc.
    EXPECT_EQ(std::string(two.data(), two.size()), std::string("a\0bc\0\0", 6));
    std::vector<std::string> a = {"C:\\X", "D:\\y"};
    // Entries already present keep their place and spelling. New ones are also compared with each
    // other, so E:\z is added and the later E:\Z is dropped.
    UnionIgnoringCase(&a, {"c:\\x", "E:\\z", "d:\\Y", "E:\\Z"});
    EXPECT_EQ(a, (std::vector<std::string>{"C:\\X", "D:\\y", "E:\\z"}));
}

// The name is copied without a length check, so callers must pass one that fits the record's field
// with its terminator.
CloudExclusion Exclusion(uint64_t time, uint32_t kind, const char* name) {
    CloudExclusion e{};
    e.time = time;
    e.kind = kind;
    std::strcpy(e.name, name);
    return e;
}

TEST(DsTaskSide, CloudExclusionsLastThirtyDays) {
    // A day in units of 100 nanoseconds: 86400 seconds times 10,000,000. The ull suffix makes the
    // product 64-bit; it would overflow 32 bits.
    const uint64_t day = 86400ull * 10000000;
    // Day 200 leaves room to subtract 31 days without the unsigned time wrapping round.
    const uint64_t now = 200 * day;
    std::vector<CloudExclusion> kept = {Exclusion(now - 29 * day, 1, "young"),
                                        Exclusion(now - 31 * day, 2, "old"),
                                        Exclusion(now - 30 * day, 1, "edge")};
    // Without a new record the call only purges. The limit is inclusive: the record of exactly 30
    // days stays and the one of 31 days goes.
    auto purged = MergeCloudExclusions(kept, nullptr, now);
    ASSERT_EQ(purged.size(), 2u);
    EXPECT_STREQ(purged[0].name, "young");
    EXPECT_STREQ(purged[1].name, "edge");
    // A name already kept is not added twice; one only an expired record had is.
    CloudExclusion again = Exclusion(now, 1, "young");
    EXPECT_EQ(MergeCloudExclusions(kept, &again, now).size(), 2u);
    CloudExclusion renewed = Exclusion(now, 2, "old");
    // Expired records are dropped before names are compared, so the old name is free again and the
    // new record is appended last with its own time. The input list is not altered, which is why
    // each call here starts from the same three records.
    auto merged = MergeCloudExclusions(kept, &renewed, now);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_STREQ(merged[2].name, "old");
    EXPECT_EQ(merged[2].time, now);
    // Names compare byte by byte.
    CloudExclusion upper = Exclusion(now, 1, "YOUNG");
    EXPECT_EQ(MergeCloudExclusions(kept, &upper, now).size(), 3u);
}

TEST(DsTaskSide, TheMapHasRoomForAPartnerWithManyItems) {
    dstest::Root root;
    CStaticFileMap map;
    // The size is fixed at creation, when the creator knows only its own single item. It must
    // still hold the partner's 1000 records of 276 bytes, 276000 in all, besides the shared
    // sectors.
    ASSERT_TRUE(map.CreateMap(ScanMapName("RoomTest").c_str(), true,
                              CGestorAnalisisCorporativo::MapSize(1)));
    struct {
        uint32_t key, size;
    } const sectors[] = {{1, 4},
                         {2, 4},
                         {4, 4},
                         {3, 100},
                         {7, 260},
                         {9, 4},
                         {5, 4},
                         {6, 65536},
                         {101, 4},
                         {201, 276},
                         {301, 4},
                         {401, 4},
                         // The joining task: 1000 items, far more than the creator's one.
                         {100, 4},
                         {200, 1000 * 276},
                         {300, 4},
                         {400, 4}};
    for (auto& s : sectors) {
        // AddSector takes the size by address and may change it, so it gets a copy of the constant
        // table's value.
        uint32_t n = s.size;
        EXPECT_TRUE(map.AddSector(s.key, &n)) << s.key;
    }
}

// The manager with the settings it read, as the tests set them.
class TaskManager : public CGestorAnalisisCorporativo {
public:
    // Sets the two inherited settings that decide the answers to questions, so that no settings
    // store is needed.
    void Settings(uint32_t primary, uint32_t spyware) {
        primaryAction_ = primary;
        deleteSpyware_ = spyware;
    }
};

TEST(DsTaskSide, CallbackAnswers) {
    dstest::Root root;
    TaskManager m;
    // Unknown kinds and null or short records.
    EXPECT_EQ(m.Callback(8, nullptr), 1);
    EXPECT_EQ(m.Callback(kScanMsgQuestion, nullptr), 1);
    ScanProgressRecord progress{};
    // A progress record of the wrong size is passed over with 0 and the scan goes on, whereas a
    // null or short detection or result record is answered with 1.
    progress.size = 1116; // the 32-bit size: not this record
    EXPECT_EQ(m.Callback(kScanMsgProgress, &progress), 0);
    EXPECT_EQ(m.Callback(kScanMsgDetection, nullptr), 1);
    ScanDetectionRecord detection{};
    detection.size = 16;
    EXPECT_EQ(m.Callback(kScanMsgDetection, &detection), 1);
    EXPECT_EQ(m.Callback(kScanMsgResult, nullptr), 1);
    ScanObjectRecord object{};
    object.code = 0x30001;
    // The record is complete and its object pointer valid, so the 0 comes from the object's code.
    // Shrinking only the size field afterwards turns the answer into 1.
    ScanResultRecord result{sizeof result, &object, 0, nullptr, nullptr, 0};
    EXPECT_EQ(m.Callback(kScanMsgResult, &result), 0); // not a quarantine element
    result.size = 24;
    EXPECT_EQ(m.Callback(kScanMsgResult, &result), 1);
    EXPECT_EQ(m.Callback(kScanMsgTiming, nullptr), 0);

    // Questions: spyware kinds by the delete setting and the primary action.
    const struct {
        uint32_t kind, primary, spyware, action, answered;
    } questions[] = {
        {6, 0, 0, 1, 1}, {6, 3, 0, 3, 1},  {6, 4, 0, 4, 1},  {6, 0, 1, 4, 1},  {13, 5, 0, 3, 1},
        {9, 4, 0, 3, 1}, {15, 0, 0, 1, 1}, {15, 2, 1, 3, 1}, {2, 4, 1, 77, 0}, // other kinds stay
                                                                               // unanswered
    };
    for (auto& q : questions) {
        m.Settings(q.primary, q.spyware);
        ScanQuestionRecord r{};
        r.size = sizeof r;
        r.kind = q.kind;
        // 77 is none of the expected answers, so finding it afterwards proves that the callback
        // left the action alone.
        r.action = 77;
        EXPECT_EQ(m.Callback(kScanMsgQuestion, &r), 0);
        EXPECT_EQ(r.action, q.action) << q.kind << " " << q.primary << " " << q.spyware;
        EXPECT_EQ(r.answered, q.answered) << q.kind;
    }
    ScanQuestionRecord shortRecord{};
    // Kind 6 is answered when the record is complete, so the untouched 77 shows that the size is
    // checked before the action is written.
    shortRecord.size = 76;
    shortRecord.kind = 6;
    shortRecord.action = 77;
    EXPECT_EQ(m.Callback(kScanMsgQuestion, &shortRecord), 0);
    EXPECT_EQ(shortRecord.action, 77u);

    // After a cancel, the next progress record stops the scan.
    progress.size = sizeof progress;
    // The same complete record is sent before and after the cancel: the first answer of 0 shows
    // that only Cancelar turns the second into 1.
    EXPECT_EQ(m.Callback(kScanMsgProgress, &progress), 0);
    m.Cancelar();
    EXPECT_EQ(m.Callback(kScanMsgProgress, &progress), 1);
}

TEST(DsTaskSide, ItemCodes) {
    dstest::Root root;
    // The code of a path item depends on what is on disk, so a real folder and file are needed:
    // the folder gives 0x11002 and the file 0x11003.
    std::filesystem::create_directories(root.host("C:\\Folder"));
    std::ofstream(root.host("C:\\Folder\\f.txt")) << "x";
    // The flat variant of a folder has the same code as the normal one and differs only in its
    // flags, 0 instead of 1. For mail stores the kind selects the code: 1, 2 and 3 give 4, 3 and
    // 10. User mail and a path item without a path have no code.
    const struct {
        uint32_t type;
        const char* path;
        uint32_t mailKind;
        bool ok;
        uint32_t code, flags;
    } cases[] = {
        {kItemMemory, nullptr, 0, true, 2, 0},
        {kItemDrive, "C:\\", 0, true, 0x10000, 1},
        {kItemPath, "C:\\Folder", 0, true, 0x11002, 1},
        {kItemPath, "C:\\Folder\\f.txt", 0, true, 0x11003, 0},
        {kItemPath, "C:\\Unreadable\\x", 0, true, 0x11002, 1}, // attributes unknown: a folder
        {kItemPathFlat, "C:\\Folder", 0, true, 0x11002, 0},
        {kItemMailStore, nullptr, 1, true, 4, 0},
        {kItemMailStore, nullptr, 3, true, 10, 0},
        {kItemMailStore, nullptr, 2, true, 3, 0},
        {kItemBootSectors, nullptr, 0, true, 0x11001, 0},
        {kItemProcesses, nullptr, 0, true, 0x60002, 0},
        {kItemQuarantine, nullptr, 0, true, 0x70001, 63},
        {kItemUserMail, nullptr, 0, false, 0, 0},
        {kItemPath, nullptr, 0, false, 0, 0},
    };
    for (auto& c : cases) {
        // The path member is a plain char pointer, so the literal's const has to be cast away;
        // ItemCode must therefore not write through it.
        DEMANDSCAN_ITEM item{c.type, const_cast<char*>(c.path), c.mailKind, 0};
        uint32_t code = 0, flags = 0;
        EXPECT_EQ(CAnalisis::ItemCode(item, &code, &flags), c.ok) << c.type;
        // A refused item promises nothing about code and flags, so they are compared only on
        // success.
        if (c.ok) {
            EXPECT_EQ(code, c.code) << c.type << " " << (c.path ? c.path : "");
            EXPECT_EQ(flags, c.flags) << c.type << " " << (c.path ? c.path : "");
        }
    }
}

} // namespace
