// Product values in the task program's build: its own default product code.
// common-variant: task
#include "common/registry_helpers.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RegistryHelpersTaskTest, ProductIdDefaultsToNine) {
    testsupport::TempRoot root;
    EXPECT_EQ(kDefaultProductId, 9u);
    EXPECT_EQ(GetProductId(), 9u);
    // A value that cannot be read as a DWORD takes the default too.
    testsupport::reg_sz(std::string("HKLM\\") + kProductKeyPath, "PRODUCT_ID", "6");
    EXPECT_EQ(GetProductId(), 9u);
    testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "PRODUCT_ID", 6);
    EXPECT_EQ(GetProductId(), 6u);
    // The table and the other defaults are those of every build.
    EXPECT_EQ(GetProductLanguage(), 1u);
    testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "Units", 4);
    EXPECT_EQ(GetProductDword(kProductValueUnits), 4u);
}

} // namespace
