// A Win32 thread created suspended whose body is the object's Run.
#pragma once

#include "platform/win32.h"

namespace scancore {

class Thread {
public:
    Thread(); // throws Win32Exception when the thread cannot be created
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void Resume();  // throws Win32Exception
    virtual bool Wait();    // no time limit; true when the thread ended
    void Suspend();         // throws Win32Exception
    DWORD ExitCode() const; // throws Win32Exception
    bool Terminate();       // asks nothing of the thread: only forgets a thread never resumed
    HANDLE Handle() const { return handle_; }

protected:
    virtual DWORD Run() = 0;

private:
    static DWORD WINAPI Entry(LPVOID self);
    HANDLE handle_ = nullptr;
};

} // namespace scancore
