// The requester side of the scan manager in one process: the request copy, the routing of
// each item type to the LocalSystem or the user list, duplicates, and the compound items over
// the machine root's drives.
#include "ds_fixture.h"
#include "items_file.h"
#include "mail_stores.h"
#include "scan_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace demandscan;

namespace {

// Collapses a list to its distinct paths, with "<null>" standing for an item without one. Order,
// types and repeats are lost, so the tests look at size() or an element's type separately when
// those matter.
std::set<std::string> Paths(const ItemList& list) {
    std::set<std::string> out;
    for (const auto& item : list)
        out.insert(item.path ? item.path : "<null>");
    return out;
}

} // namespace

TEST(DsScanManager, RequestCopy) {
    dstest::Root root;
    CGestorAnalisis m;
    EXPECT_FALSE(m.AnadirConfiguracionProceso(nullptr));
    // The request starts with non-zero values in fields the copy must not keep, so the zeros read
    // back later come from the copying and not from the fixture. The origin of 3 must survive
    // unchanged.
    auto r = dstest::Request("", true, "C:\\c.cfg");
    r.reserved = 5;
    r.showWindow = 1;
    r.origin = 3;
    ASSERT_TRUE(m.AnadirConfiguracionProceso(&r));
    // The checks read the manager's own copy, not r: its id must begin with CTX and carry at least
    // one more character.
    EXPECT_EQ(std::string(m.Request().scanId).rfind("CTX", 0), 0u);
    EXPECT_GT(std::strlen(m.Request().scanId), 3u);
    EXPECT_EQ(m.Request().reserved, 0u);
    EXPECT_EQ(m.Request().showWindow, 0u);
    EXPECT_EQ(m.Request().origin, 3u);
    // Ids that could change a command line or an object name are refused.
    for (const char* id : {"a b", "x\"y", "a/b", "a\\b", "semi;colon"}) {
        auto bad = dstest::Request(id);
        EXPECT_FALSE(m.AnadirConfiguracionProceso(&bad)) << id;
    }
    // The id limit is 128 characters: 129 is refused and exactly 128 passes, so the pair pins both
    // sides of the boundary.
    auto longId = dstest::Request(std::string(129, 'a').c_str());
    EXPECT_FALSE(m.AnadirConfiguracionProceso(&longId));
    auto maxId = dstest::Request(std::string(128, 'a').c_str());
    EXPECT_TRUE(m.AnadirConfiguracionProceso(&maxId));
    // The id here is acceptable, so the refusal comes from the configuration path: a quotation
    // mark inside it could end a quoted argument early.
    auto quoted = dstest::Request("ok", false, "C:\\a\" /x");
    EXPECT_FALSE(m.AnadirConfiguracionProceso(&quoted));
}

// The list depends on the type and, for types 3 and 9, also on where the path lies: local paths go
// to LocalSystem, while UNC paths go to the user list. The device path \\.\C: also begins with two
// backslashes yet must stay local.
TEST(DsScanManager, RoutingTable) {
    dstest::Root root;
    std::filesystem::create_directories(root.host("M:\\"));
    // This description makes M: a remote drive, so that M:\x goes to the user list although it
    // looks like an ordinary drive path. Without it the row would not test mapped drives.
    std::ofstream(root.root.path() + "/drives/m.drive") << "type=remote\n";
    struct Case {
        uint32_t type;
        const char* path;
        int list; // 0 LocalSystem, 1 user, -1 refused
    } cases[] = {
        {1, nullptr, 0},
        {2, "C:\\", 0},
        {3, "C:\\data", 0},
        {3, "\\\\srv\\share\\f", 1},
        {3, "M:\\x", 1},
        {9, "C:\\flat", 0},
        {9, "\\\\srv\\s\\flat", 1},
        {4, nullptr, 1},
        {5, "store:1:2:x:", 1},
        {6, nullptr, 0},
        {7, nullptr, -1},
        {8, nullptr, 0},
        {10, nullptr, 1},
        {0, nullptr, -1},
        {11, "C:\\", -1},
        {3, "\\\\.\\C:", 0},
    };
    for (const auto& c : cases) {
        // A new manager for each row keeps the expected sizes at 0 or 1; items left from earlier
        // rows would hide a wrong route.
        CGestorAnalisis m;
        auto item = dstest::Item(c.type, c.path);
        bool added = m.AnadirItem(&item);
        // A list value of -1 expects a refusal, and the two size checks that follow then require
        // both lists to stay empty. An accepted item must be in exactly one list, so a copy in the
        // other one fails too.
        EXPECT_EQ(added, c.list >= 0) << c.type << " " << (c.path ? c.path : "");
        EXPECT_EQ(m.SystemList().size(), c.list == 0 ? 1u : 0u) << c.type;
        EXPECT_EQ(m.UserList().size(), c.list == 1 ? 1u : 0u) << c.type;
    }
    CGestorAnalisis m;
    EXPECT_FALSE(m.AnadirItem(nullptr));
}

