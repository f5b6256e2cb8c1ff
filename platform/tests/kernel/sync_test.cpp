// Named objects and waits: names, kinds and 183; mutex ownership and abandonment across
// processes; events (manual, auto, pulse) across processes; semaphores, timers; wait tables.
// ctest-label: process
#include "kobject_support.h"

#include "platform/win32.h"
#include "advapi/token.h"

#include <string>
#include <thread>

using kotest::RootFixture;

namespace {

// Tests named objects and waits inside one process, between threads, and against child processes
// that kotest::spawn_child starts with a verb and object names. The sides meet without fixed
// sleeps: a child sets a "ready" event once it holds its mutex, or the test calls
// kotest::await_waiters until enough waiters are blocked. Waits with a zero timeout serve as
// probes of an object's state, but a successful probe also takes a mutex, a semaphore count or an
// auto-reset signal, so the order of the checks matters.
class Sync : public RootFixture {};

// --- names ---

TEST_F(Sync, NamesPrefixesKindsAndAlreadyExists) {
    SetLastError(0xdeadbeef);
    HANDLE a = CreateMutexA(nullptr, FALSE, "obj");
    ASSERT_NE(a, nullptr);
    // Creating a new object must set the last error to zero, since that is how callers tell it
    // from ERROR_ALREADY_EXISTS.
    EXPECT_EQ(GetLastError(), 0u);

    struct Case {
        const char* name;
        bool same_object; // opens "obj" (183) rather than making a new one
    } cases[] = {{"obj", true}, {"Local\\obj", true}, {"Global\\obj", false}, {"OBJ", false}};
    for (const Case& c : cases) {
        SetLastError(0xdeadbeef);
        HANDLE h = CreateMutexA(nullptr, FALSE, c.name);
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(GetLastError(), c.same_object ? DWORD(ERROR_ALREADY_EXISTS) : 0u) << c.name;
        EXPECT_TRUE(CloseHandle(h));
    }

    // Wide names reach the same objects.
    SetLastError(0xdeadbeef);
    HANDLE w = CreateMutexW(nullptr, FALSE, u"Local\\obj");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    CloseHandle(w);

    // A backslash is allowed only as part of the prefix. The 261 characters are one more than the
    // longest name, which is tried with 260 after the loop.
    struct Bad {
        std::string name;
        DWORD error;
    } bad[] = {{"Global\\a\\b", ERROR_BAD_PATHNAME},
               {"a\\b", ERROR_BAD_PATHNAME},
               {std::string(261, 'n'), ERROR_INVALID_NAME},
               {"obj", ERROR_INVALID_HANDLE}}; // the name belongs to a mutex
    for (const Bad& b : bad) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, b.name.c_str()), nullptr) << b.name;
        EXPECT_EQ(GetLastError(), b.error) << b.name;
    }
    HANDLE longest = CreateEventA(nullptr, TRUE, FALSE, std::string(260, 'n').c_str());
    EXPECT_NE(longest, nullptr);
    CloseHandle(longest);

    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "missing"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    SetLastError(0xdeadbeef);
    // The name exists but belongs to a mutex, so the error is about the kind and not about a
    // missing name.
    EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, "obj"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // The last close removes the name.
    CloseHandle(a);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "obj"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(Sync, SessionsSeparateLocalNames) {
    // Moves the whole process to another session by copying its token data, changing the session
    // id and installing the copy.
    auto in_session = [](DWORD session) {
        winlayer::TokenData t = winlayer::process_token()->snapshot();
        t.session_id = session;
        winlayer::set_process_token(t);
    };
    in_session(1);
    HANDLE s1 = CreateEventA(nullptr, TRUE, FALSE, "sess");
    HANDLE g1 = CreateEventA(nullptr, TRUE, FALSE, "Global\\glob");
    in_session(2);
    SetLastError(0xdeadbeef);
    HANDLE s2 = CreateEventA(nullptr, TRUE, FALSE, "sess");
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(0xdeadbeef);
    HANDLE g2 = CreateEventA(nullptr, TRUE, FALSE, "Global\\glob");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // Restored before the ASSERT checks, because a failed ASSERT returns at once and would leave
    // the changed token in place for later tests.
    winlayer::reset_process_token();
    for (HANDLE h : {s1, g1, s2, g2}) {
        ASSERT_NE(h, nullptr);
        CloseHandle(h);
    }
}

