// The items file: its byte layout, round trips through the install folder's "Temp\", the
// reader's answers to cut, lying and oversized files, and where files may lie.
#include "ds_fixture.h"
#include "items_file.h"
#include "security.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace demandscan;

namespace {

// Four bytes, lowest first, as the file stores its numbers: 1040 (0x410) becomes 10 04 00 00.
std::string U32(uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// The request is cleared first, so a field the decoder leaves alone reads as zero rather than as a
// leftover of the caller.
bool Decode(const std::string& bytes, uint32_t* tasks, DEMANDSCAN_DATOS_ANALISIS* r,
            ItemList* items) {
    *r = DEMANDSCAN_DATOS_ANALISIS{};
    return DecodeItemsFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), tasks, r,
                           items);
}

} // namespace

// Most fields get different values so that two swapped ones would show up in the byte comparison.
TEST(DsItemsFile, LayoutOfAnEmptyRequest) {
    auto r = dstest::Request("Scan-7");
    r.origin = 3;
    r.instance = 1;
    r.windowOption = 4;
    r.scanType = 5;
    r.reserved = 6;
    r.showWindow = 1;
    r.hidden = 9; // any non-zero value is written as 1
    std::string bytes = EncodeItemsFile(r, 2, nullptr);
    // Configuration length, hidden, agent flag and id length take 4 bytes each, then come 6 bytes
    // of id, six numbers, the task count and the item count: 54 bytes. Texts are stored without a
    // terminator.
    EXPECT_EQ(bytes.size(), 4u + 4 + 4 + 4 + 6 + 6 * 4 + 4 + 4);
    std::string expected = U32(0) + U32(1) + U32(0) + U32(6) + "Scan-7" + U32(3) + U32(1) + U32(4) +
                           U32(5) + U32(6) + U32(1) + U32(2) + U32(0);
    EXPECT_EQ(bytes, expected);
}

// Covers an item without path, one with a path and a mail item, the only one of the three that
// carries its own kind and detail.
TEST(DsItemsFile, RoundTripAndClones) {
    auto r = dstest::Request("id", true, "C:\\cfg.dat");
    r.agentTask = 1;
    ItemList items;
    items.Add(dstest::Item(kItemMemory, nullptr));
    items.Add(dstest::Item(kItemPath, "C:\\data"));
    items.Add(dstest::Item(kItemMailStore, nullptr, 1, 7));
    std::string bytes = EncodeItemsFile(r, 1, &items);

    uint32_t tasks = 0;
    DEMANDSCAN_DATOS_ANALISIS back;
    ItemList read;
    ASSERT_TRUE(Decode(bytes, &tasks, &back, &read));
    EXPECT_EQ(tasks, 1u);
    EXPECT_STREQ(back.configFile, "C:\\cfg.dat");
    EXPECT_STREQ(back.scanId, "id");
    EXPECT_EQ(back.hidden, 1u);
    EXPECT_EQ(back.agentTask, 1u);
    ASSERT_EQ(read.size(), 3u);
    // A missing path has to come back as null, not as an empty string.
    EXPECT_EQ(read[0].path, nullptr);
    EXPECT_EQ(read[0].mailKind, 0xFFFFFFFFu);
    EXPECT_STREQ(read[1].path, "C:\\data");
    EXPECT_EQ(read[2].mailKind, 1u);
    EXPECT_EQ(read[2].mailDetail, 7u);
    // Encoding what was read must give the same bytes again, which also covers the stored fields
    // not compared one by one above.
    EXPECT_EQ(EncodeItemsFile(back, tasks, &read), bytes);
}

