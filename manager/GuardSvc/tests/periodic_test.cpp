// The periodic analyses' due-time rule and the decision of one firing.
#include "periodic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace guardsvc::periodic;

constexpr uint64_t kMinute100ns = 600000000ull;
constexpr uint64_t kNow = 133500000000000000ull; // a FILETIME in 2024

TEST(GsPeriodic, RandomPartAndFixedDelay) {
    EXPECT_EQ(RandomOffsetMs(0, 12345), 300000u); // delay 0: no draw, a fixed 5 minutes
    EXPECT_EQ(RandomOffsetMs(1800000, 0), 0u);
    EXPECT_EQ(RandomOffsetMs(1800000, 59), 59u * 60000);
    EXPECT_EQ(RandomOffsetMs(1800000, 60), 0u);
    EXPECT_EQ(RandomOffsetMs(1800000, 121, 10), 10u);
}

TEST(GsPeriodic, FirstDueTable) {
    const uint64_t period = 7200000; // 120 minutes
    const uint64_t due = 1800000 + 7 * 60000;
    const int64_t base = static_cast<int64_t>(due) * 10000;
    struct Case {
        const char* what;
        std::optional<uint64_t> last;
        uint64_t period;
        int64_t expected;
    } cases[] = {
        {"no last time", std::nullopt, period, base},
        {"100 minutes ago: 20 more", kNow - 100 * kMinute100ns, period,
         base + 20 * int64_t(kMinute100ns)},
        {"just now: the whole period", kNow - 1, period, base + int64_t(120 * kMinute100ns) - 1},
        {"exactly now", kNow, period, base},
        {"one period ago", kNow - 120 * kMinute100ns, period, base},
        {"long ago", kNow - 10000 * kMinute100ns, period, base},
        {"in the future: as missing", kNow + kMinute100ns, period, base},
        {"period 0", kNow - kMinute100ns, 0, base},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirstDue100ns(kNow, c.last, c.period, due), c.expected) << c.what;
    // Delay 0: memory after exactly 300000 ms, the disk 600000 ms later.
    uint64_t r = RandomOffsetMs(0, 7);
    EXPECT_EQ(FirstDue100ns(kNow, std::nullopt, period, 0 + r), 300000ll * 10000);
    EXPECT_EQ(FirstDue100ns(kNow, std::nullopt, period, 0 + r + kDiskAfterMemoryMs),
              900000ll * 10000);
}

// A scan library whose scan runs for a given number of running checks.
class FakePort final : public ScanPort {
public:
    int runningChecks = 0; // the next n checks answer "running"
    bool stopEnds = false; // a cancel ends the scan at once
    std::vector<std::string> calls;
    bool Exists(Kind) override {
        calls.push_back("exists");
        if (runningChecks > 0) {
            --runningChecks;
            return true;
        }
        return false;
    }
    bool Stop(Kind) override {
        calls.push_back("stop");
        if (stopEnds)
            runningChecks = 0;
        return true;
    }
    bool Launch(Kind) override {
        calls.push_back("launch");
        return true;
    }
    void Pause(DWORD) override { ++pauses; }
    int pauses = 0;
};

TEST(GsPeriodic, RunningScanIsLeftOnceThenCancelled) {
    FakePort port;
    bool pending = true;
    // Nothing running: launched.
    EXPECT_TRUE(OnFiring(port, kMemory, pending, 1));
    EXPECT_TRUE(pending);
    // Still running at the next firing: left alone.
    port.calls.clear();
    port.runningChecks = 1;
    EXPECT_FALSE(OnFiring(port, kMemory, pending, 1));
    EXPECT_FALSE(pending);
    EXPECT_EQ(port.calls, (std::vector<std::string>{"exists"}));
    // Running again: cancelled, waited for, launched anew.
    port.calls.clear();
    port.runningChecks = 3;
    EXPECT_TRUE(OnFiring(port, kMemory, pending, 1));
    EXPECT_TRUE(pending);
    EXPECT_EQ(port.calls,
              (std::vector<std::string>{"exists", "stop", "exists", "exists", "exists", "launch"}));
}

TEST(GsPeriodic, ScanThatOutlivesTheChecksIsLeft) {
    FakePort port;
    bool pending = false;
    port.runningChecks = 1000;
    EXPECT_FALSE(OnFiring(port, kDisk, pending, 1));
    EXPECT_FALSE(pending);
    EXPECT_EQ(port.pauses, 101);
    EXPECT_EQ(std::count(port.calls.begin(), port.calls.end(), "launch"), 0);
}

} // namespace
