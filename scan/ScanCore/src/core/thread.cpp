#include "core/thread.h"

namespace scancore {

Thread::Thread() {}
Thread::~Thread() {}
void Thread::Resume() {}
bool Thread::Wait() {
    return true;
}
void Thread::Suspend() {}
DWORD Thread::ExitCode() const {
    return 0;
}
bool Thread::Terminate() {
    return true;
}
DWORD WINAPI Thread::Entry(LPVOID) {
    return 0;
}

} // namespace scancore