TEST(DsItemsFile, StoredValuesReadAsThePartSays) {
    // Flags true only for 1; a type-3 item keeps no mail kind or detail.
    std::string bytes = U32(0) + U32(2) + U32(1) + U32(1) + "x" + U32(0) + U32(0) + U32(0) +
                        U32(0) + U32(0) + U32(7) + U32(1) + U32(1) + U32(3) + U32(1) + "p" +
                        U32(7) + U32(9);
    // The bytes hold hidden 2, agent flag 1 and show window 7, so only the agent flag may read as
    // true. The item's stored 7 and 9 must be replaced by the "no mail" values.
    uint32_t tasks;
    DEMANDSCAN_DATOS_ANALISIS r;
    ItemList items;
    ASSERT_TRUE(Decode(bytes, &tasks, &r, &items));
    EXPECT_EQ(r.hidden, 0u);
    EXPECT_EQ(r.agentTask, 1u);
    EXPECT_EQ(r.showWindow, 0u);
    EXPECT_EQ(tasks, 1u);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].mailKind, 0xFFFFFFFFu);
    EXPECT_EQ(items[0].mailDetail, 0u);
}

// Tries each proper prefix, from no bytes at all up to one byte short, so cuts inside numbers,
// inside texts and between items are all met.
TEST(DsItemsFile, EveryCutFails) {
    ItemList items;
    items.Add(dstest::Item(kItemPath, "C:\\a"));
    items.Add(dstest::Item(kItemDrive, "D:"));
    std::string bytes = EncodeItemsFile(dstest::Request("cut", false, "C:\\c"), 2, &items);
    for (size_t n = 0; n < bytes.size(); ++n) {
        uint32_t tasks;
        DEMANDSCAN_DATOS_ANALISIS r;
        ItemList read;
        EXPECT_FALSE(Decode(bytes.substr(0, n), &tasks, &r, &read)) << n;
    }
}

TEST(DsItemsFile, LyingCountsAndLengthsFail) {
    // A valid start up to the task count: no configuration file, id "i", and 24 zero bytes for the
    // six numbers. The next four bytes are the item count that the cases lie about.
    const std::string head =
        U32(0) + U32(0) + U32(0) + U32(1) + "i" + std::string(24, '\0') + U32(1);
    // An item takes at least 16 bytes. The second case supplies them for each claimed item, so
    // only the bound can refuse it. The length 0xFFFFFFF0 would wrap around if added to a 32-bit
    // position. The 1040-byte texts are really present, so a reader copying before checking would
    // overrun the field.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"count beyond the bytes", head + U32(1000) + U32(3) + U32(0) + U32(0) + U32(0)},
        {"count above the bound",
         head + U32(kMaxItemsInFile + 1) + std::string(16 * size_t(kMaxItemsInFile + 1), '\0')},
        {"path longer than the file", head + U32(1) + U32(3) + U32(0xFFFFFFF0) + "ab"},
        {"configuration file over its field", U32(1040) + std::string(1040, 'c')},
        {"scan id over its field", U32(0) + U32(0) + U32(0) + U32(1040) + std::string(1040, 's')},
    };
    for (const auto& c : cases) {
        uint32_t tasks;
        DEMANDSCAN_DATOS_ANALISIS r;
        ItemList read;
        EXPECT_FALSE(Decode(c.bytes, &tasks, &r, &read)) << c.what;
    }
}

