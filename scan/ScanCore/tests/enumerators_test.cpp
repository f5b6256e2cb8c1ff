// Walkers over a real folder tree in a temporary machine root: folder walks (recursion, access
// modes, system files, resume points, stop, second passes, exclusive access), named objects,
// drive selection by the root's drive table, whole drives, the whole computer, the walkers
// of the side roads, and the walkers the items create.
#include "walkers_fixture.h"

#include "enumerators/walk_errors.h"
#include "items/item_types.h"

using namespace scancore;
using namespace walkertest;

namespace {

using Paths = std::vector<std::string>;

constexpr uint32_t kBegin = 1;

class Walkers : public WalkerTest {
protected:
    void SetUp() override {
        WalkerTest::SetUp();
        Drive('D', "fixed");
        for (const char* file : {"D:\\Tree\\a.txt", "D:\\Tree\\sub\\c.txt",
                                 "D:\\Tree\\sub\\deeper\\d.txt", "D:\\Tree\\z.txt"})
            Put(file);
        Open();
    }
    Paths WalkFolder(const std::string& path, bool recursive, ResumeRecord* resume = nullptr,
                     bool* result = nullptr) {
        objects_.made.clear();
        FolderEnumerator walker(*session_, *notifier_, nullptr, path, recursive, 7, resume);
        bool r = Walk(walker);
        if (result)
            *result = r;
        return objects_.Paths();
    }
    ResumeRecord Resume(const char* path, uint32_t kind = kResumeFileSystem) {
        ResumeRecord r{1, kind, 0, {}};
        strncpy(r.path, path, sizeof r.path - 1);
        return r;
    }
    // The drive letters of the objects made, in order, each once.
    std::string DrivesWalked() {
        std::string out;
        for (const Made& m : objects_.made)
            if (out.find(m.path[0]) == std::string::npos)
                out += m.path[0];
        return out;
    }
    // Item phases of one item type: "b" for begin, "e" for end.
    std::string Phases(uint32_t type) {
        std::string out;
        for (const Sent& s : caller_.Of(msg::kItemPhase))
            if (s.a == type)
                out += s.b == 1 ? "b" : "e";
        return out;
    }
};

} // namespace

TEST_F(Walkers, FolderTreeAndFlatFolder) {
    FolderEnumerator walker(*session_, *notifier_, nullptr, "D:\\Tree", true, 7, nullptr);
    EXPECT_EQ(walker.ItemCode(), itemcode::kFolder);
    EXPECT_STREQ(walker.GetWalkedName(), "D:\\Tree");
    EXPECT_TRUE(walker.IsRecursive());
    EXPECT_TRUE(Walk(walker));
    // Files of every depth in the walk's order; every object of the file-system class with the
    // walker's object value. The folders are objects only where the virtual-file library serves
    // folders, which the stand-in does not.
    EXPECT_EQ(objects_.Paths(), (Paths{"D:\\Tree\\a.txt", "D:\\Tree\\sub\\c.txt",
                                       "D:\\Tree\\sub\\deeper\\d.txt", "D:\\Tree\\z.txt"}));
    for (const Made& m : objects_.made) {
        EXPECT_EQ(m.objectClass, kFileSystemObject);
        EXPECT_EQ(m.value, 7u);
        EXPECT_EQ(m.access, kReadAccess); // the context value 1 was sent
        EXPECT_FALSE(m.folderMark);
    }
    EXPECT_EQ(session_->LockConfiguration()->LastContextSent(0), 1);
    EXPECT_EQ(WalkFolder("D:\\Tree", false), (Paths{"D:\\Tree\\a.txt", "D:\\Tree\\z.txt"}));
    EXPECT_TRUE(caller_.Errors().empty());
}

