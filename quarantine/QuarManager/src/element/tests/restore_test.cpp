// Restore over fixtures on disk and in the registry: in place, into the element's folder,
// conflicts, failures that keep the element and leave nothing behind.
#include "fixture.h"

#include "account.h"
#include "restore_apply.h"

#include <cstring>
#include <filesystem>

namespace {

using namespace qelement;
using namespace qetest;
namespace fs = std::filesystem;

// Drives the restore of stored elements through its outcomes: files back in place, files sent to
// the element's own folder, and failures after which the element must still be there. Quarantine
// makes the originals, saves an element holding them and deletes them; Restore reopens that
// element by its identifier and hands back the place it reports. ExpectBack then compares a
// restored file with its original's bytes and attributes, and with the descriptor text that Make
// read back. Because the element is reopened each time, the checks rest on what was stored and not
// on an object left open.
struct Original {
    std::string path;
    std::string bytes;
    DWORD attributes;
};

class QeRestore : public ElementFixture {
protected:
    void SetUp() override {
        ElementFixture::SetUp();
        owner_ = OwnSid();
        // Owner and group are the process's own user; P keeps inherited entries out, the user gets
        // full access and Administrators may read. For LocalSystem the text is
        // O:S-1-5-18G:S-1-5-18D:P(A;;FA;;;S-1-5-18)(A;;FR;;;BA).
        sddl_ = "O:" + owner_ + "G:" + owner_ + "D:P(A;;FA;;;" + owner_ + ")(A;;FR;;;BA)";
    }

    // Files with contents, attributes and a descriptor set through the layer.
    void Make(const Original& o) {
        MakeFile(o.path, o.bytes);
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
            sddl_.c_str(), SDDL_REVISION_1, &sd, nullptr));
        ASSERT_TRUE(SetFileSecurityA(o.path.c_str(),
                                     OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                         DACL_SECURITY_INFORMATION,
                                     sd));
        LocalFree(sd);
        // Set last, since a file that is already read-only could not be opened for writing its
        // bytes.
        ASSERT_TRUE(SetFileAttributesA(o.path.c_str(), o.attributes));
        // Kept as the layer spells it, because the text read back may name a SID by its alias.
        // Each call overwrites it, but all files get the same sddl_, so the last reading serves
        // for every one of them.
        sddl_seen_ = FileSddl(o.path);
    }
    // Quarantines the originals (the caller then deletes them) and saves the element.
    UUID Quarantine(const std::vector<Original>& files,
                    const std::vector<QELEMENT_COMPONENT_INFO>& entries = {},
                    uint32_t locationKind = 0) {
        for (const auto& f : files)
            Make(f);
        auto e = Create();
        // The first file becomes the Trigger and the others are associated with it, so the order
        // of the list matters.
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(AddFile(*e, files[i].path, i == 0 ? kTrigger : kAssociated), 0);
        for (const auto& c : entries)
            EXPECT_EQ(AddEntry(*e, c), 0);
        QELEMENT_INFO info = ElementInfo(files.empty() ? "C:\\Data\\none" : files[0].path, 5);
        info.details.location_kind = locationKind;
        QELEMENT_ENVIRONMENT env = Environment();
        UUID id{};
        EXPECT_EQ(e->Save(&info, &env, &id), 0);
        for (const auto& f : files) {
            // DeleteFileA refuses a read-only file, so the attributes are cleared first. Once the
            // files are gone, their places are free for a restore.
            SetFileAttributesA(f.path.c_str(), FILE_ATTRIBUTE_NORMAL);
            EXPECT_TRUE(DeleteFileA(f.path.c_str()));
        }
        return id;
    }
    // A restore in place reports the folder without a closing backslash, as C:\Work, while the
    // element's own folder comes with one, so tests append file names to it directly. If nothing
    // is written to out, place becomes empty.
    int Restore(const UUID& id, std::string& place) {
        auto e = Open(id);
        char out[1040] = {};
        int r = e->Restore(host_->restore_folder, out, sizeof(out), false);
        place = out;
        return r;
    }
    void ExpectBack(const Original& o, const std::string& at) {
        EXPECT_EQ(ReadFileBytes(at), o.bytes) << at;
        EXPECT_EQ(GetFileAttributesA(at.c_str()), o.attributes) << at;
        EXPECT_EQ(FileSddl(at), sddl_seen_) << at;
    }
    bool Stored(const UUID& id) { return Open(id)->IsUsable(); }
    // No temporary file of a restore anywhere under the folder.
    void ExpectNoTemporaries(const std::string& windows) {
        // A folder that does not exist holds no temporaries, and the iterator below would throw on
        // it.
        if (!fs::exists(Host(windows)))
            return;
        for (const auto& f : fs::recursive_directory_iterator(Host(windows)))
            EXPECT_NE(f.path().extension(), ".rst") << f.path();
    }

    std::string owner_, sddl_, sddl_seen_;
};