// A duplicate is no error: AnadirItem still answers true and just leaves the list as it is.
// Callers therefore can't tell from the result whether the list grew.
TEST(DsScanManager, Duplicates) {
    dstest::Root root;
    CGestorAnalisis m;
    auto a = dstest::Item(3, "C:\\data");
    auto upper = dstest::Item(3, "C:\\DATA");
    auto flat = dstest::Item(9, "C:\\data");
    auto memory = dstest::Item(1, nullptr);
    // Six calls leave four items: the second a and the second memory item are absorbed, while the
    // upper-case path and the type 9 item on the same path count as new.
    for (auto* item : {&a, &a, &upper, &flat, &memory, &memory})
        EXPECT_TRUE(m.AnadirItem(item));
    EXPECT_EQ(m.SystemList().size(), 4u); // case-sensitive paths, types apart
    // mailA and mailB differ only in the third argument and merge; mailC differs from mailA in the
    // fourth and stays separate, which gives two entries from three calls.
    auto mailA = dstest::Item(4, nullptr, 1, 4), mailB = dstest::Item(4, nullptr, 2, 4),
         mailC = dstest::Item(4, nullptr, 1, 5);
    for (auto* item : {&mailA, &mailB, &mailC})
        EXPECT_TRUE(m.AnadirItem(item));
    EXPECT_EQ(m.UserList().size(), 2u); // same type, detail and (null) path: one item
}

TEST(DsScanManager, CompoundDrives) {
    dstest::Root root;
    // D: is a further local drive that must be found, M: becomes remote below, and A: is there to
    // show that a floppy drive is not taken for a hard disk.
    std::filesystem::create_directories(root.host("D:\\"));
    std::filesystem::create_directories(root.host("M:\\"));
    std::filesystem::create_directories(root.host("A:\\"));
    std::ofstream(root.root.path() + "/drives/m.drive") << "type=remote\n";
    CGestorAnalisis m;
    m.AnadirItemCompuesto(kCompoundHardDisks);
    // This set is the baseline for the rest of the test: later managers must find the same hard
    // disks after other kinds of drives have been added.
    std::set<std::string> paths = Paths(m.SystemList());
    EXPECT_TRUE(paths.count("C:")) << paths.size();
    EXPECT_TRUE(paths.count("D:"));
    EXPECT_FALSE(paths.count("M:"));
    EXPECT_FALSE(paths.count("A:"));
    for (const auto& item : m.SystemList())
        EXPECT_EQ(item.type, uint32_t(kItemDrive));

    CGestorAnalisis other;
    // A compound code outside the handled ones adds nothing to either list.
    other.AnadirItemCompuesto(54);
    EXPECT_TRUE(other.SystemList().empty());
    EXPECT_TRUE(other.UserList().empty());

    // Removable drives by their media: A: a floppy drive (its default), E: removable media
    // (11), F: no medium, G: a CD drive; only A: is floppy-type.
    for (const char* d : {"e", "f", "g"}) {
        std::filesystem::create_directories(root.root.path() + "/drives/" + d);
        // Each drive gets a type line, and only f gets a media line of none. E: is thus removable
        // without a stated medium, F: is removable and empty, and G: is a CD drive.
        std::ofstream(root.root.path() + "/drives/" + d + ".drive")
            << (d[0] == 'g' ? "type=cdrom\n" : "type=removable\n")
            << (d[0] == 'f' ? "media=none\n" : "");
    }
    CGestorAnalisis floppies;
    floppies.AnadirItemCompuesto(kCompoundFloppies);
    EXPECT_EQ(Paths(floppies.SystemList()), std::set<std::string>{"A:"});
    EXPECT_EQ(floppies.SystemList()[0].type, uint32_t(kItemDrive));
    CGestorAnalisis disks;
    disks.AnadirItemCompuesto(kCompoundHardDisks);
    // E:, F: and G: exist by now, so equality with the baseline shows that neither removable nor
    // CD drives slip in among the hard disks.
    EXPECT_EQ(Paths(disks.SystemList()), paths);
    // With a 3.5" medium of another size the drive is still floppy-type; with removable
    // media first it is not.
    std::ofstream(root.root.path() + "/drives/a.drive") << "type=removable\nmedia=5\n";
    // Opening the stream replaces the earlier description of E:, so the same drive that was left
    // out above now counts as a floppy drive.
    std::ofstream(root.root.path() + "/drives/e.drive") << "type=removable\nmedia=floppy\n";
    CGestorAnalisis again;
    again.AnadirItemCompuesto(kCompoundFloppies);
    EXPECT_EQ(Paths(again.SystemList()), (std::set<std::string>{"A:", "E:"}));

    CGestorAnalisis computer;
    computer.AnadirItemCompuesto(kCompoundComputer);
    // This must be a fatal check, because the next line indexes the first element and an empty
    // list would be read out of bounds.
    ASSERT_FALSE(computer.SystemList().empty());
    EXPECT_EQ(computer.SystemList()[0].type, uint32_t(kItemMemory));
    // The whole computer is one memory item, placed first, plus the baseline hard disks: with C:
    // and D: alone that makes 3. The floppy, CD and remote drives add nothing.
    EXPECT_EQ(computer.SystemList().size(), paths.size() + 1);
}