// --- mutexes ---

TEST_F(Sync, MutexIsRecursiveAndOwnedByAThread) {
    // TRUE makes the caller the owner from the start. Together with the wait below that makes two
    // levels, so two releases succeed and a third fails.
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); // second level
    DWORD other = 0, other_error = 0;
    std::thread([&] {
        other = WaitForSingleObject(m, 0);
        // The last error is kept per thread, so it has to be set and read inside this one.
        SetLastError(0xdeadbeef);
        ReleaseMutex(m);
        other_error = GetLastError();
    }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
    EXPECT_EQ(other_error, DWORD(ERROR_NOT_OWNER));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
    // The mutex is free again here; the thread takes it and ends without releasing it.
    std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
    // The thread ended while owning it: abandoned for the next taker.
    EXPECT_EQ(other, WAIT_OBJECT_0);
    // An abandoned result still hands over ownership, so it needs a release like any other
    // successful wait. The next wait gives the normal result because abandonment is reported once.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    CloseHandle(m);
}

TEST_F(Sync, MutexOwnedByAnotherProcessThenAbandonedWhenItIsKilled) {
    HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "ready");
    HANDLE m = CreateMutexA(nullptr, FALSE, "Global\\owned");
    ASSERT_NE(m, nullptr);
    pid_t owner = kotest::spawn_child({"hold-mutex", "Global\\owned", "ready"});
    ASSERT_GT(owner, 0);
    // Returns once the child has signaled "ready", so the mutex is already held when the next
    // lines probe it.
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);

    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
    // A third process cannot release it either.
    EXPECT_EQ(kotest::join_child(kotest::spawn_child({"release-mutex", "Global\\owned"})), 0);

    // A waiter blocked on it learns of the owner's death.
    DWORD blocked = 0;
    std::thread waiter([&] {
        blocked = WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
    });
    // Makes sure the thread is blocked before the owner is killed; otherwise the mutex could be
    // abandoned before anyone waits, and the wakeup would go untested.
    kotest::await_waiters(m, 1);
    // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(kotest::kill_child(owner), 128 + SIGKILL);
    // The join comes before blocked is read, since the other thread writes it.
    waiter.join();
    EXPECT_EQ(blocked, WAIT_ABANDONED_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); // released normally since
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
    CloseHandle(ready);
}

TEST_F(Sync, AbandonedMutexInAMultipleWaitAnswersItsIndex) {
    HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "ready");
    HANDLE m = CreateMutexA(nullptr, FALSE, "held");
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pid_t owner = kotest::spawn_child({"hold-mutex", "held", "ready"});
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    // Killed before the wait begins, so the mutex is already abandoned when the wait looks at it.
    kotest::kill_child(owner);
    // The event is never set, so only the mutex at index 1 can end the wait, and the answer is
    // WAIT_ABANDONED_0 + 1.
    HANDLE hs[] = {e, m};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, INFINITE), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(m));
    for (HANDLE h : {ready, m, e})
        CloseHandle(h);
}

// --- events across processes ---

