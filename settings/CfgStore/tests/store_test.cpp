// The store object, its sections and item tables, typed get and set, lists and data-lists mode.
#include "store_fixture.h"

#include <cstring>

using namespace cfgtest;

namespace {

// Runs the settings store through its C functions, from an unloaded handle to lists, records and
// the user's proxy. Nearly all fixture tests first load the built-in configuration by reading with
// null paths, which must answer 8, since an unloaded store refuses reads and writes. A value is
// addressed by section and item, and tests write it, read it back and then check that refused
// writes changed nothing. Success codes differ by function: SetDWORD, SetString and SetArray
// answer 0 when stored, while SetStruct and SetStructArray answer 1. Within one test the steps
// share the handle, so later expectations depend on earlier writes.
const std::vector<std::string> kCompressed = {
    "??_", "ACE", "ARC", "ARJ", "BZ2", "CAB", "F",   "GZ", "HQX", "LHA", "LZH", "LZO", "MME",
    "NTS", "PAK", "RAR", "TAR", "TGZ", "UU",  "UUE", "XX", "XXE", "Z",   "ZIP", "ZOO"};

// An ExtensionDefaultsBlob of (text, mask) entries with its closing entry.
std::vector<uint8_t> Blob(const std::vector<std::pair<std::string, uint32_t>>& entries) {
    return ExtensionBlob(entries, 4);
}

// No read is done first, so the handle exists but holds no configuration; state 10 is also what a
// null handle answers.
TEST_F(StoreTest, NewObjectAnswersNothingUntilLoaded) {
    EXPECT_EQ(CfgStore_GetConfigState(h_), 10);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x1001, 0x9), 0u);
    EXPECT_EQ(CfgStore_GetString(h_, 0x200D, 0x118001), nullptr);
    EXPECT_EQ(CfgStore_SetDWORD(h_, 0x1001, 0x9, 5), 1);
    // The save must fail before it creates anything, which the file check after it confirms.
    EXPECT_EQ(CfgStore_SaveConfigFile(h_, nullptr), 10);
    EXPECT_FALSE(Exists("kesw.cfg"));
}

TEST(StoreNullHandle, EveryFunctionAnswersItsNullValue) {
    EXPECT_EQ(CfgStore_GetConfigState(nullptr), 10);
    EXPECT_EQ(CfgStore_ReadConfigFile(nullptr, nullptr, nullptr), 10);
    EXPECT_EQ(CfgStore_SaveConfigFile(nullptr, nullptr), 10);
    EXPECT_EQ(CfgStore_GetDefaultConfig(nullptr, nullptr), 10);
    EXPECT_EQ(CfgStore_GetDWORD(nullptr, 1, 0x40002), 0u);
    EXPECT_EQ(CfgStore_GetString(nullptr, 1, 0x48003), nullptr);
    EXPECT_EQ(CfgStore_GetArray(nullptr, 2, 0x20001), nullptr);
    EXPECT_EQ(CfgStore_SetDWORD(nullptr, 1, 0x40002, 1), 1);
    EXPECT_EQ(CfgStore_SetString(nullptr, 1, 0x48003, "x"), 1);
    EXPECT_EQ(CfgStore_SetArray(nullptr, 1, 0x4B001, nullptr), 1);
    // The buffer has the record's full 8 bytes, so the 0 answers below come from the null handle
    // and not from a bad buffer.
    uint8_t rec[8] = {};
    EXPECT_EQ(CfgStore_GetStruct(nullptr, 1, 0x44001, rec), 0);
    EXPECT_EQ(CfgStore_SetStruct(nullptr, 1, 0x44001, rec), 0);
    EXPECT_EQ(CfgStore_SetData(nullptr, 2, 0x2C001, nullptr), 0);
    EXPECT_EQ(CfgStore_GetData(nullptr, 0x1001, 0x17001), nullptr);
    CfgStore_Close(nullptr);
    CfgStore_FreeArray(nullptr);
    CfgStore_FreeString(nullptr);
    CfgStore_FreeData(nullptr);
    EXPECT_EQ(CfgStore_AddStringData(nullptr, 1, "x"), 1);
    // With null data, deleting answers 11 but adding and deleting some answer 1; callers that
    // compare codes depend on this difference.
    EXPECT_EQ(CfgStore_DeleteStringData(nullptr, 1, "x"), 11);
    EXPECT_EQ(CfgStore_DeleteSomeStringsData(nullptr, 2), 1);
    EXPECT_EQ(CfgStore_GetArrayData(nullptr, 0x10001, 1), nullptr);
}

