// Registry helpers and product values on a temporary machine root (manager build).
#include "common/registry_helpers.h"

#include "registry_internal.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using testsupport::reg_dword;
using testsupport::reg_sz;

namespace {

// Checks the registry helpers, the product-values table, the mail-client folder lookup and the
// old-files date window against a registry kept in a temporary machine root. Tests plant values
// mostly with reg_dword and reg_sz, whose path begins with the hive name, and read them back
// through helpers that take the hive apart or imply it. Results are judged by return value, by
// buffer contents and, for the product-values functions, by the last error. The product code is
// remembered per machine, so a test that needs another code at the start needs a new root.
const std::string kProduct = std::string("HKLM\\") + kProductKeyPath;
const std::string kSetup = std::string("HKLM\\") + kSetupKeyPath;
const std::string kBehaviour = std::string("HKLM\\") + kBehaviourKeyPath;
const std::string kMail = std::string("HKLM\\") + kMailClientKeyPath;
// Set as the last error before a call, so that a later comparison proves the call itself changed
// it, even where the expected value is 0.
constexpr DWORD kMarker = 0xdeadbeef;
// The HRESULT E_UNEXPECTED, held as a DWORD to compare with GetLastError. It is the answer for an
// id that the table does not resolve.
constexpr DWORD kEUnexpected = 0x8000FFFF;
// Written over a buffer before a call. A byte past the stated size that still holds it shows that
// the call stayed within its bounds.
constexpr char kFill = '\x7f';

class RegistryHelpersTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each one starts with its own empty
    // machine and no remembered product code.
    testsupport::TempRoot root;

    // A value of another type under the product key.
    static void PutBinary(const char* key, const char* name, const void* data, DWORD size) {
        // A failed assertion returns from this helper only; the calling test carries on without
        // the value.
        ASSERT_TRUE(RegWriteBinary(HKEY_LOCAL_MACHINE, key, name, data, size));
    }
};

// ---- Quote stripping and the string readers ----------------------------------------------

struct DirCase {
    const char* what;
    const char* stored; // null: value absent
    bool asDword;       // stored as REG_DWORD 7 instead
    // The size told to the reader, terminator included. The real buffer is larger, so the byte at
    // this index can be inspected.
    DWORD bufferSize;
    bool ok;
    // Compared only when ok is true; the buffer's text is not checked after a failure.
    const char* expected;
};

const DirCase kDirCases[] = {
    {"quoted folder", "\"C:\\Program Files\\Qimra\\\"", false, MAX_PATH, true,
     "C:\\Program Files\\Qimra\\"},
    {"unquoted folder", "C:\\Program Files\\Qimra\\", false, MAX_PATH, true,
     "C:\\Program Files\\Qimra\\"},
    // Only an opening quote: the last character is part of the path and stays.
    {"opening quote only", "\"C:\\Qimra\\", false, MAX_PATH, true, "C:\\Qimra\\"},
    {"opening quote, no backslash", "\"C:\\Qimra", false, MAX_PATH, true, "C:\\Qimra"},
    {"quote inside", "C:\\Q\"imra\"", false, MAX_PATH, true, "C:\\Q\"imra\""},
    {"two quotes", "\"\"", false, MAX_PATH, true, ""},
    {"one quote", "\"", false, MAX_PATH, true, ""},
    {"empty", "", false, MAX_PATH, true, ""},
    {"missing", nullptr, false, MAX_PATH, false, ""},
    {"wrong type", nullptr, true, MAX_PATH, false, ""},
    {"too long for the buffer", "C:\\Qimra\\", false, 9, false, ""},
    {"exactly fits", "C:\\Qimra\\", false, 10, true, "C:\\Qimra\\"},
};

