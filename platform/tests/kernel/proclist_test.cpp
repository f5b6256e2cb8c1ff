// ctest-label: process
// The process list of the machine root: NtQuerySystemInformation class 5, the toolhelp
// snapshot, EnumProcesses and the image-name queries for another process.
#include "kernel/paths.h"

#include "platform/win32.h"
#include "support/machine_root.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks that the process listing calls agree about two known processes: a sleeping proc_child and
// the test process itself. SetUp starts the child before each test and TearDown ends it, sharing
// its ids and handles through pi. The tests search for known pids instead of comparing whole
// lists, because other processes may come and go between two calls. The last test ends the child
// itself and checks that it drops out of the list.
class ProcessList : public ::testing::Test {
protected:
    // The child sleeps for a minute, so it outlives the checks. If it cannot be started, the
    // ASSERT keeps the test body from running.
    void SetUp() override {
        std::string line = "\"" + child + "\" sleep 60000";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi));
    }
    // Also runs after a failed test and after the test that has already ended the child, so the
    // results are not checked. Waiting before the handles are closed lets the child finish before
    // the fixture's root is destroyed.
    void TearDown() override {
        TerminateProcess(pi.hProcess, 0);
        WaitForSingleObject(pi.hProcess, 30000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }

    testsupport::TempRoot root;
    std::string child = winlayer::windows_path(testsupport::tests_bin_dir() + "/proc_child");
    // Zeroed so that TearDown passes null handles, not random ones, if SetUp fails.
    PROCESS_INFORMATION pi{};
};

