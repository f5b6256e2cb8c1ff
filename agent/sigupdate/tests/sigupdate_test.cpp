// SigUpdate.dll in this process: bad records and pairs that are no kind, the caller's thread
// priority and the Administrators check.
#include "sigupdate_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace sigtest;

TEST_F(SigUpdateLib, BadRecordsAndPairsThatAreNoKind) {
    ASSERT_EQ(init(), 0);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    SignatureFileInfo short_ = Record(1, 0);
    short_.cbSize = 1071;
    EXPECT_EQ(info(nullptr, 1, 1), 3);
    EXPECT_EQ(info(&short_, 1, 1), 3);
    EXPECT_EQ(path(&short_), 3);
    SignatureFileInfo r = Record(1, 0);
    EXPECT_EQ(update(&r, nullptr, 0), 3);
    EXPECT_EQ(update(&short_, "C:\\x.sig", 0), 3);
    std::string longPath(1040, 'a');
    EXPECT_EQ(update(&r, longPath.c_str(), 0), 3);
    EXPECT_EQ(update(&r, "C:\\\xC3\x28.sig", 0), 3); // not UTF-8
    struct {
        uint32_t type, subtype;
    } none[] = {{1024, 2}, {2048, 4}, {7, 0}, {0, 0}, {1025, 1}};
    for (auto c : none) {
        SignatureFileInfo n = Record(c.type, c.subtype);
        EXPECT_EQ(info(&n, 0, 1), 3000) << c.type << "/" << c.subtype;
        EXPECT_EQ(path(&n), 3000);
        EXPECT_EQ(update(&n, "C:\\x.sig", 0), 3000);
    }
    // The caller's priority comes back whatever the routine did.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
    SignatureFileInfo any = Record(1, 77);
    EXPECT_EQ(info(&any, 1, 1), 3001); // no installed main file yet
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    // Installed paths in UTF-8.
    SignatureFileInfo ext = Record(1024, 1);
    EXPECT_EQ(path(&ext), 0);
    EXPECT_EQ(std::string(ext.path), env.install + "kltexp.sig");
    EXPECT_EQ(fini(), 0);
}

TEST_F(SigUpdateLib, OutsideAdministratorsInitialisationIsRefused) {
    winlayer::set_process_token(winlayer::make_logon_token("S-1-5-21-7-7-7-1001", 1));
    EXPECT_EQ(init(), 6);
    winlayer::reset_process_token();
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(fini(), 0);
}

} // namespace
