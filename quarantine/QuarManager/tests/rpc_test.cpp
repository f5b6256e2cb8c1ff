// ctest-label: process
// The store's records between processes: a child serves the store and sees what this process
// saves and removes; a second server is refused; a client without a server, or with a server
// that does not listen, loses only the record.
#include "mgc_fixture.h"
#include "advapi/accounts.h"

#include "connection.h"
#include "notification.h"
#include "notifier.h"
#include "object_security.h"

#include <chrono>
#include <thread>

namespace {

using namespace qmtest;

// The connect polls of this program's clients are shortened.
const bool kShortPolls = [] {
    setenv("QUARMANAGER_TEST_TIMES", "connect=20", 1);
    return true;
}();

class QmRpc : public MgcFixture {
protected:
    void TearDown() override {
        if (server_) {
            HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "Global\\QM_TEST_SERVER_STOP");
            SetEvent(stop);
            if (WaitForSingleObject(server_, 20000) != WAIT_OBJECT_0)
                TerminateProcess(server_, 9);
            CloseHandle(stop);
            CloseHandle(server_);
        }
        MgcFixture::TearDown();
    }
    // Starts qm_server; true once it wrote its start line.
    bool StartServer(std::string& first) {
        DeleteFileA("C:\\records.txt");
        std::string line = "\"" + testsupport::tests_bin_dir() + "/qm_server\" C:\\records.txt";
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi))
            return false;
        CloseHandle(pi.hThread);
        server_ = pi.hProcess;
        first = WaitFor("started", 1);
        return !first.empty();
    }
    // The record file once it holds `lines` lines (at most 20 s), else what it holds.
    std::string WaitFor(const char*, size_t lines) {
        std::string text;
        for (int i = 0; i < 200; ++i) {
            text = ReadBytes("C:\\records.txt");
            if (size_t(std::count(text.begin(), text.end(), '\n')) >= lines)
                return text;
            Sleep(100);
        }
        return text;
    }
    HANDLE server_ = nullptr;
};

TEST_F(QmRpc, TheServingProcessSeesTheChangesOfOthers) {
    std::string first;
    ASSERT_TRUE(StartServer(first));
    ASSERT_EQ(first, "started 0\n");
    Init();
    EXPECT_EQ(m.StartServices(), 6); // the store is served already

    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", "MZ sent"));
    ASSERT_TRUE(MakeFile("C:\\Scan\\two.com", "MZ two"));
    UUID a{}, b{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", a), 0);
    ASSERT_EQ(Quarantine("C:\\Scan\\two.com", b), 0);
    char place[1040];
    ASSERT_EQ(m.Restore(&a, place, sizeof(place)), 0);
    ASSERT_EQ(m.Remove(&b), 0);
    EXPECT_EQ(WaitFor("records", 5), "started 0\n1 1 " + IdText(a) + "\n1 1 " + IdText(b) +
                                         "\n4 0 " + IdText(a) + "\n2 1 " + IdText(b) + "\n");
}

// A plain user's process is refused restore and remove (5) beside the serving process and
// sends it nothing; an administrator's process then restores one element and removes the
// other, and the serving callback sees saves, restore and removal in that order.
TEST_F(QmRpc, APlainUsersRefusalsReachTheServerAsNothing) {
    std::string first;
    ASSERT_TRUE(StartServer(first));
    ASSERT_EQ(first, "started 0\n");
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\test.com", "MZ guarded"));
    ASSERT_TRUE(MakeFile("C:\\Scan\\two.com", "MZ second"));
    UUID a{}, b{};
    ASSERT_EQ(Quarantine("C:\\Scan\\test.com", a), 0);
    ASSERT_EQ(Quarantine("C:\\Scan\\two.com", b), 0);
    const std::string saves = "started 0\n1 1 " + IdText(a) + "\n1 1 " + IdText(b) + "\n";
    ASSERT_EQ(WaitFor("records", 3), saves);

    const std::string user = winlayer::add_account("rpcuser", false);
    const std::string admin = winlayer::add_account("rpcadmin", true);
    ASSERT_FALSE(user.empty());
    ASSERT_FALSE(admin.empty());
    std::string out;
    EXPECT_EQ(RunChildAs(user, "restore " + IdText(a), out), 5u) << out;
    EXPECT_EQ(RunChildAs(user, "remove " + IdText(b), out), 5u) << out;
    EXPECT_EQ(GetFileAttributesA("C:\\Scan\\test.com"), INVALID_FILE_ATTRIBUTES);
    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(a) + "\n" + IdText(b) + "\n");

    // The refused calls' records, had they been sent, would come before these.
    EXPECT_EQ(RunChildAs(admin, "restore " + IdText(a), out), 0u) << out;
    EXPECT_EQ(ReadBytes("C:\\Scan\\test.com"), "MZ guarded");
    EXPECT_EQ(RunChildAs(admin, "remove " + IdText(b), out), 0u) << out;
    EXPECT_EQ(WaitFor("records", 5), saves + "4 0 " + IdText(a) + "\n2 1 " + IdText(b) + "\n");
    EXPECT_EQ(ListAll(m, count), "");
}