TEST_F(StoreTest, BuiltInConfigurationHoldsTheTableDefaults) {
    // With both paths null no file is named, and 8 is both the answer of the read and the state
    // kept afterwards.
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    EXPECT_EQ(CfgStore_GetConfigState(h_), 8);
    struct Case {
        DWORD section, item, value;
    } cases[] = {
        {0x1001, 0x9, 1000},     {0x200C, 0x4, 2},       {0x2003, 0xD, 6},
        {0x2002, 0x1E, 2},       {0x200B, 0x30009, 1},   {0x1001, 0x30001, 0},
        {0x2001, 0x30001, 1},    {1, 0x40002, 80},       {1, 0x40012, 80},
        {1, 0x40015, 1},         {0x2002, 0x6000D, 2},   {0x2006, 0xA0006, 2},
        {0x2006, 0xA0010, 1},    {0x200A, 0xE0012, 2},   {0x200D, 0x110001, 200},
        {0x200D, 0x110002, 90},  {0x200D, 0x110004, 30}, {0x2701, 0x50001, 1},
        {0x270D, 0x110001, 200}, {0x1001, 0x1B, 0},      {0x2004, 0x80002, 0},
        {0x2004, 0x80003, 1},    {0x200D, 0x9, 0},       {0x3000, 0x1, 0},
    };
    // An unknown item also reads as 0, as 0x1001/0x1B does, so a zero in the table does not prove
    // that the item exists; SetDWORD answering 1 tells them apart.
    for (const auto& c : cases)
        EXPECT_EQ(CfgStore_GetDWORD(h_, c.section, c.item), c.value)
            << std::hex << c.section << " " << c.item;
    // The environment variable stays unexpanded in the stored text.
    EXPECT_EQ(String(h_, 0x200D, 0x118001), "%ProgramFiles%\\Qimra Security\\VQC\\Restore\\");
    EXPECT_EQ(String(h_, 0x2006, 0xA8003), std::string(kInstall) + "Works\\Firewall.XML");
    EXPECT_EQ(String(h_, 0x2007, 0xB8003), std::string(kInstall) + "Works\\Groups.XML");
    std::string virus = String(h_, 0x2008, 0x8001);
    // The suffix is 6 characters long, so the size test keeps size() - 6 from wrapping around and
    // also demands a folder in front of it.
    EXPECT_TRUE(virus.size() > 6 && virus.compare(virus.size() - 6, 6, "\\Virus") == 0) << virus;
    // Taking 5 off the length drops "Virus" but keeps the backslash, which gives the length of the
    // shared folder. With "C:\T\Virus" that is 10 - 5 = 5, so the report path is compared from
    // just after "C:\T\".
    EXPECT_EQ(String(h_, 0x1001, 0x8002).substr(virus.size() - 5), "RsReport.rpt");
    // The job block of 0x2001 keeps its report file empty.
    EXPECT_EQ(String(h_, 0x2001, 0x8002), "");
}

TEST_F(StoreTest, NumbersKeepTheirWidth) {
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    EXPECT_EQ(CfgStore_SetDWORD(h_, 0x1001, 0x1, 0x1FF), 0);
    // One byte is kept: 0x1FF loses its high bit and reads as 0xFF, 255. The setter still answers
    // 0, so a caller is not told of the cut.
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x1001, 0x1), 255u);
    EXPECT_EQ(CfgStore_SetDWORD(h_, 1, 0x40002, 0x12345), 0);
    // Two bytes are kept, so 0x12345 becomes 0x2345.
    EXPECT_EQ(CfgStore_GetDWORD(h_, 1, 0x40002), 0x2345u);
    EXPECT_EQ(CfgStore_SetDWORD(h_, 0x200A, 0xE0004, 0xDEADBEEF), 0);
    // This item is a full 32 bits wide and returns the value whole; a wrong offset or width would
    // show in the items on either side.
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x200A, 0xE0004), 0xDEADBEEFu);
    // Neighbours of the written places are untouched.
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x200A, 0xE0003), 1u);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x200A, 0xE0005), 0u);
    // Unknown items, defaults copies, section 2: nothing written.
    EXPECT_EQ(CfgStore_SetDWORD(h_, 0x1001, 0x1B, 1), 1);
    // Section 0x2701 holds a copy of the defaults that can be read but not written; the last check
    // of this test reads the 1 again.
    EXPECT_EQ(CfgStore_SetDWORD(h_, 0x2701, 0x50001, 0), 1);
    EXPECT_EQ(CfgStore_SetDWORD(h_, 2, 0x20001, 0), 1);
    // The item is a string, so the number setter refuses it.
    EXPECT_EQ(CfgStore_SetDWORD(h_, 1, 0x48003, 0), 1);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 0x2701, 0x50001), 1u);
}