// When several bits are set, one wins: 0x11 gives the same answer as 1, and 0x22 the same as 2,
// although 0x10 and 0x20 alone have platforms of their own. Flags 0 and 0x40 match nothing.
TEST(DsScanManager, MailPlatformOfFlags) {
    struct Case {
        int flags;
        bool found;
        uint32_t platform, kind;
    } cases[] = {
        {0, false, 0, 0},   {1, true, 1, 1},     {0x11, true, 1, 1}, {0x10, true, 7, 1},
        {2, true, 4, 1},    {4, true, 5, 1},     {8, true, 6, 1},    {0x20, true, 8, 3},
        {0x22, true, 4, 1}, {0x40, false, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t platform = 0, kind = 0;
        EXPECT_EQ(MailPlatformOfFlags(c.flags, &platform, &kind), c.found) << c.flags;
        // Platform and kind are compared only for a match; for the other rows the table's zeros
        // are fillers, not expected output.
        if (c.found) {
            EXPECT_EQ(platform, c.platform) << c.flags;
            EXPECT_EQ(kind, c.kind) << c.flags;
        }
    }
}

// The section is found in two steps, origin to notified value and then notified value with product
// to section. Origin 3 gives 8, which leads to 0x2002 for product 10 but to 0x200B for product 8.
// Origins 0 and 9 both fall back to 1 and section 0x1001.
TEST(DsScanManager, SettingsSections) {
    struct Case {
        uint32_t origin, product, notified, section;
    } cases[] = {{1, 10, 3, 0x2001}, {2, 10, 4, 0x1001}, {3, 10, 8, 0x2002}, {3, 8, 8, 0x200B},
                 {4, 10, 7, 0x2003}, {0, 10, 1, 0x1001}, {9, 10, 1, 0x1001}};
    for (const auto& c : cases) {
        EXPECT_EQ(NotifiedByOfOrigin(c.origin), c.notified) << c.origin;
        EXPECT_EQ(SettingsSectionOf(c.notified, c.product), c.section) << c.origin;
    }
    // No origin in the table leads to the notified value 6, so its section is asked for directly.
    EXPECT_EQ(SettingsSectionOf(6, 10), 0x2006u);
}

TEST(DsScanManager, TaskPreparationFromAnItemsFile) {
    dstest::Root root;
    std::filesystem::copy_file(testsupport::build_bin_dir() + "/ScanCore.dll",
                               root.host(dstest::kInstall + "ScanCore.dll"));
    std::string folder = dstest::kInstall + "Temp\\";
    struct Case {
        const char* what;
        std::string config;
        bool honoured;
    } cases[] = {
        {"configuration in the items folder", folder + "scan.cfg", true},
        {"configuration elsewhere", "C:\\Elsewhere\\scan.cfg", false},
        {"no configuration", "", false},
    };
    // An output stream creates no folders, so the folder must exist before the configuration
    // outside the items folder can be written.
    std::filesystem::create_directories(root.host("C:\\Elsewhere"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = dstest::Request("prep", false, c.config.c_str());
        ItemList items;
        items.Add(dstest::Item(kItemPath, "C:\\data"));
        items.Add(dstest::Item(kItemMemory, nullptr));
        char path[MAX_PATH + 1];
        // The call writes the items file and returns its name in path. That name is all the second
        // manager receives, so the id, the task count and the items checked below must have
        // travelled through the file.
        ASSERT_TRUE(GenerarFicheroItems(&request, 2, &items, path, sizeof path));
        if (!c.config.empty())
            std::ofstream(root.host(c.config)) << "settings";
        CGestorAnalisis task;
        ASSERT_TRUE(task.IniciarScanCore(path)); // no settings store: its step is skipped
        EXPECT_EQ(task.Tasks(), 2u);
        EXPECT_STREQ(task.Request().scanId, "prep");
        // This test runs as LocalSystem: its own list.
        EXPECT_EQ(task.SystemList().size(), 2u);
        EXPECT_EQ(task.ConfigHonoured(), c.honoured);
        // Finalising empties the lists, so anything needed from them has to be read before this
        // call.
        task.FinalizarScanCore();
        EXPECT_TRUE(task.SystemList().empty());
        if (!c.config.empty()) {
            // An honoured configuration is gone once the task has finished, while one outside the
            // items folder must be left on disk: the task may not delete a file it did not accept.
            EXPECT_EQ(std::filesystem::exists(root.host(c.config)), !c.honoured);
        }
    }
    CGestorAnalisis missing;
    // An items file that does not exist makes the preparation fail.
    EXPECT_FALSE(missing.IniciarScanCore((folder + "DATFFFF.tmp").c_str()));
    CGestorAnalisisCorporativo concrete; // no scanning library in this root: no preparation
    EXPECT_FALSE(concrete.IniciarScanCore(""));
}