// Every row runs against both the product folder and the setup path, because the two readers have
// to keep the same quoting and size rules.
TEST_F(RegistryHelpersTest, ProductDirAndSetupPathTable) {
    for (const DirCase& c : kDirCases) {
        SCOPED_TRACE(c.what);
        // The values of the previous row have to go first, or the row without a value would read
        // them. On the first pass there is nothing to delete, which the helper accepts.
        RegDeleteValueHKLM(kProductKeyPath, "Dir");
        RegDeleteValueHKLM(kSetupKeyPath, "Path");
        if (c.stored) {
            reg_sz(kProduct, "Dir", c.stored);
            reg_sz(kSetup, "Path", c.stored);
        } else if (c.asDword) {
            reg_dword(kProduct, "Dir", 7);
            reg_dword(kSetup, "Path", 7);
        } else {
            // The keys are created without the value, so the failure comes from the absent value
            // and not from an absent key.
            ASSERT_TRUE(RegCreateKeyIfMissingHKLM(kProductKeyPath));
            ASSERT_TRUE(RegCreateKeyIfMissingHKLM(kSetupKeyPath));
        }
        for (bool setup : {false, true}) {
            // One byte more than the largest size in the table, so that the guard byte at index
            // bufferSize exists for every row.
            char buffer[MAX_PATH + 1];
            std::memset(buffer, kFill, sizeof buffer);
            bool ok =
                setup ? GetSetupPath(buffer, c.bufferSize) : GetProductDir(buffer, c.bufferSize);
            EXPECT_EQ(ok, c.ok) << (setup ? "setup" : "product");
            if (c.ok) {
                EXPECT_STREQ(buffer, c.expected);
            }
            // Checked after failures as well: a refused read must not spill past the stated size
            // either.
            EXPECT_EQ(buffer[c.bufferSize], kFill) << "wrote past the buffer";
        }
    }
}