TEST_F(StoreTest, StringsAreCutToTheirField) {
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    std::string long_text(200, 'p');
    EXPECT_EQ(CfgStore_SetString(h_, 1, 0x48001, long_text.c_str()), 0);
    // Of 200 characters 129 remain, and the set still answers 0; a caller that needs the whole
    // text must read it back.
    EXPECT_EQ(String(h_, 1, 0x48001), std::string(129, 'p'));
    EXPECT_EQ(CfgStore_SetString(h_, 0x1001, 0x3800B, long_text.c_str()), 0);
    // The limit belongs to the item, not to the store: this one keeps 101 characters.
    EXPECT_EQ(String(h_, 0x1001, 0x3800B), std::string(101, 'p'));
    // A null text is accepted and empties the string, unlike an unknown item, which is refused.
    EXPECT_EQ(CfgStore_SetString(h_, 0x2002, 0x65001, nullptr), 0);
    EXPECT_EQ(String(h_, 0x2002, 0x65001), "");
    // Job item 0x8004 is read only; strings are not numbers and the reverse.
    EXPECT_EQ(CfgStore_SetString(h_, 0x2005, 0x8004, "x"), 1);
    EXPECT_EQ(String(h_, 0x2005, 0x8004), "");
    EXPECT_EQ(CfgStore_SetString(h_, 1, 0x40002, "x"), 1);
    // The "<null>" answer keeps an item without a string apart from one whose string is empty.
    EXPECT_EQ(String(h_, 1, 0x40002), "<null>");
    // A scrambled string that holds the scramble byte would not read back: refused.
    EXPECT_EQ(CfgStore_SetString(h_, 1, 0x48009, "pass\xA5word"), 1);
    // The same byte is accepted here because this item is stored without scrambling.
    EXPECT_EQ(CfgStore_SetString(h_, 1, 0x48003, "proxy\xA5"), 0);
}

TEST_F(StoreTest, FixedRecordAndRecordArrays) {
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    // The record is 8 bytes. The ninth input byte 0xEE and the 0xCC fill of the output are guards:
    // if out[8] is still 0xCC after the read, nothing was copied past the record.
    uint8_t rec[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0xEE}, out[9];
    std::memset(out, 0xCC, sizeof out);
    EXPECT_EQ(CfgStore_SetStruct(h_, 1, 0x44001, rec), 1);
    EXPECT_EQ(CfgStore_GetStruct(h_, 1, 0x44001, out), 1);
    EXPECT_EQ(std::memcmp(out, rec, 8), 0);
    EXPECT_EQ(out[8], 0xCC);
    EXPECT_EQ(CfgStore_GetStruct(h_, 1, 0x44002, out), 0);
    EXPECT_EQ(CfgStore_GetDWORD(h_, 1, 0x40014), 1u); // after the record, untouched

    // Both outputs start with wrong values, so the checks pass only if reading an empty array
    // really writes null and 0. An empty array is a success, not a failure.
    void* elements = reinterpret_cast<void*>(1);
    DWORD count = 77;
    EXPECT_EQ(CfgStore_GetStructArray(h_, 1, 0x4E001, &elements, &count), 1);
    EXPECT_EQ(elements, nullptr);
    EXPECT_EQ(count, 0u);
    uint32_t values[3] = {10, 20, 30};
    // The last two arguments are the element count and the element size: 3 elements of 4 bytes are
    // the 12 bytes compared below.
    EXPECT_EQ(CfgStore_SetStructArray(h_, 0x200A, 0xE8001, values, 3, 4), 1);
    EXPECT_EQ(CfgStore_GetStructArray(h_, 0x200A, 0xE8001, &elements, &count), 1);
    ASSERT_NE(elements, nullptr);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(elements, values, sizeof values), 0);
    // The array handed out belongs to the caller and is released with the section and item it came
    // from; the call also sets the caller's pointer to null.
    EXPECT_EQ(CfgStore_FreeStructArray(0x200A, 0xE8001, &elements), 1);
    EXPECT_EQ(elements, nullptr);
    // The pointer leads to a local array, so an unknown item must leave it alone: freeing it would
    // corrupt memory.
    void* keep = values;
    EXPECT_EQ(CfgStore_FreeStructArray(1, 0x4E002, &keep), 0);
    EXPECT_EQ(keep, values);
    EXPECT_EQ(CfgStore_SetStructArray(h_, 0x2001, 0xE8001, values, 3, 4), 0);
    // A null source with a count of 3 is refused instead of being read as an empty array.
    EXPECT_EQ(CfgStore_SetStructArray(h_, 1, 0x4E001, nullptr, 3, 4), 0);
    EXPECT_EQ(CfgStore_GetStructArray(h_, 1, 0x4E001, nullptr, &count), 0);
}