// The subsystem's progress reports reach the caller as the item's progress; a caller that
// answers stop to one ends the walk.
TEST_F(Walkers, FolderProgress) {
    WalkFolder("D:\\Tree", true);
    EXPECT_EQ(notifier_->Counters().itemProgress, 100u);

    caller_.answer = [](int message, void* record) {
        return message == msg::kCounters &&
               static_cast<const CountersRecord*>(record)->itemProgress > 0;
    };
    AnalysisNotifier fresh(*session_);
    FolderEnumerator walker(*session_, fresh, nullptr, "D:\\Tree", true, 0, nullptr);
    objects_.made.clear();
    EXPECT_TRUE(Walk(walker));
    EXPECT_EQ(objects_.Paths(), Paths{"D:\\Tree\\a.txt"});
    EXPECT_TRUE(fresh.Stopped());
}

// Without a context value sent (option 1808), the entries after the first are opened for update.
TEST_F(Walkers, AccessModeFollowsTheContextValues) {
    ASSERT_EQ(Set(1808, 1), 0);
    WalkFolder("D:\\Tree", false);
    ASSERT_EQ(objects_.made.size(), 2u);
    EXPECT_EQ(objects_.made[0].access, kReadAccess);
    EXPECT_EQ(objects_.made[1].access, kUpdateAccess);
}

TEST_F(Walkers, MissingFolderIsReportedWithTheSubsystemsError) {
    bool result = false;
    EXPECT_TRUE(WalkFolder("D:\\Missing", true, nullptr, &result).empty());
    EXPECT_TRUE(result);
    EXPECT_EQ(caller_.Errors(), (std::vector<uint32_t>{5})); // not found
}

TEST_F(Walkers, SystemFilesAreSkippedByWalksButNotAsObjects) {
    session_->AddSystemFileUtf8("D:\\Tree\\sub\\c.txt");
    EXPECT_EQ(WalkFolder("D:\\Tree", true),
              (Paths{"D:\\Tree\\a.txt", "D:\\Tree\\sub\\deeper\\d.txt", "D:\\Tree\\z.txt"}));
    objects_.made.clear();
    ObjectEnumerator object(*session_, *notifier_, nullptr, "D:\\Tree\\sub\\c.txt", 3);
    EXPECT_TRUE(Walk(object));
    EXPECT_EQ(objects_.Paths(), (Paths{"D:\\Tree\\sub\\c.txt"}));
}

