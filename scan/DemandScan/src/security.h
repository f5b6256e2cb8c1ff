// Access lists of the on-demand scan's shared objects, as SDDL texts: the items folder, the
// items files and the scan map with its initialisation event. Nothing here grants Everyone.
#pragma once

#include "platform/win32.h"

#include <string>

namespace demandscan {

// LocalSystem and Administrators full access (inherited by files), users may create files
// and pass through, nothing more.
inline constexpr char kItemsFolderSddl[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x100022;;;BU)";

// A self-relative descriptor made from SDDL, freed with LocalFree.
class OwnedDescriptor {
public:
    OwnedDescriptor() = default;
    ~OwnedDescriptor() {
        if (sd_)
            LocalFree(sd_);
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    bool FromText(const char* sddl);
    PSECURITY_DESCRIPTOR get() const { return sd_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// "S-1-..." of the token's user; empty when it cannot be read.
std::string TokenUserSid(HANDLE token);
// The calling process's (or impersonated thread's) user.
std::string CurrentUserSid();
// True for a SID text that ConvertStringSidToSid accepts.
bool ValidSidText(const char* sid);
// An items file: full access for LocalSystem and the writer, and for `readerSid` when given.
bool ItemsFileSddl(const char* readerSid, std::string* out);
// The scan map and its event: LocalSystem, Administrators, the calling user and `extraSid`.
bool SharedObjectSddl(const char* extraSid, std::string* out);
// The owner of a file, as SID text; empty when it cannot be read.
std::string FileOwnerSid(const char* path);
// True when the SID text is LocalSystem or a member of Administrators (the group itself or an
// account the machine lists as an administrator).
bool IsPrivilegedSid(const std::string& sid);

} // namespace demandscan