// Follows one file from the writer to the reader and checks its place, its name, its access list
// and that a second file gets another name.
TEST(DsItemsFile, WrittenIntoTheItemsFolderAndReadBack) {
    dstest::Root root;
    ItemList items;
    items.Add(dstest::Item(kItemPath, "C:\\x"));
    auto r = dstest::Request("file");
    char path[MAX_PATH + 1];
    ASSERT_TRUE(GenerarFicheroItems(&r, 2, &items, path, sizeof path));
    std::string name = path;
    std::string folder = dstest::kInstall + "Temp\\";
    ASSERT_EQ(name.compare(0, folder.size(), folder), 0) << name;
    EXPECT_EQ(name.compare(folder.size(), 3, "DAT"), 0);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    // Nothing but the file itself is left in the folder.
    size_t files = 0;
    // Each regular file adds one, so a leftover working file beside the result would make the
    // count 2.
    for (auto& e : std::filesystem::directory_iterator(root.host(folder)))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    uint32_t tasks = 0;
    DEMANDSCAN_DATOS_ANALISIS back{};
    ItemList read;
    ASSERT_TRUE(CargarFicheroItems(path, &tasks, &back, &read));
    EXPECT_EQ(tasks, 2u);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_STREQ(read[0].path, "C:\\x");

    // Only LocalSystem and the writer are granted the file.
    BYTE buffer[4096];
    DWORD needed = 0;
    ASSERT_TRUE(GetFileSecurityA(path, DACL_SECURITY_INFORMATION, buffer, sizeof buffer, &needed));
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        buffer, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    std::string sddl = text;
    // The API allocated the text, so it is freed once copied into the string.
    LocalFree(text);
    // "D:P" means the list is protected from the folder's inherited entries; FA is full access and
    // SY is LocalSystem. The shorter form grants LocalSystem alone.
    EXPECT_TRUE(sddl == "D:P(A;;FA;;;SY)(A;;FA;;;" + CurrentUserSid() + ")" ||
                sddl == "D:P(A;;FA;;;SY)")
        << sddl;

    // Two files get two names.
    char second[MAX_PATH + 1];
    // The first file still exists at this point, so the writer has to pick a free name.
    ASSERT_TRUE(GenerarFicheroItems(&r, 2, &items, second, sizeof second));
    EXPECT_STRNE(path, second);
}

TEST(DsItemsFile, ReaderRefusesFilesOutsideTheFolder) {
    dstest::Root root;
    auto r = dstest::Request("where");
    std::string bytes = EncodeItemsFile(r, 1, nullptr);
    std::filesystem::create_directories(root.host("C:\\Elsewhere"));
    // The bytes are a valid items file, so only its location can be the reason for the refusal.
    std::ofstream(root.host("C:\\Elsewhere\\DAT1.tmp"), std::ios::binary) << bytes;
    char path[MAX_PATH + 1];
    // Writing a proper file also makes sure that "Temp" exists for the path with ".." below.
    ASSERT_TRUE(GenerarFicheroItems(&r, 1, nullptr, path, sizeof path));
    uint32_t tasks;
    DEMANDSCAN_DATOS_ANALISIS back{};
    ItemList read;
    EXPECT_FALSE(CargarFicheroItems("C:\\Elsewhere\\DAT1.tmp", &tasks, &back, &read));
    // The three ".." lead from Temp to Qimra, to Program Files and to the root, so this path
    // begins with the allowed folder but names the file in C:\Elsewhere.
    std::string sneaky = dstest::kInstall + "Temp\\..\\..\\..\\Elsewhere\\DAT1.tmp";
    EXPECT_FALSE(CargarFicheroItems(sneaky.c_str(), &tasks, &back, &read));
    EXPECT_FALSE(
        CargarFicheroItems((dstest::kInstall + "Temp\\missing.tmp").c_str(), &tasks, &back, &read));
    // The same content in the right folder is accepted, which shows that the refusals above were
    // about the place.
    EXPECT_TRUE(CargarFicheroItems(path, &tasks, &back, &read));
}

// Reads the list straight after ItemsFolder, so that call has to leave the folder in existence.
TEST(DsItemsFile, FolderAccessList) {
    dstest::Root root;
    std::string folder;
    ASSERT_TRUE(ItemsFolder(&folder));
    BYTE buffer[4096];
    DWORD needed = 0;
    ASSERT_TRUE(GetFileSecurityA(folder.c_str(), DACL_SECURITY_INFORMATION, buffer, sizeof buffer,
                                 &needed));
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        buffer, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    std::string sddl = text;
    LocalFree(text);
    // In the descriptor text "WD" stands for Everyone as a trustee and for the right to change the
    // list, and neither may appear. "BU", the built-in Users group, must have an entry.
    EXPECT_EQ(sddl.find("WD"), std::string::npos) << sddl;
    EXPECT_NE(sddl.find("BU"), std::string::npos) << sddl;
}