TEST_F(Walkers, FolderResumePoints) {
    struct Case {
        const char* resume;
        uint32_t kind;
        Paths walked;
        const char* left; // the record's text afterwards
    } cases[] = {
        {"D:\\Tree\\sub\\deeper\\d.txt",
         kResumeFileSystem,
         {"D:\\Tree\\sub\\deeper\\d.txt", "D:\\Tree\\z.txt"},
         "D:\\Tree\\sub\\deeper\\d.txt"},
        // A position that no longer exists falls back to its nearest existing parent folder.
        {"D:\\Tree\\sub\\gone\\x.txt",
         kResumeFileSystem,
         {"D:\\Tree\\sub\\c.txt", "D:\\Tree\\sub\\deeper\\d.txt", "D:\\Tree\\z.txt"},
         "D:\\Tree\\sub\\"},
        // Other kinds of position are not file-system positions.
        {"D:\\Tree\\z.txt",
         1,
         {"D:\\Tree\\a.txt", "D:\\Tree\\sub\\c.txt", "D:\\Tree\\sub\\deeper\\d.txt",
          "D:\\Tree\\z.txt"},
         "D:\\Tree\\z.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resume);
        ResumeRecord resume = Resume(c.resume, c.kind);
        EXPECT_EQ(WalkFolder("D:\\Tree", true, &resume), c.walked);
        EXPECT_STREQ(resume.path, c.left);
    }
}

TEST_F(Walkers, StopEndsTheWalk) {
    objects_.scripts["d:\\tree\\sub\\c.txt"].result = code::kStopped;
    bool result = true;
    EXPECT_EQ(WalkFolder("D:\\Tree", true, nullptr, &result),
              (Paths{"D:\\Tree\\a.txt", "D:\\Tree\\sub\\c.txt"}));
    EXPECT_FALSE(result);

    // A caller that asks to stop while an object is analysed ends the walk before the next
    // object; the walker itself has completed what it began.
    objects_.scripts.clear();
    objects_.scripts["d:\\tree\\a.txt"].callerStops = true;
    caller_.answer = [](int message, void*) { return message == msg::kEvent ? 1 : 0; };
    EXPECT_EQ(WalkFolder("D:\\Tree", true, nullptr, &result), Paths{"D:\\Tree\\a.txt"});
    EXPECT_TRUE(notifier_->Stopped());
    EXPECT_TRUE(result);
}

TEST_F(Walkers, SecondPassAndExclusiveAccess) {
    // A second pass asked for by an object analyses its pending name for update after the walk
    // moved on.
    objects_.scripts["d:\\tree\\a.txt"].secondPass = "D:\\Tree\\z.txt";
    WalkFolder("D:\\Tree", false);
    ASSERT_EQ(objects_.Paths(), (Paths{"D:\\Tree\\a.txt", "D:\\Tree\\z.txt", "D:\\Tree\\z.txt"}));
    EXPECT_EQ(objects_.made[1].access, kUpdateAccess);
    EXPECT_EQ(objects_.made[2].access, kReadAccess);

    // An object that needs the entry for itself: the walk moves on first and skips nothing.
    objects_.scripts.clear();
    objects_.scripts["d:\\tree\\sub\\c.txt"].exclusive = true;
    EXPECT_EQ(WalkFolder("D:\\Tree", true),
              (Paths{"D:\\Tree\\a.txt", "D:\\Tree\\sub\\c.txt", "D:\\Tree\\sub\\deeper\\d.txt",
                     "D:\\Tree\\z.txt"}));
}

TEST_F(Walkers, NamedObjects) {
    ObjectEnumerator none(*session_, *notifier_, nullptr, "", 0);
    EXPECT_TRUE(Walk(none));
    EXPECT_TRUE(objects_.made.empty());

    objects_.scripts["d:\\tree\\a.txt"].secondPass = "D:\\Tree\\z.txt";
    ObjectEnumerator object(*session_, *notifier_, nullptr, "D:\\Tree\\a.txt", 9, "second");
    EXPECT_EQ(object.ItemCode(), itemcode::kObject);
    EXPECT_TRUE(Walk(object));
    ASSERT_EQ(objects_.Paths(), (Paths{"D:\\Tree\\a.txt", "D:\\Tree\\z.txt"}));
    EXPECT_EQ(objects_.made[0].access, kReadAccess);
    EXPECT_EQ(objects_.made[1].access, kUpdateAccess);
    EXPECT_EQ(objects_.made[1].value, 9u);

    // A file that cannot be opened is reported with the layer's last error and skipped.
    objects_.made.clear();
    ObjectEnumerator missing(*session_, *notifier_, nullptr, "D:\\Tree\\gone.txt", 0);
    EXPECT_TRUE(Walk(missing));
    EXPECT_TRUE(objects_.made.empty());
    EXPECT_EQ(caller_.Errors().size(), 1u);

    // Acting on a late result: the object gets the class of the result.
    KnownResult known;
    known.kind = 0x80000001;
    ObjectEnumerator late(*session_, *notifier_, nullptr, "D:\\Tree\\z.txt", 0);
    late.SetKnownResult(known);
    objects_.scripts["d:\\tree\\z.txt"].result = code::kStopped;
    EXPECT_FALSE(Walk(late));
    ASSERT_EQ(objects_.made.size(), 1u);
    EXPECT_EQ(objects_.made[0].objectClass, 0x80000001u);
}

// The drives a set walks come from the root's drive table.
TEST_F(Walkers, DriveSelection) {
    Drive('E', "removable");
    Drive('N', "remote");
    Drive('R', "cdrom");
    Drive('U', "unknown");
    for (char letter : {'E', 'N', 'R', 'U'})
        Put(std::string(1, letter) + ":\\f.txt");
    Put("C:\\f.txt");
    struct Case {
        const char* what;
        UINT type;
        bool network;
        const char* walked;
    } cases[] = {
        {"fixed drives", DRIVE_FIXED, false, "CD"},
        {"all drives", 0, false, "CDERU"},
        {"all drives with network drives", 0, true, "CDENRU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Set(1028, c.network), 0);
        objects_.made.clear();
        caller_.Clear();
        DrivesByTypeEnumerator drives(*session_, *notifier_, nullptr, c.type, false, 0, nullptr);
        EXPECT_EQ(drives.ItemCode(), itemcode::kAllDrives);
        EXPECT_TRUE(Walk(drives));
        EXPECT_EQ(DrivesWalked(), c.walked);
        size_t n = strlen(c.walked);
        std::string each;
        for (size_t i = 0; i < n; ++i)
            each += "be";
        EXPECT_EQ(Phases(itemcode::kBootSector), each);
        EXPECT_EQ(Phases(itemcode::kFolder), each);
    }
    // Boot sectors of the removable drives only: no folder walk.
    caller_.Clear();
    objects_.made.clear();
    DrivesByTypeEnumerator boot(*session_, *notifier_, nullptr, DRIVE_REMOVABLE, true, 0, nullptr);
    EXPECT_TRUE(Walk(boot));
    EXPECT_EQ(Phases(itemcode::kBootSector), "be");
    EXPECT_EQ(Phases(itemcode::kFolder), "");
    EXPECT_TRUE(objects_.made.empty()); // the stand-in serves no boot sectors
}

TEST_F(Walkers, DriveResumePoints) {
    Drive('E', "removable");
    Put("C:\\f.txt");
    Put("E:\\f.txt");
    Drive('F', "fixed");
    Put("F:\\f.txt");
    // On a fixed drive: the drives before it are skipped, the walk of D resumes at z.txt and the
    // later drives are walked whole.
    ResumeRecord onD = Resume("d:\\Tree\\z.txt");
    DrivesByTypeEnumerator fixed(*session_, *notifier_, nullptr, DRIVE_FIXED, false, 0, &onD);
    EXPECT_TRUE(Walk(fixed));
    EXPECT_EQ(objects_.Paths(), (Paths{"D:\\Tree\\z.txt", "F:\\f.txt"}));
    // On a drive that is not fixed: ignored, the walk starts at the first drive.
    objects_.made.clear();
    ResumeRecord onE = Resume("E:\\f.txt");
    DrivesByTypeEnumerator again(*session_, *notifier_, nullptr, DRIVE_FIXED, false, 0, &onE);
    EXPECT_TRUE(Walk(again));
    EXPECT_EQ(DrivesWalked(), "CDF");
}

TEST_F(Walkers, StopDuringADriveWalk) {
    Drive('F', "fixed");
    Put("F:\\f.txt");
    Put("C:\\f.txt");
    objects_.scripts["d:\\tree\\a.txt"].result = code::kStopped;
    DrivesByTypeEnumerator drives(*session_, *notifier_, nullptr, DRIVE_FIXED, false, 0, nullptr);
    EXPECT_FALSE(Walk(drives));
    EXPECT_EQ(DrivesWalked(), "CD");
    // The drive after the stop still has its phases, but is not walked.
    EXPECT_EQ(Phases(itemcode::kBootSector), "bebebe");
    EXPECT_EQ(Phases(itemcode::kFolder), "bebebe");
}

TEST_F(Walkers, WholeDriveAndBootSector) {
    Put("D:\\top.txt");
    DriveEnumerator drive(*session_, *notifier_, nullptr, 3, true, 4);
    EXPECT_EQ(drive.ItemCode(), itemcode::kDrive);
    EXPECT_STREQ(drive.GetWalkedName(), "D:");
    EXPECT_TRUE(drive.IsRecursive());
    EXPECT_TRUE(Walk(drive));
    EXPECT_EQ(objects_.Paths(), (Paths{"D:\\top.txt", "D:\\Tree\\a.txt", "D:\\Tree\\sub\\c.txt",
                                       "D:\\Tree\\sub\\deeper\\d.txt", "D:\\Tree\\z.txt"}));
    EXPECT_EQ(objects_.made[0].value, 4u);
    EXPECT_TRUE(caller_.Of(msg::kItemPhase).empty()); // its two parts send no phases

    // A boot sector that cannot be opened ends the walker with true and asks nothing.
    Drive('A', "removable");
    BootSectorEnumerator boot(*session_, *notifier_, nullptr, 0, true, 0);
    EXPECT_STREQ(boot.GetWalkedName(), "A:");
    EXPECT_TRUE(Walk(boot));
}

TEST_F(Walkers, WholeComputer) {
    struct Case {
        bool mail;
        std::vector<uint32_t> parts;
        size_t missing; // parts whose library this build lacks
    } cases[] = {
        // The system areas walk their process and registry paths (0x80001).
        {false, {itemcode::kSystemAreas, 0x80001, itemcode::kAllDrives}, 0},
        // No mail client is configured on the machine: no MAPI profiles.
        {true,
         {itemcode::kSystemAreas, 0x80001, itemcode::kAllDrives, itemcode::kMailClientStore,
          itemcode::kNewMailClientStore},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mail);
        ASSERT_EQ(Set(1029, c.mail), 0);
        caller_.Clear();
        objects_.made.clear();
        session_->LockConfiguration()->SetScanScope(0);
        ComputerEnumerator computer(*session_, *notifier_, nullptr, nullptr);
        EXPECT_EQ(computer.ItemCode(), itemcode::kComputer);
        EXPECT_TRUE(Walk(computer));
        EXPECT_EQ(session_->LockConfiguration()->ScanScope(), 1);
        std::vector<uint32_t> parts;
        for (const Sent& s : caller_.Of(msg::kItemPhase))
            if (s.b == kBegin && s.a != itemcode::kBootSector && s.a != itemcode::kFolder)
                parts.push_back(s.a);
        EXPECT_EQ(parts, c.parts);
        EXPECT_EQ(DrivesWalked(), "CD");
        // Every part without its library reports it once.
        EXPECT_EQ(caller_.Errors(), std::vector<uint32_t>(c.missing, kLibraryMissing));
    }
}

// Item types whose walkers need libraries this build lacks: their walkers report the missing
// library with the code each walker reports, and let the run go on.
TEST_F(Walkers, SideRoadWalkers) {
    static char notes[kNotesObjectRecordSize];
    MailClientFolderRecord folder{};
    uint8_t id[] = {0x66, 0x66, 0x66, 0x66, 1, 0, 0, 0, 2,    0,    0,    0,
                    3,    0,    0,    0,    4, 0, 0, 0, 0x66, 0x66, 0x66, 0x66};
    SerializedIds mail{sizeof id, id};
    uint8_t entry[2] = {1, 2};
    MapiEntryIds ids{entry, 2, entry, 2, 0};
    // Magic, two empty texts, an empty folder record, magic.
    uint8_t mapiBytes[28] = {0x66, 0x66, 0x66, 0x66};
    memset(mapiBytes + 24, 0x66, 4);
    SerializedIds mapi{sizeof mapiBytes, mapiBytes};
    AnalizableItemData d{};
    d.size = kItemDataSize;
    d.szPath = "Store";
    d.oeVersion = 4;
    struct Case {
        uint32_t type;
        void* data;
        uint32_t reported;
        uint32_t error = kLibraryMissing;
    } cases[] = {
        {itemcode::kSystemAreas, nullptr, itemcode::kSystemAreas, 0}, // walked: no event
        {itemcode::kMapiProfiles, nullptr, itemcode::kMapiProfiles},
        {itemcode::kMailClientStore, nullptr, itemcode::kMailClientStore},
        {itemcode::kNewMailClientStore, nullptr, itemcode::kMailClientStore},
        {itemcode::kNotes, nullptr, itemcode::kNotes},
        {itemcode::kMapiFolder, &ids, itemcode::kMapiFolder},
        {itemcode::kMapiMessage, &mapi, itemcode::kMapiFolder},
        {itemcode::kMailClientFolder, &folder, itemcode::kMailClientFolder},
        {itemcode::kMailClientMessage, &mail, itemcode::kMailClientFolder},
        {itemcode::kNotesDatabase, notes, itemcode::kNotesDatabase},
        {itemcode::kNotesFolder, notes, itemcode::kNotesFolder},
        // The resident-protection library is not in this library folder.
        {itemcode::kSuspiciousProcesses, nullptr, itemcode::kSuspiciousProcesses, 0x5001},
        {itemcode::kQuarantine, nullptr, itemcode::kQuarantine, 0}, // walked: no event
    };
    RegisterAllFactories();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        d.pData = c.data;
        caller_.Clear();
        AnalizableItemPtr item = AnalizableFactories::Instance().Create(c.type, &d);
        ASSERT_TRUE(item);
        auto walker = item->CreateEnumerator(*session_, *notifier_, nullptr);
        ASSERT_TRUE(walker);
        EXPECT_EQ(walker->ItemCode(), c.reported);
        EXPECT_TRUE(walker->Run());
        EXPECT_EQ(caller_.Errors(),
                  c.error ? std::vector<uint32_t>{c.error} : std::vector<uint32_t>{});
    }
}

// The system-areas item marks the scan scope when its walker is created, unless the whole
// computer is being scanned.
TEST_F(Walkers, SystemAreasScope) {
    RegisterAllFactories();
    AnalizableItemPtr item =
        AnalizableFactories::Instance().Create(itemcode::kSystemAreas, nullptr);
    EXPECT_EQ(session_->LockConfiguration()->ScanScope(), 0);
    item->CreateEnumerator(*session_, *notifier_, nullptr);
    EXPECT_EQ(session_->LockConfiguration()->ScanScope(), 2);
    session_->LockConfiguration()->SetScanScope(1);
    item->CreateEnumerator(*session_, *notifier_, nullptr);
    EXPECT_EQ(session_->LockConfiguration()->ScanScope(), 1);
}

TEST_F(Walkers, WalkersOfTheFileItems) {
    RegisterAllFactories();
    ASSERT_EQ(Set(1027, 1), 0);
    AnalizableItemData d{};
    d.size = kItemDataSize;
    d.szPath = "D:\\Tree\\";
    d.flags = 0;
    d.pData = reinterpret_cast<void*>(uintptr_t(5));
    auto folder = AnalizableFactories::Instance().Create(itemcode::kFolder, &d);
    auto walker = folder->CreateEnumerator(*session_, *notifier_, nullptr);
    EXPECT_STREQ(walker->GetWalkedName(), "D:\\Tree");
    EXPECT_FALSE(walker->IsRecursive());
    EXPECT_TRUE(Walk(*walker));
    EXPECT_EQ(objects_.Paths(), (Paths{"D:\\Tree\\a.txt", "D:\\Tree\\z.txt"}));
    EXPECT_EQ(objects_.made[0].value, 5u);

    d.szPath = "d:";
    auto boot = AnalizableFactories::Instance().Create(itemcode::kBootSector, &d);
    auto bootWalker = boot->CreateEnumerator(*session_, *notifier_, nullptr);
    EXPECT_EQ(bootWalker->ItemCode(), itemcode::kBootSector);
    EXPECT_STREQ(bootWalker->GetWalkedName(), "D:");

    // The desktop folder from the user's registry when the shell names none.
    session_->SetUserSid("S-1-5-21-7");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_USERS,
                              "S-1-5-21-7\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer"
                              "\\Shell Folders",
                              0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char desktop[] = "D:\\Tree\\sub";
    ASSERT_EQ(RegSetValueExA(key, "Desktop", 0, REG_SZ, reinterpret_cast<const BYTE*>(desktop),
                             sizeof desktop),
              ERROR_SUCCESS);
    RegCloseKey(key);
    objects_.made.clear();
    auto desktopItem = AnalizableFactories::Instance().Create(itemcode::kDesktop, &d);
    auto desktopWalker = desktopItem->CreateEnumerator(*session_, *notifier_, nullptr);
    EXPECT_TRUE(desktopWalker->IsRecursive());
    EXPECT_TRUE(Walk(*desktopWalker));
    EXPECT_EQ(objects_.Paths(), (Paths{"D:\\Tree\\sub\\c.txt", "D:\\Tree\\sub\\deeper\\d.txt"}));
    EXPECT_EQ(objects_.made[0].value, 5u);
}