// Two files with different attributes show that each gets its own back. A complete restore also
// uses the element up: it can no longer be opened and the inventory is empty.
TEST_F(QeRestore, InPlaceBringsBackBytesAttributesAndDescriptor) {
    Original a{"C:\\Work\\evil.exe", Noise(5000, 1),
               FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN};
    Original b{"C:\\Work\\evil.dll", "second file", FILE_ATTRIBUTE_ARCHIVE};
    UUID id = Quarantine({a, b});
    std::string place;
    ASSERT_EQ(Restore(id, place), 0);
    EXPECT_EQ(place, "C:\\Work");
    ExpectBack(a, a.path);
    ExpectBack(b, b.path);
    EXPECT_FALSE(Stored(id));
    EXPECT_EQ(host_->InventoryCount(), 0u);
    ExpectNoTemporaries("C:\\Work");
}

TEST_F(QeRestore, PresentTargetSendsTheElementToItsFolder) {
    Original a{"C:\\Work\\evil.exe", "quarantined bytes", FILE_ATTRIBUTE_ARCHIVE};
    UUID id = Quarantine({a});
    // Takes the original's place after Quarantine has cleared it, so a restore in place would have
    // to overwrite this file.
    MakeFile(a.path, "a new file at the place");
    std::string place;
    ASSERT_EQ(Restore(id, place), 0);
    std::string folder = host_->restore_folder + Open(id)->IdText();
    auto e = Open(id);
    std::string idText;
    {
        RPC_CSTR t = nullptr;
        UUID u = id;
        UuidToStringA(&u, &t);
        idText = reinterpret_cast<char*>(t);
        RpcStringFreeA(&t);
    }
    // The expected folder is built from the UUID itself, because the element is gone after a
    // successful restore.
    EXPECT_EQ(place, host_->restore_folder + idText + "\\");
    EXPECT_EQ(ReadFileBytes(a.path), "a new file at the place"); // never overwritten
    ExpectBack(a, place + "evil.exe");
    // The folder is readable only by SYSTEM, Administrators and the owner.
    std::string folderSddl = FileSddl(place.substr(0, place.size() - 1));
    // D:P marks a protected DACL, so rights of the parent folder do not flow in; WD in the next
    // check is Everyone.
    EXPECT_NE(folderSddl.find("D:P"), std::string::npos) << folderSddl;
    EXPECT_EQ(folderSddl.find(";;;WD)"), std::string::npos) << folderSddl;
    EXPECT_FALSE(Stored(id));
}

TEST_F(QeRestore, ExistingRelatedDirectoryFailsWith183AndKeepsTheElement) {
    Original a{"C:\\Work\\evil.exe", "bytes", FILE_ATTRIBUTE_ARCHIVE};
    QELEMENT_COMPONENT_INFO dir{};
    dir.type = QELEMENT_COMPONENT_DIRECTORY;
    dir.dirdata.path = "C:\\Work\\Dropped";
    // The directory stays on disk while the file's own place is free, so the directory alone
    // causes the conflict.
    fs::create_directories(Host("C:\\Work\\Dropped"));
    UUID id = Quarantine({a}, {dir});
    std::string place;
    EXPECT_EQ(Restore(id, place), kAlreadyExists);
    EXPECT_TRUE(Stored(id));
    // One component that cannot come back stops the whole restore: the file must not appear
    // either, although nothing stood in its way.
    EXPECT_FALSE(fs::exists(Host(a.path)));
    ExpectNoTemporaries("C:\\");
}

