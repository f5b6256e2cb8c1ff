// The file kinds: the factory's choice of variant, naming, detection of the test patterns in
// real files, containers and their member search, the mail-store file and the boot sector.
#include "objects/file_kinds.h"
#include "objects_fixture.h"

namespace {

using namespace objtest;

// Stored under option 1 before analysing content that holds a test pattern. With it set, the tests
// expect Analyse to return 0 while State still tells 4098, so a detection is a result here and not
// an error.
constexpr int32_t kIgnoreAction = 1;

class FileKindsTest : public ObjectsTest {};

// Each row overrides what the opened file says about itself: slot 4 carries the container mark and
// slot 0 the format number, while the selector goes straight to the factory. The file is the same
// clean.txt throughout, so the variant can depend only on these three inputs. For example,
// container 0 with format 104 gives a compressed file of kind 0x30002, and format 47 with selector
// 1 gives a plain file of kind 0x40004.
TEST_F(FileKindsTest, FactoryChoosesTheVariantFromTheContent) {
    struct Case {
        int container, format, selector;
        uint32_t kind, flag2;
        const char* variant;
    } cases[] = {
        {1, 0, 0, 0x30002, 1, "compressed"},   {0, 104, 0, 0x30002, 1, "compressed"},
        {1, 105, 1, 0x30002, 1, "compressed"}, {0, 105, 0, 0x30002, 1, "mail store"},
        {0, 0, 0, 0x30001, 0, "plain"},        {0, 47, 1, 0x40004, 0, "plain"},
    };
    for (const Case& c : cases) {
        EA_WORD vf = Open("C:\\Data\\clean.txt");
        InfoInt(vf, 4, c.container);
        InfoInt(vf, 0, c.format);
        AnalizablePtr o = CreateFileAnalizable(vf, *session_, *notifier_, nullptr,
                                               objclass::kDiskFile, 9, c.selector);
        ASSERT_NE(o, nullptr);
        // The factory returns a base pointer, so the variant is read from the dynamic type. The
        // first cast that succeeds gives the label; with plain tried last, a more specific match
        // is not hidden by it.
        std::string variant = dynamic_cast<CompressedFile*>(o.get())  ? "compressed"
                              : dynamic_cast<MailStoreFile*>(o.get()) ? "mail store"
                              : dynamic_cast<PlainFile*>(o.get())     ? "plain"
                                                                      : "?";
        EXPECT_EQ(variant, c.variant) << c.container << " " << c.format;
        EXPECT_EQ(o->Info().kind, c.kind);
        EXPECT_EQ(o->Info().kindData.file.flag1, 0u);
        EXPECT_EQ(o->Info().kindData.file.flag2, c.flag2);
        // The 9 handed to the factory comes back as the origin, except for the mail store, which
        // reports 0.
        EXPECT_EQ(o->Info().origin, variant == "mail store" ? 0u : 9u);
        EXPECT_EQ(o->GetFileKind(), c.format == 47 ? 2 : 0);
        EXPECT_EQ(o->GetCounterBase(), 123u);
        EXPECT_EQ(o->GetObjectAnswers(), 0xFFu);
    }
}

TEST_F(FileKindsTest, NamesComeFromTheContentAndMailPathsLoseTheLongPrefix) {
    struct Case {
        int selector;
        const char* path;
        const char* named;
        const char* member;
    } cases[] = {
        {1, "\\\\?\\C:\\Mail\\a.txt", "C:\\Mail\\a.txt", nullptr},
        {1, "\\??\\C:\\Mail\\b.txt", "C:\\Mail\\b.txt", nullptr},
        {0, "\\\\?\\C:\\Mail\\a.txt", "\\\\?\\C:\\Mail\\a.txt", nullptr},
        {0, "C:\\Data\\pack.zip[\\inner\\x.com]", "C:\\Data\\pack.zip[\\inner\\x.com]",
         "inner\\x.com"},
    };
    for (const Case& c : cases) {
        EA_WORD vf = Open("C:\\Data\\clean.txt");
        InfoText(vf, 2, c.path);
        AnalizablePtr o = CreateFileAnalizable(vf, *session_, *notifier_, nullptr,
                                               objclass::kMailAttachment, 0, c.selector);
        EXPECT_STREQ(o->Info().path, c.named);
        EXPECT_STREQ(o->Info().ansiPath, c.named);
        EXPECT_STREQ(o->Info().name, "clean.txt");
        if (c.member)
            EXPECT_STREQ(o->Info().memberPath, c.member);
        else
            EXPECT_EQ(o->Info().memberPath, nullptr);
        EXPECT_EQ(o->GetCounterBase(), 3u); // not a disk file
        EXPECT_EQ(o->GetReportCategory(), 2u);
    }
}

// State and the report must agree: a pattern gives 4098 with one name in the chain, a clean file
// 4097 with a count of 0 and an empty chain.
TEST_F(FileKindsTest, TestPatternsAreDetectedAndACleanFileIsReportedClean) {
    Set(1, kIgnoreAction);
    struct Case {
        const char* file;
        int32_t state;
        std::vector<std::string> chain;
    } cases[] = {
        {"C:\\Data\\eicar.com", 4098, {testpatterns::kNameTestFile}},
        {"C:\\Data\\one.txt", 4098, {testpatterns::kNameOne}},
        {"C:\\Data\\clean.txt", 4097, {}},
    };
    for (const Case& c : cases) {
        // The reports gather in the fixture, so they are cleared for each file; otherwise the
        // second case would find two reports where exactly one is expected.
        seen_ = Seen{};
        AnalizablePtr o = CreateFileAnalizable(Open(c.file), *session_, *notifier_, nullptr,
                                               objclass::kDiskFile, 0, 0);
        EXPECT_EQ(o->Analyse(), 0) << c.file;
        EXPECT_EQ(o->State(), c.state) << c.file;
        ASSERT_EQ(seen_.reports.size(), 1u) << c.file;
        EXPECT_EQ(seen_.reports[0].result, uint32_t(c.state));
        EXPECT_EQ(seen_.reports[0].count, c.chain.size());
        EXPECT_EQ(seen_.reports[0].chain, c.chain);
        EXPECT_EQ(seen_.reports[0].path, c.file);
        EXPECT_EQ(seen_.reports[0].error, 0u);
    }
}

// Two options govern the search, each for its own reason to count as compressed. Option 1804
// decides for format 104, option 1025 for a file marked as a container. The last row shows that
// they do not stand in for each other: a container with 1804 on and 1025 off is not searched.
TEST_F(FileKindsTest, MembersAreLookedForOnlyWhenTheOptionsAsk) {
    session_->Fss();
    struct Case {
        int open, open104, format;
        int searches;
    } cases[] = {{0, 1, 104, 1}, {0, 0, 104, 0}, {1, 0, 0, 1}, {0, 1, 0, 0}};
    for (const Case& c : cases) {
        Set(1025, uintptr_t(c.open));
        Set(1804, uintptr_t(c.open104));
        // The call count is reset for each row so that it covers one analysis. Without this the
        // third row would read 2 instead of 1.
        Control("vrxfss.dll", "vrxfss_TestControl", STANDIN_RESET, nullptr);
        EA_WORD vf = Open("C:\\Data\\clean.txt");
        // The container mark is left off for format 104, so each row has a single reason for being
        // compressed and the options can be told apart.
        InfoInt(vf, 4, c.format == 104 ? 0 : 1);
        InfoInt(vf, 0, c.format);
        AnalizablePtr o =
            CreateFileAnalizable(vf, *session_, *notifier_, nullptr, objclass::kDiskFile, 0, 0);
        ASSERT_NE(dynamic_cast<CompressedFile*>(o.get()), nullptr);
        EXPECT_EQ(o->Analyse(), 0);
        // The result is clean in every row, searched or not, so the call count below is what tells
        // the rows apart.
        EXPECT_EQ(o->State(), 4097);
        EXPECT_EQ(
            Control("vrxfss.dll", "vrxfss_TestControl", STANDIN_CALL_COUNT, "FSSFindFirstPacked"),
            c.searches)
            << c.open << " " << c.open104 << " " << c.format;
    }
}

// The option value doubles as the expected number of searches: 1 gives one FSSFindFirstADS call, 0
// gives none.
TEST_F(FileKindsTest, AlternateStreamsAreLookedForOnlyWithTheOption) {
    session_->Fss();
    for (int on : {1, 0}) {
        Set(1045, uintptr_t(on));
        Control("vrxfss.dll", "vrxfss_TestControl", STANDIN_RESET, nullptr);
        AnalizablePtr o = CreateFileAnalizable(Open("C:\\Data\\clean.txt"), *session_, *notifier_,
                                               nullptr, objclass::kDiskFile, 0, 0);
        EXPECT_EQ(o->Analyse(), 0);
        EXPECT_EQ(
            Control("vrxfss.dll", "vrxfss_TestControl", STANDIN_CALL_COUNT, "FSSFindFirstADS"), on);
    }
}

// Format 105 makes a mail store out of the clean file. With option 1030 on, the object asks for
// exclusive access and Analyse returns 0x2000007E, which is also passed on as a single event with
// code 4. With the option off, the same file is analysed and ends clean with 4097.
TEST_F(FileKindsTest, MailStoreFilesAnswerNotAvailableWhileTheyAreToBeOpened) {
    for (int open : {1, 0}) {
        seen_ = Seen{};
        Set(1030, uintptr_t(open));
        EA_WORD vf = Open("C:\\Data\\clean.txt");
        InfoInt(vf, 0, 105);
        AnalizablePtr o =
            CreateFileAnalizable(vf, *session_, *notifier_, nullptr, objclass::kDiskFile, 0, 0);
        ASSERT_NE(dynamic_cast<MailStoreFile*>(o.get()), nullptr);
        EXPECT_EQ(o->NeedsExclusiveAccess(), open == 1);
        if (open) {
            EXPECT_EQ(o->Analyse(), 0x2000007E);
            EXPECT_EQ(seen_.events, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 0x2000007E}}));
        } else {
            EXPECT_EQ(o->Analyse(), 0);
            EXPECT_EQ(o->State(), 4097);
        }
    }
}

