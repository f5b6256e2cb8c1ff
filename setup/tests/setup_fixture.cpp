// Shared chores of the setup helpers' tests (see setup_fixture.h).
#include "setup_fixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace setuptest {

// Starts programs for the tests and moves text and built files in and out of the temporary root.
// Run waits for the program, ends it when the time is over and closes both handles; the file
// functions turn a Windows path into a host path through the root, and the writing ones make the
// parent folders first and replace a file that is already there.
DWORD Run(const std::string& line, DWORD timeout_ms) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string copy = line;
    if (!CreateProcessA(nullptr, copy.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return 9999;
    CloseHandle(pi.hThread);
    DWORD code = 9999;
    if (WaitForSingleObject(pi.hProcess, timeout_ms) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, 9999);
    CloseHandle(pi.hProcess);
    return code;
}

std::string ReadText(const testsupport::TempRoot& root, const std::string& windows_path) {
    // Binary mode keeps CR LF as written, which lets tests check line ends.
    std::ifstream in(root.host(windows_path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const testsupport::TempRoot& root, const std::string& windows_path,
               const std::string& text) {
    std::filesystem::path host = root.host(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << text;
}

void CopyTo(const testsupport::TempRoot& root, const std::string& host_file,
            const std::string& windows_path) {
    std::filesystem::path host = root.host(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(host_file, host, std::filesystem::copy_options::overwrite_existing);
}

} // namespace setuptest
