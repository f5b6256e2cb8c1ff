// The alert queue against a stalled server and an accepting one: the limit, the caps, what a
// finish leaves for the next start, overlapping starts.
#include "alertsend_fixture.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Tests the background queue with two local mail servers: one stalls at its greeting and holds the
// worker on a record, the other accepts mail and shows what arrived and in which order. A test
// starts the worker, waits until the first record is held, and redirects the settings to the good
// server before it posts more. That order matters, because a record the worker has not yet taken
// would count as waiting. The exports are bound after load(), so bind_all() comes before the first
// post.
class AlertQueue : public alerttest::AlertSendFixture {
protected:
    void SetUp() override {
        AlertSendFixture::SetUp();
        setenv("ALERTSEND_TEST_TIMES", "recv=1500,wait=2000", 1);
    }
    void bind_all() {
        init = ALERT_BIND(KLTALERT_InitAlertAsync);
        post = ALERT_BIND(KLTALERT_PostAlert);
        post2 = ALERT_BIND(KLTALERT_PostAlert2);
        finish = ALERT_BIND(KLTALERT_FinishAlert);
        empty = ALERT_BIND(QueryThread);
    }
    // Mode 4 with the server in Param2; the port comes from what services() set last. p3 is there
    // for the empty-string case.
    int mail(const std::string& subject, const char* p3 = nullptr) {
        return post(4, subject.c_str(), "queued alert", 0, "admin@site.example", "127.0.0.1", p3,
                    nullptr, 0, "1252", nullptr, nullptr);
    }
    // Waits until the stalled server saw `n` connections.
    bool connections(alerttest::SmtpPeer& stalled, size_t n) {
        // Gives up after 200 rounds of 20 ms, about four seconds, so a worker that does not
        // connect fails the test instead of hanging it.
        for (int i = 0; i < 200; ++i) {
            const std::string log = stalled.commands();
            size_t count = 0;
            for (size_t p = 0; (p = log.find("CONNECT", p)) != std::string::npos; ++p)
                ++count;
            if (count >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The same four-second limit. The queue is asked once more at the end, so the result is its
    // latest state.
    bool wait_empty() {
        for (int i = 0; i < 200 && !empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return empty();
    }
    std::vector<std::string> subjects(alerttest::SmtpPeer& peer, size_t n) {
        std::vector<std::string> out;
        for (const std::string& m : peer.messages(n))
            out.push_back(alerttest::json_field(m, "subject"));
        return out;
    }

    decltype(&KLTALERT_InitAlertAsync) init = nullptr;
    decltype(&KLTALERT_PostAlert) post = nullptr;
    decltype(&KLTALERT_PostAlert2) post2 = nullptr;
    decltype(&KLTALERT_FinishAlert) finish = nullptr;
    decltype(&QueryThread) empty = nullptr;
};

TEST_F(AlertQueue, LimitDropsPostAlertButNotPostAlert2) {
    alerttest::SmtpPeer stalled({"--script", "--stall", "GREETING"});
    alerttest::SmtpPeer good({});
    // Three waiting records fill the queue for KLTALERT_PostAlert.
    testsupport::reg_dword(alerttest::kSettingsKey, "MaxAlertInQueue", 3);
    services(stalled.port());
    load();
    bind_all();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(mail("first"), 0);
    ASSERT_TRUE(connections(stalled, 1));
    EXPECT_TRUE(empty()); // the record in flight does not count
    // Records posted from here on reach the good server, while "first" stays with the stalled one
    // it is already connected to.
    services(good.port());
    EXPECT_EQ(mail("2"), 0);
    EXPECT_EQ(mail("3", ""), 0); // an empty Param3 arrives as NULL: a plain mail
    EXPECT_EQ(mail("4"), 0);
    EXPECT_FALSE(empty());
    // A dropped alert still answers 0; that it was dropped shows in the list of subjects below.
    EXPECT_EQ(mail("dropped"), 0);
    EXPECT_EQ(post2(4, "p2", "queued alert", 0, "x@y.example", "admin@site.example", "127.0.0.1",
                    nullptr, nullptr, nullptr, nullptr, "1252", nullptr, nullptr),
              0);
    // An unknown mode is refused at the post. A missing Param1, as in the next call, answers 0 but
    // produces no mail.
    EXPECT_EQ(post(3, "bad", "m", 0, "a@b.example", "127.0.0.1", nullptr, nullptr, 0, nullptr,
                   nullptr, nullptr),
              5);
    EXPECT_EQ(post(4, "no p1", "m", 0, nullptr, "127.0.0.1", nullptr, nullptr, 0, nullptr, nullptr,
                   nullptr),
              0);
    EXPECT_EQ(subjects(good, 4), (std::vector<std::string>{"2", "3", "4", "p2"}));
    EXPECT_TRUE(wait_empty());
    EXPECT_EQ(finish(), 0);
    // Asks for a fifth message to give a late one the chance to turn up; there must still be four.
    EXPECT_EQ(subjects(good, 5).size(), 4u);
}

TEST_F(AlertQueue, FinishLeavesWaitingRecordsForTheNextStart) {
    alerttest::SmtpPeer stalled({"--script", "--stall", "GREETING"});
    alerttest::SmtpPeer good({});
    services(stalled.port());
    load();
    bind_all();
    // Posts and a finish before any start neither crash nor lose the lock.
    EXPECT_EQ(finish(), 0);
    // Accepted without a worker and kept until init() starts one.
    EXPECT_EQ(mail("early"), 0);
    ASSERT_EQ(init(), 0);
    ASSERT_TRUE(connections(stalled, 1)); // "early" is in flight
    EXPECT_EQ(mail("B"), 0);
    EXPECT_EQ(mail("C"), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(finish(), 0); // waits for the record in flight, leaves B and C
    // The delay shows that the finish waited for the record held by the stalled server.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_FALSE(empty());
    services(good.port());
    // Time for a worker that wrongly kept running to deliver B or C.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(good.child().lines_with("{").empty()); // nothing is sent while stopped
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(subjects(good, 2), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(finish(), 0); // a finish too many is harmless
}

TEST_F(AlertQueue, OverlappingStartsShareOneWorker) {
    alerttest::SmtpPeer good({});
    services(good.port());
    load();
    bind_all();
    // The second round shows that the worker can be started again after both starts were finished.
    for (int round = 0; round < 2; ++round) {
        std::thread a([&] { EXPECT_EQ(init(), 0); });
        std::thread b([&] { EXPECT_EQ(init(), 0); });
        a.join();
        b.join();
        EXPECT_EQ(finish(), 0); // the other start still holds the worker
        EXPECT_EQ(mail("round " + std::to_string(round)), 0);
        // The server keeps the mails of earlier rounds, so round 1 waits for two and looks at the
        // last.
        EXPECT_EQ(subjects(good, round + 1).back(), "round " + std::to_string(round));
        EXPECT_EQ(finish(), 0);
    }
}

TEST_F(AlertQueue, FloodStopsAtTheCapsAndTheFirstArrive) {
    alerttest::SmtpPeer stalled({"--script", "--stall", "GREETING"});
    alerttest::SmtpPeer good({});
    // This limit applies to both post functions, unlike MaxAlertInQueue.
    testsupport::reg_dword(alerttest::kSettingsKey, "QueueMaxRecords", 50);
    services(stalled.port());
    load();
    bind_all();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(mail("in flight"), 0);
    ASSERT_TRUE(connections(stalled, 1));
    services(good.port());
    // 1000 posts against room for 50, and each one answers 0.
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(mail(std::to_string(i)), 0);
        EXPECT_EQ(post2(4, "v2", "m", 0, "x@y.example", "admin@site.example", "127.0.0.1", nullptr,
                        nullptr, nullptr, nullptr, "1252", nullptr, nullptr),
                  0);
    }
    std::vector<std::string> got = subjects(good, 50);
    ASSERT_EQ(got.size(), 50u);
    // The posts alternate, so the first 50 accepted are 25 pairs; pair 24 sits at positions 48 and
    // 49.
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(got[2 * i], std::to_string(i));
        EXPECT_EQ(got[2 * i + 1], "v2");
    }
    EXPECT_TRUE(wait_empty());
    EXPECT_EQ(finish(), 0);
    // Counted again after the finish: none of the other 950 was sent late.
    EXPECT_EQ(good.child().lines_with("{").size(), 50u);
}

} // namespace
