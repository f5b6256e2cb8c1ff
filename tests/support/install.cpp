/*
 * Wraps the rootcore installer and registry writers so that an error becomes a non-fatal gtest
 * failure: the calling test carries on, and install_build returns the folder even when the copy
 * failed.
 */
#include "support/install.h"

#include "support/machine_root.h"

#include "rootcore.h"

#include <gtest/gtest.h>
#include <vector>

namespace testsupport {
namespace {
// Any view besides 64 and 32 yields 0, which adds no WOW64 flag to the access mask.
REGSAM view_bits(int view) {
    return view == 64 ? KEY_WOW64_64KEY : view == 32 ? KEY_WOW64_32KEY : 0;
}
} // namespace

std::string install_build() {
    std::vector<std::string> files;
    std::string error;
    std::string folder = rootcore::default_install_folder();
    EXPECT_TRUE(rootcore::install_build(build_bin_dir(), folder, files, error)) << error;
    return folder;
}

void reg_sz(const std::string& key, const std::string& name, const std::string& value, int view) {
    EXPECT_EQ(rootcore::reg_set_sz(key, name, value, view_bits(view)), ERROR_SUCCESS)
        << key << "\\" << name;
}

void reg_dword(const std::string& key, const std::string& name, unsigned value, int view) {
    EXPECT_EQ(rootcore::reg_set_dword(key, name, value, view_bits(view)), ERROR_SUCCESS)
        << key << "\\" << name;
}

} // namespace testsupport