TEST_F(ProcessList, SystemProcessInformationChain) {
    ULONG needed = 0;
    // Sixteen bytes are too few for even one entry, and the 0xab fill reveals a write into the
    // refused buffer.
    std::vector<uint8_t> small(16, 0xab);
    EXPECT_EQ(NtQuerySystemInformation(SystemProcessInformation, small.data(),
                                       static_cast<ULONG>(small.size()), &needed),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_GT(needed, sizeof(SYSTEM_PROCESS_INFORMATION));
    EXPECT_EQ(small[0], 0xab); // nothing written into a short buffer
    // A null buffer of length zero is the usual way to ask for the size; it must answer like a
    // short buffer.
    EXPECT_EQ(NtQuerySystemInformation(SystemProcessInformation, nullptr, 0, &needed),
              STATUS_INFO_LENGTH_MISMATCH);

    // Room for processes that appear in between, plus a marker after the end.
    std::vector<uint8_t> buf(needed + 4096 + 1, 0xcd);
    ULONG got = 0;
    // The call is told of one byte less than the buffer has, so the last 0xcd must survive; an
    // overrun by a single byte would change it.
    ASSERT_EQ(NtQuerySystemInformation(SystemProcessInformation, buf.data(),
                                       static_cast<ULONG>(buf.size() - 1), &got),
              STATUS_SUCCESS);
    EXPECT_LE(got, buf.size() - 1);
    EXPECT_EQ(buf.back(), 0xcd);

    bool found_child = false, found_self = false;
    size_t offset = 0;
    for (;;) {
        // Makes sure the fixed part of the entry lies inside the buffer before it is read. It has
        // to be an ASSERT, since a bad offset would send the loop outside the memory.
        ASSERT_LT(offset + sizeof(SYSTEM_PROCESS_INFORMATION), buf.size());
        auto* spi = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(buf.data() + offset);
        auto name_at = reinterpret_cast<const uint8_t*>(spi->ImageName.Buffer);
        ASSERT_GE(name_at, buf.data());
        // The name is stored in the same buffer, so its pointer must fall between the start and
        // the reported length.
        ASSERT_LE(name_at + spi->ImageName.Length, buf.data() + got);
        // Length counts bytes, not characters: "proc_child" has 10 characters and a Length of 20,
        // and 20 / 2 gives 10 again.
        std::u16string name(spi->ImageName.Buffer, spi->ImageName.Length / sizeof(WCHAR));
        DWORD pid = static_cast<DWORD>(reinterpret_cast<uintptr_t>(spi->UniqueProcessId));
        EXPECT_GE(spi->NumberOfThreads, 1u);
        if (pid == pi.dwProcessId) {
            found_child = true;
            EXPECT_EQ(name, u"proc_child");
            EXPECT_EQ(reinterpret_cast<uintptr_t>(spi->InheritedFromUniqueProcessId),
                      static_cast<uintptr_t>(getpid()));
            EXPECT_EQ(spi->SessionId, 0u);
            // The thread records follow the fixed part of the process entry directly, so the first
            // one starts at spi + 1.
            auto* threads = reinterpret_cast<SYSTEM_THREAD_INFORMATION*>(spi + 1);
            EXPECT_EQ(threads[0].ClientId.UniqueProcess, spi->UniqueProcessId);
        }
        if (pid == static_cast<DWORD>(getpid())) {
            found_self = true;
            EXPECT_EQ(name, OwnProgramName16());
        }
        // The offset is relative to the current entry, and zero marks the last one. Testing it
        // after the checks keeps the last entry from being skipped.
        if (spi->NextEntryOffset == 0)
            break;
        offset += spi->NextEntryOffset;
    }
    EXPECT_TRUE(found_child);
    EXPECT_TRUE(found_self);
}

TEST_F(ProcessList, ToolhelpSnapshot) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32 pe;
    std::memset(&pe, 0, sizeof pe);
    // One byte less than the structure needs, to show that dwSize is checked before anything is
    // filled in.
    pe.dwSize = sizeof pe - 1;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(Process32First(snap, &pe));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_LENGTH);

    pe.dwSize = sizeof pe;
    bool found = false;
    int count = 0;
    for (BOOL ok = Process32First(snap, &pe); ok; ok = Process32Next(snap, &pe)) {
        ++count;
        EXPECT_EQ(pe.dwSize, sizeof pe);
        if (pe.th32ProcessID == pi.dwProcessId) {
            found = true;
            EXPECT_STREQ(pe.szExeFile, "proc_child");
            EXPECT_EQ(pe.th32ParentProcessID, static_cast<DWORD>(getpid()));
            EXPECT_GE(pe.cntThreads, 1u);
        }
    }
    // This is the error left by the Process32Next call that ended the loop, so put no other API
    // call between the loop and this line.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    EXPECT_TRUE(found);
    // At least the child and the test process must be listed.
    EXPECT_GE(count, 2);

    // The wide form walks the same copy again from the start.
    PROCESSENTRY32W pw;
    // Only dwSize has to be set before the first call; the rest of the structure is output.
    pw.dwSize = sizeof pw;
    found = false;
    for (BOOL ok = Process32FirstW(snap, &pw); ok; ok = Process32NextW(snap, &pw))
        found |=
            pw.th32ProcessID == pi.dwProcessId && std::u16string(pw.szExeFile) == u"proc_child";
    EXPECT_TRUE(found);
    EXPECT_TRUE(CloseHandle(snap));

    SetLastError(0xdeadbeef);
    // The handle is valid but belongs to a process, so its kind must be checked as well as its
    // existence.
    EXPECT_FALSE(Process32First(pi.hProcess, &pe)); // not a snapshot
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(ProcessList, EnumProcessesAndImageNames) {
    DWORD ids[1024];
    DWORD bytes = 0;
    ASSERT_TRUE(EnumProcesses(ids, sizeof ids, &bytes));
    // EnumProcesses reports bytes, not ids: 12 bytes stand for 12 / 4 = 3 processes.
    std::vector<DWORD> list(ids, ids + bytes / sizeof(DWORD));
    EXPECT_NE(std::find(list.begin(), list.end(), pi.dwProcessId), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), static_cast<DWORD>(getpid())), list.end());
    // A short buffer takes what fits.
    ASSERT_TRUE(EnumProcesses(ids, sizeof(DWORD), &bytes));
    EXPECT_EQ(bytes, sizeof(DWORD));

    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pi.dwProcessId);
    ASSERT_NE(h, nullptr);
    char buf[MAX_PATH + 1];
    std::memset(buf, 0x55, sizeof buf);
    // A null module asks for the program itself. The returned length leaves out the terminator, so
    // buf[n] has to be the NUL.
    DWORD n = GetModuleFileNameExA(h, nullptr, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), child);
    EXPECT_EQ(buf[n], '\0');
    n = GetModuleBaseNameA(h, nullptr, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "proc_child");

    // Goes in as the capacity of the buffer and comes back as the length of the name, so it must
    // be set again before each call.
    DWORD size = sizeof buf;
    ASSERT_TRUE(QueryFullProcessImageNameA(h, 0, buf, &size));
    EXPECT_EQ(std::string(buf, size), child);
    size = 4;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(QueryFullProcessImageNameA(h, 0, buf, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

    n = GetProcessImageFileNameA(h, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::string(buf, 8), "\\Device\\");
    // The backslash and the ten letters of "proc_child" make the 11 characters compared at the
    // end.
    EXPECT_EQ(std::string(buf + n - 11), "\\proc_child");

    // A short buffer: truncated and terminated.
    std::memset(buf, 0x55, sizeof buf);
    // A size of 5 leaves room for four characters and the NUL. buf[5] is the first byte past that
    // limit and must keep its 0x55.
    n = GetModuleBaseNameA(h, nullptr, buf, 5);
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(buf, "proc");
    EXPECT_EQ(buf[5], 0x55);
    CloseHandle(h);
}

TEST_F(ProcessList, EndedChildLeavesTheList) {
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 5));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code)); // also waits for the reaper
    EXPECT_EQ(code, 5u);
    DWORD ids[1024];
    DWORD bytes = 0;
    ASSERT_TRUE(EnumProcesses(ids, sizeof ids, &bytes));
    std::vector<DWORD> list(ids, ids + bytes / sizeof(DWORD));
    // The process handle is still open here, yet an ended process must not be listed.
    EXPECT_EQ(std::find(list.begin(), list.end(), pi.dwProcessId), list.end());
    char buf[MAX_PATH];
    SetLastError(0xdeadbeef);
    // The handle remains valid after the end, so the failure is about the missing process image
    // and not about the handle.
    EXPECT_EQ(GetModuleFileNameExA(pi.hProcess, nullptr, buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PARTIAL_COPY);
}

} // namespace
