// The thread class: created suspended, its body's result as exit code, and threads that are
// never resumed are let go without running their body.
#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace scancore;

namespace {

class Counting : public Thread {
public:
    explicit Counting(std::atomic<int>& runs) : runs_(runs) {}

protected:
    DWORD Run() override {
        ++runs_;
        return 42;
    }

private:
    std::atomic<int>& runs_;
};

TEST(ScanCoreThread, BodyRunsOnlyAfterResume) {
    std::atomic<int> runs{0};
    {
        Counting t(runs);
        EXPECT_EQ(t.ExitCode(), STILL_ACTIVE);
        EXPECT_EQ(runs, 0);
        t.Resume();
        EXPECT_TRUE(t.Wait());
        EXPECT_EQ(t.ExitCode(), 42u);
        EXPECT_TRUE(t.Terminate()); // ended already
    }
    EXPECT_EQ(runs, 1);
}

TEST(ScanCoreThread, ThreadNeverResumedEndsWithoutItsBody) {
    std::atomic<int> runs{0};
    {
        Counting t(runs);
        EXPECT_TRUE(t.Terminate());
        EXPECT_EQ(t.ExitCode(), 0u);
    }
    { Counting untouched(runs); } // destroyed while suspended
    EXPECT_EQ(runs, 0);
}

} // namespace
