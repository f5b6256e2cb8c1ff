// ctest-label: process
// Another process lists, through its own QuarManager.dll, what this one quarantined: the store
// files are all the two share.
#include "mgc_fixture.h"
#include "advapi/accounts.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace qmtest;

class QmMgcProcess : public MgcFixture {};

TEST_F(QmMgcProcess, AnotherProcessListsWhatThisOneQuarantined) {
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", "infected bytes"));
    ASSERT_TRUE(MakeFile("C:\\Scan\\other.exe", "other bytes"));
    UUID a{}, b{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", a), 0);
    ASSERT_EQ(Quarantine("C:\\Scan\\other.exe", b), 0);

    std::string out;
    ASSERT_EQ(RunChild("list", out), 0u) << out;
    EXPECT_EQ(out, IdText(a) + " test.com C:\\Scan\\\n" + IdText(b) + " other.exe C:\\Scan\\\n");

    // A removal here is seen there.
    ASSERT_EQ(m.Remove(&a), 0);
    ASSERT_EQ(RunChild("list", out), 0u) << out;
    EXPECT_EQ(out, IdText(b) + " other.exe C:\\Scan\\\n");
}

// Runs `qm_child <args>` paused at `point` and kills it there; false when it never got there.
bool KillAt(const std::string& point, const std::string& args) {
    std::string event = "Global\\QUARANTINE_TEST_" + point;
    HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
    setenv("QUARANTINE_TEST_PAUSE", point.c_str(), 1);
    std::string line = "\"" + testsupport::tests_bin_dir() + "/qm_child\" " + args;
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    bool started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &si, &pi);
    unsetenv("QUARANTINE_TEST_PAUSE");
    if (!started)
        return false;
    HANDLE both[] = {reached, pi.hProcess};
    DWORD w = WaitForMultipleObjects(2, both, FALSE, 60000);
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 60000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(reached);
    return w == WAIT_OBJECT_0;
}

// A quarantine killed at each step of its store writes leaves a store that opens, and the file
// either listed (and restored byte-exact) or still in its place.
TEST_F(QmMgcProcess, KilledSaveLeavesTheStoreReadable) {
    const char* points[] = {"component-committed", "save-container-renamed",
                            "inventory-record-written", "inventory-index-flushed"};
    // One element stored before, which every kill must leave alone.
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\kept.com", "kept bytes"));
    UUID kept{};
    ASSERT_EQ(Quarantine("C:\\Scan\\kept.com", kept), 0);
    m.Finalize();
    --initialised;
    for (const char* point : points) {
        SCOPED_TRACE(point);
        const std::string bytes = std::string("victim of ") + point;
        ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", bytes));
        ASSERT_TRUE(KillAt(point, "save C:\\Scan\\test.com"));
        ASSERT_EQ(m.Initialize(3, kStoreFolder), 0);
        // The killed writer's temporary index went at the initialisation.
        WIN32_FIND_DATAA d{};
        HANDLE left = FindFirstFileA("C:\\QMStore\\*.tmp", &d);
        EXPECT_EQ(left, INVALID_HANDLE_VALUE) << d.cFileName;
        if (left != INVALID_HANDLE_VALUE)
            FindClose(left);
        int count = 0;
        std::string listed = ListAll(m, count);
        EXPECT_NE(listed.find(IdText(kept)), std::string::npos);
        if (count == 2) {
            UUID id{};
            Filter f;
            intptr_t h = m.FindFirstQE(f.bytes, &id);
            ASSERT_EQ(m.FindNextQE(h, &id), 0);
            m.FindQEClose(h);
            DeleteFileA("C:\\Scan\\test.com");
            char place[1040] = {};
            ASSERT_EQ(m.Restore(&id, place, sizeof(place)), 0);
            EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), bytes);
        } else {
            EXPECT_EQ(count, 1);
            EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), bytes);
        }
        m.Finalize();
    }
}

// A remove killed between the container's deletion and the record's leaves an entry without
// container; the next initialisation finishes the remove.
TEST_F(QmMgcProcess, KilledRemoveIsFinishedAtInitialisation) {
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", "bytes"));
    ASSERT_TRUE(MakeFile("C:\\Scan\\kept.com", "kept"));
    UUID a{}, kept{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", a), 0);
    ASSERT_EQ(Quarantine("C:\\Scan\\kept.com", kept), 0);
    m.Finalize();
    --initialised;
    ASSERT_TRUE(KillAt("remove-container-deleted", "remove " + IdText(a)));
    Init();
    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(kept) + "\n");
    EXPECT_EQ(m.Open(&a), nullptr);
    EXPECT_EQ(GetLastError(), 2u);
    void* e = m.Open(&kept);
    EXPECT_NE(e, nullptr);
    m.Close(e);
}

