// Resources and version information over one script built four ways: a resource-only ELF, a
// library with code (stripped), the ELF read as a data file, and a resource-only PE.
#include "platform/win32.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the same string, lookup and version checks over each Form, then a few fixed cases on
// modules without resources, system library names and a stripped ELF. For the Form tests, SetUp
// fills a temporary root with libraries and loads the one the parameter picks into module_; the
// tests query that handle or, for version data, the path from file(). The language that lookups
// prefer is a registry value that set_ui_language writes, so a test sets it before a lookup that
// depends on it.
enum class Form { ResourceElf, StrippedCode, DataFile, Pe };

// These become suffixes of generated test names, where gtest allows only letters, digits and
// underscores and refuses duplicates. A new Form without its own case would also print Pe.
const char* form_name(Form f) {
    switch (f) {
    case Form::ResourceElf:
        return "ResourceElf";
    case Form::StrippedCode:
        return "StrippedCode";
    case Form::DataFile:
        return "DataFile";
    default:
        return "Pe";
    }
}

// Stores the language as hex text, such as 0c0a for Spanish; later lookups follow the change with
// no reload of the module. A failed ASSERT returns from this helper only, so the caller still goes
// on.
void set_ui_language(const char* hex) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Control Panel\\Desktop", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "MultiUILanguage", 0, REG_SZ, reinterpret_cast<const BYTE*>(hex),
                             static_cast<DWORD>(strlen(hex) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

class ResourcesTest : public ::testing::TestWithParam<Form> {
protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown, hence the null
    // check there.
    void SetUp() override {
        const std::string libs = testsupport::tests_bin_dir() + "/testlibs/";
        const std::string dir = root_.host("C:\\Res");
        fs::create_directories(dir);
        fs::copy_file(libs + "WlResTest.dll", dir + "/WlResTest.dll");
        fs::copy_file(libs + "WlResTestPe.dll", dir + "/WlResTestPe.dll");
        fs::copy_file(libs + "tinylib.dll", dir + "/tinylib.dll");
        // strip writes a new file and leaves the built library as it is. With the symbol table
        // gone, the resources must be reachable through something that strip keeps.
        const std::string strip =
            "strip --strip-all -o '" + dir + "/rescode.dll' '" + libs + "rescode.dll'";
        ASSERT_EQ(std::system(strip.c_str()), 0);
        switch (GetParam()) {
        case Form::ResourceElf:
            module_ = LoadLibraryA("C:\\Res\\WlResTest.dll");
            break;
        case Form::StrippedCode:
            module_ = LoadLibraryA("C:\\Res\\rescode.dll");
            break;
        case Form::DataFile:
            // The same file as ResourceElf, so these two forms differ only in how the module is
            // loaded.
            module_ = LoadLibraryExA("C:\\Res\\WlResTest.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
            break;
        case Form::Pe:
            module_ = LoadLibraryA("C:\\Res\\WlResTestPe.dll");
            break;
        }
        ASSERT_NE(module_, nullptr) << GetLastError();
        set_ui_language("0c0a");
    }
    void TearDown() override {
        if (module_)
            FreeLibrary(module_);
    }

    // The version calls take a file name and not a module handle, so this repeats the choice made
    // in SetUp. ResourceElf and DataFile share the default branch, as both use WlResTest.dll.
    std::string file() const {
        switch (GetParam()) {
        case Form::StrippedCode:
            return "C:\\Res\\rescode.dll";
        case Form::Pe:
            return "C:\\Res\\WlResTestPe.dll";
        default:
            return "C:\\Res\\WlResTest.dll";
        }
    }

    testsupport::TempRoot root_;
    HMODULE module_ = nullptr;
};

// Strings are stored in blocks of 16, and id / 16 + 1 gives the block: ids 1 to 3 are in block 1,
// 17 in block 2, 40 in block 3, 100 in block 7. The language is chosen for a whole block, so an id
// that the chosen block lacks is not sought in another language.
TEST_P(ResourcesTest, StringsFollowTheLanguageOrder) {
    struct Case {
        const char* ui;
        UINT id;
        // Size passed to LoadStringA, terminator included. A row must not exceed the 64 bytes of
        // buf.
        int size;
        const char* text; // null: 0 returned
        DWORD error;      // checked when text is null and error is not 0
    } cases[] = {
        {"0c0a", 1, 64, "Uno", 0},
        {"0c0a", 2, 64, nullptr, 0},            // the Spanish block lacks it: no other language
        {"0c0a", 17, 64, "Diecisiete \xf1", 0}, // in the ANSI code page
        {"0c0a", 17, 4, "Die", 0},              // size - 1 bytes and a terminator
        {"0c0a", 17, 1, "", 0},
        {"0c0a", 40, 64, nullptr, 0}, // an empty string of an English-only block
        {"0c0a", 100, 64, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"0409", 2, 64, "Two", 0},
        {"0409", 3, 64, nullptr, 0},
        {"0407", 1, 64, "One", 0}, // no German: the user's language (1033)
    };
    for (const Case& c : cases) {
        set_ui_language(c.ui);
        char buf[64];
        // The fill shows that a terminator was really written and not left over from the previous
        // row.
        memset(buf, 'x', sizeof buf);
        SetLastError(0);
        const int n = LoadStringA(module_, c.id, buf, c.size);
        const std::string label = std::string(c.ui) + " id " + std::to_string(c.id);
        if (c.text) {
            EXPECT_STREQ(buf, c.text) << label;
            // The result counts the copied bytes without the terminator: id 17 with size 4 gives
            // "Die" and 3, with size 1 an empty string and 0.
            EXPECT_EQ(n, static_cast<int>(strlen(c.text))) << label;
        } else {
            EXPECT_EQ(n, 0) << label;
            // A miss still ends the buffer at its first byte, so a caller that ignores the result
            // reads an empty string.
            EXPECT_EQ(buf[0], 0) << label;
            if (c.error) {
                EXPECT_EQ(GetLastError(), c.error) << label;
            }
        }
    }
    // The loop ended on 0407, so Spanish is set again for the wide calls.
    set_ui_language("0c0a");
    WCHAR wide[32];
    // Ten letters, a space and one more letter make 12 characters; the last, at index 11, is the
    // one the ANSI row holds as byte 0xf1.
    EXPECT_EQ(LoadStringW(module_, 17, wide, 32), 12);
    EXPECT_EQ(wide[11], u'\x00F1');
    const WCHAR* direct = nullptr;
    // With size 0, LoadStringW stores a pointer to the resource text instead of copying it, so the
    // buffer argument is the address of a pointer. The text need not end in a zero, so the check
    // below builds its string from the length 3.
    EXPECT_EQ(LoadStringW(module_, 1, reinterpret_cast<LPWSTR>(&direct), 0), 3);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(std::u16string(direct, 3), u"Uno");
}

// The error names the first level that fails: type, then name, then language. Rows give ids as
// integers, as "#number" text or as names, and names match in any letter case.
TEST_P(ResourcesTest, FindByTypeNameAndLanguage) {
    struct Case {
        LPCSTR type;
        LPCSTR name;
        int lang; // -1: FindResourceA
        DWORD error;
    } cases[] = {
        {RT_STRING, MAKEINTRESOURCEA(1), 0x0c0a, 0},
        {RT_STRING, MAKEINTRESOURCEA(1), 0x0407, 0}, // neutral block 1 exists
        {RT_STRING, MAKEINTRESOURCEA(2), 0x0407, ERROR_RESOURCE_LANG_NOT_FOUND},
        {RT_STRING, MAKEINTRESOURCEA(9), 0x0409, ERROR_RESOURCE_NAME_NOT_FOUND},
        {MAKEINTRESOURCEA(0x7777), MAKEINTRESOURCEA(1), 0x0409, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {RT_RCDATA, "logo", -1, 0},
        {RT_RCDATA, "LOGO", 0x0409, 0},
        {"#28672", "#400", -1, 0}, // 0x7000
        {MAKEINTRESOURCEA(0x7200), MAKEINTRESOURCEA(301), -1, 0},
        {"REGISTRY", MAKEINTRESOURCEA(200), -1, 0},
        {RT_VERSION, MAKEINTRESOURCEA(1), -1, 0},
        {RT_GROUP_ICON, MAKEINTRESOURCEA(100), -1, 0},
        {RT_RCDATA, "missing", -1, ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        // FindResourceA takes the name before the type, FindResourceExA the type before the name.
        HRSRC r = c.lang < 0 ? FindResourceA(module_, c.name, c.type)
                             : FindResourceExA(module_, c.type, c.name, static_cast<WORD>(c.lang));
        // An integer id is a number held in a pointer. Building a std::string from it would read
        // an invalid address, so IS_INTRESOURCE decides first.
        const std::string label =
            (IS_INTRESOURCE(c.name) ? std::to_string(reinterpret_cast<uintptr_t>(c.name))
                                    : std::string(c.name)) +
            " lang " + std::to_string(c.lang);
        if (c.error) {
            EXPECT_EQ(r, nullptr) << label;
            EXPECT_EQ(GetLastError(), c.error) << label;
        } else {
            ASSERT_NE(r, nullptr) << label << " error " << GetLastError();
            EXPECT_GT(SizeofResource(module_, r), 0u) << label;
            EXPECT_NE(LockResource(LoadResource(module_, r)), nullptr) << label;
        }
    }
    // 0x7000 is 28672, so this is the resource that the "#28672", "#400" row finds by text.
    HRSRC xml = FindResourceA(module_, MAKEINTRESOURCEA(400), MAKEINTRESOURCEA(0x7000));
    ASSERT_NE(xml, nullptr);
    // The length comes from SizeofResource, as raw resource data need not end in a zero.
    const std::string text(static_cast<const char*>(LockResource(LoadResource(module_, xml))),
                           SizeofResource(module_, xml));
    EXPECT_EQ(text, "<layout><pane id=\"1\"/></layout>\n");
    HRSRC named = FindResourceA(module_, "Logo", RT_RCDATA);
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(static_cast<const char*>(LockResource(LoadResource(module_, named))),
                 "named data");
}

// Fetches the block by file name, then queries it by path: the root for the fixed part,
// Translation for language and code page pairs, StringFileInfo for text. The returned pointers
// lead into block, so it must outlive p.
TEST_P(ResourcesTest, VersionBlockPaths) {
    const std::string name = file();
    // Starts at 1 to show that the call sets it to 0.
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeA(name.c_str(), &handle);
    ASSERT_GT(size, 0u) << GetLastError();
    EXPECT_EQ(handle, 0u);
    std::vector<char> block(size);
    // 16 bytes cannot hold the block, so this call must fail before the one with the full size
    // succeeds.
    ASSERT_FALSE(GetFileVersionInfoA(name.c_str(), 0, 16, block.data()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(GetFileVersionInfoA(name.c_str(), 0, size, block.data()));

    void* p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &p, &len));
    // VS_FIXEDFILEINFO is 13 DWORDs: 13 * 4 = 52 bytes.
    ASSERT_EQ(len, 52u);
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // Each DWORD packs two 16-bit parts, high word first, so the two values read 4.5 and 6.7, the
    // same as the ProductVersion text below.
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00040005u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00060007u);

    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &p, &len));
    // A pair is two WORDs, so 8 bytes are two translations. A StringFileInfo path writes a pair as
    // eight hex digits: 0x0409 and 1200, which is 0x04B0, give 040904B0.
    ASSERT_EQ(len, 8u);
    const auto* pairs = static_cast<const WORD*>(p);
    EXPECT_EQ(pairs[0], 0x0409);
    EXPECT_EQ(pairs[1], 1200);
    EXPECT_EQ(pairs[2], 0x0c0a);

    // Paths match in any letter case. An absent key, or an absent language such as 041604B0, fails
    // with no fallback to another block.
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {
        {"\\StringFileInfo\\040904B0\\FileDescription", "Resource test library"},
        {"\\StringFileInfo\\040904b0\\filedescription", "Resource test library"},
        {"\\StringFileInfo\\0C0A04B0\\FileDescription", "Biblioteca de prueba"},
        {"\\StringFileInfo\\040904B0\\ProductVersion", "4.5.6.7"},
        {"\\StringFileInfo\\040904B0\\FileVersion", "1.0.0.0"},
        {"\\StringFileInfo\\040904B0\\Comments", nullptr},
        {"\\StringFileInfo\\041604B0\\FileDescription", nullptr},
    };
    for (const Case& c : cases) {
        // Reset so that the previous row's pointer and length cannot pass for this row's.
        p = nullptr;
        len = 99;
        const BOOL ok = VerQueryValueA(block.data(), c.path, &p, &len);
        if (!c.text) {
            EXPECT_FALSE(ok) << c.path;
            continue;
        }
        ASSERT_TRUE(ok) << c.path;
        EXPECT_STREQ(static_cast<const char*>(p), c.text) << c.path;
        EXPECT_EQ(len, strlen(c.text) + 1) << c.path;
        // The text lies inside the caller's block.
        EXPECT_GE(static_cast<char*>(p), block.data());
        EXPECT_LT(static_cast<char*>(p), block.data() + size);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ResourcesTest,
                         ::testing::Values(Form::ResourceElf, Form::StrippedCode, Form::DataFile,
                                           Form::Pe),
                         [](const auto& info) { return std::string(form_name(info.param)); });

class ResourcesErrors : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
};

// Each kind of absence has its own code: no resources at all, no version resource in an existing
// file, and no file.
TEST_F(ResourcesErrors, ModulesWithoutResourcesAndMissingFiles) {
    const std::string dir = root_.host("C:\\Res");
    fs::create_directories(dir);
    fs::copy_file(testsupport::tests_bin_dir() + "/testlibs/tinylib.dll", dir + "/tinylib.dll");
    fs::copy_file(testsupport::tests_bin_dir() + "/testlibs/WlResTestPe.dll", dir + "/pe.dll");
    HMODULE tiny = LoadLibraryA("C:\\Res\\tinylib.dll");
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(FindResourceA(tiny, MAKEINTRESOURCEA(1), RT_STRING), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_DATA_NOT_FOUND);
    // Starts non-empty, so the check shows that LoadStringA clears the buffer even when the module
    // has no resources.
    char buf[8] = "x";
    EXPECT_EQ(LoadStringA(tiny, 1, buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 0);
    FreeLibrary(tiny);

    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\Res\\tinylib.dll", nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\Res\\absent.dll", nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    // A PE image is a module of resources alone.
    HMODULE pe = LoadLibraryA("C:\\Res\\pe.dll");
    ASSERT_NE(pe, nullptr);
    // The image is a registered module that GetModuleHandleA finds by its base name, yet it offers
    // no exports to look up.
    EXPECT_EQ(GetProcAddress(pe, "DllMain"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleA("pe.dll"), pe);
    FreeLibrary(pe);
}

// The test copies no library into the root, so the answer does not come from a file it supplied.
// Bare names, full paths and mixed case must all work.
TEST_F(ResourcesErrors, SystemLibrariesAnswerTheRootsVersion) {
    for (const char* name : {"user32.dll", "Version.dll", "C:\\Windows\\System32\\USER32.DLL",
                             "C:\\Windows\\SysWOW64\\version.dll"}) {
        const DWORD size = GetFileVersionInfoSizeA(name, nullptr);
        ASSERT_GT(size, 0u) << name;
        std::vector<char> block(size);
        ASSERT_TRUE(GetFileVersionInfoA(name, 0, size, block.data())) << name;
        void* p;
        UINT len;
        ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &p, &len));
        ASSERT_GE(len, 4u);
        EXPECT_EQ(static_cast<WORD*>(p)[0], GetSystemDefaultUILanguage()) << name;
        EXPECT_EQ(static_cast<WORD*>(p)[1], 1200) << name;
        ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &p, &len));
        OSVERSIONINFOA os{};
        // GetVersionExA needs the structure size filled in before the call.
        os.dwOSVersionInfoSize = sizeof os;
        ASSERT_TRUE(GetVersionExA(&os));
        // Major goes in the high word and minor in the low one: 10.0 would be 0x000A0000.
        EXPECT_EQ(static_cast<VS_FIXEDFILEINFO*>(p)->dwFileVersionMS,
                  (os.dwMajorVersion << 16) | os.dwMinorVersion);
    }
}