TEST_F(StoreTest, BuiltInExtensionListsAndTheCompressedMerge) {
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    auto mail = Array(h_, 2, 0x20005);
    ASSERT_EQ(mail.size(), 38u);
    EXPECT_EQ(mail.front(), "ADE");
    EXPECT_EQ(mail.back(), "WSH");
    EXPECT_EQ(Array(h_, 2, 0x20004), kCompressed);
    EXPECT_EQ(Array(h_, 2, 0x20007).size(), 23u);
    // Job (item 2 = 1): A then the compressed extensions; 0x2001 (item 2 = 0): A alone.
    auto job = Array(h_, 0x1001, 0x10001);
    // The job's own 46 extensions come first and the 25 compressed ones follow, so index 45 is the
    // last of its own and index 46 the first compressed one.
    ASSERT_EQ(job.size(), 46u + 25u);
    EXPECT_EQ(job[45], "XLS");
    EXPECT_EQ(job[46], "??_");
    EXPECT_EQ(Array(h_, 0x2001, 0x10001).size(), 46u);
    // This section merges as well: 46 + 25 = 71.
    EXPECT_EQ(Array(h_, 0x2002, 0x69001).size(), 71u);
    EXPECT_EQ(Array(h_, 0x2003, 0x79001).size(), 46u);
    // Switching job item 2 off reads the list without them, compared without case.
    ASSERT_EQ(SetArray(h_, 0x1001, 0x10001, {"exe", "zip", "Cab", "doc"}), 0);
    // The merge adds only what is not there yet, ignoring case. "zip" and "Cab" keep their place
    // and spelling, and the other 23 compressed extensions follow, 27 texts in all.
    EXPECT_EQ(
        Array(h_, 0x1001, 0x10001),
        (std::vector<std::string>{"exe", "zip", "Cab", "doc", "??_", "ACE", "ARC", "ARJ", "BZ2",
                                  "F",   "GZ",  "HQX", "LHA", "LZH", "LZO", "MME", "NTS", "PAK",
                                  "RAR", "TAR", "TGZ", "UU",  "UUE", "XX",  "XXE", "Z",   "ZOO"}));
    ASSERT_EQ(CfgStore_SetDWORD(h_, 0x1001, 0x2, 0), 0);
    // With the switch off the compressed extensions are taken out on reading, even "zip" and
    // "Cab", which the caller wrote; only two of the four texts remain.
    EXPECT_EQ(Array(h_, 0x1001, 0x10001), (std::vector<std::string>{"exe", "doc"}));
}

