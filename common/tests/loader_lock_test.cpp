// The loader lock: one holder at a time across threads, created once however many threads race
// to create it.
#include "loader_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(LoaderLock, AdmitsOneThreadAtATime) {
    static common::LoaderLock lock; // created on first use by the racing threads
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int counter = 0; // guarded by the lock only
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                common::LoaderLockGuard guard(lock);
                ASSERT_TRUE(guard.held());
                if (inside.fetch_add(1) != 0)
                    overlaps.fetch_add(1);
                ++counter;
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_TRUE(lock.Create()); // already published: still true
}

} // namespace
