// Threads, pseudo handles, critical sections, interlocked operations and TLS.
#include "kobject_support.h"

#include "platform/win32.h"

#include <atomic>
#include <pthread.h>
#include <thread>

using kotest::RootFixture;

namespace {

// Drives the Win32 thread calls (creation, suspension, exit codes, waits, opened and pseudo
// handles), then critical sections, interlocked operations, TLS and stack reservation. The thread
// procedures hand their results back through the exit code, the global g_runs counter or the
// pointer they get as argument. A test reads such a result after a wait on the handle or a join,
// so that the thread's writes are complete. The last error is set to a marker value before many
// calls, which shows that the code read afterwards came from the call itself.
class Threads : public RootFixture {};

std::atomic<int> g_runs{0};

// The argument doubles as the exit code: (LPVOID)42 is narrowed to DWORD 42. g_runs separately
// shows whether the body has run at all.
DWORD WINAPI count_and_return(LPVOID arg) {
    ++g_runs;
    return DWORD(reinterpret_cast<uintptr_t>(arg));
}

// ExitThread does not return, so the exit code is 77; a 1 would mean that the call came back.
DWORD WINAPI exit_early(LPVOID) {
    ExitThread(77);
    return 1; // not reached
}

// Turns the result of the wait into an exit code: 5 when the event was signalled, 6 for any other
// answer.
DWORD WINAPI wait_for_event(LPVOID arg) {
    return WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE) == WAIT_OBJECT_0 ? 5 : 6;
}

TEST_F(Threads, SuspendedStartResumeExitCodeAndWait) {
    // The counter is global, so a repeated run in the same process would otherwise start from the
    // old total.
    g_runs = 0;
    DWORD tid = 0;
    // CREATE_SUSPENDED gives the thread a suspend count of 1, and its body cannot run until that
    // count is back at 0.
    HANDLE t =
        CreateThread(nullptr, 256 * 1024, count_and_return, (LPVOID)42, CREATE_SUSPENDED, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), tid);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The 20 ms give the body time to run if the suspension were ignored; g_runs must still be 0
    // afterwards.
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
    EXPECT_EQ(g_runs.load(), 0);
    EXPECT_EQ(SuspendThread(t), 1u); // held at its start: counts
    // Both calls return the count from before they act: SuspendThread answers 1 and leaves 2, this
    // call answers 2 and leaves 1, the next answers 1 and lets the thread start.
    EXPECT_EQ(ResumeThread(t), 2u);
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(g_runs.load(), 1);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    // On a finished thread the answer is 0, not the error value DWORD(-1).
    EXPECT_EQ(ResumeThread(t), 0u);
    CloseHandle(t);

    t = CreateThread(nullptr, 0, exit_early, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 77u);
    CloseHandle(t);

    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(Threads, RunningThreadsOpenThreadAndPseudoHandles) {
    // Manual reset and not signalled: the thread waiting on it cannot end before SetEvent(go), so
    // the calls in between meet a live thread.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, wait_for_event, go, 0, &tid);
    ASSERT_NE(t, nullptr);
    kotest::await_waiters(go, 1);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(SuspendThread(t), DWORD(-1)); // a running thread is never stopped
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));

    HANDLE opened = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, tid);
    ASSERT_NE(opened, nullptr);
    CloseHandle(t); // the opened handle still waits on the same thread
    HANDLE hs[] = {go, opened};
    // Neither the event nor the thread is signalled yet, so a wait for any of the two with no time
    // allowed must time out.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(opened, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(opened, &code));
    EXPECT_EQ(code, 5u);
    CloseHandle(opened);

    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, 0x7ffffff0u), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // A thread the layer did not start: waitable through OpenThread, ends with the thread.
    std::atomic<DWORD> other_tid{0};
    // Keeps the thread alive until the zero-length wait has shown its handle as not signalled.
    std::atomic<bool> leave{false};
    std::thread other([&] {
        other_tid = GetCurrentThreadId();
        while (!leave)
            Sleep(1);
    });
    // The id stays 0 until the new thread publishes it, and OpenThread needs the real one.
    while (!other_tid)
        Sleep(1);
    HANDLE foreign = OpenThread(SYNCHRONIZE, FALSE, other_tid);
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(WaitForSingleObject(foreign, 0), WAIT_TIMEOUT);
    leave = true;
    other.join();
    // join() has already seen the thread end, so this wait checks that the end also reached the
    // opened handle.
    EXPECT_EQ(WaitForSingleObject(foreign, INFINITE), WAIT_OBJECT_0);
    CloseHandle(foreign);

    // The pseudo handle is the constant -2 and means whichever thread uses it. DuplicateHandle
    // below turns it into a real handle, which has to be closed.
    EXPECT_EQ(GetCurrentThread(), (HANDLE)(LONG_PTR)-2);
    EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
    EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
    HANDLE real = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real,
                                0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetThreadId(real), GetCurrentThreadId());
    CloseHandle(real);
    CloseHandle(go);
}