// A restore killed once the file is in its place leaves the file whole and the element stored;
// an update killed once its container replaced the stored one leaves one element, whole.
TEST_F(QmMgcProcess, KilledRestoreAndUpdateLoseNothing) {
    Init();
    const std::string bytes = "restored before the kill";
    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", bytes));
    ASSERT_TRUE(MakeFile("C:\\Scan\\upd.com", "updated before the kill"));
    UUID a{}, b{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", a), 0);
    ASSERT_EQ(Quarantine("C:\\Scan\\upd.com", b), 0);
    m.Finalize();
    --initialised;

    ASSERT_TRUE(KillAt("restore-file-renamed", "restore " + IdText(a)));
    ASSERT_TRUE(KillAt("update-container-replaced", "update " + IdText(b)));
    Init();
    EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), bytes);
    int count = 0;
    std::string listed = ListAll(m, count);
    EXPECT_EQ(count, 2);
    EXPECT_NE(listed.find(IdText(a)), std::string::npos);
    EXPECT_NE(listed.find(IdText(b)), std::string::npos);
    // No work file, and the update's mark went with its committed copy.
    for (const char* pattern : {"C:\\QMStore\\*.tmp", "C:\\QMStore\\*.upd"}) {
        WIN32_FIND_DATAA d{};
        HANDLE left = FindFirstFileA(pattern, &d);
        EXPECT_EQ(left, INVALID_HANDLE_VALUE) << d.cFileName;
        if (left != INVALID_HANDLE_VALUE)
            FindClose(left);
    }
    // The element the restore left behind still restores, once its file is out of the way.
    ASSERT_TRUE(DeleteFileA("C:\\Scan\\test.com"));
    char place[1040] = {};
    ASSERT_EQ(m.Restore(&a, place, sizeof(place)), 0);
    EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), bytes);
    // The updated element opens and restores byte-exact.
    ASSERT_EQ(m.Restore(&b, place, sizeof(place)), 0);
    EXPECT_EQ(ReadBytes("C:\\Scan\\upd.com"), "updated before the kill");
    ListAll(m, count);
    EXPECT_EQ(count, 0);
}

// An update killed once its working copy was closed, before the copy replaced the stored
// container: the next start drops the copy, so one element stands, the one before the update.
TEST_F(QmMgcProcess, KilledUpdateBeforeItsRenameBringsNoCopyBack) {
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\upd.com", "stored before the update"));
    UUID a{};
    ASSERT_EQ(Quarantine("C:\\Scan\\upd.com", a), 0);
    m.Finalize();
    --initialised;
    ASSERT_TRUE(KillAt("update-working-closed", "update " + IdText(a)));
    Init();
    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(a) + "\n");
    EXPECT_EQ(count, 1);
    // Only the stored container is left in the store folder, without mark or work file.
    int containers = 0;
    for (const auto& f : std::filesystem::directory_iterator(Host(kStoreFolder))) {
        std::string name = f.path().filename().string();
        containers += name.size() == 36 ? 1 : 0;
        EXPECT_EQ(name.find(".upd"), std::string::npos) << name;
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
    EXPECT_EQ(containers, 1);
    void* e = m.Open(&a);
    ASSERT_NE(e, nullptr);
    QELEMENT_SUMMARY_INFO s{};
    s.size = sizeof(s);
    EXPECT_EQ(m.GetSummaryInfo(e, &s), 0);
    EXPECT_EQ(s.user_flag, 0u); // the update never committed
    m.Close(e);
    char place[1040] = {};
    ASSERT_EQ(m.Restore(&a, place, sizeof(place)), 0);
    EXPECT_EQ(ReadBytes("C:\\Scan\\upd.com"), "stored before the update");
}