// Drive numbers count from 0 for A, so 2 is C, and 30 lies past Z and becomes a question mark. A
// format is applied when it holds one %s, with %% allowed beside it: "100%% %s" for drive 3 gives
// "100% D:". An empty format, another conversion such as %d or %n, or a second %s falls back to
// the bare drive name.
TEST_F(FileKindsTest, BootSectorNamesAndActions) {
    struct Case {
        int drive;
        const char* format;
        const char* name;
    } cases[] = {
        {0, "", "A:"},     {2, "", "C:"},   {2, "Drive %s", "Drive C:"}, {3, "100%% %s", "100% D:"},
        {2, "%s%n", "C:"}, {2, "%d", "C:"}, {2, "%s and %s", "C:"},      {30, "", "?:"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BootSectorAnalizable::DriveName(c.drive, c.format), c.name) << c.format;

    // The last argument is the drive number, so 2 must show up as C: in both name and path,
    // whatever file was opened.
    AnalizablePtr o = CreateBootSectorAnalizable(Open("C:\\Data\\clean.txt"), *session_, *notifier_,
                                                 nullptr, objclass::kProcessFile, 0, 2);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Info().kind, 0x10001u);
    EXPECT_STREQ(o->Info().name, "C:");
    EXPECT_STREQ(o->Info().path, "C:");
    EXPECT_EQ(o->GetCounterBase(), 33u);
    EXPECT_EQ(o->GetObjectAnswers(), 0x09u);
    // The boot sector answers false to deletion, quarantine and disinfection, even when asked with
    // an empty malware pointer.
    MalwarePtr none;
    EXPECT_FALSE(o->Delete(none, false));
    EXPECT_FALSE(o->MoveToQuarantine(none));
    EXPECT_FALSE(o->Disinfect(none, false));
    EXPECT_EQ(o->Analyse(), 0);
    EXPECT_EQ(o->State(), 4097);
}

