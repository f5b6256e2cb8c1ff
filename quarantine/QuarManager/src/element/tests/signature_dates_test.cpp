// Signature-file dates: kinds, absent files, folders, the date text.
#include "signature_dates.h"

#include "codes.h"
#include "test_host.h"

#include "sigfile.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using namespace qelement;
using namespace qetest;

// The temporary root is a member, so it exists before SetUp runs and the installed files land
// inside it.
class QeSignatureDates : public ::testing::Test {
protected:
    void SetUp() override {
        // InstallEngine creates the engine folder, so it has to run before the stream below, which
        // cannot create a missing folder.
        InstallEngine();
        std::ofstream(Host(std::string(kEngineFolder) + "Klt.sig"), std::ios::binary)
            << vrx::build_sigfile(vrx::standard_sigfile(1, 20261216, ""));
    }
    testsupport::TempRoot root_;
};

TEST_F(QeSignatureDates, KindsFilesAndFolders) {
    SYSTEMTIME st{};
    st.wYear = 1999;
    // Kinds 0 and 5 lie just outside the kinds 1 to 4 used below; the year planted above would
    // show any write to the output.
    for (uint32_t kind : {0u, 5u}) {
        EXPECT_EQ(GetSignatureFileDate(kind, kEngineFolder, &st), kInvalidData);
        EXPECT_EQ(st.wYear, 1999); // untouched
    }
    EXPECT_EQ(GetSignatureFileDate(1, kEngineFolder, &st), 0);
    EXPECT_EQ(GetSignatureFileDate(2, kEngineFolder, &st), kNotFound);
    EXPECT_EQ(GetSignatureFileDate(3, kEngineFolder, &st), kNotFound);
    // Another folder is read for itself.
    std::filesystem::create_directories(Host("C:\\Other"));
    EXPECT_EQ(GetSignatureFileDate(1, "C:\\Other", &st), kNotFound);
    // Without ShieldExcl.dll in the folder the exclusion-protection date is not there.
    EXPECT_NE(GetSignatureFileDate(4, kEngineFolder, &st), 0);
    EXPECT_EQ(GetSignatureFileDate(1, kEngineFolder, nullptr), kInvalidParameter);

    QELEMENT_SIGNATURE_ENTRY entries[3];
    // SetUp wrote one signature file, so only one of the three slots is filled, and entries[0] is
    // the only one to read.
    ASSERT_EQ(CollectSignatureDates(kEngineFolder, entries), 1u);
    EXPECT_EQ(entries[0].kind, 1u);
    // 10 characters of date, a space and 8 of time make 19.
    EXPECT_EQ(strlen(entries[0].date), 19u);
}

TEST(QeSignatureDateText, FormatsTheFixedWidthText) {
    // SYSTEMTIME puts the weekday third: 4 is Thursday and 5 is the day.
    SYSTEMTIME t = {2009, 3, 4, 5, 7, 4, 9, 0};
    EXPECT_EQ(FormatSignatureDate(&t), "2009-03-05 07:04:09");
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(FormatSignatureDate(nullptr), "");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kInvalidParameter));
}

} // namespace