TEST_F(RegistryHelpersTest, StringReadersAnswerSizesAndCodes) {
    reg_sz(kProduct, "Version", "8.1.0.2");
    reg_dword(kProduct, "Language", 3);

    // A null buffer asks for the size alone. The text has 7 characters, so 8 bytes are reported
    // with the terminator.
    DWORD size = 0;
    EXPECT_EQ(RegReadStringEx(HKEY_LOCAL_MACHINE, kProductKeyPath, "Version", nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    char buffer[16];
    std::memset(buffer, kFill, sizeof buffer);
    // An exact fit: all 8 bytes are used and the byte after them keeps its fill.
    size = 8;
    EXPECT_EQ(RegReadStringEx(HKEY_LOCAL_MACHINE, kProductKeyPath, "Version", buffer, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "8.1.0.2");
    EXPECT_EQ(buffer[8], kFill);
    // One byte short. The terminator counts as part of the value, so this is an error and not a
    // silently shortened text.
    size = 7;
    EXPECT_EQ(RegReadStringEx(HKEY_LOCAL_MACHINE, kProductKeyPath, "Version", buffer, &size),
              ERROR_MORE_DATA);
    // The size is both input and output, so it is set again before the next read. A DWORD is
    // refused for its type, although its four bytes would fit.
    size = sizeof buffer;
    EXPECT_EQ(RegReadStringEx(HKEY_LOCAL_MACHINE, kProductKeyPath, "Language", buffer, &size),
              ERROR_INVALID_DATA);
    EXPECT_EQ(RegReadStringEx(HKEY_LOCAL_MACHINE, kProductKeyPath, "Nothing", buffer, &size),
              ERROR_FILE_NOT_FOUND);
    // An absent key gives the same code as an absent value, so a caller cannot tell the two apart
    // by it.
    EXPECT_EQ(RegReadStringEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", "Version", buffer, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegReadStringEx(HKEY_LOCAL_MACHINE, kProductKeyPath, "Version", buffer, nullptr),
              ERROR_INVALID_PARAMETER);

    // The boolean form keeps the size protocol of the reader above: buffer size in, bytes with
    // terminator out.
    size = sizeof buffer;
    EXPECT_TRUE(RegReadSzHKLM(kProductKeyPath, "Version", buffer, &size));
    EXPECT_EQ(size, 8u);
    EXPECT_TRUE(GetProductVersionText(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "8.1.0.2");
    EXPECT_FALSE(GetProductVersionText(buffer, 4));
    EXPECT_FALSE(RegReadString(HKEY_LOCAL_MACHINE, kProductKeyPath, "Version", nullptr, 16));
    EXPECT_FALSE(GetProductDir(nullptr, MAX_PATH));
}

// A string stored without its terminator still reads as a terminated text.
TEST_F(RegistryHelpersTest, UnterminatedStringIsTerminated) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The six bytes are the two quotes and the four characters between them. The literal's own
    // terminator is left out of the count and so is not stored.
    ASSERT_EQ(RegSetValueExA(key, "Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>("\"C:\\A\""), 6),
              ERROR_SUCCESS);
    RegCloseKey(key);
    char buffer[8];
    std::memset(buffer, kFill, sizeof buffer);
    // Seven bytes are the six stored ones plus one for the terminator that the reader adds.
    // Stripping the quotes then leaves four characters, and the byte after the stated size stays
    // untouched.
    ASSERT_TRUE(GetProductDir(buffer, 7));
    EXPECT_STREQ(buffer, "C:\\A");
    EXPECT_EQ(buffer[7], kFill);
}

// ---- Defaults of the product key ---------------------------------------------------------

TEST_F(RegistryHelpersTest, DefaultsWhenValuesCannotBeRead) {
    // Not even the product key exists yet. The default code here is 10, the manager build's own;
    // the task build has 9.
    EXPECT_EQ(GetProductId(), 10u);
    EXPECT_EQ(kDefaultProductId, 10u);
    EXPECT_EQ(GetProductLanguage(), 1u);
    EXPECT_EQ(GetCountryCode(), 0u);
    // A value of the wrong type or size reads as absent.
    ASSERT_TRUE(RegCreateKeyIfMissingHKLM(kProductKeyPath));
    // Two bytes are no DWORD, so the default is returned and the value is not widened to 6.
    PutBinary(kProductKeyPath, "PRODUCT_ID", "\x06\x00", 2);
    reg_sz(kProduct, "Language", "3");
    EXPECT_EQ(GetProductId(), 10u);
    EXPECT_EQ(GetProductLanguage(), 1u);

    reg_dword(kProduct, "PRODUCT_ID", 6);
    reg_dword(kProduct, "Language", 3);
    EXPECT_EQ(GetProductId(), 6u);
    EXPECT_EQ(GetProductLanguage(), 3u);
    EXPECT_EQ(GetFirewallProductName(), "Qimra DeskWard Firewall");
}

TEST_F(RegistryHelpersTest, CountryCodeRoundTrip) {
    // Setting the code opens the key but does not create it, so the error of the failed open comes
    // back.
    EXPECT_EQ(SetCountryCode(34), ERROR_FILE_NOT_FOUND); // no product key yet
    ASSERT_TRUE(RegCreateKeyIfMissingHKLM(kProductKeyPath));
    EXPECT_EQ(SetCountryCode(34), ERROR_SUCCESS);
    EXPECT_EQ(GetCountryCode(), 34u);
}

// ---- Product-values table ----------------------------------------------------------------

TEST_F(RegistryHelpersTest, ProductIdMissingLeavesOnlyItsOwnLocation) {
    ASSERT_TRUE(RegCreateKeyIfMissingHKLM(kProductKeyPath));
    reg_dword(kProduct, "Language", 3);
    ProductValueInfo info{};
    // The row of the product code resolves although no code is stored. Without that exception the
    // code could not be looked up through the table at all.
    ASSERT_TRUE(GetProductValueInfo(kProductValueProductId, &info));
    EXPECT_EQ(info.localMachine, 1u);
    EXPECT_EQ(info.reserved, 0u);
    EXPECT_STREQ(info.subKey, "Software\\Qimra Software\\Qimra Shield Basic");
    EXPECT_STREQ(info.valueName, "PRODUCT_ID");
    EXPECT_EQ(info.isString, 0u);

    // Unlike GetProductId, this getter does not fall back to 10: it gives 0 and leaves the reason
    // in the last error.
    SetLastError(kMarker);
    EXPECT_EQ(GetProductIdDword(), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Id 6 is left out because it is the product code's own row. Id 4 fails although Language is
    // stored, which shows that the table is closed and not that the value is absent. Id 8 has no
    // row under any code.
    for (int id : {1, 2, 3, 4, 5, 7, 8}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(GetProductValueInfo(id, &info));
        SetLastError(kMarker);
        EXPECT_EQ(GetProductDword(id), 0u);
        EXPECT_EQ(GetLastError(), kEUnexpected);
        SetLastError(kMarker);
        EXPECT_EQ(GetProductString(id), "");
        EXPECT_EQ(GetLastError(), kEUnexpected);
    }
}

TEST_F(RegistryHelpersTest, ProductCodesThatEnableTheTable) {
    struct Row {
        DWORD code;
        // Whether rows other than the product code's own resolve under this code.
        bool table;
    };
    // Codes 1, 6 and 8 open the table. Code 10 does not, although it is the default of this build,
    // so an installation without a stored code has no table either.
    for (Row r :
         {Row{1, true}, Row{6, true}, Row{8, true}, Row{0, false}, Row{5, false}, Row{10, false}}) {
        SCOPED_TRACE(r.code);
        testsupport::TempRoot fresh; // the product code is read once per machine
        reg_dword(kProduct, "PRODUCT_ID", r.code);
        reg_dword(kProduct, "Units", 12);
        ProductValueInfo info{};
        EXPECT_EQ(GetProductValueInfo(kProductValueUnits, &info), r.table);
        SetLastError(kMarker);
        EXPECT_EQ(GetProductDword(kProductValueUnits), r.table ? 12u : 0u);
        // Success also writes the last error: the marker has to be replaced by 0.
        EXPECT_EQ(GetLastError(), r.table ? 0u : kEUnexpected);
    }
}

TEST_F(RegistryHelpersTest, TableRowsResolveUnderTheProductKey) {
    reg_dword(kProduct, "PRODUCT_ID", 6);
    reg_sz(kProduct, "Dir", "C:\\Program Files\\Qimra\\");
    reg_sz(kProduct, "Product", "Shield Basic");
    reg_sz(kProduct, "Version", "8.1");
    reg_dword(kProduct, "Language", 10);
    reg_dword(kProduct, "Units", 2);
    reg_dword(kProduct, "Ignore", 1);
    // isString decides which getter accepts the row: GetProductString for the text rows,
    // GetProductDword for the others.
    const struct {
        int id;
        const char* name;
        bool isString;
    } rows[] = {{1, "Dir", true},       {2, "Product", true}, {3, "Version", true},
                {4, "Language", false}, {5, "Units", false},  {6, "PRODUCT_ID", false},
                {7, "Ignore", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        ProductValueInfo info{};
        ASSERT_TRUE(GetProductValueInfo(row.id, &info));
        EXPECT_EQ(info.localMachine, 1u);
        EXPECT_STREQ(info.subKey, kProductKeyTablePath);
        EXPECT_STREQ(info.valueName, row.name);
        EXPECT_EQ(info.isString, row.isString ? 1u : 0u);
    }
    ProductValueInfo info{};
    // Ids 8 and 0 lie just outside the rows 1 to 7. The third call has a valid id and fails for
    // its null output alone.
    EXPECT_FALSE(GetProductValueInfo(8, &info));
    EXPECT_FALSE(GetProductValueInfo(0, &info));
    EXPECT_FALSE(GetProductValueInfo(1, nullptr));

    // A successful read has to clear the marker, so callers may test the last error to tell a
    // stored empty text or 0 from a failure.
    SetLastError(kMarker);
    EXPECT_EQ(GetProductDirString(), "C:\\Program Files\\Qimra\\");
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(GetProductNameString(), "Shield Basic");
    EXPECT_EQ(GetProductVersionString(), "8.1");
    EXPECT_EQ(GetProductLanguageDword(), 10u);
    EXPECT_EQ(GetProductIdDword(), 6u);
    EXPECT_EQ(GetProductDword(kProductValueIgnore), 1u);

    // Kind mismatches fail without touching the registry.
    SetLastError(kMarker);
    EXPECT_EQ(GetProductDword(kProductValueDir), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    SetLastError(kMarker);
    EXPECT_EQ(GetProductString(kProductValueLanguage), "");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // A value the table knows but the registry lacks: the registry's code.
    RegDeleteValueHKLM(kProductKeyPath, "Version");
    // The table lookup succeeds here and the registry read fails, so the code differs from the one
    // given for an unknown id.
    SetLastError(kMarker);
    EXPECT_EQ(GetProductVersionString(), "");
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The first table lookup fixes whether the table is open. Code 5 would keep it closed on a new
// machine, yet Units still resolves after the change. GetProductIdDword reads the registry again
// and so sees the 5.
TEST_F(RegistryHelpersTest, ProductCodeIsReadOncePerMachine) {
    reg_dword(kProduct, "PRODUCT_ID", 6);
    reg_dword(kProduct, "Units", 2);
    EXPECT_EQ(GetProductDword(kProductValueUnits), 2u);
    reg_dword(kProduct, "PRODUCT_ID", 5); // the table stays active on this machine
    EXPECT_EQ(GetProductDword(kProductValueUnits), 2u);
    EXPECT_EQ(GetProductIdDword(), 5u);
}

// ---- Generic helpers ---------------------------------------------------------------------

TEST_F(RegistryHelpersTest, ValueKindsRoundTrip) {
    const char* key = "SOFTWARE\\Qimra Software\\Test";
    ASSERT_TRUE(RegCreateKeyIfMissingHKLM(key));
    EXPECT_TRUE(RegCreateKeyIfMissing(HKEY_LOCAL_MACHINE, key)); // exists already

    // The zero in the middle shows that the length comes from the size passed in and not from a
    // terminator.
    const BYTE blob[5] = {1, 2, 0, 4, 5};
    EXPECT_TRUE(RegWriteBinary(HKEY_LOCAL_MACHINE, key, "Blob", blob, sizeof blob));
    BYTE back[8] = {};
    DWORD size = sizeof back;
    EXPECT_TRUE(RegReadBinary(HKEY_LOCAL_MACHINE, key, "Blob", back, &size));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(back, blob, 5), 0);
    // Two bytes cannot take the five stored ones, so the read fails and gives no partial success.
    size = 2;
    EXPECT_FALSE(RegReadBinary(HKEY_LOCAL_MACHINE, key, "Blob", back, &size));

    EXPECT_TRUE(RegWriteDwordHKLM(key, "Number", 0x12345678));
    DWORD number = 0;
    EXPECT_TRUE(RegReadDwordHKLM(key, "Number", &number));
    EXPECT_EQ(number, 0x12345678u);
    EXPECT_FALSE(RegReadDwordHKLM(key, "Blob", &number)); // five bytes
    EXPECT_FALSE(RegReadDwordHKLM(key, "Number", nullptr));

    EXPECT_TRUE(RegWriteStringHKLM(key, "Text", "abc"));
    DWORD type = 0, bytes = 0;
    HKEY open;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &open), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(open, "Text", nullptr, &type, nullptr, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(bytes, 4u); // terminator counted
    // The six bytes are a, zero, b, c, zero and the literal's own terminator, which serves as the
    // empty string that closes the list.
    EXPECT_TRUE(RegWriteMultiSz(HKEY_LOCAL_MACHINE, key, "List", "a\0bc\0", 6));
    EXPECT_EQ(RegQueryValueExA(open, "List", nullptr, &type, nullptr, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(bytes, 6u);
    RegCloseKey(open);

    EXPECT_TRUE(RegValueExistsHKLM(key, "Text"));
    EXPECT_FALSE(RegValueExistsHKLM(key, "Absent"));
    EXPECT_FALSE(RegValueExistsHKLM("SOFTWARE\\Nowhere", "Text"));
    EXPECT_TRUE(RegKeyReadWriteHKLM(key));
    EXPECT_FALSE(RegKeyReadWriteHKLM("SOFTWARE\\Nowhere"));
    // The four are Blob, Number, Text and List. An absent key counts as 0 too, so this answer does
    // not show whether the key exists.
    EXPECT_EQ(RegCountValuesHKLM(key), 4u);
    EXPECT_EQ(RegCountValuesHKLM("SOFTWARE\\Nowhere"), 0u);

    // Writes to a key that does not exist fail.
    EXPECT_FALSE(RegWriteDwordHKLM("SOFTWARE\\Nowhere", "Number", 1));
    // The key and the value both exist, so the null text alone causes the refusal.
    EXPECT_FALSE(RegWriteStringHKLM(key, "Text", nullptr));
}

TEST_F(RegistryHelpersTest, DeleteValueIsQuietAboutMissingThings) {
    const char* key = "SOFTWARE\\Qimra Software\\Test";
    ASSERT_TRUE(RegCreateKeyIfMissingHKLM(key));
    ASSERT_TRUE(RegWriteDwordHKLM(key, "Number", 1));
    // True means that the value is not there afterwards, whether or not this call removed it. The
    // table tests rely on this when they clear values between rows.
    EXPECT_TRUE(RegDeleteValueHKLM(key, "Number"));
    EXPECT_FALSE(RegValueExistsHKLM(key, "Number"));
    EXPECT_TRUE(RegDeleteValueHKLM(key, "Number"));                              // value gone
    EXPECT_TRUE(RegDeleteValueEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", "X")); // key gone
}

TEST_F(RegistryHelpersTest, SubkeyListsAndFirstName) {
    const char* key = "SOFTWARE\\Qimra Software\\Parent";
    // Created out of alphabetical order on purpose: the list and the first name are expected in
    // name order.
    for (const char* child : {"Beta", "Alpha", "Gamma"})
        ASSERT_TRUE(RegCreateKeyIfMissingHKLM((std::string(key) + "\\" + child).c_str()));
    char** list = nullptr;
    // The count covers the names only. The array has one more slot, a null that ends it, here
    // list[3].
    ASSERT_EQ(RegEnumSubkeys(HKEY_LOCAL_MACHINE, key, &list), 3u);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "Alpha");
    EXPECT_STREQ(list[1], "Beta");
    EXPECT_STREQ(list[2], "Gamma");
    EXPECT_EQ(list[3], nullptr);
    // The list belongs to the caller and is released through the pointer's address, so that the
    // pointer can be set to null. That makes a second call harmless, and a null address is
    // accepted as well.
    RegFreeSubkeyList(&list);
    EXPECT_EQ(list, nullptr);
    RegFreeSubkeyList(&list);
    RegFreeSubkeyList(nullptr);

    // Any non-null value would do, and it is never followed. It proves that a failed enumeration
    // sets the caller's pointer to null instead of leaving it as it was.
    list = reinterpret_cast<char**>(&list);
    EXPECT_EQ(RegEnumSubkeys(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", &list), 0u);
    EXPECT_EQ(list, nullptr);

    HKEY open;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &open), ERROR_SUCCESS);
    char name[16];
    // On input the size is that of the buffer; on output it is the length without terminator, 5
    // for Alpha. The string readers above count the terminator in both directions.
    DWORD size = sizeof name;
    EXPECT_EQ(RegFirstSubkeyName(open, name, &size), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Alpha");
    EXPECT_EQ(size, 5u);
    // Has to be set again because the call before left 5 in it. Three bytes cannot hold Alpha.
    size = 3;
    EXPECT_EQ(RegFirstSubkeyName(open, name, &size), ERROR_MORE_DATA);
    RegCloseKey(open);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(key) + "\\Alpha").c_str(), 0, KEY_READ,
                            &open),
              ERROR_SUCCESS);
    size = sizeof name;
    // Having no subkeys is not an error, so the code alone does not tell a caller that a name was
    // found.
    EXPECT_EQ(RegFirstSubkeyName(open, name, &size), ERROR_SUCCESS); // no subkeys
    RegCloseKey(open);
}

// A tree of values and subkeys, deleted by the shell helper and by enumeration.
TEST_F(RegistryHelpersTest, DeleteKeyTree) {
    const char* key = "SOFTWARE\\Qimra Software\\Tree";
    // Parents come before children, and each of the four keys gets two values. The nested Deep key
    // makes a deletion that handles one level fail. The tree is built twice because each way of
    // deleting uses it up.
    auto build = [&] {
        for (const char* sub : {"", "\\A", "\\A\\Deep", "\\B"}) {
            std::string path = std::string(key) + sub;
            ASSERT_TRUE(RegCreateKeyIfMissingHKLM(path.c_str()));
            ASSERT_TRUE(RegWriteDwordHKLM(path.c_str(), "One", 1));
            ASSERT_TRUE(RegWriteStringHKLM(path.c_str(), "Two", "2"));
        }
    };
    build();
    SetLastError(kMarker);
    EXPECT_TRUE(RegDeleteKeyTree(HKEY_LOCAL_MACHINE, key));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_FALSE(RegKeyReadWriteHKLM(key));
    SetLastError(kMarker);
    // An absent key still counts as success. The last error is what tells it from a real deletion,
    // which leaves 0.
    EXPECT_TRUE(RegDeleteKeyTree(HKEY_LOCAL_MACHINE, key)); // missing key
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    build();
    // Tested directly, apart from the public helper. It returns the error code itself, so a second
    // run on the absent key gives ERROR_FILE_NOT_FOUND and not success.
    EXPECT_EQ(common_detail::DeleteKeyTreeByHand(HKEY_LOCAL_MACHINE, key), ERROR_SUCCESS);
    EXPECT_FALSE(RegKeyReadWriteHKLM(key));
    // Only the named key and what lies below it may go; its parent has to survive.
    EXPECT_TRUE(RegKeyReadWriteHKLM("SOFTWARE\\Qimra Software"));
    EXPECT_EQ(common_detail::DeleteKeyTreeByHand(HKEY_LOCAL_MACHINE, key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryHelpersTest, DeleteKeyForAllUsers) {
    const char* users[] = {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1002"};
    for (const char* user : users) {
        // The Sub key turns Gone into a tree, so the deletion has to descend for each user. The
        // value Kept is planted beside it, in the parent key that must remain.
        reg_dword(std::string("HKU\\") + user + "\\Software\\Qimra Software\\Gone\\Sub", "X", 1);
        reg_dword(std::string("HKU\\") + user + "\\Software\\Qimra Software", "Kept", 1);
    }
    EXPECT_TRUE(DeleteKeyForAllUsers("Software\\Qimra Software\\Gone"));
    for (const char* user : users) {
        std::string base = std::string(user) + "\\Software\\Qimra Software";
        HKEY key;
        // A failed open yields no handle, so there is nothing to close before the variable is used
        // again for the parent key.
        EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, (base + "\\Gone").c_str(), 0, KEY_READ, &key),
                  ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, base.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    EXPECT_TRUE(DeleteKeyForAllUsers("Software\\Qimra Software\\Gone")); // nothing left
    EXPECT_FALSE(DeleteKeyForAllUsers(nullptr));
}

// ---- Mail-client data folder -------------------------------------------------------------

TEST_F(RegistryHelpersTest, MailClientDataDir) {
    // The function is given no sizes, so both buffers must hold at least kMailClientPathSize
    // bytes. The extra byte here is the guard.
    char path[kMailClientPathSize + 1], data[kMailClientPathSize + 1];
    EXPECT_EQ(GetMailClientDataDir(nullptr, data), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetMailClientDataDir(path, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetMailClientDataDir(path, data), ERROR_FILE_NOT_FOUND); // no key

    ASSERT_TRUE(RegCreateKeyIfMissingHKLM(kMailClientKeyPath));
    EXPECT_EQ(GetMailClientDataDir(path, data), ERROR_FILE_NOT_FOUND); // no PathnServer

    reg_sz(kMail, "PathnServer", "C:\\Notes");
    std::memset(path, kFill, sizeof path);
    EXPECT_EQ(GetMailClientDataDir(path, data), ERROR_FILE_NOT_FOUND); // no Pathnotesini
    // The path is already complete when the lookup of the INI file fails, so it is filled in
    // although the call returns an error. The backslash before KltNotes was added, as the stored
    // folder has none.
    EXPECT_STREQ(path, "C:\\Notes\\KltNotes");

    std::filesystem::create_directories(root.host("C:\\Notes"));
    // The data folder comes from the Directory entry in the Notes section of this file. root.host
    // turns the Windows path into the place in the temporary root where the file really lies.
    std::ofstream(root.host("C:\\Notes\\notes.ini")) << "[Notes]\r\nDirectory=D:\\Mail\\Data\r\n";
    // The stored folder now ends in a backslash. The result must be the same as before, without a
    // doubled separator.
    reg_sz(kMail, "PathnServer", "C:\\Notes\\");
    reg_sz(kMail, "Pathnotesini", "C:\\Notes\\notes.ini");
    std::memset(data, kFill, sizeof data);
    EXPECT_EQ(GetMailClientDataDir(path, data), ERROR_SUCCESS);
    EXPECT_STREQ(path, "C:\\Notes\\KltNotes");
    EXPECT_STREQ(data, "D:\\Mail\\Data");
    EXPECT_EQ(data[kMailClientPathSize], kFill);

    // An INI file without the entry gives an empty folder.
    std::ofstream(root.host("C:\\Notes\\notes.ini")) << "[Other]\r\nDirectory=X\r\n";
    EXPECT_EQ(GetMailClientDataDir(path, data), ERROR_SUCCESS);
    EXPECT_STREQ(data, "");

    // A server path with no room left for the folder name.
    reg_sz(kMail, "PathnServer", "C:\\" + std::string(250, 'n'));
    std::memset(path, kFill, sizeof path);
    // The folder has 3 + 250 = 253 characters, and the separator with KltNotes adds 9, which makes
    // 262 before the terminator. The call has to refuse this instead of cutting the path or
    // writing past it.
    EXPECT_EQ(GetMailClientDataDir(path, data), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(path[kMailClientPathSize], kFill);
}

// ---- Behavioural-protection date window --------------------------------------------------

struct WindowCase {
    const char* what;
    long allow;         // -1: value absent
    const char* stored; // null: value absent
    // The current date is passed in, which keeps the result independent of the clock.
    int year, month, day;
    bool expected;
};

// Stored dates are day-month-year, and the update is allowed from three days after them. From
// 28-2-2024 to 2 March is three days because of 29 February, so it passes, while 1 March is two
// days and fails. In 2023 the same three days start on 27-2. The rows with an impossible date use
// a current date in 2025, so that a month 13 rolled over into January 2025 would pass; only
// rejecting the date gives false.
const WindowCase kWindowCases[] = {
    {"allowed, well after", 1, "1-3-2024", 2024, 3, 10, true},
    {"switch absent", -1, "1-3-2024", 2024, 3, 10, false},
    {"switch off", 0, "1-3-2024", 2024, 3, 10, false},
    {"date absent", 1, nullptr, 2024, 3, 10, false},
    {"date empty", 1, "", 2024, 3, 10, false},
    {"date not a date", 1, "yesterday", 2024, 3, 10, false},
    {"month 13", 1, "1-13-2024", 2025, 3, 10, false},
    {"month 0", 1, "1-0-2024", 2025, 3, 10, false},
    {"day 0", 1, "0-3-2024", 2025, 3, 10, false},
    {"day 32", 1, "32-3-2024", 2025, 3, 10, false},
    {"year 0", 1, "1-3-0", 2025, 3, 10, false},
    {"exactly the window, over a leap day", 1, "28-2-2024", 2024, 3, 2, true},
    {"one day short, over a leap day", 1, "28-2-2024", 2024, 3, 1, false},
    {"exactly the window, no leap day", 1, "27-2-2023", 2023, 3, 2, true},
    {"over the turn of the year", 1, "30-12-2023", 2024, 1, 2, true},
    {"inside the window over the year", 1, "31-12-2023", 2024, 1, 2, false},
    {"the same day", 1, "5-6-2024", 2024, 6, 5, false},
    {"before the stored date", 1, "5-6-2024", 2024, 5, 30, false},
};

TEST_F(RegistryHelpersTest, OldFilesUpdateWindowTable) {
    for (const WindowCase& c : kWindowCases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(RegCreateKeyIfMissingHKLM(kBehaviourKeyPath));
        // The key stays for the whole loop, so both values are removed first. Otherwise a row that
        // wants one absent would see the one left by the row before.
        RegDeleteValueHKLM(kBehaviourKeyPath, "AllowOldFilesUpdate");
        RegDeleteValueHKLM(kBehaviourKeyPath, "LastUpgradeDate");
        // Minus one leaves the switch unwritten, while 0 is stored as a real value. The absent
        // switch and the one turned off are thus separate cases, and both refuse.
        if (c.allow >= 0)
            reg_dword(kBehaviour, "AllowOldFilesUpdate", static_cast<unsigned>(c.allow));
        if (c.stored)
            reg_sz(kBehaviour, "LastUpgradeDate", c.stored);
        EXPECT_EQ(IsOldFilesUpdateAllowed(c.year, c.month, c.day, kOldFilesUpdateWindowDays),
                  c.expected);
    }
}

} // namespace
