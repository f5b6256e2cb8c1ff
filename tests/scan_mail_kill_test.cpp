// The scanner killed during a mail write-back: a child scan (helpers/mail_scan_child.cpp)
// deletes an infected attachment from a profile's store and from a personal store file, and is
// killed with SIGKILL at the stores' test pauses (MAILSTORE_TEST_PAUSE) and after a table of
// delays. Each message and the store file read back whole, as the old or the new content: old
// until the rename of the new file, new after it. A later scan sweeps what the killed ones
// left behind.
#include "mail_messages.h"
#include "pst_fixture.h"

#include "support/install.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mailmsg;
using namespace psttest;

constexpr char kProfiles[] = "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\"
                             "Windows Messaging Subsystem\\Profiles";
constexpr char kStore[] = "C:\\Scan\\box.pst";
constexpr char kInvoice[] = "C:\\Mail\\Main\\Inbox\\invoice.eml";
constexpr char kHello[] = "C:\\Mail\\Main\\Inbox\\hello.eml";

enum class Expect { Old, New, Either };

bool IsCleaned(const std::string& message) {
    std::string body;
    std::vector<std::string> names;
    return mailtest::ReadBackMessage(message, body, names) &&
           names == std::vector<std::string>{"notes.txt"} &&
           message.find("Subject: Invoice") != std::string::npos;
}

class ScanMailKill : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        WriteHost(root_.host(install_ + "klt.sig"), testpatterns::test_sigfile());
        fs::create_directories(root_.host("C:\\Windows\\System32"));
        fs::copy_file(testsupport::build_bin_dir() + "/MAPI32.dll",
                      root_.host("C:\\Windows\\System32\\MAPI32.dll"),
                      fs::copy_options::overwrite_existing);
        testsupport::reg_sz("HKLM\\Software\\Microsoft\\Exchange\\Client\\Extensions", "Ext", "x");
        testsupport::reg_dword("HKLM\\SOFTWARE\\Microsoft\\Office\\12.0\\Outlook\\setup",
                               "First-Run", 1);
        testsupport::reg_sz("HKLM\\SOFTWARE\\Microsoft\\Office\\12.0\\Outlook\\InstallRoot", "Path",
                            "C:\\Office");
        testsupport::reg_sz(std::string(kProfiles) + "\\Main", "StoreFolder", "C:\\Mail\\Main");
        testsupport::reg_sz(kProfiles, "DefaultProfile", "Main");
        fs::create_directories(root_.host("C:\\Mail\\Main\\Inbox"));
        fs::create_directories(root_.host("C:\\Scan"));
        store_ = MakeZip({{"Inbox/invoice.eml", Invoice()}, {"Inbox/hello.eml", Hello()}});
        ASSERT_FALSE(store_.empty());
        Restore();
    }
    void Restore() {
        WriteHost(root_.host(kInvoice), Invoice());
        WriteHost(root_.host(kHello), Hello());
        WriteHost(root_.host(kStore), store_);
    }
    // Runs the child scan; with a point, until it pauses there (false when it ended first),
    // else for `delayMs` (0: to its end). The child is killed unless it ended.
    bool Run(const std::string& mode, const std::string& point, DWORD delayMs,
             DWORD* exitCode = nullptr) {
        HANDLE reached = nullptr;
        if (!point.empty()) {
            reached =
                CreateEventA(nullptr, TRUE, FALSE, ("Global\\MAILSTORE_TEST_" + point).c_str());
            EXPECT_NE(reached, nullptr);
            ResetEvent(reached);
            setenv("MAILSTORE_TEST_PAUSE", point.c_str(), 1);
        }
        // The folder without its last backslash, which would quote the closing quote.
        std::string line = "\"" + testsupport::tests_bin_dir() + "/mail_scan_child\" \"" +
                           install_.substr(0, install_.size() - 1) + "\" " + mode + " C:\\Scan";
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        bool started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &si, &pi);
        unsetenv("MAILSTORE_TEST_PAUSE");
        EXPECT_TRUE(started) << GetLastError();
        if (!started)
            return false;
        bool hit = false;
        if (reached) {
            HANDLE both[] = {reached, pi.hProcess};
            hit = WaitForMultipleObjects(2, both, FALSE, 60000) == WAIT_OBJECT_0;
        } else {
            WaitForSingleObject(pi.hProcess, delayMs ? delayMs : 120000);
        }
        TerminateProcess(pi.hProcess, 9); // SIGKILL, unless it has ended
        WaitForSingleObject(pi.hProcess, 60000);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        if (exitCode)
            *exitCode = code;
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        if (reached)
            CloseHandle(reached);
        return hit;
    }
    void CheckProfile(Expect e) {
        std::string invoice = ReadHost(root_.host(kInvoice));
        bool isOld = invoice == Invoice(), isNew = IsCleaned(invoice);
        EXPECT_TRUE(isOld || isNew) << "torn message:\n" << invoice;
        if (e != Expect::Either) {
            EXPECT_EQ(isNew, e == Expect::New);
        }
        EXPECT_EQ(ReadHost(root_.host(kHello)), Hello());
    }
    void CheckStore(Expect e) {
        std::string bytes = ReadHost(root_.host(kStore));
        Members members;
        bool isOld = bytes == store_;
        bool isNew = !isOld && ReadZip(bytes, members) && members.size() == 2 &&
                     IsCleaned(members["Inbox/invoice.eml"]) &&
                     members["Inbox/hello.eml"] == Hello();
        EXPECT_TRUE(isOld || isNew) << "torn store file of " << bytes.size() << " bytes";
        if (e != Expect::Either) {
            EXPECT_EQ(isNew, e == Expect::New);
        }
    }
    std::vector<std::string> WorkFolders() {
        std::vector<std::string> out;
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        if (fs::exists(root_.host(temp)))
            for (const auto& f : fs::directory_iterator(root_.host(temp)))
                if (f.path().filename().string().rfind("kpst-", 0) == 0)
                    out.push_back(f.path().filename().string());
        return out;
    }

    testsupport::TempRoot root_;
    std::string install_;
    std::string store_;
};