TEST_F(Sync, ManualEventReleasesEveryWaiterAutoEventOne) {
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, "manual");
    pid_t a = kotest::spawn_child({"wait", "manual", "inf"});
    pid_t b = kotest::spawn_child({"wait", "manual", "inf"});
    // Both children must be waiting before the event is set, so that one SetEvent is seen to
    // release two waiters.
    kotest::await_waiters(manual, 2);
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(kotest::join_child(a), 0);
    EXPECT_EQ(kotest::join_child(b), 0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // stays set

    HANDLE autoev = CreateEventA(nullptr, FALSE, FALSE, "auto");
    a = kotest::spawn_child({"wait", "auto", "inf"});
    b = kotest::spawn_child({"wait", "auto", "inf"});
    kotest::await_waiters(autoev, 2);
    EXPECT_TRUE(SetEvent(autoev));
    int status = 0;
    // Takes whichever child ends first and also reaps it, so only the other one may be passed to
    // join_child later.
    pid_t first = waitpid(-1, &status, 0); // exactly one wakes...
    ASSERT_TRUE(first == a || first == b);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_TIMEOUT); // ...and took the signal
    // The second child must still be blocked; the next SetEvent is the one that frees it.
    kotest::await_waiters(autoev, 1);
    EXPECT_TRUE(SetEvent(autoev));
    EXPECT_EQ(kotest::join_child(first == a ? b : a), 0);
    CloseHandle(manual);
    CloseHandle(autoev);
}

