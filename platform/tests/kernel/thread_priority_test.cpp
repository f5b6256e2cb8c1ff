// Thread priorities: a value per thread (the previous one comes back), the values refused, and
// the host's nice value of a thread set to the lowest priority.
#include "platform/win32.h"
#include "platform/win32/thread_priority.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <thread>

namespace {

TEST(ThreadPriority, PerThreadValues) {
    std::thread([] {
        HANDLE self = GetCurrentThread();
        EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
        EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_ABOVE_NORMAL));
        EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_ABOVE_NORMAL);
        // Another thread keeps its own value.
        std::thread([] {
            EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        }).join();
        EXPECT_FALSE(SetThreadPriority(self, 7));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_ABOVE_NORMAL);
        EXPECT_FALSE(SetThreadPriority(nullptr, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
    }).join();
}

TEST(ThreadPriority, LowestRaisesTheNiceValue) {
    std::thread([] {
        errno = 0;
        const int before = getpriority(PRIO_PROCESS, id_t(GetCurrentThreadId()));
        ASSERT_EQ(errno, 0);
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST));
        const int after = getpriority(PRIO_PROCESS, id_t(GetCurrentThreadId()));
        EXPECT_GT(after, before);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_LOWEST);
    }).join();
}

} // namespace
