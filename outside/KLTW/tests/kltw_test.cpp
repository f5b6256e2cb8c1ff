// KLTW.EXE stand-in: started as the progress library starts it, it records its command line.
#include "platform/win32.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Copies KLTW.EXE into a temporary root, runs it there and waits for it to end, then compares the
// log it leaves beside itself with the command line it was given.
TEST(KltwStandin, RecordsItsCommandLineAndEnds) {
    testsupport::TempRoot root;
    std::filesystem::create_directories(root.host("C:\\Program Files\\Test"));
    std::filesystem::copy_file(testsupport::build_bin_dir() + "/KLTW.EXE",
                               root.host("C:\\Program Files\\Test\\KLTW.EXE"));
    char command[] = "\"C:\\Program Files\\Test\\KLTW.EXE\" /TIEMPO:3";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(
        CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The log is read after the process has ended, so it cannot be half written.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Binary mode keeps the carriage return, which the comparison expects.
    std::ifstream in(root.host("C:\\Program Files\\Test\\KLTW.log"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), std::string(command) + "\r\n");
}

} // namespace