// A zip archive of two stored members: the test file and a clean text.
std::string TwoMembers() {
    // The first archive is cut where its central directory begins, so its local entry runs
    // straight into the second archive. The stored name uses a slash, but the archive test expects
    // the member to be reported with backslashes.
    std::string a = testpatterns::zip_store("inner/a.com", testpatterns::test_file());
    std::string b = testpatterns::zip_store("b.txt", "nothing here");
    // Local headers of both, one after the other (the walk reads local headers only).
    return a.substr(0, a.find("PK\x01\x02")) + b;
}

TEST_F(FileKindsTest, MembersOfAnArchiveAreAnalysedAndMergedIntoTheContainer) {
    Set(1, kIgnoreAction);
    Put("C:\\Data\\pack.zip", TwoMembers());
    EA_WORD vf = Open("C:\\Data\\pack.zip");
    InfoInt(vf, 4, 1); // the layer reports a container
    AnalizablePtr o =
        CreateFileAnalizable(vf, *session_, *notifier_, nullptr, objclass::kDiskFile, 0, 0);
    ASSERT_NE(dynamic_cast<CompressedFile*>(o.get()), nullptr);
    EXPECT_EQ(o->Analyse(), 0);
    // The container itself ends as 4098 because the state of its infected member is merged into
    // it, although b.txt is clean.
    EXPECT_EQ(o->State(), 4098);
    std::vector<std::string> paths;
    for (const Report& r : seen_.reports)
        paths.push_back(r.path);
    // The container is reported first, then its members in archive order. The assertion stops the
    // test on a mismatch, so the indexes used below exist.
    ASSERT_EQ(paths,
              (std::vector<std::string>{"C:\\Data\\pack.zip", "C:\\Data\\pack.zip[\\inner\\a.com]",
                                        "C:\\Data\\pack.zip[\\b.txt]"}));
    EXPECT_EQ(seen_.reports[1].kind, 0x30003u);
    EXPECT_EQ(seen_.reports[1].result, 4098u);
    EXPECT_EQ(seen_.reports[1].chain, std::vector<std::string>{testpatterns::kNameTestFile});
    EXPECT_EQ(seen_.reports[2].result, 4097u);
    EXPECT_EQ(seen_.reports[2].count, 0u);
}

TEST_F(FileKindsTest, WithANameHintOnlyThatMemberIsAnalysed) {
    Set(1, kIgnoreAction);
    Put("C:\\Data\\pack.zip", TwoMembers());
    EA_WORD vf = Open("C:\\Data\\pack.zip");
    InfoInt(vf, 4, 1);
    // The hint is the full bracketed path of the member. The infected a.com and the container then
    // produce no report, which leaves a single one for b.txt.
    AnalizablePtr o = CreateFileAnalizable(vf, *session_, *notifier_, nullptr, objclass::kDiskFile,
                                           0, 0, "C:\\Data\\pack.zip[\\b.txt]");
    EXPECT_EQ(o->Analyse(), 0);
    ASSERT_EQ(seen_.reports.size(), 1u);
    EXPECT_EQ(seen_.reports[0].path, "C:\\Data\\pack.zip[\\b.txt]");
    EXPECT_EQ(seen_.reports[0].result, 4097u);
}

} // namespace
