/*
 * Runs a derived object's Run on a Win32 thread that starts suspended. Two atomic flags steer it:
 * resumed_ records that the thread was let go, and cancelled_ makes Entry return without calling
 * Run.
 */
#include "core/thread.h"

#include "core/errors.h"

namespace scancore {

Thread::Thread() {
    // Suspended because Entry calls a virtual method, and the derived object is not yet built
    // while this constructor runs.
    handle_ = CreateThread(nullptr, 0, &Thread::Entry, this, CREATE_SUSPENDED, nullptr);
    if (!handle_)
        throw Win32Exception(GetLastError());
}

Thread::~Thread() {
    if (!handle_)
        return;
    Terminate();
    CloseHandle(handle_);
}

void Thread::Resume() {
    if (ResumeThread(handle_) == static_cast<DWORD>(-1))
        throw Win32Exception(GetLastError());
    resumed_ = true;
}

bool Thread::Wait() {
    return WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
}

void Thread::Suspend() {
    if (SuspendThread(handle_) == static_cast<DWORD>(-1))
        throw Win32Exception(GetLastError());
}

DWORD Thread::ExitCode() const {
    DWORD code = 0;
    if (!GetExitCodeThread(handle_, &code))
        throw Win32Exception(GetLastError());
    return code;
}

bool Thread::Terminate() {
    if (!handle_)
        return true;
    // The exchange lets only one caller of Terminate release the thread.
    if (resumed_.exchange(true)) {
        // Already let go: ended threads count as terminated, running ones are never killed.
        DWORD code = 0;
        return GetExitCodeThread(handle_, &code) && code != STILL_ACTIVE;
    }
    // Must precede ResumeThread, or Entry could miss it and call Run.
    cancelled_ = true;
    if (ResumeThread(handle_) == static_cast<DWORD>(-1))
        return false;
    return WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
}

DWORD WINAPI Thread::Entry(LPVOID self) {
    auto* thread = static_cast<Thread*>(self);
    if (thread->cancelled_)
        return 0;
    return thread->Run();
}

} // namespace scancore