TEST_F(QmRpc, MessagesOfOtherKindsOrSizesAndForgedRecordsChangeNothing) {
    std::string first;
    ASSERT_TRUE(StartServer(first));
    ASSERT_EQ(first, "started 0\n");
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\kept.com", "MZ kept"));
    UUID kept{};
    ASSERT_EQ(Quarantine("C:\\Scan\\kept.com", kept), 0);
    ASSERT_EQ(WaitFor("records", 2).size() > 0, true);

    qnotify::ManagerConnection c(qnotify::StoreKey("c:\\qmstore\\"));
    qnotify::MgcNotification r{};
    r.kind = qnotify::kRemoved;
    r.value = 2;
    memcpy(r.id, &kept, 16);
    EXPECT_EQ(c.Send(2, &r, sizeof(r)), 0); // another message kind: dropped
    EXPECT_EQ(c.Send(1, &r, 100), 0);       // another size: dropped
    r.kind = 3;
    EXPECT_EQ(c.Send(1, &r, sizeof(r)), 0); // no such kind: dropped
    r.kind = qnotify::kRemoved;
    EXPECT_EQ(c.Send(1, &r, sizeof(r)), 0); // a forged removal: the element stays
    UUID unknown{};
    unknown.Data1 = 99;
    r.kind = qnotify::kSaved;
    memcpy(r.id, &unknown, 16);
    EXPECT_EQ(c.Send(1, &r, sizeof(r)), 0); // a forged save
    std::string text = WaitFor("records", 4);
    // Only the records of known kinds reach the callback (as the hints they are); nothing is
    // purged or dropped from the store.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_NE(text.find("\n2 2 " + IdText(kept) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n1 2 " + IdText(unknown) + "\n"), std::string::npos) << text;
    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(kept) + "\n");
}

TEST_F(QmRpc, ClientsWithoutAListeningServer) {
    qnotify::ManagerConnection c("QMTESTKEY");
    qnotify::MgcNotification r{};
    r.kind = qnotify::kSaved;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Send(1, &r, sizeof(r)), 2); // no server: at once, no retry
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(c.Send(1, nullptr, 0), 87);

    // A server mutex without a listening server: every attempt answers 4.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, c.MutexName().c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(c.Send(1, &r, sizeof(r)), 4);
    CloseHandle(mutex);

    // A server mutex another account owns: no record goes there (5).
    {
        qnotify::ObjectSecurity foreign("O:S-1-5-21-7-7-7-1234D:(A;;GA;;;WD)");
        ASSERT_NE(foreign.Attributes(), nullptr);
        HANDLE squat = CreateMutexA(foreign.Attributes(), FALSE, c.MutexName().c_str());
        ASSERT_NE(squat, nullptr);
        qnotify::ManagerConnection other("QMTESTKEY");
        EXPECT_EQ(other.Send(1, &r, sizeof(r)), 5);
        CloseHandle(squat);
    }

    // A killed server: the save stands, the record is lost (2).
    std::string first;
    ASSERT_TRUE(StartServer(first));
    ASSERT_EQ(first, "started 0\n");
    TerminateProcess(server_, 9);
    WaitForSingleObject(server_, 10000);
    CloseHandle(server_);
    server_ = nullptr;
    Init();
    ASSERT_TRUE(MakeFile("C:\\Scan\\after.com", "MZ after"));
    UUID id{};
    ASSERT_EQ(Quarantine("C:\\Scan\\after.com", id), 0);
    int count = 0;
    EXPECT_EQ(ListAll(m, count), IdText(id) + "\n");
    qnotify::ManagerConnection store(qnotify::StoreKey("c:\\qmstore\\"));
    EXPECT_EQ(store.Send(1, &r, sizeof(r)), 2);
}

} // namespace
