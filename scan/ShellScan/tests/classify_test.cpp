// The Explorer extension's decisions without a shell: item kinds by drive class, network
// paths, which objects are offered, and the request a selection becomes.
#include "classify.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace shellscan;

// Drives of the cases: C fixed, D CD-ROM, E removable without floppy media, F floppy, N remote,
// R RAM disk; others unknown. Only C and F hold files.
unsigned FakeType(const std::string& root) {
    static const std::map<char, unsigned> types = {
        {'C', DRIVE_FIXED},  {'D', DRIVE_CDROM},   {'E', DRIVE_REMOVABLE},  {'F', DRIVE_REMOVABLE},
        {'N', DRIVE_REMOTE}, {'R', DRIVE_RAMDISK}, {'X', DRIVE_NO_ROOT_DIR}};
    auto it = root.empty() ? types.end() : types.find(root[0]);
    return it == types.end() ? DRIVE_UNKNOWN : it->second;
}
bool FakeFloppy(char letter) {
    return letter == 'F';
}
bool FakeHolds(const std::string& root) {
    return !root.empty() && (root[0] == 'C' || root[0] == 'F');
}
const DriveProbe kProbe{FakeType, FakeFloppy, FakeHolds};

TEST(ShellScanClassify, KindsByDriveClass) {
    const struct {
        const char* path;
        uint32_t kind;
        unsigned driveClass;
    } cases[] = {
        {"C:\\", kDriveRoot, DRIVE_FIXED},
        {"c:\\", kDriveRoot, DRIVE_FIXED},
        {"C:\\Data\\a.txt", kPathItem, DRIVE_FIXED},
        {"D:\\", kDriveRoot, DRIVE_CDROM},
        {"E:\\", kDriveRoot, kDriveUnknownMedia},
        {"F:\\", kDriveRoot, DRIVE_REMOVABLE},
        {"F:\\x", kPathItem, DRIVE_REMOVABLE},
        {"R:\\", kDriveRoot, DRIVE_RAMDISK},
        {"N:\\share\\f", kPathItem, DRIVE_REMOTE},
        {"X:\\gone", kPathItem, DRIVE_NO_ROOT_DIR},
        {"\\\\server\\share\\f", kPathItem, DRIVE_UNKNOWN},
        {"Q:\\nothing", kUnclassified, DRIVE_UNKNOWN},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(KindOfPath(c.path, kProbe), c.kind);
        EXPECT_EQ(DriveClass(c.path, kProbe), c.driveClass);
    }
}

