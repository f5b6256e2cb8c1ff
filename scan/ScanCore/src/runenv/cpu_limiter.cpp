/*
 * Lets the analysis thread ask the CPU control library whether it may go on, and pauses it when
 * the answer is no. The first query registers the thread and keeps the handle, which later queries
 * reuse until Close frees it. Trouble with the library counts as permission, so it does not hold
 * up the analysis.
 */
#include "runenv/runenv.h"

#include "core/errors.h"
#include "session/session.h"

namespace scancore {

CpuLimiterClient::CpuLimiterClient(AnalysisSystem& session) : session_(session) {}

CpuLimiterClient::~CpuLimiterClient() {
    Close();
}

// Creates the CPU system and registers the calling thread with its mode and settings; false
// when a call refuses (the handle is kept and the thread is allowed).
bool CpuLimiterClient::Register() {
    CpuBinding& cpu = session_.Cpu();
    handle_ = cpu.QMCPU_InitializeCPUSystem(0);
    if (!handle_)
        return false;
    const DWORD thread = GetCurrentThreadId();
    if (cpu.QMCPU_AddThread(handle_, thread) != 0)
        return false;
    const int32_t option = session_.LockConfiguration()->CpuOption(kModeOption);
    // Never set (-1) is the option's default, 0.
    const int mode = option == 0 || option == -1 ? kModeNormal
                     : option == 1               ? kModeLow
                                                 : kModeOther;
    if (cpu.QMCPU_SetThreadMode(handle_, thread, mode) != 0)
        return false;
    for (int i = 0; i < 4; ++i) {
        const int32_t value = session_.LockConfiguration()->CpuOption(kFirstSettingOption + i);
        // A value of -1 leaves the library's own setting alone. For i = 2, option 12293 is read
        // and passed on as setting 2.
        if (value != -1 && cpu.QMCPU_SetThreadConfigInt(handle_, thread, i, value) != 0)
            return false;
    }
    return true;
}

bool CpuLimiterClient::IsExecutionAllowed() {
    if (!IsNtPlatform() || disabled_)
        return true;
    try {
        // If registration fails after the handle was obtained, this call allows the thread, and
        // the next one skips Register and queries with that handle.
        if (!handle_ && !Register())
            return true;
        return session_.Cpu().QMCPU_IsExecutionAllowed(handle_) != kCpuExecutionRefused;
    } catch (const Win32Exception&) {
        disabled_ = true;
        return true;
    }
}

void CpuLimiterClient::Close() {
    if (!handle_)
        return;
    try {
        session_.Cpu().QMCPU_FreeCPUSystem(handle_);
    } catch (...) {
    }
    handle_ = nullptr;
}

void CpuLimiterClient::WaitUntilAllowed() {
    for (int i = 0; i < kMaxRefusalWaits && !IsExecutionAllowed(); ++i)
        Sleep(kRefusalWaitMs);
}

} // namespace scancore
