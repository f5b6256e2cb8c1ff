// The store's files: QMQ.CFG (layout, defaults, checksum, repair, settings) and the inventory
// (new index, growth, add, replace, remove, damaged and foreign indexes).
#include "inventory.h"
#include "store_config.h"
#include "store_file.h"
#include "store_host.h"

#include "codes.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include "platform/win32.h"

#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace qstore;

// The trailing backslash matters because file names are appended directly. As a plain pointer it
// needs a std::string on one side of the plus, hence the std::string(kFolder) wrapping before a
// literal.
constexpr const char* kFolder = "C:\\Store\\";

// Each test runs on its own fixture object. The root member is built before SetUp creates the
// folder and is destroyed only after the test's own stores and inventories are gone.
struct QmStore : ::testing::Test {
    void SetUp() override { CreateDirectoryA("C:\\Store", nullptr); }
    // Reads at most 4 MiB. ASSERT cannot be used in a function returning a value, so a failed read
    // is recorded and the caller goes on with whatever b holds.
    std::string Bytes(const std::string& name) {
        std::string b;
        EXPECT_EQ(ReadWholeFile(kFolder + name, 1 << 22, b), 0);
        return b;
    }
    // A failed ASSERT here leaves only Put; the calling test keeps running.
    void Put(const std::string& name, const std::string& b) {
        ASSERT_EQ(WriteFileAtomic(kFolder + name, b), 0);
    }
    // Copies the word out because an offset need not be aligned. There is no bounds check, so at +
    // 4 must lie within b.
    static uint32_t U32(const std::string& b, size_t at) {
        uint32_t v = 0;
        memcpy(&v, b.data() + at, 4);
        return v;
    }
    testsupport::TempRoot root;
};

TEST_F(QmStore, ChecksumIsCrc32FromZeroWithoutInversion) {
    // python3: hex(zlib.crc32(b'123456789', 0xffffffff) ^ 0xffffffff) (zlib inverts both ends).
    const char* text = "123456789";
    EXPECT_EQ(ConfigChecksum(reinterpret_cast<const uint8_t*>(text), 9), 0x2DFD2D88u);
    EXPECT_EQ(ConfigChecksum(nullptr, 0), 0u);
}

TEST_F(QmStore, NewConfigurationHasTheDefaults) {
    StoreConfig c(std::string(kFolder) + "QMQ.CFG", "Global\\QMTEST_CFG");
    ASSERT_EQ(c.Open(), 0);
    std::string b = Bytes("QMQ.CFG");
    ASSERT_EQ(b.size(), kConfigFileSize);
    // The header words checked are the two magics at 0 and 4, the header size at 8 and the layout
    // at 16. The data block starts at 24 and opens with its own size.
    EXPECT_EQ(U32(b, 0), 0x0001CAFEu);
    EXPECT_EQ(U32(b, 4), 0xFEDEDEBEu);
    EXPECT_EQ(U32(b, 8), 24u);
    EXPECT_EQ(U32(b, 16), 32u);
    EXPECT_EQ(U32(b, 24), kConfigDataSize);
    EXPECT_EQ(StoreConfig::Validate(b), 0);

    struct Row {
        uint32_t id;
        uint32_t value;
    } ints[] = {{9, 1}, {2, 0}, {3, 0}, {4, 0}, {0x1002, 0}, {0x1004, 0}, {0x10000001, 0}};
    for (const auto& r : ints) {
        // 99 is none of the expected values, so a getter that answers 0 without writing its output
        // is caught. The "x" in the text loop does the same, above all for setting 1, whose
        // default is empty.
        uint32_t v = 99;
        EXPECT_EQ(c.GetInt(r.id, v), 0) << r.id;
        EXPECT_EQ(v, r.value) << r.id;
    }
    struct Text {
        uint32_t id;
        const char* value;
    } texts[] = {{0x1005, "00000000-0000-0000-0000-000000000000"},
                 {0x1003, "Uninitialized"},
                 {0x1001, "Uninitialized"},
                 {1, ""}};
    for (const auto& t : texts) {
        std::string v = "x";
        EXPECT_EQ(c.GetText(t.id, v), 0) << t.id;
        EXPECT_EQ(v, t.value) << t.id;
    }
    uint32_t v = 0;
    std::string s;
    EXPECT_EQ(c.GetInt(77, v), qelement::kNotFound);
    EXPECT_EQ(c.GetText(77, s), qelement::kNotFound);
    EXPECT_EQ(c.GetInt(1, v), qelement::kNotFound); // a text, not an integer
}

