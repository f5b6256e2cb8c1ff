// Descriptors of the store's kernel objects and files, and the account checks that go with
// them: full control for SYSTEM, Administrators and the allowed SIDs, a narrow right for the
// others; an object is trusted when its owner is SYSTEM, Administrators or this process's user.
#pragma once

#include "platform/win32.h"

#include <string>

namespace qnotify {

// A descriptor made from SDDL text, with SECURITY_ATTRIBUTES over it (null when the text
// does not convert).
class ObjectSecurity {
public:
    explicit ObjectSecurity(const std::string& sddl);
    ~ObjectSecurity();
    ObjectSecurity(const ObjectSecurity&) = delete;
    ObjectSecurity& operator=(const ObjectSecurity&) = delete;
    SECURITY_ATTRIBUTES* Attributes() { return sd_ ? &sa_ : nullptr; }
    PSECURITY_DESCRIPTOR Descriptor() const { return sd_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    SECURITY_ATTRIBUTES sa_{};
};

// "O:<owner>D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;<sid>)...(A;;<others>;;;WD)" with the owner
// SYSTEM or Administrators when this process's token is one of them. `allowed` holds SID
// texts separated by ';' or ','; texts that are not SIDs are left out.
std::string PrivilegedSddl(const std::string& others, const std::string& allowed = "");

// True when the object's owner is SYSTEM, Administrators or the user of this process.
bool OwnerTrusted(HANDLE object);

// True when the calling thread's token (its impersonation token, else the process's) is
// SYSTEM, a member of Administrators or of one of the `allowed` SIDs.
bool CallerPrivileged(const std::string& allowed = "");

} // namespace qnotify
