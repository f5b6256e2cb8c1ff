// Shared chores of the setup helpers' tests: programs run in the machine root, files of the
// root read and written by their Windows paths.
#pragma once

#include "support/machine_root.h"

#include "platform/win32.h"

#include <string>

namespace setuptest {

// Runs the command line (as the test's own token) and returns its exit code; 9999 when it
// could not start or did not end within the time.
DWORD Run(const std::string& line, DWORD timeout_ms = 60000);

// Whole text of a file of the root; empty when missing.
std::string ReadText(const testsupport::TempRoot& root, const std::string& windows_path);
// Writes a file of the root, making its folders.
void WriteText(const testsupport::TempRoot& root, const std::string& windows_path,
               const std::string& text);
// Copies a built file (host path) to a Windows path of the root.
void CopyTo(const testsupport::TempRoot& root, const std::string& host_file,
            const std::string& windows_path);

} // namespace setuptest