TEST(ShellScanClassify, OfferedObjects) {
    const struct {
        const char* path;
        bool fileSystem, networkAllowed, accepted, counts;
    } cases[] = {
        {"C:\\a.txt", true, false, true, true},
        {"C:\\a.txt", false, false, false, false}, // not a file-system object
        {"N:\\share\\f", true, false, false, false},
        {"N:\\share\\f", true, true, true, true},
        {"\\\\srv\\s\\f", true, false, false, false},
        {"\\\\srv\\s\\f", true, true, true, true},
        {"Q:\\nothing", true, false, false, false},
        {"C:\\", true, false, true, true},
        // A drive without a disc (or without any file) is accepted but not counted.
        {"D:\\", true, false, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        ScanItem item{KindOfPath(c.path, kProbe), c.path};
        bool accepted = Accepted(item, c.fileSystem, c.networkAllowed, kProbe);
        EXPECT_EQ(accepted, c.accepted);
        if (accepted) {
            EXPECT_EQ(CountsForMenu(item, kProbe), c.counts);
        }
        EXPECT_EQ(IsNetworkPath(c.path, kProbe),
                  c.path[0] == 'N' || std::string(c.path).rfind("\\\\", 0) == 0);
    }
}

std::string FakeShortPath(const WCHAR* name) {
    return std::u16string(name).find(u"nofit") != std::u16string::npos ? std::string()
                                                                       : "C:\\DEMO\\REPORT~1.TXT";
}

// Wide names into the ANSI code page (1252 here): kept, replaced by the short path, refused.
TEST(ShellScanClassify, AnsiFormsOfWideNames) {
    const struct {
        const char16_t* name;
        bool taken;
        const char* ansi;
    } cases[] = {
        {u"C:\\Demo\\a.txt", true, "C:\\Demo\\a.txt"},
        {u"C:\\Demo\\Caf\u00E9.txt", true, "C:\\Demo\\Caf\xE9.txt"},
        // A lost character past the sixth of the last component: the short path.
        {u"C:\\Demo\\Report\u65E5.txt", true, "C:\\DEMO\\REPORT~1.TXT"},
        {u"C:\\\u65E5\\a.txt", true, "C:\\DEMO\\REPORT~1.TXT"},
        // Within the first six: refused, whatever the short path.
        {u"C:\\Demo\\Repor\u65E5.txt", false, ""},
        {u"C:\\Demo\\\u65E5\u672C.txt", false, ""},
        // No short path to fall back on: refused.
        {u"C:\\nofit\\Report\u65E5.txt", false, ""},
    };
    for (const auto& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(AnsiParsingName(c.name, FakeShortPath, &out), c.taken) << c.ansi;
        if (c.taken) {
            EXPECT_EQ(out, c.ansi);
        }
    }
    std::string out;
    EXPECT_FALSE(AnsiParsingName(nullptr, FakeShortPath, &out));
    EXPECT_FALSE(AnsiParsingName(u"C:\\Demo\\Report\u65E5.txt", nullptr, &out));
}

TEST(ShellScanClassify, ItemsKeepSelectionOrderWithoutDuplicates) {
    std::vector<ScanItem> items;
    AddUnique(&items, {kPathItem, "C:\\b"});
    AddUnique(&items, {kPathItem, "C:\\a"});
    AddUnique(&items, {kPathItem, "C:\\b"});
    AddUnique(&items, {kPathItem, "c:\\b"}); // exact comparison: another item
    AddUnique(&items, {kUnclassified, "Q:\\x"});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].path, "C:\\b");
    EXPECT_EQ(items[1].path, "C:\\a");
    EXPECT_EQ(items[2].path, "c:\\b");
}

TEST(ShellScanClassify, RequestsOfSelections) {
    const std::vector<ScanItem> local = {{kPathItem, "C:\\a"}, {kDriveRoot, "C:\\"}};
    ScanPlan plain = BuildPlan(local, false, kProbe);
    EXPECT_EQ(plain.request.windowOption, 2u);
    EXPECT_EQ(plain.request.scanType, 10u);
    EXPECT_EQ(plain.request.hidden, 0u);
    EXPECT_EQ(plain.request.origin, 0u);
    EXPECT_EQ(plain.request.scanId[0], '\0');
    EXPECT_EQ(plain.items.size(), 2u);
    EXPECT_FALSE(plain.wholeComputer);

    // My Computer: the compound item alone, window option 1 and scan type 0.
    ScanPlan computer = BuildPlan(local, true, kProbe);
    EXPECT_TRUE(computer.wholeComputer);
    EXPECT_TRUE(computer.items.empty());
    EXPECT_EQ(computer.request.windowOption, 1u);
    EXPECT_EQ(computer.request.scanType, 0u);

    // My Computer with a network item: that item too, window option 2 and scan type 10.
    std::vector<ScanItem> mixed = local;
    mixed.push_back({kPathItem, "N:\\share\\f"});
    ScanPlan withNetwork = BuildPlan(mixed, true, kProbe);
    ASSERT_EQ(withNetwork.items.size(), 1u);
    EXPECT_EQ(withNetwork.items[0].path, "N:\\share\\f");
    EXPECT_EQ(withNetwork.request.windowOption, 2u);
    EXPECT_EQ(withNetwork.request.scanType, 10u);
}

} // namespace
