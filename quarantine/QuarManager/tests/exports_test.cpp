// The MGC_ exports of QuarManager.dll: versions and reference count, calls without a manager,
// quarantine, listing, summary, restore and removal, and their argument errors.
#include "mgc_fixture.h"

#include "advapi/accounts.h"

namespace {

using namespace qmtest;

class QmMgc : public MgcFixture {};

// Integer exports return this code themselves; those that return a pointer or a search handle fail
// with null or -1 and leave it in GetLastError, which is unsigned, hence the DWORD casts below.
constexpr int kNotInitialised = 0x20000004;

TEST_F(QmMgc, VersionsAndCallsWithoutManager) {
    struct Row {
        int version;
        int result;
    } rows[] = {{1, 1306}, {2, 1306}, {0, 1305}, {4, 1305}, {7, 1305}};
    // Versions 1 and 2 get a different code from 0, 4 and 7; 3 is the one the tests run with. A
    // refused call must not count as an initialisation, so everything up to Init still meets the
    // not-initialised code and Finalize has nothing to end.
    for (const auto& r : rows)
        EXPECT_EQ(m.Initialize(r.version, kStoreFolder), r.result) << r.version;

    UUID id{};
    Filter f;
    EXPECT_EQ(m.Create(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(kNotInitialised));
    EXPECT_EQ(m.Open(&id), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(kNotInitialised));
    EXPECT_EQ(m.FindFirstQE(f.bytes, &id), -1);
    EXPECT_EQ(GetLastError(), DWORD(kNotInitialised));
    EXPECT_EQ(m.Remove(&id), kNotInitialised);
    EXPECT_EQ(m.Restore(&id, nullptr, 0), kNotInitialised);
    EXPECT_EQ(m.Finalize(), 0); // nothing to finish

    // A second initialisation keeps the first store; the last finish ends the manager.
    Init();
    // The count goes 1 after Init, 2 here, 1 after the next Finalize and 0 after the last. This
    // call bypasses Init, so the test's own counter is adjusted by hand beside each direct call.
    ASSERT_EQ(m.Initialize(3, "C:\\Other"), 0);
    ++initialised;
    EXPECT_EQ(GetFileAttributesA("C:\\Other"), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesA("C:\\QMStore\\QMQ.CFG"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(m.Finalize(), 0);
    --initialised;
    // Remove tells the two states apart: 2 for an identifier that is not stored means a manager is
    // still answering, while the same call after the last Finalize gets the not-initialised code.
    EXPECT_EQ(m.Remove(&id), 2);
    EXPECT_EQ(m.Finalize(), 0);
    --initialised;
    EXPECT_EQ(m.Remove(&id), kNotInitialised);
}

TEST_F(QmMgc, QuarantineListRestoreRemove) {
    Init();
    const std::string bytes = "MZ test body \x01\x02\x03";
    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", bytes));
    ASSERT_TRUE(MakeFile("C:\\Scan\\second.exe", "second"));
    UUID a{}, b{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", a), 0);
    ASSERT_EQ(Quarantine("C:\\Scan\\second.exe", b), 0);
    EXPECT_EQ(GetFileAttributesA("C:\\Scan\\test.com"), INVALID_FILE_ATTRIBUTES);

    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(a) + "\n" + IdText(b) + "\n");
    EXPECT_EQ(count, 2);

    void* e = m.Open(&a);
    ASSERT_NE(e, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), 0u);
    QELEMENT_SUMMARY_INFO s{};
    // The caller states the structure's size before the call. The call checks it: the 100 set
    // below is refused with 13, and the handle stays usable, as the Close after it shows.
    s.size = sizeof(s);
    ASSERT_EQ(m.GetSummaryInfo(e, &s), 0);
    EXPECT_STREQ(s.file_name, "test.com");
    EXPECT_STREQ(s.folder, "C:\\Scan\\");
    EXPECT_STRCASEEQ(s.identifier, IdText(a).c_str());
    s.size = 100;
    EXPECT_EQ(m.GetSummaryInfo(e, &s), 13);
    EXPECT_EQ(m.Close(e), 0);
    EXPECT_EQ(m.Close(e), 87); // closed twice

    char place[1040] = {};
    ASSERT_EQ(m.Restore(&a, place, sizeof(place)), 0);
    EXPECT_STREQ(place, "C:\\Scan"); // back in its own folder
    EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), bytes);
    EXPECT_EQ(m.Restore(&a, place, sizeof(place)), 2); // it left the store

    EXPECT_EQ(m.Remove(&b), 0);
    EXPECT_EQ(m.Remove(&b), 2);
    EXPECT_EQ(ListAll(m, count), "");
    EXPECT_EQ(count, 0);
    UUID id{};
    Filter f;
    // An empty store is reported as a failed search: -1 with 259, no more items. There is no
    // search handle to close in that case.
    EXPECT_EQ(m.FindFirstQE(f.bytes, &id), -1);
    EXPECT_EQ(GetLastError(), 259u);
}

// A save refused before it recorded anything (detection source 0 answers 13) whose original
// was already taken away, as the cleaning subsystem does when it moves a file into an element:
// the close keeps the element as recovered, and it must be listed, read and restored, since it
// holds the only copy. With the original still in place the element is simply discarded.
TEST_F(QmMgc, ARefusedSaveWhoseOriginalIsGoneIsListedAndRestores) {
    Init();
    // The in-place round runs first and must leave the store empty, since the second round expects
    // to count exactly one element.
    for (bool originalGone : {false, true}) {
        SCOPED_TRACE(originalGone ? "original gone" : "original in place");
        const std::string bytes = "MZ the only copy \x01\x02";
        ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", bytes));
        void* e = m.Create();
        ASSERT_NE(e, nullptr);
        QELEMENT_COMPONENT_INFO c{};
        c.type = QELEMENT_COMPONENT_FILE;
        c.filedata.path = "C:\\Scan\\test.com";
        c.filedata.relation = 1;
        c.filedata.engine_data.engine = 1;
        c.filedata.engine_data.engine_version = "9.9";
        void* comp = m.AddComponent(e, &c);
        ASSERT_NE(comp, nullptr) << GetLastError();
        ASSERT_EQ(m.CommitComponent(comp), 0);
        ASSERT_EQ(m.CloseComponent(comp), 0);
        // The deletion has to follow the commit and close of the component: by then the element
        // has taken in the content that the final comparison expects back.
        if (originalGone) {
            ASSERT_TRUE(DeleteFileA("C:\\Scan\\test.com"));
        }
        QELEMENT_INFO info{};
        info.size = sizeof(info);
        strncpy(info.location, "C:\\Scan\\test.com", sizeof(info.location) - 1);
        info.source = 5; // detection source (details.location_kind) left 0
        UUID id{};
        EXPECT_EQ(m.Save(e, &info, &id), 13);
        EXPECT_EQ(m.Close(e), 0);

        int count = 0;
        ListAll(m, count);
        if (!originalGone) {
            EXPECT_EQ(count, 0);
            EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), bytes);
            ASSERT_TRUE(DeleteFileA("C:\\Scan\\test.com"));
            continue;
        }
        ASSERT_EQ(count, 1);
        Filter f;
        intptr_t h = m.FindFirstQE(f.bytes, &id);
        ASSERT_NE(h, -1);
        EXPECT_EQ(m.FindQEClose(h), 0);
        void* opened = m.Open(&id);
        ASSERT_NE(opened, nullptr) << GetLastError();
        QELEMENT_SUMMARY_INFO s{};
        s.size = sizeof(s);
        ASSERT_EQ(m.GetSummaryInfo(opened, &s), 0);
        EXPECT_STREQ(s.file_name, "test.com");
        EXPECT_STREQ(s.folder, "C:\\Scan\\");
        EXPECT_EQ(m.Close(opened), 0);
        char place[1040] = {};
        ASSERT_EQ(m.Restore(&id, place, sizeof(place)), 0);
        EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), bytes);
        ListAll(m, count);
        EXPECT_EQ(count, 0);
    }
}