TEST_F(QeRestore, DirectoriesAndRegistryEntriesComeBackWithTheFiles) {
    Original a{"C:\\Work\\Dropped\\evil.exe", "bytes in a dropped folder", FILE_ATTRIBUTE_ARCHIVE};
    QELEMENT_COMPONENT_INFO dir{};
    dir.type = QELEMENT_COMPONENT_DIRECTORY;
    dir.dirdata.path = "C:\\Work\\Dropped";
    // The component keeps only a pointer to this text, so the string has to live until Quarantine
    // has added the entry.
    std::string dirSddl = "O:" + OwnSid() + "D:P(A;OICI;FA;;;" + OwnSid() + ")";
    dir.dirdata.security = dirSddl.c_str();
    QELEMENT_COMPONENT_INFO key{};
    key.type = QELEMENT_COMPONENT_KEY;
    key.keydata.path = "HKCU\\Software\\EvilCo";
    QELEMENT_COMPONENT_INFO value{};
    value.type = QELEMENT_COMPONENT_VALUE;
    value.valuedata.key = "HKCU\\Software\\EvilCo";
    value.valuedata.type = 3; // Value_Reg_Sz
    value.valuedata.name = "Run";
    value.valuedata.content = "evil.exe";
    fs::create_directories(Host("C:\\Work"));
    // Makes the parent key, so that the restore only has to bring back EvilCo below it.
    HKEY software = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &software, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(software);
    UUID id = Quarantine({a}, {dir, key, value});
    // Removes only an empty directory, which it is once Quarantine has deleted the file. If it
    // stayed, the restore would meet the conflict of the test above.
    fs::remove(Host("C:\\Work\\Dropped"));
    std::string place;
    ASSERT_EQ(Restore(id, place), 0);
    EXPECT_EQ(place, "C:\\Work\\Dropped");
    ExpectBack(a, a.path);
    EXPECT_TRUE(RegistryKeyExists("HKCU\\Software\\EvilCo"));
    EXPECT_TRUE(RegistryValueExists("HKCU\\Software\\EvilCo", "Run"));
    EXPECT_FALSE(Stored(id));
}

// The original place is free here, yet location kind 1 still sends the file to the element's
// folder. The registry key is left out without making the restore fail.
TEST_F(QeRestore, LocationKindOneGoesToTheFolderWithoutEntries) {
    Original a{"C:\\Work\\mail.eml", "a message", FILE_ATTRIBUTE_ARCHIVE};
    QELEMENT_COMPONENT_INFO key{};
    key.type = QELEMENT_COMPONENT_KEY;
    key.keydata.path = "HKCU\\Software\\NotRestored";
    UUID id = Quarantine({a}, {key}, 1);
    std::string place;
    ASSERT_EQ(Restore(id, place), 0);
    EXPECT_EQ(ReadFileBytes(place + "mail.eml"), "a message");
    EXPECT_FALSE(RegistryKeyExists("HKCU\\Software\\NotRestored"));
    EXPECT_FALSE(fs::exists(Host(a.path)));
}

// No component is added by hand: the element gets both files through the information passed to
// Save, the message as its location and the mail store as mail_file. The originals stay where they
// are.
TEST_F(QeRestore, MailElementWritesItsFilesIntoItsFolder) {
    MakeFile("C:\\Mail\\msg.eml", "the message");
    MakeFile("C:\\Mail\\store.dbx", "the mail store");
    auto e = Create();
    QELEMENT_INFO info = ElementInfo("C:\\Mail\\msg.eml", 8);
    CopyText(info.mail.mail_file, sizeof(info.mail.mail_file), "C:\\Mail\\store.dbx");
    QELEMENT_ENVIRONMENT env = Environment();
    UUID id{};
    ASSERT_EQ(e->Save(&info, &env, &id), 0);
    e.reset();
    std::string place;
    ASSERT_EQ(Restore(id, place), 0);
    EXPECT_EQ(ReadFileBytes(place + "msg.eml"), "the message");
    EXPECT_EQ(ReadFileBytes(place + "store.dbx"), "the mail store");
    EXPECT_FALSE(Stored(id));
}

TEST_F(QeRestore, RefusedDescriptorFailsAndKeepsEverything) {
    MakeFile("C:\\Work\\bad.exe", "bytes");
    auto e = Create();
    // Adding does not check the descriptor text, so the bad one is stored and refused only when
    // the restore applies it.
    ASSERT_EQ(AddFile(*e, "C:\\Work\\bad.exe", kTrigger, 1, "not a descriptor"), 0);
    UUID id{};
    ASSERT_EQ(Save(*e, "C:\\Work\\bad.exe", 5, &id), 0);
    e.reset();
    ASSERT_TRUE(DeleteFileA("C:\\Work\\bad.exe"));
    std::string place;
    EXPECT_NE(Restore(id, place), 0);
    EXPECT_TRUE(Stored(id));
    EXPECT_FALSE(fs::exists(Host("C:\\Work\\bad.exe")));
    ExpectNoTemporaries("C:\\");
}

// A directory entry alone is not enough: the restore answers kUnexpected and the element stays.
TEST_F(QeRestore, ElementWithoutFileComponentsIsKept) {
    auto e = Create();
    QELEMENT_COMPONENT_INFO dir{};
    dir.type = QELEMENT_COMPONENT_DIRECTORY;
    dir.dirdata.path = "C:\\Work\\OnlyDir";
    ASSERT_EQ(AddEntry(*e, dir), 0);
    UUID id{};
    ASSERT_EQ(Save(*e, "C:\\Work\\x", 5, &id), 0);
    e.reset();
    std::string place;
    EXPECT_EQ(Restore(id, place), kUnexpected);
    EXPECT_TRUE(Stored(id));
}

