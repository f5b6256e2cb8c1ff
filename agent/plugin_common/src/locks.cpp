// Critical section and named mutex wrappers.
#include "agent/plugin_common.h"

namespace agent {

// The flag turns true only after InitializeCriticalSection returns, because Delete and Leave use
// it to decide whether the section may be touched.
void CCriticalSectionLock::Initialize() {
    initialized_ = false;
    InitializeCriticalSection(&section_);
    initialized_ = true;
}

// Clearing the flag makes a second Delete do nothing, so the section is not deleted twice.
void CCriticalSectionLock::Delete() {
    if (initialized_) {
        DeleteCriticalSection(&section_);
        initialized_ = false;
    }
}

bool CCriticalSectionLock::Enter() {
    if (!TryEnterCriticalSection(&section_))
        EnterCriticalSection(&section_);
    return initialized_;
}

void CCriticalSectionLock::Leave() {
    if (initialized_)
        LeaveCriticalSection(&section_);
}

namespace {

// Security descriptor and DACL of a named mutex: LocalSystem full, Everyone SYNCHRONIZE. The
// buffers live in the object so the descriptor stays valid for the creation.
struct MutexDescriptor {
    // Builds from the inside out: the SIDs first, because AddAccessAllowedAce copies them into the
    // ACL, then the descriptor that points at that ACL. A false answer makes the constructor fall
    // back to the default security.
    bool Build() {
        DWORD size = sizeof system;
        if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size))
            return false;
        // CreateWellKnownSid overwrote size with the length of the first SID, so it has to be set
        // to the full buffer again.
        size = sizeof everyone;
        if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size))
            return false;
        if (!InitializeAcl(reinterpret_cast<PACL>(acl), sizeof acl, ACL_REVISION) ||
            !AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, 0x101FFFFF, system) ||
            !AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, SYNCHRONIZE, everyone))
            return false;
        if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl), FALSE))
            return false;
        return true;
    }
    BYTE system[SECURITY_MAX_SID_SIZE];
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    alignas(8) BYTE acl[256];
    SECURITY_DESCRIPTOR descriptor{};
};

} // namespace

// No thread owns the mutex after construction (the owner argument is FALSE); a caller has to Wait
// before it holds it.
CNamedMutex::CNamedMutex(const char* name) {
    if (!name || !*name) {
        handle_ = CreateMutexA(nullptr, FALSE, nullptr);
        return;
    }
    MutexDescriptor sd;
    if (sd.Build()) {
        SECURITY_ATTRIBUTES sa{};
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = &sd.descriptor;
        sa.bInheritHandle = FALSE;
        handle_ = CreateMutexA(&sa, FALSE, name);
    } else {
        handle_ = CreateMutexA(nullptr, FALSE, name);
    }
    // CreateMutexA asks for full access even when the name exists, so a process that the DACL
    // gives only SYNCHRONIZE is refused there. Opening with just that right still allows waiting
    // and releasing.
    if (!handle_)
        handle_ = OpenMutexA(SYNCHRONIZE, FALSE, name);
}

bool CNamedMutex::Wait(DWORD milliseconds) {
    return handle_ && WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
}

void CNamedMutex::Release() {
    if (handle_)
        ReleaseMutex(handle_);
}

// A thread that does not own the mutex gets a failed ReleaseMutex, which is ignored. Nulling the
// handle lets the destructor call Close again without effect.
void CNamedMutex::Close() {
    if (handle_) {
        ReleaseMutex(handle_);
        CloseHandle(handle_);
        handle_ = nullptr;
    }
}

} // namespace agent