TEST_F(StoreTest, ArrayRules) {
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    // Extension lists keep texts of at most 7 characters.
    EXPECT_EQ(SetArray(h_, 0x2001, 0x10001, {"abc", "toolongx", "def"}), 0);
    EXPECT_EQ(Array(h_, 0x2001, 0x10001), (std::vector<std::string>{"abc", "def"}));
    // When the length rule leaves no text at all, the set fails instead of storing an empty list.
    EXPECT_EQ(SetArray(h_, 0x2001, 0x10002, {"toolongx"}), 1);
    // An array without strings fails and keeps the item; a null array clears it.
    char* empty[] = {nullptr};
    EXPECT_EQ(CfgStore_SetArray(h_, 0x2001, 0x10001, empty), 1);
    EXPECT_EQ(Array(h_, 0x2001, 0x10001), (std::vector<std::string>{"abc", "def"}));
    EXPECT_EQ(CfgStore_SetArray(h_, 0x2001, 0x10001, nullptr), 0);
    // A cleared list reads as a null pointer, not as an array without strings.
    EXPECT_EQ(CfgStore_GetArray(h_, 0x2001, 0x10001), nullptr);
    // Other arrays keep long texts; unknown and unaddressed items fail.
    std::string path = "C:\\Some\\Long\\Folder\\";
    EXPECT_EQ(SetArray(h_, 0x1001, 0x10004, {path}), 0);
    EXPECT_EQ(Array(h_, 0x1001, 0x10004), (std::vector<std::string>{path}));
    EXPECT_EQ(SetArray(h_, 1, 0x4B002, {"d41d8cd98f00b204e9800998ecf8427e"}), 0);
    EXPECT_EQ(SetArray(h_, 0x2004, 0x10001, {"x"}), 1);
    EXPECT_EQ(SetArray(h_, 0x2001, 0x17001, {"x"}), 1);
    // Section 2 lists can be read but not set through SetArray.
    EXPECT_EQ(SetArray(h_, 2, 0x20001, {"x"}), 1);
    EXPECT_EQ(SetArray(h_, 0x200A, 0x10001, {"x"}), 0);
    EXPECT_EQ(Array(h_, 0x200A, 0x10001), (std::vector<std::string>{"x"}));
}

TEST_F(StoreTest, DataListsMode) {
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    // List data exists only after an extension defaults blob was given to section 2, which the
    // next lines do.
    EXPECT_EQ(CfgStore_GetData(h_, 0x2001, 0x17001), nullptr);
    auto blob = Blob({{"EXE", 2 | 4}, {"DLL", 2}, {"ZIP", 1}, {"HTM", 32}, {"EML", 8}});
    // The answer is 0 although the blob takes effect, as the later reads show; for this item the
    // code does not tell acceptance from refusal.
    EXPECT_EQ(CfgStore_SetData(h_, 2, 0x2C001, blob.data()), 0);
    // Writing and reading back: defaults of the mask first in their order, then the others.
    EXPECT_EQ(SetArray(h_, 0x2001, 0x10001, {"COM", "dll", "exe"}), 0);
    // The blob marks EXE (6) and DLL (2) with bit 2, so they come first in blob order and blob
    // spelling, whatever case and order were written; COM is not a default and follows.
    EXPECT_EQ(Array(h_, 0x2001, 0x10001), (std::vector<std::string>{"EXE", "DLL", "COM"}));
    EXPECT_EQ(SetArray(h_, 0x2001, 0x10001, {"COM"}), 0);
    // Defaults left out of the written list stay out: only COM comes back.
    EXPECT_EQ(Array(h_, 0x2001, 0x10001), (std::vector<std::string>{"COM"}));
    // The defaults list of section 2 is unaffected by what section 0x2001 selected.
    EXPECT_EQ(Array(h_, 2, 0x20002), (std::vector<std::string>{"EXE", "DLL"}));
    EXPECT_EQ(Array(h_, 2, 0x20006), std::vector<std::string>{});

    // The flagged list through a StringListData.
    void* data = CfgStore_GetData(h_, 0x2001, 0x17001);
    ASSERT_NE(data, nullptr);
    // DLL was deselected by the last write; adding it in lower case selects the default again
    // instead of adding a second text.
    EXPECT_EQ(CfgStore_AddStringData(data, 1, "dll"), 0);
    EXPECT_EQ(CfgStore_AddStringData(data, 1, "SCR"), 0);
    EXPECT_EQ(CfgStore_DeleteStringData(data, 1, "COM"), 0);
    EXPECT_EQ(CfgStore_AddStringData(data, 2, "x"), 11);
    EXPECT_EQ(CfgStore_DeleteStringData(data, 1, nullptr), 11);
    char** list = CfgStore_GetArrayData(data, 0x10001, 1);
    // The last argument 1 adds the compressed extension ZIP; the store read further down lacks it
    // because item 2 of section 0x2001 is 0.
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"DLL", "SCR", "ZIP"}));
    CfgStore_FreeArray(&list);
    EXPECT_EQ(CfgStore_GetArrayData(data, 0x10003, 1), nullptr);
    // For list data 1 means stored and 0 refused, the reverse of SetArray.
    EXPECT_EQ(CfgStore_SetData(h_, 0x2001, 0x17001, data), 1);
    EXPECT_EQ(CfgStore_SetData(h_, 0x2004, 0x17001, data), 0);
    EXPECT_EQ(Array(h_, 0x2001, 0x10001), (std::vector<std::string>{"DLL", "SCR"}));
    EXPECT_EQ(CfgStore_DeleteSomeStringsData(data, 1), 11);
    // Kind 2 drops the added SCR and selects the defaults again, so EXE returns beside DLL.
    EXPECT_EQ(CfgStore_DeleteSomeStringsData(data, 2), 0);
    list = CfgStore_GetArrayData(data, 0x10001, 0);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"EXE", "DLL"}));
    CfgStore_FreeArray(&list);
    CfgStore_FreeData(&data);
    EXPECT_EQ(data, nullptr);

    // Something that is not list data is left alone.
    uint32_t fake[3] = {8, 1, 57};
    void* p = fake;
    CfgStore_FreeData(&p);
    EXPECT_EQ(p, fake);
    EXPECT_EQ(CfgStore_AddStringData(fake, 1, "x"), 11);
    EXPECT_EQ(CfgStore_SetData(h_, 0x2001, 0x17001, fake), 0);
}

