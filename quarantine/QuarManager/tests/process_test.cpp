// ctest-label: process
// Another process lists, through its own QuarManager.dll, what this one quarantined: the store
// files are all the two share.
#include "mgc_fixture.h"

#include <cstdio>

namespace {

using namespace qmtest;

class QmMgcProcess : public MgcFixture {};

// Runs `qm_child <args> <file>` on this machine root; its exit code and what it wrote.
DWORD RunChild(const std::string& args, std::string& out) {
    DeleteFileA("C:\\child.out");
    std::string line =
        "\"" + testsupport::tests_bin_dir() + "/qm_child\" " + args + " C:\\child.out";
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return 1000 + GetLastError();
    WaitForSingleObject(pi.hProcess, 120000);
    DWORD code = 999;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    out = ReadBytes("C:\\child.out");
    return code;
}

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

} // namespace
