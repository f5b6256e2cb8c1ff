// ctest-label: process
// Replacement across processes: an updater killed before or after its rename leaves the old or
// the new file, never a mix, and its temporary file goes at the next update; readers in other
// processes during updates each see one whole file.
#include "fixture.h"

#include <cstdlib>

namespace {

using namespace qstest;

// Runs helper programs as separate processes against the same installed library and files, then
// checks what they leave in the target. SetUp writes a target dated 2025 and a source dated 2026,
// so bytes or date tell which one is in place. KillAt holds an updater at a named pause point and
// terminates it there; the reader test instead keeps two children reading while this process
// updates, until a shared event stops them. A Child carries a process handle that KillAt or Finish
// closes, and the process id that appears in the updater's temporary file name.
struct Child {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

class QuarSigProcess : public QsFixture {
protected:
    void SetUp() override {
        QsFixture::SetUp();
        Initialize();
        oldBytes_ = Encipher(WithDate("2025-01-01 01:01:01"));
        newBytes_ = Encipher(WithDate("2026-02-02 02:02:02"));
        target_ = Put("Qtine.Sig", oldBytes_);
        source_ = Put("new.sig", newBytes_);
    }
    Child Start(const std::string& program, const std::string& arguments) {
        // The last character of install_ is dropped because a backslash right before the closing
        // quote would escape that quote when the child splits its command line. The helpers add
        // the separator again.
        std::string line = "\"" + testsupport::tests_bin_dir() + "/" + program + "\" \"" +
                           install_.substr(0, install_.size() - 1) + "\" " + arguments;
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        const bool started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                            nullptr, nullptr, &si, &pi);
        EXPECT_TRUE(started) << GetLastError();
        if (!started)
            return {};
        CloseHandle(pi.hThread);
        return {pi.hProcess, pi.dwProcessId};
    }
    static DWORD Finish(Child& c) {
        // 999 stands for a child that did not end within 60 seconds, so a timeout cannot pass for
        // exit code 0.
        DWORD code = 999;
        if (WaitForSingleObject(c.process, 60000) == WAIT_OBJECT_0)
            GetExitCodeProcess(c.process, &code);
        CloseHandle(c.process);
        return code;
    }
    // Runs an update paused at point and kills it there; false when it never got there.
    bool KillAt(const std::string& point, DWORD* pid) {
        const std::string event = "Global\\QUARANTINE_TEST_" + point;
        // The event exists before the child starts. The pause variable is set just around Start,
        // since a child takes its copy of the environment at creation; left set, it would also be
        // present for the later updates in this process.
        HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
        EXPECT_NE(reached, nullptr);
        setenv("QUARANTINE_TEST_PAUSE", point.c_str(), 1);
        Child c = Start("qs_updater", "\"" + source_ + "\" \"" + target_ + "\"");
        unsetenv("QUARANTINE_TEST_PAUSE");
        if (!c.process)
            return false;
        // With both handles signalled the lowest index is returned, so reached comes first. A
        // child that exits without pausing gives WAIT_OBJECT_0 + 1, and that or a timeout makes
        // KillAt return false.
        HANDLE both[] = {reached, c.process};
        const DWORD w = WaitForMultipleObjects(2, both, FALSE, 60000);
        TerminateProcess(c.process, 9);
        // TerminateProcess does not wait for the end, so this wait keeps the test from looking at
        // the files while the child may still exist.
        WaitForSingleObject(c.process, 60000);
        CloseHandle(c.process);
        CloseHandle(reached);
        *pid = c.pid;
        return w == WAIT_OBJECT_0;
    }

    std::string oldBytes_, newBytes_, target_, source_;
};

TEST_F(QuarSigProcess, KilledBeforeTheRenameLeavesTheOldFile) {
    DWORD pid = 0;
    ASSERT_TRUE(KillAt("sigfile-flushed", &pid));
    const std::string temp = "Qtine.Sig." + std::to_string(pid) + ".tmp";
    EXPECT_EQ(Get(temp), newBytes_) << "flushed whole, not renamed";
    EXPECT_EQ(Get("Qtine.Sig"), oldBytes_);
    EXPECT_EQ(Date(target_), "2025-01-01 01:01:01");

    // The next update removes the dead writer's file.
    const std::string third = Put("third.sig", Encipher(WithDate("2027-03-03 03:03:03")));
    ASSERT_EQ(qs_.UpdateSig(third.c_str(), target_.c_str()), 1) << qs_.GetLastDLLError();
    EXPECT_FALSE(std::filesystem::exists(Host(temp)));
    EXPECT_EQ(Date(target_), "2027-03-03 03:03:03");
}

TEST_F(QuarSigProcess, KilledAfterTheRenameLeavesTheNewFile) {
    DWORD pid = 0;
    ASSERT_TRUE(KillAt("sigfile-renamed", &pid));
    EXPECT_EQ(Get("Qtine.Sig"), newBytes_);
    EXPECT_EQ(Date(target_), "2026-02-02 02:02:02");
    EXPECT_FALSE(std::filesystem::exists(Host("Qtine.Sig." + std::to_string(pid) + ".tmp")));
}

TEST_F(QuarSigProcess, AnUpdaterThatIsNotPausedCompletes) {
    Child c = Start("qs_updater", "\"" + source_ + "\" \"" + target_ + "\"");
    ASSERT_NE(c.process, nullptr);
    EXPECT_EQ(Finish(c), 0u);
    EXPECT_EQ(Get("Qtine.Sig"), newBytes_);
}

TEST_F(QuarSigProcess, ReadersDuringUpdatesSeeTheOldOrTheNewFile) {
    // A manual-reset event stays signalled, so one SetEvent stops both readers.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "Global\\QUARSIG_TEST_STOP");
    ASSERT_NE(stop, nullptr);
    const std::string args = "\"" + target_ + "\" 2025 2026";
    Child readers[] = {Start("qs_reader", args), Start("qs_reader", args)};
    const std::string back = Put("old.sig", oldBytes_);
    // Even passes install the 2026 source and odd passes the 2025 one. The last pass is 59, which
    // is odd, so the target must end with the old bytes.
    for (int i = 0; i < 60; ++i) {
        const std::string& from = i % 2 ? back : source_;
        if (qs_.UpdateSig(from.c_str(), target_.c_str()) != 1) {
            ADD_FAILURE() << "update " << i << ": " << qs_.GetLastDLLError();
            break; // the readers still stop before the root goes
        }
    }
    SetEvent(stop);
    // Exit code 0 also requires at least one successful read; a reader that read nothing ends with
    // 3.
    for (Child& r : readers)
        EXPECT_EQ(Finish(r), 0u);
    CloseHandle(stop);
    EXPECT_EQ(Get("Qtine.Sig"), oldBytes_);
}

} // namespace
