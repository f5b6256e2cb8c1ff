// One-line chores for tests on the current machine root: install the build, write values.
#pragma once

#include <string>

namespace testsupport {

// Copies build/bin into the product's install folder and writes the product and setup
// keys; returns the install folder (Windows form, trailing backslash). Fails the test on error.
std::string install_build();

// Write a value by key path ("HKLM\\SOFTWARE\\X"); fail the test on error. A `view` of 64
// writes the 64-bit view, 32 the 32-bit view, 0 the caller's own.
void reg_sz(const std::string& key, const std::string& name, const std::string& value,
            int view = 0);
void reg_dword(const std::string& key, const std::string& name, unsigned value, int view = 0);

} // namespace testsupport
