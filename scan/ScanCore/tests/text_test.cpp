// The text and system helpers: code-page conversions of lists, paths in a double-byte page,
// readable-text probes at a page edge, the facts kept per process, temporary files and the
// mail-client check over registry fixtures.
#include "core/text.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace scancore;
using namespace std::string_literals;

namespace {

// Checks text conversion, path joining, memory probing and system queries against a temporary
// machine root whose registry and files each test prepares. Several of the queried facts are kept
// for the whole process, so the fixture forgets them before and after each test, and tests that
// change the registry midway do so again. The usual order is to write the fixture value, forget
// the old facts, then query. The mail-client cases go further and build a new root for each row of
// their table.
constexpr char kIdentity[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\";
constexpr char kWinLayer[] = "HKLM\\SYSTEM\\WinLayer";

// The root is a member, so it exists before SetUp and outlasts TearDown. Forgetting at both ends
// keeps facts from one test's root out of the next.
class TextTest : public ::testing::Test {
protected:
    void SetUp() override { ForgetSystemFacts(); }
    void TearDown() override { ForgetSystemFacts(); }
    testsupport::TempRoot root;
};

TEST_F(TextTest, ConversionsKeepEveryStringOfAList) {
    // In the default page 0xE9 is e-acute, which UTF-8 writes as the two bytes C3 A9.
    EXPECT_EQ(ToUtf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(FromUtf8("caf\xC3\xA9"), "caf\xE9");
    EXPECT_EQ(ToUtf8(""), "");
    // A double-NUL list: each string converted, the separators and the final empty one kept.
    EXPECT_EQ(ToUtf8("\xE9t\xE9\0a\0\0"s), "\xC3\xA9t\xC3\xA9\0a\0\0"s);
    // The s suffix matters: it makes a std::string that includes the embedded NULs, where a plain
    // literal would end at the first one.
    EXPECT_EQ(FromUtf8("\xC3\xA9\0\0"s), "\xE9\0\0"s);
    // A string that does not decode is kept as it was; its neighbours are still converted.
    EXPECT_EQ(ToUtf8("\xFF\xFE\0\xC3\xA9\0\0"s, CP_UTF8), "\xFF\xFE\0\xC3\xA9\0\0"s);
    // C3 starts a two-byte sequence, but "(" (0x28) cannot continue it, so the whole string comes
    // back unchanged.
    EXPECT_EQ(FromUtf8("ok \xC3("), "ok \xC3(");
    // OEM page 850: e-acute is 0x82 there.
    EXPECT_EQ(ToUtf8("\x82", CP_OEMCP), "\xC3\xA9");
}

TEST_F(TextTest, PathsJoinWithOneBackslash) {
    struct Case {
        const char* a;
        const char* b;
        const char* joined;
    } cases[] = {
        {"C:", "file.txt", "C:\\file.txt"},
        {"C:\\", "file.txt", "C:\\file.txt"},
        {"C:\\dir", "sub\\f", "C:\\dir\\sub\\f"},
        {"", "name", ""},
        {"C:\\dir", "", "C:\\dir"},
    };
    // The table fixes two edge cases: an empty first part gives an empty result instead of a
    // relative name, and an empty second part adds no trailing backslash.
    for (const Case& c : cases)
        EXPECT_EQ(JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
    EXPECT_EQ(AppendBackslash("C:\\dir"), "C:\\dir\\");
    EXPECT_EQ(AppendBackslash("C:\\dir\\"), "C:\\dir\\");
    // Unlike JoinPath, AppendBackslash turns empty input into a lone backslash.
    EXPECT_EQ(AppendBackslash(""), "\\");
}

TEST_F(TextTest, BackslashAsTrailByteOfADoubleByteCharacterIsNoSeparator) {
    // The code page has to be in the registry before the first conversion or path call, so that
    // the page in force is 932.
    testsupport::reg_sz(std::string(kIdentity) + "Nls\\CodePage", "ACP", "932");
    // 0x95 0x5C is one Shift-JIS character whose second byte is the backslash's code.
    EXPECT_EQ(AppendBackslash("C:\\\x95\x5C"), "C:\\\x95\x5C\\");
    // Here the last byte is a real backslash after the complete character, so nothing is added.
    EXPECT_EQ(AppendBackslash("C:\\\x95\x5C\\"), "C:\\\x95\x5C\\");
}

TEST_F(TextTest, TextValidityStopsAtTheFirstUnreadableByte) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Two neighbouring pages are mapped and the second is made unreadable, so a read even one byte
    // past the first page would fault.
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* base = static_cast<char*>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    char* tail = base + page - 4;
    memcpy(tail, "abc", 4); // "abc\0" ends right at the unreadable page
    EXPECT_TRUE(IsTextValid(tail, 4));
    // The limit reaches far beyond the readable page, but the probe has to stop at the NUL in the
    // fourth byte.
    EXPECT_TRUE(IsTextValid(tail, MAX_PATH));
    // Only "abc" lies within three bytes, so no terminator is found and the text is invalid
    // although all of it is readable.
    EXPECT_FALSE(IsTextValid(tail, 3));
    memcpy(tail, "abcd", 4); // no terminator before the unreadable page
    // The fifth byte is on the protected page. The probe must answer false there rather than crash
    // the process.
    EXPECT_FALSE(IsTextValid(tail, MAX_PATH));
    EXPECT_FALSE(IsTextValid(nullptr));
    munmap(map, 2 * page);
}

TEST_F(TextTest, ComputerNameFailureIsKeptForTheProcess) {
    const std::string key = std::string(kIdentity) + "ComputerName\\ComputerName";
    testsupport::reg_sz(key, "ComputerName", std::string(200, 'N')); // longer than 127
    EXPECT_EQ(ComputerName(), "<UNKNOWN>");
    testsupport::reg_sz(key, "ComputerName", "HOST");
    // The registry now holds a usable name, yet the earlier failure is still answered; only
    // ForgetSystemFacts leads to a new read.
    EXPECT_EQ(ComputerName(), "<UNKNOWN>");
    ForgetSystemFacts();
    EXPECT_EQ(ComputerName(), "HOST");
    EXPECT_EQ(CurrentProcessId(), GetCurrentProcessId());
    EXPECT_NE(UserName(), "");
}

TEST_F(TextTest, PlatformAndBitnessComeFromTheMachine) {
    EXPECT_TRUE(IsNtPlatform());
    EXPECT_FALSE(Is64BitSystem()); // the seeded machine is 32-bit
    // Bitness has just been asked for and kept, so without this the new architecture value would
    // not be seen.
    ForgetSystemFacts();
    testsupport::reg_sz(std::string(kIdentity) + "Session Manager\\Environment",
                        "PROCESSOR_ARCHITECTURE", "AMD64");
    EXPECT_TRUE(Is64BitSystem());
    ForgetSystemFacts();
    // Before NT 5.1 the system has no GetNativeSystemInfo: not 64-bit.
    testsupport::reg_sz("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion",
                        "5.0");
    // The AMD64 value is still in the registry, so the false answer comes from the version 5.0
    // alone.
    EXPECT_FALSE(Is64BitSystem());
    ForgetSystemFacts();
    testsupport::reg_dword(kWinLayer, "PlatformId", 1);
    EXPECT_FALSE(IsNtPlatform());
}

TEST_F(TextTest, ErrorTextNamesTheCode) {
    // rfind with position 0 tests for a prefix. The system's wording after the code is left open,
    // as it may differ.
    EXPECT_EQ(Win32ErrorText(2).rfind("Error: 2: ", 0), 0u) << Win32ErrorText(2);
    // 0x7ffffff1 is 2147483633 in decimal. With no system text for the code, the result ends after
    // the number, without a second colon.
    EXPECT_EQ(Win32ErrorText(0x7ffffff1), "Error: 2147483633");
}

TEST_F(TextTest, TemporaryFilesAreMadeWithThePrefix) {
    // A folder whose name is not ASCII: the file name must come back as the file made.
    const std::string folder = "C:\\Temp\\d\xC3\xA9p\xC3\xB4t"; // UTF-8
    // CreateDirectoryA makes one level at a time, so the parent has to come first.
    ASSERT_TRUE(CreateDirectoryA("C:\\Temp", nullptr));
    // The folder is held as UTF-8, while the A functions take the ANSI page, hence the conversion
    // here and for the attribute check below.
    ASSERT_TRUE(CreateDirectoryA(FromUtf8(folder).c_str(), nullptr));
    std::string name;
    ASSERT_TRUE(TempFileIn(folder, name));
    const size_t slash = name.rfind('\\');
    ASSERT_NE(slash, std::string::npos);
    // The returned name has to be UTF-8 like the folder passed in; an ANSI result would differ in
    // the accented letters.
    EXPECT_EQ(name.substr(0, slash), folder);
    EXPECT_EQ(name.compare(slash + 1, 3, "qmc"), 0) << name;
    EXPECT_NE(GetFileAttributesA(FromUtf8(name).c_str()), INVALID_FILE_ATTRIBUTES) << name;
    EXPECT_FALSE(TempFileIn("C:\\Temp\\missing", name));

    std::string utf8, ansi;
    ASSERT_TRUE(TempFile(utf8, ansi));
    // The two outputs name the same file, one in each encoding.
    EXPECT_EQ(ansi, FromUtf8(utf8));
    EXPECT_NE(GetFileAttributesA(ansi.c_str()), INVALID_FILE_ATTRIBUTES) << ansi;
}

TEST_F(TextTest, ModuleFolderEndsWithABackslash) {
    std::string folder;
    ASSERT_TRUE(ModuleFolder(nullptr, folder));
    EXPECT_EQ(folder.back(), '\\');
    char program[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    // A null module stands for the running program, so its full path has to begin with the folder
    // returned.
    EXPECT_EQ(std::string(program).rfind(folder, 0), 0u);
}

TEST_F(TextTest, MapiIsPresentWhenItsLibraryLoads) {
    EXPECT_FALSE(MapiPresent());
    const std::string system = "C:\\Windows\\System32\\";
    std::filesystem::create_directories(root.host(system));
    // Any loadable library will do, so one from the build is copied under the MAPI name.
    std::filesystem::copy_file(testsupport::build_bin_dir() + "/qmspa.dll",
                               root.host(system + "MAPI32.dll"));
    // The facts are not forgotten in between, so this also shows that the earlier negative answer
    // was not kept.
    EXPECT_TRUE(MapiPresent());
}

// Registry fixtures of the mail-client check: Exchange client values and Office versions.
struct Office {
    const char* version;
    bool firstRun;
    const char* installPath; // null: no value
    bool namespaces;
};

// Writes only the values the row asks for. For version 12.0 the install path goes to the
// Outlook\InstallRoot key below Office\12.0.
void InstallOffice(const Office& o) {
    const std::string base =
        std::string("HKLM\\SOFTWARE\\Microsoft\\Office\\") + o.version + "\\Outlook\\";
    if (o.firstRun)
        testsupport::reg_dword(base + "setup", "First-Run", 1);
    if (o.installPath)
        testsupport::reg_sz(base + "InstallRoot", "Path", o.installPath);
    if (o.namespaces)
        testsupport::reg_sz(base + "Namespaces", "MAPI", "1");
}

TEST_F(TextTest, MailClientReadyNeedsExchangeValuesAndAnInstalledOutlook) {
    struct Case {
        const char* name;
        bool exchange;
        std::vector<Office> offices;
        bool mailSupport;
        bool ready;
    } cases[] = {
        {"no exchange values", false, {{"12.0", true, "C:\\Office", false}}, false, false},
        {"outlook 12", true, {{"12.0", true, "C:\\Office", false}}, false, true},
        {"no outlook", true, {}, false, false},
        {"empty install path", true, {{"12.0", true, "", false}}, false, false},
        {"no first run", true, {{"11.0", false, "C:\\Office", false}}, false, false},
        {"outlook 9 without mail support", true, {{"9.0", true, "C:\\O", false}}, false, false},
        {"outlook 9 with mail support", true, {{"9.0", true, "C:\\O", false}}, true, true},
        {"newest wins",
         true,
         {{"9.0", true, "C:\\O", false}, {"11.0", true, "C:\\O", false}},
         false,
         true},
        {"old outlook by namespaces", true, {{"8.0", false, nullptr, true}}, false, true},
        {"namespaces count only below 9", true, {{"10.0", false, nullptr, true}}, false, false},
    };
    // The 9.0 rows differ only in mail support, which decides the result. In "newest wins" that
    // same 9.0 would not be ready alone, but 11.0 beside it is enough.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root per row keeps registry values of earlier rows out, and the facts are
        // forgotten after it is in place so that queries read from it.
        testsupport::TempRoot fresh;
        ForgetSystemFacts();
        if (c.exchange)
            testsupport::reg_sz("HKLM\\Software\\Microsoft\\Exchange\\Client\\Extensions", "Ext",
                                "x");
        for (const Office& o : c.offices)
            InstallOffice(o);
        // Mail support is written under version 9.0 whatever versions the row installs.
        if (c.mailSupport)
            testsupport::reg_dword("HKLM\\SOFTWARE\\Microsoft\\Office\\9.0\\Outlook\\Setup",
                                   "MailSupport", 1);
        EXPECT_EQ(MailClientReady(), c.ready);
    }
}

} // namespace