TEST_F(ScanMailKill, AWriterKilledAtEachStepLeavesTheOldOrTheNewStore) {
    struct Case {
        const char* mode;
        const char* point;
        Expect profile, store;
    } cases[] = {
        // The profile's store: the message file is replaced by a rename.
        {"profile", "temp-opened.eml", Expect::Old, Expect::Old},
        {"profile", "temp-half.eml", Expect::Old, Expect::Old},
        {"profile", "temp-flushed.eml", Expect::Old, Expect::Old},
        {"profile", "renamed.eml", Expect::New, Expect::Old},
        // The store file: its messages change in the working folder, the file at its close.
        {"pst", "temp-half.eml", Expect::Old, Expect::Old},
        {"pst", "renamed.eml", Expect::Old, Expect::Old},
        {"pst", "temp-opened.pst", Expect::Old, Expect::Old},
        {"pst", "temp-half.pst", Expect::Old, Expect::Old},
        {"pst", "temp-flushed.pst", Expect::Old, Expect::Old},
        {"pst", "renamed.pst", Expect::Old, Expect::New},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.point);
        Restore();
        EXPECT_TRUE(Run(c.mode, c.point, 0)) << "the scan never reached the pause";
        CheckProfile(c.profile);
        CheckStore(c.store);
    }
    // The killed scans left working folders; a scan that runs to its end sweeps them with
    // the temporary files beside the store file, and writes its own change back.
    Restore();
    DWORD code = 1;
    EXPECT_FALSE(Run("pst", "", 0, &code));
    EXPECT_EQ(code, 0u);
    CheckStore(Expect::New);
    EXPECT_TRUE(WorkFolders().empty());
    std::vector<std::string> left;
    for (const auto& f : fs::directory_iterator(root_.host("C:\\Scan")))
        left.push_back(f.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"box.pst"});
    left.clear();
    for (const auto& f : fs::directory_iterator(root_.host("C:\\Mail\\Main\\Inbox")))
        left.push_back(f.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"hello.eml", "invoice.eml"}));
}

TEST_F(ScanMailKill, AWriterKilledAfterATableOfDelaysLeavesWholeStores) {
    for (const char* mode : {"profile", "pst"}) {
        // The delays are parts of a whole run's time, so that they fall inside the scan.
        Restore();
        ULONGLONG start = GetTickCount64();
        DWORD code = 1;
        Run(mode, "", 0, &code);
        EXPECT_EQ(code, 0u);
        DWORD whole = DWORD(std::max<ULONGLONG>(GetTickCount64() - start, 10));
        for (int tenth = 1; tenth <= 12; ++tenth) {
            DWORD delay = whole * tenth / 10;
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(delay) + " ms of " +
                         std::to_string(whole));
            Restore();
            Run(mode, "", delay);
            CheckProfile(Expect::Either);
            CheckStore(Expect::Either);
        }
    }
}

} // namespace