// A pack killed with one report written leaves no pack under its name and the store whole;
// the next pack to that name removes the dead writer's temporary file.
TEST_F(QmMgcProcess, KilledPackLeavesNoPartialPack) {
    Init();
    UUID ids[2];
    for (int i = 0; i < 2; ++i) {
        std::string path = "C:\\Scan\\p" + std::to_string(i) + ".com";
        ASSERT_TRUE(MakeFile(path, "MZ packed " + std::to_string(i)));
        ASSERT_EQ(Quarantine(path, ids[i], 4, nullptr, 6), 0);
    }
    ASSERT_TRUE(CreateDirectoryA("C:\\Packs", nullptr));
    m.Finalize();
    --initialised;
    ASSERT_TRUE(KillAt("pack-half-written", "pack C:\\Packs\\p.zip"));
    std::vector<std::string> left;
    for (const auto& f : std::filesystem::directory_iterator(Host("C:\\Packs")))
        left.push_back(f.path().filename().string());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("p.zip.", 0), 0u) << left[0]; // only the writer's temporary file
    Init();
    int count = 0;
    std::string listed = ListAll(m, count);
    EXPECT_EQ(count, 2);
    // The owner's key (settings 5 and 6) lives in memory only.
    ASSERT_EQ(m.SetConfigString(5, "owner public key text"), 0);
    ASSERT_EQ(m.SetConfigInt(6, 1024), 0);
    void* p = m.PackFirst(3, 1000, "C:\\Packs\\p.zip");
    ASSERT_NE(p, nullptr) << GetLastError();
    EXPECT_EQ(m.PackClose(p), 0);
    left.clear();
    for (const auto& f : std::filesystem::directory_iterator(Host("C:\\Packs")))
        left.push_back(f.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"p.zip"});
    std::string pack = ReadBytes("C:\\Packs\\p.zip");
    EXPECT_NE(pack.find(IdText(ids[0])), std::string::npos);
    EXPECT_NE(pack.find(IdText(ids[1])), std::string::npos);
}

// A setting change killed after the new file was flushed, before its rename, leaves the old
// value; the next one that completes stands, with its backup beside it.
TEST_F(QmMgcProcess, KilledSettingChangeKeepsTheOldValue) {
    Init();
    ASSERT_EQ(m.SetConfigInt(2, 300), 0);
    m.Finalize();
    --initialised;
    ASSERT_TRUE(KillAt("config-file-flushed", "set 2 700"));
    Init();
    uint32_t v = 0;
    EXPECT_EQ(m.GetConfigInt(2, &v), 0);
    EXPECT_EQ(v, 300u); // old, never the defaults
    WIN32_FIND_DATAA d{};
    HANDLE left = FindFirstFileA("C:\\QMStore\\*.tmp", &d);
    EXPECT_EQ(left, INVALID_HANDLE_VALUE) << d.cFileName;
    if (left != INVALID_HANDLE_VALUE)
        FindClose(left);
    ASSERT_EQ(m.SetConfigInt(2, 700), 0);
    EXPECT_EQ(ReadBytes("C:\\QMStore\\QMQ.CFG"), ReadBytes("C:\\QMStore\\QMQ.CFG.bak"));
}

// A plain user's own process starts the manager beside this serving one (the engine's shared
// objects, made by SYSTEM here, admit other accounts); it lists, but its restore and remove
// answer 5 and change nothing. Once the setting names the account, its process restores.
TEST_F(QmMgcProcess, PlainUsersProcessIsRefusedUnlessAllowed) {
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", "guarded bytes"));
    UUID a{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", a), 0);
    std::string user = winlayer::add_account("quser", false);
    auto asUser = [&](const std::string& args, std::string& out) {
        return RunChildAs(user, args, out);
    };
    std::string out;
    ASSERT_EQ(asUser("list", out), 0u) << out;
    EXPECT_EQ(out, IdText(a) + " test.com C:\\Scan\\\n");
    EXPECT_EQ(asUser("restore " + IdText(a), out), 5u) << out;
    EXPECT_EQ(asUser("remove " + IdText(a), out), 5u) << out;
    EXPECT_EQ(GetFileAttributesA("C:\\Scan\\test.com"), INVALID_FILE_ATTRIBUTES);
    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(a) + "\n");

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "QuarAllowedSids", 0, REG_SZ, reinterpret_cast<const BYTE*>(user.c_str()),
                   static_cast<DWORD>(user.size() + 1));
    RegCloseKey(key);
    ASSERT_EQ(asUser("restore " + IdText(a), out), 0u) << out;
    EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), "guarded bytes");
    EXPECT_EQ(ListAll(m, count), "");
}

} // namespace