TEST_F(StoreTest, ExtensionDefaultsBlobIsBounded) {
    ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
    // An entry that is no extension text stops the parse; the previous list stays.
    auto good = Blob({{"EXE", 2}});
    ASSERT_EQ(CfgStore_SetData(h_, 2, 0x2C001, good.data()), 0);
    // The store gets a pointer without a length, and these 6 bytes have no closing entry, so the
    // parser must stop at the bad entry by itself.
    std::vector<uint8_t> bad = {0xFF, 0xFF, 0xFF, 0x7F, 'A', 'B'};
    EXPECT_EQ(CfgStore_SetData(h_, 2, 0x2C001, bad.data()), 0);
    // The refused blob answered 0 just as the good one did; only reading the list shows that EXE
    // survived.
    EXPECT_EQ(Array(h_, 2, 0x20002), (std::vector<std::string>{"EXE"}));
    // A blob of nothing but the closing entry is valid and replaces the list with an empty one,
    // unlike a malformed blob.
    auto empty = Blob({});
    EXPECT_EQ(CfgStore_SetData(h_, 2, 0x2C001, empty.data()), 0);
    EXPECT_EQ(CfgStore_GetArray(h_, 2, 0x20002), nullptr);
}

TEST_F(StoreTest, ProxyOfTheUserInternetSettings) {
    const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    // The rows cover a plain host and port, a list by protocol where the https entry wins over
    // http, a host without a port, which gets 80, and a disabled proxy, whose server text is
    // ignored.
    struct Case {
        const char* server;
        unsigned enable;
        const char* host;
        DWORD port, inUse;
    } cases[] = {
        {"proxy.example:3128", 1, "proxy.example", 3128, 1},
        {"http=a.example:81;https=b.example:8443", 1, "b.example", 8443, 1},
        {"plainhost", 1, "plainhost", 80, 1},
        {"proxy.example:3128", 0, "", 80, 0},
    };
    // The same handle is loaded again for each row, so a value left over from the row before would
    // fail, such as "plainhost" in the disabled case.
    for (const auto& c : cases) {
        // The registry is written before the load because the load is what takes the proxy over
        // into section 1.
        testsupport::reg_sz(key, "ProxyServer", c.server);
        testsupport::reg_dword(key, "ProxyEnable", c.enable);
        ASSERT_EQ(CfgStore_ReadConfigFile(h_, nullptr, nullptr), 8);
        EXPECT_EQ(String(h_, 1, 0x48003), c.host) << c.server;
        EXPECT_EQ(CfgStore_GetDWORD(h_, 1, 0x40002), c.port) << c.server;
        EXPECT_EQ(CfgStore_GetDWORD(h_, 1, 0x40001), c.inUse) << c.server;
    }
}

} // namespace