TEST_F(QmStore, SettingsPersistAndTextsAreCut) {
    {
        // This object ends with the block, so the values checked afterwards come from a second
        // object opened on the same file.
        StoreConfig c(std::string(kFolder) + "QMQ.CFG", "Global\\QMTEST_CFG");
        ASSERT_EQ(c.Open(), 0);
        EXPECT_EQ(c.SetInt(2, 300), 0);
        EXPECT_EQ(c.SetText(0x1003, std::string(40, 'v')), 0);
        EXPECT_EQ(c.SetText(1, "C:\\Restore\\"), 0);
        // 2^40 has its low 32 bits all zero, so a value cut to 32 bits on the way would read back
        // as 0.
        EXPECT_EQ(c.SetU64(0x10000003, 1ull << 40), 0);
        EXPECT_EQ(c.SetInt(77, 1), qelement::kNotFound);
    }
    StoreConfig c(std::string(kFolder) + "QMQ.CFG", "Global\\QMTEST_CFG");
    ASSERT_EQ(c.Open(), 0);
    uint32_t v = 0;
    uint64_t w = 0;
    std::string s;
    EXPECT_EQ(c.GetInt(2, v), 0);
    EXPECT_EQ(v, 300u);
    EXPECT_EQ(c.GetText(0x1003, s), 0);
    // Overlong text is cut, not refused: 40 characters were accepted with answer 0 and 19 come
    // back.
    EXPECT_EQ(s, std::string(19, 'v'));
    EXPECT_EQ(c.GetText(1, s), 0);
    EXPECT_EQ(s, "C:\\Restore\\");
    EXPECT_EQ(c.GetU64(0x10000003, w), 0);
    EXPECT_EQ(w, 1ull << 40);
    EXPECT_EQ(StoreConfig::Validate(Bytes("QMQ.CFG")), 0);
}

// Every row damages a good file in one way, checks the code Validate gives it, then opens it
// twice: once with a good backup beside it and once with the backup damaged too.
TEST_F(QmStore, DamagedConfigurationIsRepairedAtOpen) {
    struct Row {
        const char* what;
        size_t at; // byte flipped, or the file cut to this size when `cut`
        bool cut;
        int validation;
    } rows[] = {
        {"data byte", 24 + 4384, false, 0x20000006}, {"magic", 1, false, 0x20000004},
        {"header size", 8, false, 0x20000005},       {"short file", 100, true, 0x20000004},
        {"empty file", 0, true, 0x20000004},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        {
            StoreConfig c(std::string(kFolder) + "QMQ.CFG", "Global\\QMTEST_CFG");
            ASSERT_EQ(c.Open(), 0);
            // 300 differs from the default 0, so a restore from the backup can be told from a fall
            // back to the defaults.
            ASSERT_EQ(c.SetInt(2, 300), 0);
        }
        std::string b = Bytes("QMQ.CFG");
        // A flip changes one bit: the header size 24 (0x18) becomes 88 (0x58), and byte 1 of the
        // magic goes from 0xCA to 0x8A. The data byte row leaves the header intact, so only the
        // checksum can reveal it.
        if (r.cut)
            b.resize(r.at);
        else
            b[r.at] ^= 0x40;
        EXPECT_EQ(StoreConfig::Validate(b), r.validation);
        Put("QMQ.CFG", b);
        {
            // Back from the backup the last change wrote.
            StoreConfig c(std::string(kFolder) + "QMQ.CFG", "Global\\QMTEST_CFG");
            ASSERT_EQ(c.Open(), 0);
            uint32_t v = 0;
            EXPECT_EQ(c.GetInt(2, v), 0);
            EXPECT_EQ(v, 300u);
            EXPECT_EQ(Bytes("QMQ.CFG"), Bytes("QMQ.CFG.bak"));
        }
        // The defaults only when the backup is bad too.
        Put("QMQ.CFG", b);
        // The open above repaired the main file, so the damaged bytes are put back in both places
        // to leave no good copy.
        Put("QMQ.CFG.bak", b);
        StoreConfig c(std::string(kFolder) + "QMQ.CFG", "Global\\QMTEST_CFG");
        ASSERT_EQ(c.Open(), 0);
        EXPECT_EQ(Bytes("QMQ.CFG"), StoreConfig::Defaults());
        EXPECT_EQ(Bytes("QMQ.CFG.bak"), StoreConfig::Defaults());
    }
}

