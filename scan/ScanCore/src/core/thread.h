// A Win32 thread created suspended whose body is the object's Run.
#pragma once

#include "platform/win32.h"

#include <atomic>

namespace scancore {

class Thread {
public:
    Thread(); // throws Win32Exception when the thread cannot be created
    // Closes the handle; a thread never resumed is first let go without running its body.
    // The owner waits for a resumed thread before destroying the object.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void Resume();  // throws Win32Exception
    virtual bool Wait();    // no time limit; true when the thread ended
    void Suspend();         // throws Win32Exception (a running thread cannot be suspended here)
    DWORD ExitCode() const; // throws Win32Exception
    // Ends a thread that was never resumed without running its body (exit code 0); true when
    // there is no thread. A running thread is never killed: false.
    bool Terminate();
    HANDLE Handle() const { return handle_; }

protected:
    virtual DWORD Run() = 0;

private:
    static DWORD WINAPI Entry(LPVOID self);
    HANDLE handle_ = nullptr;
    std::atomic<bool> resumed_{false};
    std::atomic<bool> cancelled_{false};
};

} // namespace scancore