TEST_F(QeRestore, DamagedContainerAnswersUnexpectedAndStays) {
    Original a{"C:\\Work\\evil.exe", "bytes", FILE_ATTRIBUTE_ARCHIVE};
    UUID id = Quarantine({a});
    std::string idText = Open(id)->IdText();
    std::string container = Host(std::string(kStoreFolder) + idText);
    std::string bytes = ReadFileBytes(std::string(kStoreFolder) + idText);
    // Keeps the damaged range inside the file: with 65 bytes it covers 32 to 63.
    ASSERT_GT(bytes.size(), 64u);
    // XOR with a value other than zero changes every byte it touches, so the damage does not
    // depend on the contents.
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 32; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    std::ofstream(container, std::ios::binary | std::ios::trunc) << bytes;
    std::string place;
    EXPECT_EQ(Restore(id, place), kUnexpected);
    EXPECT_TRUE(Stored(id));
    QELEMENT_SUMMARY_INFO s{};
    s.size = sizeof(s);
    // The summary can still be read with the container damaged, so the element can still be
    // listed.
    EXPECT_EQ(Open(id)->FillSummary(&s), 0);
    EXPECT_EQ(s.malware_type, 0u);
}

TEST_F(QeRestore, FailingCleaningSessionInPlaceSucceedsInTheFolder) {
    Original a{"C:\\Work\\evil.exe", "bytes of a failed session", FILE_ATTRIBUTE_ARCHIVE};
    UUID id = Quarantine({a});
    HMODULE scs = LoadLibraryA((std::string(kEngineFolder) + "vrxscs.dll").c_str());
    ASSERT_NE(scs, nullptr);
    auto control = reinterpret_cast<int (*)(int, const char*, long long, char*, unsigned)>(
        GetProcAddress(scs, "vrxscs_TestControl"));
    ASSERT_NE(control, nullptr);
    // Asks for a single failure, so the attempt in place meets it and the one in the folder does
    // not.
    ASSERT_GE(control(1 /* fail next */, "SCSRestore", 1, nullptr, 0), 0);
    std::string place;
    ASSERT_EQ(Restore(id, place), 0);
    EXPECT_NE(place.find("QTest\\Restore\\"), std::string::npos) << place;
    EXPECT_FALSE(std::filesystem::exists(Host(a.path))); // the failed session was undone
    ExpectBack(a, place + "evil.exe");
    EXPECT_FALSE(Stored(id));
    // Gives back the reference taken by LoadLibraryA above.
    FreeLibrary(scs);
}

TEST_F(QeRestore, NetworkPathOfALocalSystemProcessGoesToTheFolder) {
    // The case depends on the account, so under another one the test stops here.
    ASSERT_TRUE(IsLocalSystem()); // the tests' processes run as LocalSystem
    Original a{"C:\\Work\\net.exe", "from a share", FILE_ATTRIBUTE_ARCHIVE};
    Make(a);
    auto e = Create();
    ASSERT_EQ(AddFile(*e, a.path, kTrigger), 0);
    ComponentLocation loc;
    ASSERT_EQ(e->GetComponent(0)->GetLocation(loc), 0);
    // Changed only after AddFile, which needs a real file to read: the bytes come from
    // C:\Work\net.exe, while the recorded place is the share. The restored file takes its name
    // from the last part of that path.
    loc.path = "\\\\server\\share\\net.exe";
    ASSERT_EQ(e->GetComponent(0)->SetLocation(loc), 0);
    UUID id{};
    ASSERT_EQ(Save(*e, a.path, 5, &id), 0);
    e.reset();
    std::string place;
    ASSERT_EQ(Restore(id, place), 0);
    EXPECT_EQ(ReadFileBytes(place + "net.exe"), "from a share");
    EXPECT_FALSE(Stored(id));
}

// Checks the text helpers without a store. The owner is what stands between O: and the next part,
// and is empty when there is none. An empty owner leaves its entry out of the folder's descriptor,
// and OICI passes the entries on to the files and folders inside.
TEST(QeRestoreSecurity, OwnerAndFolderDescriptorTexts) {
    EXPECT_EQ(OwnerOf("O:S-1-5-21-1G:BAD:(A;;FA;;;SY)"), "S-1-5-21-1");
    EXPECT_EQ(OwnerOf("D:(A;;FA;;;SY)"), "");
    EXPECT_EQ(RestoreFolderSecurity("S-1-5-21-1"),
              "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1)");
    EXPECT_EQ(RestoreFolderSecurity(""), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

} // namespace