// Puts a real library under three system names, then loads them bare, in other case, without
// extension and by full path. Each load must give the layer's own module, which exports
// GetFileVersionInfoA even under a name like wsock32.dll.
TEST_F(ResourcesErrors, SystemLibrariesNeverLoadAPlantedFile) {
    const std::string sys = root_.host("C:\\Windows\\System32");
    fs::create_directories(sys);
    for (const char* name : {"wsock32.dll", "shfolder.dll", "sporder.dll"})
        fs::copy_file(testsupport::tests_bin_dir() + "/testlibs/tinylib.dll", sys + "/" + name);
    for (const char* name :
         {"wsock32.dll", "SHFOLDER.dll", "sporder", "C:\\Windows\\System32\\shfolder.dll",
          "C:\\Windows\\SysWOW64\\wsock32.dll"}) {
        HMODULE m = LoadLibraryA(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(GetProcAddress(m, "Tiny_Answer"), nullptr) << name; // not the planted file
        EXPECT_NE(GetProcAddress(m, "GetFileVersionInfoA"), nullptr) << name; // the layer's
        FreeLibrary(m);
    }
}

TEST_F(ResourcesErrors, TheSectionSurvivesStrip) {
    const std::string out = root_.path() + "/stripped.dll";
    // readelf runs only if strip succeeded, and the status of grep becomes that of the whole
    // command, so 0 means the section is still in the stripped file.
    const std::string cmd = "strip --strip-all -o '" + out + "' '" + testsupport::tests_bin_dir() +
                            "/testlibs/rescode.dll' && " + "readelf -S '" + out +
                            "' | grep -q '\\.wlrsrc'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

} // namespace