TEST_F(Sync, PulseEventReleasesOnlyCurrentWaiters) {
    // One pulse frees all waiters of a manual event but a single waiter of an auto-reset event,
    // and with nobody waiting it has no effect.
    struct Case {
        BOOL manual;
        int waiters;
        int released; // children woken by one pulse
    } cases[] = {{TRUE, 2, 2}, {FALSE, 2, 1}, {TRUE, 0, 0}, {FALSE, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manual ? "manual" : "auto");
        HANDLE e = CreateEventA(nullptr, c.manual, FALSE, "pulse");
        std::vector<pid_t> kids;
        for (int i = 0; i < c.waiters; ++i)
            kids.push_back(kotest::spawn_child({"wait", "pulse", "inf"}));
        // A pulse leaves no signal behind, so a child that began to wait after it would never be
        // released.
        kotest::await_waiters(e, c.waiters);
        EXPECT_TRUE(PulseEvent(e));
        for (int i = 0; i < c.released; ++i) {
            int status = 0;
            // Which child wakes is not fixed, so the one that ended is reaped here and removed
            // from kids.
            pid_t done = waitpid(-1, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            std::erase(kids, done);
        }
        // Nothing is left signaled for later waiters.
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        // A new child that polls the event with a zero timeout must not find the signal either.
        EXPECT_EQ(kotest::join_child(kotest::spawn_child({"wait", "pulse", "0"})), 58);
        for (pid_t k : kids) { // the waiters a pulse did not release still wait
            // With WNOHANG a result of 0 means the child exists and has not ended.
            EXPECT_EQ(waitpid(k, nullptr, WNOHANG), 0);
            kotest::kill_child(k);
        }
        // Closing the event frees the name, so the next case can create "pulse" with its own reset
        // mode.
        CloseHandle(e);
    }
}

// --- semaphores and timers ---

TEST_F(Sync, SemaphoreCountsAndMaximum) {
    SetLastError(0xdeadbeef);
    // The initial count of 3 is above the maximum of 2.
    EXPECT_EQ(CreateSemaphoreA(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    HANDLE s = CreateSemaphoreA(nullptr, 1, 2, "sem");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    LONG prev = -7;
    // The count was 0, which comes back in prev, and is now 2, the maximum.
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(prev, 0);
    prev = -7;
    SetLastError(0xdeadbeef);
    // 2 + 1 would pass the maximum, so nothing is added and prev keeps its -7.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(prev, -7);
    HANDLE o = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, "sem");
    ASSERT_NE(o, nullptr);
    // Both handles draw on one count of 2: one is taken through each, and the third wait finds
    // nothing.
    EXPECT_EQ(WaitForSingleObject(o, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(o, 0), WAIT_TIMEOUT);
    CloseHandle(o);
    CloseHandle(s);
}

TEST_F(Sync, WaitableTimers) {
    HANDLE manual = CreateWaitableTimerA(nullptr, TRUE, nullptr);
    HANDLE sync = CreateWaitableTimerA(nullptr, FALSE, "t");
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT); // not armed
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns: 10000 of them make a
    // millisecond, so 200000 are 20 ms.
    due.QuadPart = -20 * 10000; // 20 ms from now
    ASSERT_TRUE(SetWaitableTimer(manual, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // manual: stays signaled

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // A positive due time is absolute. The two halves of the FILETIME are joined into one 64-bit
    // value, and as it is the current time the timer is due at once.
    due.QuadPart = int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime); // absolute
    ASSERT_TRUE(SetWaitableTimer(sync, &due, 10, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(sync, INFINITE), WAIT_OBJECT_0);
    // A successful wait resets this kind of timer, so the second success needs another expiry, 10
    // ms later.
    EXPECT_EQ(WaitForSingleObject(sync, INFINITE), WAIT_OBJECT_0); // periodic: fires again
    ASSERT_TRUE(CancelWaitableTimer(sync));
    // The wait covers three periods, so a timer that was still running would fire within it.
    EXPECT_EQ(WaitForSingleObject(sync, 30), WAIT_TIMEOUT);

    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetWaitableTimer(sync, nullptr, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    CloseHandle(manual);
    CloseHandle(sync);
}

// --- waits ---

TEST_F(Sync, WaitAnyAndAll) {
    HANDLE off = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE on = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    HANDLE hs[] = {off, on, sem};
    // The cases run in order on shared objects, and each success uses up a signal: the first takes
    // "on", the second takes the semaphore, and the last two find nothing left.
    struct Case {
        BOOL all;
        DWORD ms;
        DWORD expected;
    } cases[] = {{FALSE, 0, WAIT_OBJECT_0 + 1}, // lowest signaled index; takes "on"
                 {FALSE, 0, WAIT_OBJECT_0 + 2}, // "on" was auto-reset, then the semaphore
                 {FALSE, 10, WAIT_TIMEOUT},
                 {TRUE, 0, WAIT_TIMEOUT}};
    for (const Case& c : cases)
        EXPECT_EQ(WaitForMultipleObjects(3, hs, c.all, c.ms), c.expected);

    SetEvent(off);
    SetEvent(on);
    ReleaseSemaphore(sem, 1, nullptr);
    // Wait-all has no single index to report, so success is plain WAIT_OBJECT_0.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_OBJECT_0);
    // Wait-all took every object: the auto-reset event and the semaphore are spent.
    EXPECT_EQ(WaitForSingleObject(on, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    // A manual event stays set even after a wait-all that included it.
    EXPECT_EQ(WaitForSingleObject(off, 0), WAIT_OBJECT_0);

    // Wait-all completes only once another thread signals the last one.
    ResetEvent(off);
    std::thread t([&] {
        // Waits until the main thread is blocked, so the signals below arrive during the wait and
        // not before it.
        kotest::await_waiters(off, 1);
        SetEvent(on);
        ReleaseSemaphore(sem, 1, nullptr);
        // Set last, so the wait cannot complete until this call.
        SetEvent(off);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, INFINITE), WAIT_OBJECT_0);
    t.join();
    for (HANDLE h : hs)
        CloseHandle(h);
}

TEST_F(Sync, WaitArgumentErrors) {
    // Compared at the end, so a handle left open by any of the failing calls fails the test.
    size_t before = winlayer::handle_count();
    std::vector<HANDLE> many;
    // One more than the 64 handles a single wait accepts, so the same array serves both the
    // largest valid call and the refused one.
    for (int i = 0; i < 65; ++i)
        many.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // Only the event at index 63 is set, so the result proves that the last allowed slot is looked
    // at.
    SetEvent(many[63]);
    EXPECT_EQ(WaitForMultipleObjects(64, many.data(), FALSE, 0), WAIT_OBJECT_0 + 63);

    // Created signaled before it is closed, so the wait can fail only because the handle is gone.
    HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    HANDLE sync_only = nullptr;
    HANDLE named = CreateEventA(nullptr, TRUE, TRUE, "n");
    // Opened with the right to change the event but not to wait on it; wait_only below is the
    // reverse.
    HANDLE modify_only = OpenEventA(EVENT_MODIFY_STATE, FALSE, "n");
    // The count is separate from the handles so that a case can pass 0 with a valid array. In "bad
    // among good" the first handle is already signaled, yet the bad one must fail the whole call.
    struct Case {
        const char* what;
        DWORD count;
        std::vector<HANDLE> handles;
        BOOL all;
        DWORD error;
    } cases[] = {
        {"none", 0, {many[0]}, FALSE, ERROR_INVALID_PARAMETER},
        {"65", 65, many, FALSE, ERROR_INVALID_PARAMETER},
        {"closed", 1, {closed}, FALSE, ERROR_INVALID_HANDLE},
        {"null", 1, {sync_only}, FALSE, ERROR_INVALID_HANDLE},
        {"mapping", 1, {mapping}, FALSE, ERROR_INVALID_HANDLE},
        {"bad among good", 2, {many[63], closed}, FALSE, ERROR_INVALID_HANDLE},
        {"twice in wait-all", 2, {many[63], many[63]}, TRUE, ERROR_INVALID_PARAMETER},
        {"no SYNCHRONIZE", 1, {modify_only}, FALSE, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles.data(), c.all, 0), WAIT_FAILED)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    SetLastError(0xdeadbeef);
    EXPECT_EQ(WaitForSingleObject((HANDLE)(uintptr_t)0x7ffff000, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    HANDLE wait_only = OpenEventA(SYNCHRONIZE, FALSE, "n");
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetEvent(wait_only));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetEvent(mapping)); // wrong kind
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    for (HANDLE h : many)
        CloseHandle(h);
    for (HANDLE h : {mapping, named, modify_only, wait_only})
        CloseHandle(h);
    EXPECT_EQ(winlayer::handle_count(), before);
}

TEST_F(Sync, SignalObjectAndWaitAndDuplicateHandle) {
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // Sets a and then waits on b, which is already set; the next line checks that a really was
    // signaled.
    EXPECT_EQ(SignalObjectAndWait(a, b, 0, FALSE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    SetLastError(0xdeadbeef);
    // Signaling a mutex means releasing it, and the caller does not own this one. b is set, so the
    // failure can come only from the signaling half.
    EXPECT_EQ(SignalObjectAndWait(m, b, 0, FALSE), WAIT_FAILED); // not the owner
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));

    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), a, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_NE(dup, a);
    CloseHandle(a); // the duplicate keeps the object
    // Works through the duplicate although the original handle is closed, so the object lives as
    // long as any handle to it.
    EXPECT_TRUE(ResetEvent(dup));
    EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_TIMEOUT);
    HANDLE moved = nullptr;
    // DUPLICATE_CLOSE_SOURCE turns the copy into a move: moved is valid afterwards and dup is not.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), dup, GetCurrentProcess(), &moved, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CloseHandle(dup)); // closed by the duplication
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0xdeadbeef);
    HANDLE none = nullptr;
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), dup, GetCurrentProcess(), &none, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    for (HANDLE h : {moved, b, m})
        CloseHandle(h);
}

TEST_F(Sync, ObjectOutlivesACreatorThatDiedHoldingIt) {
    HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "ready");
    pid_t holder = kotest::spawn_child({"hold-mutex", "kept", "ready"});
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    // Opened while the child is alive, so this process has its own reference before the holder is
    // killed.
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "kept");
    ASSERT_NE(m, nullptr);
    kotest::kill_child(holder);
    // The name must still resolve after the holder has died, because this process keeps the object
    // alive.
    HANDLE again = OpenMutexA(SYNCHRONIZE, FALSE, "kept"); // we still hold it
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    CloseHandle(m);
    // Nobody holds it now: the dead holder's reference was collected.
    SetLastError(0xdeadbeef);
    // With both handles here closed, a reference still counted for the killed child would keep the
    // name alive and make this open succeed.
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "kept"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    CloseHandle(ready);
}

} // namespace
