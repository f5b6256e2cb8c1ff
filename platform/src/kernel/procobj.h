// Process and primary-thread objects of the layer (process.cpp).
#pragma once

#include "core/objects.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace winlayer {

// Exit code readers get for a process that ended without anyone able to report its status
// (its parent, which reaps it, is gone and it left no recorded code).
inline constexpr DWORD kLostExitCode = 1;

// How long a reader waits for the reaper (the creator's waitpid thread) to deliver the exit
// code of a process it saw end; afterwards it answers kLostExitCode.
inline constexpr int kReaperGraceMs = 5000;

// A child started by this process: filled in by its reaper thread (waitpid).
struct ChildState {
    DWORD pid = 0;
    uint64_t start = 0;
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    DWORD exit_code = 259;                  // STILL_ACTIVE until done
    int64_t exit_time = 0;                  // FILETIME units
    int64_t user_time = 0, kernel_time = 0; // 100 ns units, from wait4's rusage
    std::atomic<bool> terminated{false};    // TerminateProcess asked for terminate_code
    std::atomic<DWORD> terminate_code{0};
};

// The pipe a CREATE_SUSPENDED child blocks on before exec: ResumeThread writes its byte.
class SuspendGate {
public:
    explicit SuspendGate(int write_fd) : fd_(write_fd) {}
    ~SuspendGate();
    // The previous suspend count (1 the first time, 0 once running), as ResumeThread answers.
    DWORD resume();
    DWORD suspend(); // counts only: a running child is not stopped again

private:
    std::mutex lock_;
    int fd_;
    DWORD count_ = 1;
};

class ProcessObject : public SlotObject {
public:
    ProcessObject(SlotRef ref, ACCESS_MASK granted, DWORD pid, uint64_t start)
        : SlotObject(ObjKind::Process, std::move(ref), granted), pid(pid), start(start) {}
    DWORD pid;
    uint64_t start;
    std::shared_ptr<ChildState> child; // set when this process started it
    std::shared_ptr<SuspendGate> gate; // set for a CREATE_SUSPENDED child
    std::atomic<DWORD> priority{0x20}; // NORMAL_PRIORITY_CLASS
};

// The primary thread of a child (kind Thread, waiting on the process's slot: the thread ends
// with its process). Its tid is the child's pid.
class PrimaryThreadObject : public SlotObject {
public:
    PrimaryThreadObject(SlotRef ref, ACCESS_MASK granted, DWORD pid)
        : SlotObject(ObjKind::Thread, std::move(ref), granted), pid(pid) {}
    DWORD pid;
    std::shared_ptr<ChildState> child;
    std::shared_ptr<SuspendGate> gate;
};

// ResumeThread / SuspendThread / GetExitCodeThread / GetThreadId for a primary-thread object:
// true when `obj` is one (the threads family calls these before its own handling).
bool primary_thread_resume(KObject& obj, DWORD& previous_count);
bool primary_thread_suspend(KObject& obj, DWORD& previous_count);
bool primary_thread_exit_code(KObject& obj, DWORD& code);
bool primary_thread_id(KObject& obj, DWORD& tid);

// Exit code of a process object: STILL_ACTIVE while it runs.
DWORD process_exit_code(ProcessObject& p);

} // namespace winlayer