// Settings must survive the move to layout 32, and the product name held as text becomes the
// number read as setting 0x1002, 0 for a name that is not known.
TEST_F(QmStore, OlderLayoutsAreMigrated) {
    struct Row {
        uint32_t layout;
        const char* product;
        uint32_t code;
    } rows[] = {{16, "Qimra FileWard", 2}, {2, "qimra deskward", 1}, {16, "Other", 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.layout);
        // An old block: the settings one word further on, the product's name at 4267.
        std::string b(kConfigFileSize, '\0');
        auto u32 = [&](size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
        u32(0, 0x0001CAFE);
        u32(4, 0xFEDEDEBE);
        u32(8, 24);
        u32(16, r.layout);
        u32(24, kConfigDataSize);
        // Maximum size sits at data offset 4388 here against 4384 in the current layout. Settings
        // 2, 3 and 4 must come back as 250, 80 and 30 after the shift.
        u32(24 + 4388, 250); // maximum size
        u32(24 + 4392, 80);  // percentage
        u32(24 + 4400, 30);  // maximum age
        memcpy(&b[24 + 4404], "D:\\Restore\\", 11);
        memcpy(&b[24 + 4267], r.product, strlen(r.product));
        // Stray bytes in the old block must not surface in the migrated settings: 0x1005 is still
        // expected at its default below.
        memcpy(&b[24 + 4336], "junk", 4);
        // Computed after the last write to the data block. A checksum that does not match counts
        // as damage, which Open would repair instead of migrating. The sum starts at byte 24, so
        // storing it at 12 does not alter it.
        uint32_t crc =
            ConfigChecksum(reinterpret_cast<const uint8_t*>(b.data()) + 24, kConfigDataSize);
        u32(12, crc);
        Put("QMQ.CFG", b);
        // Removes the backup an earlier row may have left, so the expected settings can only come
        // from the old block. The result is ignored because the file may not exist.
        DeleteFileA("C:\\Store\\QMQ.CFG.bak");
        StoreConfig c(std::string(kFolder) + "QMQ.CFG", "Global\\QMTEST_CFG");
        ASSERT_EQ(c.Open(), 0);
        std::string now = Bytes("QMQ.CFG");
        EXPECT_EQ(U32(now, 16), 32u);
        EXPECT_EQ(StoreConfig::Validate(now), 0);
        uint32_t v = 0;
        std::string t;
        struct Want {
            uint32_t id, value;
        } wants[] = {{2, 250}, {3, 80}, {4, 30}, {0x1002, r.code}, {9, 1}, {0x1004, 0}};
        for (const Want& w : wants) {
            EXPECT_EQ(c.GetInt(w.id, v), 0);
            EXPECT_EQ(v, w.value) << w.id;
        }
        EXPECT_EQ(c.GetText(1, t), 0);
        EXPECT_EQ(t, "D:\\Restore\\");
        EXPECT_EQ(c.GetText(0x1005, t), 0);
        EXPECT_EQ(t, "00000000-0000-0000-0000-000000000000");
    }
}

// The object stays open while the file changes beneath it, so getters and setters must check the
// file on each call rather than rely on the check made at open.
TEST_F(QmStore, FileDamagedAfterOpenAnswersItsValidationCode) {
    StoreConfig c(std::string(kFolder) + "QMQ.CFG", "Global\\QMTEST_CFG");
    ASSERT_EQ(c.Open(), 0);
    ASSERT_EQ(c.SetInt(2, 300), 0);
    std::string b = Bytes("QMQ.CFG");
    // Turns the stored 300 into 301 without touching the checksum. The getter must answer the
    // checksum code, not hand out 301.
    b[24 + 4384] ^= 1;
    Put("QMQ.CFG", b);
    uint32_t v = 0;
    std::string s;
    EXPECT_EQ(c.GetInt(2, v), 0x20000006);
    EXPECT_EQ(c.GetText(1, s), 0x20000006);
    EXPECT_EQ(c.SetInt(2, 5), 0x20000006);
    EXPECT_EQ(Bytes("QMQ.CFG"), b); // the set changed nothing
}

TEST_F(QmStore, LayoutZeroClearsTheStoreTotal) {
    std::string b = StoreConfig::Defaults();
    // The layout word lies in the header, outside the checksum. The total written next lies in the
    // data block, so the sum has to be redone for the file to count as undamaged.
    memset(b.data() + 16, 0, 4);
    uint64_t total = 12345;
    memcpy(b.data() + 24 + 5456, &total, 8);
    uint32_t crc = ConfigChecksum(reinterpret_cast<const uint8_t*>(b.data()) + 24, kConfigDataSize);
    memcpy(b.data() + 12, &crc, 4);
    Put("QMQ.CFG", b);
    StoreConfig c(std::string(kFolder) + "QMQ.CFG", "Global\\QMTEST_CFG");
    ASSERT_EQ(c.Open(), 0);
    uint64_t v = 1;
    EXPECT_EQ(c.GetU64(0x10000003, v), 0);
    EXPECT_EQ(v, 0u);
}

// Builds the smallest record these tests need. Its size field must equal kInventoryRecordSize or
// Add answers kInvalidData; container_size serves as a mark to tell records apart.
qelement::InventoryRecord Record(uint64_t size) {
    qelement::InventoryRecord r{};
    r.size = qelement::kInventoryRecordSize;
    r.version = 3;
    r.container_size = size;
    return r;
}

// Fills all 16 bytes with n, so the identifier is the same whatever the byte order of its fields.
UUID Id(uint8_t n) {
    UUID u{};
    memset(&u, n, sizeof(u));
    return u;
}

TEST_F(QmStore, InventoryGrowsReplacesAndResets) {
    Inventory inv(std::string(kFolder) + "Invent.QCF", "Global\\QMTEST_INV");
    ASSERT_EQ(inv.Open(), 0);
    std::string b = Bytes("Invent.QCF");
    // A new index already has room for one entry on disk although its capacity is 0, and
    // 0xFFFFFFFF stands for no entry in the first used link.
    ASSERT_EQ(b.size(), kIndexHeaderSize + kIndexEntrySize);
    EXPECT_EQ(U32(b, 24), 0u);          // capacity
    EXPECT_EQ(U32(b, 32), 0xFFFFFFFFu); // first used
    EXPECT_EQ(kMaxEntries, 74898u);
    EXPECT_EQ(kGrowth, 749u);
    EXPECT_EQ(kIndexMappedSize, 2097192u);

    for (uint8_t i = 1; i <= 3; ++i)
        ASSERT_EQ(inv.Add(Id(i), Record(i * 100)), 0);
    b = Bytes("Invent.QCF");
    // The first add takes the capacity from 0 to 749 in one step; the next two fit without
    // growing, so the file holds 749 entries with 3 in use.
    EXPECT_EQ(U32(b, 24), 749u);
    EXPECT_EQ(U32(b, 28), 3u);
    EXPECT_EQ(b.size(), kIndexHeaderSize + 749u * kIndexEntrySize);

    // A replacement keeps the listing order and the old record stands until the index moves.
    ASSERT_EQ(inv.Replace(Id(2), Record(222)), 0);
    // Replace does not add: an unknown identifier is refused, and the list below still has three
    // entries.
    EXPECT_EQ(inv.Replace(Id(9), Record(1)), qelement::kNotFound);
    std::vector<UUID> ids;
    ASSERT_EQ(inv.List(ids), 0);
    ASSERT_EQ(ids.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        UUID want = Id(uint8_t(i + 1));
        EXPECT_EQ(memcmp(&ids[i], &want, sizeof(UUID)), 0) << i;
    }
    qelement::InventoryRecord r{};
    ASSERT_EQ(inv.Read(Id(2), r), 0);
    EXPECT_EQ(r.container_size, 222u);
    EXPECT_EQ(inv.Read(Id(9), r), qelement::kNotFound);

    qelement::InventoryRecord bad = Record(1);
    bad.size = 100;
    EXPECT_EQ(inv.Add(Id(4), bad), qelement::kInvalidData);

    EXPECT_EQ(inv.Remove(Id(1)), 0);
    EXPECT_EQ(inv.Remove(Id(1)), qelement::kNotFound);
    // The freed lowest entry is taken first.
    ASSERT_EQ(inv.Add(Id(5), Record(5)), 0);
    ASSERT_EQ(inv.Read(Id(5), r), 0);
    EXPECT_EQ(r.container_size, 5u);

    // These are the identifiers left: 1 was removed and 4 was refused. Removing the last one takes
    // capacity and count back to 0 and empties the .ext file.
    for (uint8_t i : {2, 3, 5})
        ASSERT_EQ(inv.Remove(Id(i)), 0);
    b = Bytes("Invent.QCF");
    EXPECT_EQ(U32(b, 24), 0u);
    EXPECT_EQ(U32(b, 28), 0u);
    EXPECT_EQ(Bytes("Invent.QCF.ext").size(), 0u);
}

// Each row overwrites one 32-bit word of a good index with capacity 749 and two entries in use.
// 1392 is the Win32 code ERROR_FILE_CORRUPT. The links 5000 and 70000 are below kMaxEntries, so
// they are caught only by comparing with the actual capacity. The loop row points the second entry
// back at entry 0.
TEST_F(QmStore, DamagedOrForeignIndexIsRefused) {
    Inventory inv(std::string(kFolder) + "Invent.QCF", "Global\\QMTEST_INV");
    ASSERT_EQ(inv.Open(), 0);
    ASSERT_EQ(inv.Add(Id(1), Record(1)), 0);
    ASSERT_EQ(inv.Add(Id(2), Record(2)), 0);
    std::string good = Bytes("Invent.QCF");
    struct Row {
        const char* what;
        size_t at;
        uint32_t value;
        int open; // Open's answer
    } rows[] = {
        {"foreign magic", 0, 0x20000001, 0x20000001},
        {"capacity above the maximum", 24, kMaxEntries + 1, 1392},
        {"count above capacity", 28, 800, 1392},
        {"first outside", 32, 5000, 1392},
        {"link outside", kIndexHeaderSize + 8, 70000, 1392},
        {"loop", kIndexHeaderSize + kIndexEntrySize + 8, 0, 1392},
        {"state free", kIndexHeaderSize, 1, 1392},
        {"last wrong", 36, 0, 1392},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::string b = good;
        memcpy(b.data() + r.at, &r.value, 4);
        Put("Invent.QCF", b);
        // Open is called again on the same object and must judge the file afresh. After a refusal
        // Read and Add must fail as well, so that nothing is written over the damaged index.
        EXPECT_EQ(inv.Open(), r.open);
        qelement::InventoryRecord rec{};
        EXPECT_NE(inv.Read(Id(1), rec), 0);
        EXPECT_NE(inv.Add(Id(3), Record(3)), 0);
        EXPECT_EQ(Bytes("Invent.QCF"), b); // left as found
    }
    // The header still promises 749 entries, but the file now ends 10 bytes short of them.
    Put("Invent.QCF", good.substr(0, good.size() - 10)); // entries cut off
    EXPECT_EQ(inv.Open(), 1392);
}

// Each 8-byte half is printed from its last byte to its first: 90 01 50 98 3C D2 4F B0 becomes
// B04FD23C98500190.
TEST_F(QmStore, DigestNameIsTwoLittleEndianHalves) {
    // MD5("abc") = 900150983cd24fb0 d6963f7d28e17f72.
    EXPECT_EQ(DigestName("abc"), "B04FD23C98500190727FE1287D3F96D6");
    UUID u{};
    EXPECT_TRUE(ParseIdentifier("6b29fc40-ca47-1067-b31d-00dd010662da", u));
    EXPECT_FALSE(ParseIdentifier("nope", u));
}

} // namespace
