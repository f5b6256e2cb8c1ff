// Personal store files: what opening refuses, and the closing that writes a changed store back
// only into the file it was read from.
#include "pst_store.h"
#include "pst_fixture.h"

#include "platform/win32.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace psttest;

// Runs a store against zip archives written at one Windows path, which the temporary root maps to
// a host file. One test feeds it good and bad member names and checks the result of opening; the
// other changes the unpacked folder, closes, and reads the store file again to see whose content
// it holds.
constexpr char kFile[] = "C:\\Mail\\box.pst";

class PstStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_.host("C:\\Mail"));
        fs::create_directories(root_.host("C:\\Windows\\Temp"));
    }
    testsupport::TempRoot root_;
};

TEST_F(PstStoreTest, OpeningRefusesWhatIsNotAWholeArchiveOfPlainNames) {
    struct Case {
        const char* what;
        std::string bytes;
        // Zero alone does not mean success: the loop expects it only for the case whose text is "a
        // whole store" and some unspecified error for any other, so rewording that text breaks the
        // test.
        uint32_t error;
    } cases[] = {
        {"two names that differ in case only",
         MakeZip({{"Inbox/a.eml", Hello()}, {"Inbox/A.eml", Hello()}}),
         mailstore::kErrorFileCorrupt},
        {"a name with a drive", MakeZip({{"C:/x.eml", Hello()}}), mailstore::kErrorFileCorrupt},
        {"a name above the store", MakeZip({{"../x.eml", Hello()}}), mailstore::kErrorFileCorrupt},
        {"an absolute name", MakeZip({{"/x.eml", Hello()}}), mailstore::kErrorFileCorrupt},
        {"a file where a folder is", MakeZip({{"Inbox", Hello()}, {"Inbox/x.eml", Hello()}}), 0},
        {"a whole store", MakeZip({{"Inbox/", ""}, {"Inbox/x.eml", Hello()}}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteHost(root_.host(kFile), c.bytes);
        mailstore::PstStore store;
        uint32_t e = store.Open(kFile);
        if (c.error) {
            EXPECT_EQ(e, c.error);
            EXPECT_TRUE(store.Folder().empty());
        } else if (std::string(c.what) == "a whole store") {
            ASSERT_EQ(e, 0u);
            EXPECT_EQ(ReadHost(root_.host(store.Folder() + "\\Inbox\\x.eml")), Hello());
            EXPECT_EQ(store.Close(), 0u);
            // Nothing in the folder changed, so closing must succeed without writing the store
            // file.
            EXPECT_FALSE(store.Rewritten());
        } else {
            EXPECT_NE(e, 0u); // the folder cannot be made over the file
        }
    }
    EXPECT_EQ(mailstore::PstStore().Open("C:\\Mail\\none.pst"), uint32_t(ERROR_FILE_NOT_FOUND));
}

TEST_F(PstStoreTest, AChangedStoreIsWrittenBackUnlessTheFileChangedMeanwhile) {
    const std::string original = MakeZip({{"Inbox/x.eml", Hello()}});
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "changed by another writer" : "ours");
        WriteHost(root_.host(kFile), original);
        mailstore::PstStore store;
        ASSERT_EQ(store.Open(kFile), 0u);
        // Copied because Folder() returns a reference into the store, and the path is still needed
        // after Close.
        std::string folder = store.Folder();
        // The added message makes a write-back due in both rounds, so only the foreign write below
        // decides the outcome.
        WriteHost(root_.host(folder + "\\Inbox\\y.eml"), Invoice());
        // Holds z.eml alone, so it differs both from the original and from what Close would pack.
        std::string theirs = MakeZip({{"Inbox/z.eml", Hello()}});
        if (foreign)
            WriteHost(root_.host(kFile), theirs);
        EXPECT_EQ(store.Close(), foreign ? mailstore::kErrorFileCheckedOut : 0u);
        EXPECT_EQ(store.Rewritten(), !foreign);
        EXPECT_FALSE(fs::exists(root_.host(folder))) << "the working folder is removed";
        Members members;
        ASSERT_TRUE(ReadZip(ReadHost(root_.host(kFile)), members));
        // The foreign file must survive byte for byte; our own is compared by members, the old
        // x.eml plus the new y.eml.
        if (foreign)
            EXPECT_EQ(ReadHost(root_.host(kFile)), theirs);
        else
            EXPECT_EQ(members, (Members{{"Inbox/x.eml", Hello()}, {"Inbox/y.eml", Invoice()}}));
    }
}

} // namespace