// The codes separate the kinds of error: 87 for an unusable argument, 2 for a well-formed
// identifier that is not stored, 13 for a refused filter size or detection source, 6 for an
// unknown search handle.
TEST_F(QmMgc, ArgumentErrors) {
    Init();
    UUID zero{}, id{};
    EXPECT_EQ(m.Restore(&zero, nullptr, 0), 87);
    EXPECT_EQ(m.Restore(nullptr, nullptr, 0), 87);
    EXPECT_EQ(m.Remove(nullptr), 87);
    EXPECT_EQ(m.Open(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 87u);
    // Every byte becomes 7, a non-zero identifier no element has. It passes the argument check
    // that stops the zero one in Restore and reaches the lookup, which answers 2.
    memset(&id, 7, sizeof(id));
    EXPECT_EQ(m.Open(&id), nullptr);
    EXPECT_EQ(GetLastError(), 2u);
    EXPECT_EQ(m.Remove(&id), 2);

    Filter wrong(0, 100);
    EXPECT_EQ(m.FindFirstQE(wrong.bytes, &id), -1);
    EXPECT_EQ(GetLastError(), 13u);
    EXPECT_EQ(m.FindFirstQE(nullptr, &id), -1);
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(m.FindQEClose(12345), 6);
    EXPECT_EQ(m.FindNextQE(-1, &id), 87);

    void* e = m.Create();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(m.AddComponent(e, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 87u);
    int dummy = 0;
    EXPECT_EQ(m.AddComponent(&dummy, nullptr), nullptr); // a foreign handle
    QELEMENT_INFO info{};
    info.size = sizeof(info);
    // A valid detection source is set first, so that it is not the reason for the 87 answers to
    // the null pointers and the wrong size. It is cleared again for the last Save, which then
    // answers 13.
    info.details.location_kind = 4;
    EXPECT_EQ(m.Save(nullptr, &info, &id), 87);
    EXPECT_EQ(m.Save(e, nullptr, &id), 87);
    info.size = 6000;
    EXPECT_EQ(m.Save(e, &info, &id), 87);
    info.size = sizeof(info);
    info.details.location_kind = 0; // no detection source
    EXPECT_EQ(m.Save(e, &info, &id), 13);
    EXPECT_EQ(m.Close(e), 0);
    EXPECT_EQ(m.Close(&dummy), 87);
}

TEST_F(QmMgc, Settings) {
    Init();
    uint32_t v = 0;
    EXPECT_EQ(m.GetConfigInt(9, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(m.SetConfigInt(2, 512), 0);
    EXPECT_EQ(m.GetConfigInt(2, &v), 0);
    EXPECT_EQ(v, 512u);
    EXPECT_EQ(m.SetConfigInt(77, 1), 2); // unknown: nothing changes
    EXPECT_EQ(m.GetConfigInt(77, &v), 2);
    EXPECT_EQ(m.GetConfigInt(6, nullptr), 87);
    EXPECT_EQ(m.SetConfigInt(8, 2048), 0); // in memory only
    EXPECT_EQ(m.GetConfigInt(8, &v), 0);
    EXPECT_EQ(v, 2048u);

    // The restore folder defaults to the library's folder + "Restore\".
    char buf[1040] = {};
    uint32_t size = 0;
    EXPECT_EQ(m.GetConfigString(1, nullptr, &size), 122);
    std::string want = std::string(kInstallFolder) + "Restore\\";
    EXPECT_EQ(size, want.size() + 1);
    size = 3;
    EXPECT_EQ(m.GetConfigString(1, buf, &size), 122);
    size = sizeof(buf);
    EXPECT_EQ(m.GetConfigString(1, buf, &size), 0);
    EXPECT_EQ(std::string(buf), want);
    EXPECT_EQ(m.GetConfigString(1, buf, nullptr), 87);
    EXPECT_EQ(m.SetConfigString(1, nullptr), 13);
    EXPECT_EQ(m.SetConfigString(0x1003, "7.2.0"), 0);
    EXPECT_EQ(m.SetConfigString(7, "second key"), 0);
    size = sizeof(buf);
    EXPECT_EQ(m.GetConfigString(7, buf, &size), 0);
    EXPECT_STREQ(buf, "second key");

    // The file settings outlive the manager; the memory ones do not.
    m.Finalize();
    --initialised;
    Init();
    EXPECT_EQ(m.GetConfigInt(2, &v), 0);
    EXPECT_EQ(v, 512u);
    size = sizeof(buf);
    EXPECT_EQ(m.GetConfigString(0x1003, buf, &size), 0);
    EXPECT_STREQ(buf, "7.2.0");
    // The variable still holds 512 from setting 2, so the 0 must have been written by this call:
    // the 2048 set earlier is gone.
    EXPECT_EQ(m.GetConfigInt(8, &v), 0);
    EXPECT_EQ(v, 0u);
}

} // namespace

namespace {

using namespace qmtest;

class QmAccess : public MgcFixture {};

TEST_F(QmAccess, OnlyAllowedAccountsRestoreRemoveOrChangeSettings) {
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", "MZ guarded"));
    UUID id{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", id), 0); // anyone may quarantine

    std::string user = winlayer::add_account("quser", false);
    std::string admin = winlayer::add_account("qadmin", true);
    // The manager was initialised before the token changed, so the refusals with 5 show that
    // rights are judged at each call by the process token of that moment.
    winlayer::set_process_token(winlayer::make_logon_token(user, 1)); // a plain user
    char place[1040] = {};
    EXPECT_EQ(m.Restore(&id, place, sizeof(place)), 5);
    EXPECT_EQ(m.Remove(&id), 5);
    EXPECT_EQ(m.SetConfigInt(2, 77), 5);
    EXPECT_EQ(m.SetConfigString(1, "C:\\Elsewhere\\"), 5);
    // Starting from 1 makes the expected 0 meaningful: the call wrote it, and the refused 77 left
    // the setting alone.
    uint32_t v = 1;
    EXPECT_EQ(m.GetConfigInt(2, &v), 0); // reading stays open
    EXPECT_EQ(v, 0u);
    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(id) + "\n");
    EXPECT_EQ(GetFileAttributesA("C:\\Scan\\test.com"), INVALID_FILE_ATTRIBUTES);

    // An administrator may.
    winlayer::set_process_token(winlayer::make_logon_token(admin, 1));
    EXPECT_EQ(m.SetConfigInt(2, 5), 0);

    // The setting's accounts may too, once a manager reads it.
    winlayer::set_process_token(winlayer::make_logon_token("S-1-5-18", 0));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A list of SIDs separated by semicolons: the built-in Users group, then the plain user's own.
    // The stored length counts the terminating null, hence the + 1.
    std::string sids = "S-1-5-32-545;" + user;
    RegSetValueExA(key, "QuarAllowedSids", 0, REG_SZ, reinterpret_cast<const BYTE*>(sids.c_str()),
                   static_cast<DWORD>(sids.size() + 1));
    RegCloseKey(key);
    // The manager has to end completely, since a second Initialize on a running one would keep it
    // and the new list would not be read.
    ASSERT_EQ(m.Finalize(), 0);
    --initialised;
    Init();
    winlayer::set_process_token(winlayer::make_logon_token(user, 1));
    EXPECT_EQ(m.SetConfigInt(2, 77), 0);
    EXPECT_EQ(m.Restore(&id, place, sizeof(place)), 0);
    EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), "MZ guarded");
}

} // namespace

namespace {

using namespace qmtest;

class QmStartCheck : public MgcFixture {};

TEST_F(QmStartCheck, ContainersWithoutRecordsComeBack) {
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", "MZ kept"));
    ASSERT_TRUE(MakeFile("C:\\Scan\\two.com", "MZ two"));
    UUID a{}, b{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", a), 0);
    ASSERT_EQ(Quarantine("C:\\Scan\\two.com", b), 0);
    // The manager is ended before its inventory is deleted, so the next Init has to work from the
    // files in the store.
    ASSERT_EQ(m.Finalize(), 0);
    --initialised;
    // The inventory lost (a save killed between its container and its record, or worse).
    ASSERT_TRUE(DeleteFileA("C:\\QMStore\\Invent.QCF"));
    DeleteFileA("C:\\QMStore\\Invent.QCF.ext");
    Init();
    int count = 0;
    std::string listed = ListAll(m, count);
    EXPECT_EQ(count, 2);
    // Unlike the plain listing test, no order is required after the rebuild, so each identifier is
    // looked for on its own.
    EXPECT_NE(listed.find(IdText(a)), std::string::npos);
    EXPECT_NE(listed.find(IdText(b)), std::string::npos);
    void* e = m.Open(&a);
    ASSERT_NE(e, nullptr);
    QELEMENT_SUMMARY_INFO s{};
    s.size = sizeof(s);
    ASSERT_EQ(m.GetSummaryInfo(e, &s), 0);
    // Name and folder cannot come from the deleted inventory, so they have to be recovered from
    // what else the store holds.
    EXPECT_STREQ(s.file_name, "test.com");
    EXPECT_STREQ(s.folder, "C:\\Scan\\");
    m.Close(e);
    char place[1040];
    ASSERT_EQ(m.Restore(&a, place, sizeof(place)), 0);
    EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), "MZ kept");
}

} // namespace