TEST(ThreadsInProcess, CriticalSectionIsRecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    EnterCriticalSection(&cs);
    // The owner may enter again, which raises RecursionCount from 1 to 2; two leaves are then
    // needed to release the section.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_EQ(cs.RecursionCount, 2);
    BOOL other = TRUE;
    // This has to run on another thread, since the owner would succeed by recursion. The join
    // completes the write to `other` before it is read.
    std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(other);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    // The owner is cleared by the second leave, when the count reaches zero.
    EXPECT_EQ(cs.OwningThread, nullptr);
    std::thread([&] {
        other = TryEnterCriticalSection(&cs);
        // Only the owner may leave; a thread that ended while holding the section would block the
        // contention loop below.
        if (other)
            LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(other);

    // Mutual exclusion under contention.
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            // 4 threads times 20000 rounds give 80000. The counter is a plain long, so a failure
            // of the lock can show up as lost updates and a smaller total.
            for (int k = 0; k < 20000; ++k) {
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&cs);
    InitializeCriticalSection(nullptr); // never crashes
    EnterCriticalSection(nullptr);
}

TEST(ThreadsInProcess, InterlockedAnswers) {
    volatile LONG v = 5;
    // Increment and decrement return the new value, the exchange calls the old one: v goes 5, 6,
    // 5, 9, 12.
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
    EXPECT_EQ(v, 12);
    // The comparand is the last argument: 7 does not match 12, so 1 is not stored. The old value
    // comes back whether or not the store happened.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12); // no match: unchanged
    EXPECT_EQ(v, 12);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
    EXPECT_EQ(v, 1);
    v = 0x7fffffff;
    EXPECT_EQ(InterlockedIncrement(&v), LONG(0x80000000u)); // wraps like the CPU
    int a = 0, b = 0;
    PVOID volatile p = &a;
    EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
    // p already holds &b, so the comparand &a fails and p stays; the later call with comparand &b
    // stores &a.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &a), &b);
    EXPECT_EQ(p, &b);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &b), &b);
    EXPECT_EQ(p, &a);

    volatile LONG shared = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            // 4 threads times 50000 increments give 200000 if none is lost.
            for (int k = 0; k < 50000; ++k)
                InterlockedIncrement(&shared);
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(shared, 200000);
}

TEST(ThreadsInProcess, TlsIsPerThread) {
    DWORD i = TlsAlloc();
    ASSERT_NE(i, TLS_OUT_OF_INDEXES);
    SetLastError(0xdeadbeef);
    // Null is the answer for an empty slot and for a bad index alike; only the last error, 0 here,
    // tells them apart.
    EXPECT_EQ(TlsGetValue(i), nullptr);
    EXPECT_EQ(GetLastError(), 0u); // success clears the last error
    int mine = 1, theirs = 2;
    EXPECT_TRUE(TlsSetValue(i, &mine));
    // Starts out non-null, so a null afterwards proves that the new thread found its own slot
    // empty.
    LPVOID seen = &mine;
    std::thread([&] {
        seen = TlsGetValue(i);
        TlsSetValue(i, &theirs);
    }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(TlsGetValue(i), &mine);
    EXPECT_TRUE(TlsFree(i));
    // Tries the index just freed, one that is too large and the value TlsAlloc returns on failure;
    // all of them must be refused.
    for (DWORD bad : {i, DWORD(100000), TLS_OUT_OF_INDEXES}) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(TlsGetValue(bad), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(TlsSetValue(bad, &mine));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
}

TEST(ThreadsInProcess, SleepAndYield) {
    Sleep(0);
    // An alertable sleep returns 0 when its time runs out with no queued call to run.
    EXPECT_EQ(SleepEx(1, TRUE), 0u);
    EXPECT_TRUE(SwitchToThread());
}

} // namespace

namespace {
// Has to run on the new thread, as it measures the stack of the thread that calls it. It reports 0
// if the attributes cannot be read, which then fails the caller's minimum.
DWORD WINAPI ReportStackSize(LPVOID out) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(out) = size;
    return 0;
}

// Returns the stack size seen by a new thread, or 0 if none could be created. The thread writes
// into this function's local variable, hence the wait before it is read.
size_t StackOf(SIZE_T request, DWORD flags) {
    size_t size = 0;
    HANDLE t = CreateThread(nullptr, request, ReportStackSize, &size, flags, nullptr);
    if (!t)
        return 0;
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    return size;
}
} // namespace

TEST(ThreadsInProcess, SmallStackRequestsStillReserveTheDefault) {
    // A committed size below the default reserves the default.
    EXPECT_GE(StackOf(1024, 0), 1024u * 1024u);
    EXPECT_GE(StackOf(2048, 0), 1024u * 1024u);
    // (the C library may hand a reservation a larger cached stack: only its floor is checked)
    EXPECT_GE(StackOf(256 * 1024, STACK_SIZE_PARAM_IS_A_RESERVATION), 256u * 1024u);
}
