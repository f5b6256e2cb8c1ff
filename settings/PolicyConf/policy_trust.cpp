// Owner and access-list check of a policy file.
#include "policy_trust.h"

#include "platform/win32.h"

#include <vector>

namespace policyconf {

namespace {

// Decides from a file's security descriptor whether the file is accepted as a policy.
// PolicyFileTrusted reads owner and access list in one descriptor, requires a privileged owner,
// then walks the entries and refuses at the first one that grants a right in kWriteRights to
// another account. A failed system call also refuses.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

bool Privileged(PSID sid) {
    return sid && (IsWellKnownSid(sid, WinLocalSystemSid) ||
                   IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

} // namespace

bool PolicyFileTrusted(const char* path) {
    if (!path)
        return false;
    const SECURITY_INFORMATION info = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    // This call is expected to fail; it only reports the descriptor's size in needed, which stays
    // 0 when nothing could be read.
    GetFileSecurityA(path, info, nullptr, 0, &needed);
    if (needed == 0)
        return false;
    std::vector<unsigned char> sd(needed);
    if (!GetFileSecurityA(path, info, sd.data(), needed, &needed))
        return false;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    // The owner is checked first, since Windows normally lets an owner rewrite the access list
    // whatever its entries say.
    if (!GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted) || !Privileged(owner))
        return false;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted) || !present || !dacl)
        return false; // no access list: everyone may write
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return false;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // One shared bit is enough to refuse; the SID is stored inside the entry, beginning at
        // SidStart.
        if ((allowed->Mask & kWriteRights) && !Privileged(&allowed->SidStart))
            return false;
    }
    return true;
}

} // namespace policyconf
