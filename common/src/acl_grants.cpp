// Grants on keys and files, descriptors for folder trees and shared kernel objects, and the
// window-station ACEs.
#include "common/security_helpers.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Changes who may use registry keys, files, folder trees, window stations, desktops and new kernel
// objects by building discretionary access lists. The account functions resolve a name to a SID
// and pass it to the key or file function, which reads the object's descriptor, has Grant build a
// replacement and writes that back. Folder trees instead get one fixed list from TreeDescriptor,
// applied entry by entry by Recurse, while window stations and desktops keep their list with ACEs
// appended. The descriptors are absolute: they only point at their access list, so the object
// holding that list must outlive the call that applies it. Buffers that grow are vectors, and the
// exported functions that use them turn an exception into their failure result.
constexpr BYTE kInheritBoth = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;                    // 3
constexpr BYTE kInheritOnly = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE; // 11
constexpr DWORD kAppend = 0xFFFFFFFF; // AddAce position: the end of the list
constexpr DWORD kFullKernelAccess = 0x101FFFFF;
constexpr DWORD kStationInheritMask = 0xF0000000;
constexpr DWORD kStationMask = 0x000F037F;
constexpr DWORD kDesktopMask = 0x000F01FF;
constexpr DWORD kEveryoneUse = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | SYNCHRONIZE;

// The ACE header's size is 8 bytes before the SID (type, flags, size, mask).
DWORD AceSize(PSID sid) {
    // LocalSystem has one sub-authority, so its SID takes 12 bytes and its ACE 20; Administrators
    // has two, which gives 16 and 24. The access list sizes below are sums of these values, and an
    // ACE left out of the sum makes adding it fail for lack of room.
    return 8 + GetLengthSid(sid);
}

// The format must hold exactly one %d. Callers pass GetLastError() as an argument, so the code is
// read before printf can change it. The flush brings the text out at once even when stdout is
// redirected to a file or pipe.
void Report(const char* format, DWORD code) {
    std::printf(format, static_cast<int>(code));
    std::fflush(stdout);
}

// A well-known SID in a buffer of its own.
struct WellKnown {
    // sid() points into this array, so the object must stay alive while the SID is in use. Adding
    // an ACE copies the SID into the list, after which the object is no longer needed.
    BYTE bytes[SECURITY_MAX_SID_SIZE];
    explicit WellKnown(WELL_KNOWN_SID_TYPE type) {
        DWORD size = sizeof bytes;
        if (!CreateWellKnownSid(type, nullptr, bytes, &size))
            std::memset(bytes, 0, sizeof bytes);
    }
    PSID sid() { return bytes; }
};

using AddAceExFn = BOOL(WINAPI*)(PACL, DWORD, DWORD, DWORD, PSID);
using SetControlFn = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, SECURITY_DESCRIPTOR_CONTROL,
                                   SECURITY_DESCRIPTOR_CONTROL);

// Looks the function up by name so that the program still starts where advapi32.dll lacks it;
// callers get null and choose another way. Fn must match the export's real signature, since the
// cast checks nothing. A library loaded here is not freed, which keeps the returned pointer
// usable.
template <class Fn> Fn Advapi(const char* name) {
    HMODULE advapi = GetModuleHandleA("advapi32.dll");
    if (!advapi)
        advapi = LoadLibraryA("advapi32.dll");
    return advapi ? reinterpret_cast<Fn>(GetProcAddress(advapi, name)) : nullptr;
}

// The older AddAccessAllowedAce takes no flags, so on that path the ACE applies to the object
// alone and is not inherited.
bool AddAllowed(PACL acl, BYTE flags, DWORD mask, PSID sid) {
    if (AddAceExFn ex = Advapi<AddAceExFn>("AddAccessAllowedAceEx"))
        return ex(acl, ACL_REVISION, flags, mask, sid);
    return AddAccessAllowedAce(acl, ACL_REVISION, mask, sid);
}

// The new DACL and descriptor of a grant, built from the old descriptor.
class Grant {
public:
    // Builds; false after printing the failing step.
    bool Build(PSECURITY_DESCRIPTOR old, PSID sid, DWORD mask) {
        // Starts an empty absolute descriptor; the control bits of the old one are not carried
        // over by this and are copied at the end.
        if (!InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION)) {
            Report("InitializeSecurityDescriptor() failed.Error %d\n", GetLastError());
            return false;
        }
        BOOL present = FALSE, defaulted = FALSE;
        PACL oldAcl = nullptr;
        if (!GetSecurityDescriptorDacl(old, &present, &oldAcl, &defaulted)) {
            Report("GetSecurityDescriptorDacl() failed. Error %d\n", GetLastError());
            return false;
        }
        // The pointer has a meaning only when a DACL is present. An absent DACL and a present but
        // null one both grant everyone access, so both continue as a null oldAcl.
        if (!present)
            oldAcl = nullptr;
        ACL_SIZE_INFORMATION info{};
        // Preset for the case without an old list, where GetAclInformation is not called: the new
        // list then needs just its own 8-byte header besides the ACEs.
        info.AclBytesInUse = sizeof(ACL);
        if (oldAcl && !GetAclInformation(oldAcl, &info, sizeof info, AclSizeInformation)) {
            Report("GetAclInformation() failed. Error %d\n", GetLastError());
            return false;
        }
        WellKnown system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid);
        // Example without an old list, for an account SID of 28 bytes: 8 for the header, 36 for
        // the new ACE, then 20 for LocalSystem and 24 for Administrators, 88 in all. With an old
        // list, the bytes of ACEs dropped below are still counted and simply stay unused.
        DWORD size = info.AclBytesInUse + AceSize(sid);
        if (!oldAcl) // without DACL everyone had access: keep LocalSystem and Administrators in
            size += AceSize(system.sid()) + AceSize(admins.sid());
        // An access list must have a size divisible by 4, so the sum is rounded up: 88 stays 88,
        // 89 would become 92.
        acl_.assign((size + 3) & ~3u, 0);
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION)) {
            Report("InitializeAcl() failed. Error %d\n", GetLastError());
            return false;
        }
        // These two go in first only when there was no list. Once a DACL exists, whoever it does
        // not name is refused, so a list with just the new SID would lock out the system and the
        // administrators.
        if (!oldAcl && (!AddAllowed(acl, kInheritBoth, GENERIC_ALL, system.sid()) ||
                        !AddAllowed(acl, kInheritBoth, GENERIC_ALL, admins.sid()))) {
            Report("AddAccessAllowedAce() failed. Error %d\n", GetLastError());
            return false;
        }
        // Both loops share i: the first stops at the first inherited ACE and the second resumes
        // there. With five ACEs of which the last two are inherited, i stops at 3, the new ACE is
        // added, and 3 and 4 follow. This keeps explicit entries ahead of inherited ones, the
        // order Windows expects.
        DWORD count = oldAcl ? info.AceCount : 0, i = 0;
        // Explicit ACEs first, without the SID's own allow ACEs (its denies stay) ...
        for (; i < count; ++i) {
            ACE_HEADER* ace = nullptr;
            if (!GetAce(oldAcl, i, reinterpret_cast<LPVOID*>(&ace))) {
                Report("GetAce() failed. Error %d\n", GetLastError());
                return false;
            }
            if (ace->AceFlags & INHERITED_ACE)
                break;
            // Dropping the SID's explicit allow ACEs makes the grant a replacement: the mask must
            // hold all the rights the SID is to keep, and repeating a grant does not lengthen the
            // list. Only this plain ACE type is compared, because other types may hold the SID at
            // a different offset.
            if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                EqualSid(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, sid))
                continue;
            if (!AddAce(acl, ACL_REVISION, kAppend, ace, ace->AceSize)) {
                Report("AddAce() failed. Error %d\n", GetLastError());
                return false;
            }
        }
        // ... then the new allow ACE ...
        if (!AddAllowed(acl, kInheritBoth, mask, sid)) {
            Report("AddAccessAllowedAce() failed. Error %d\n", GetLastError());
            return false;
        }
        // ... then the inherited ones unchanged.
        for (; i < count; ++i) {
            ACE_HEADER* ace = nullptr;
            if (!GetAce(oldAcl, i, reinterpret_cast<LPVOID*>(&ace))) {
                Report("GetAce() failed. Error %d\n", GetLastError());
                return false;
            }
            if (!AddAce(acl, ACL_REVISION, kAppend, ace, ace->AceSize)) {
                Report("AddAce() failed. Error %d\n", GetLastError());
                return false;
            }
        }
        // The TRUE marks the DACL as present; with FALSE the list would be ignored and the object
        // left open to everyone.
        if (!SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE)) {
            Report("SetSecurityDescriptorDacl() failed. Error %d\n", GetLastError());
            return false;
        }
        // Carries over how the old DACL relates to its parent: automatically inherited, or
        // protected from inheritance. Without this a protected object could start to take ACEs
        // from its parent again. Where the system lacks the function the step is skipped and the
        // grant still succeeds.
        if (SetControlFn setControl = Advapi<SetControlFn>("SetSecurityDescriptorControl")) {
            SECURITY_DESCRIPTOR_CONTROL control = 0;
            DWORD revision = 0;
            if (!GetSecurityDescriptorControl(old, &control, &revision)) {
                Report("GetSecurityDescriptorControl() failed.Error %d\n", GetLastError());
                return false;
            }
            BOOL ok = TRUE;
            if (control & SE_DACL_AUTO_INHERITED)
                ok = setControl(&sd_, SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED,
                                SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED);
            else if (control & SE_DACL_PROTECTED)
                ok = setControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
            if (!ok) {
                Report("SetSecurityDescriptorControl() failed.Error %d\n", GetLastError());
                return false;
            }
        }
        return true;
    }
    PSECURITY_DESCRIPTOR descriptor() { return &sd_; }

private:
    // sd_ holds the address of acl_'s bytes. A copied Grant would still point at the first
    // object's buffer, so use descriptor() only on the object that was built, while it lives.
    SECURITY_DESCRIPTOR sd_{};
    std::vector<BYTE> acl_;
};

// An absolute descriptor holding one DACL of the given ACEs.
struct TreeDescriptor {
    // One allow ACE; flags are its inheritance flags, 0 meaning the object itself only.
    struct Entry {
        PSID sid;
        DWORD mask;
        BYTE flags;
    };
    // Works in two passes: the first adds up the exact size, the second adds the ACEs in the order
    // given. The SIDs are copied, but sd keeps pointing into acl, so this object must outlive each
    // use of sd.
    bool Build(std::initializer_list<Entry> entries) {
        DWORD size = sizeof(ACL);
        for (const Entry& e : entries)
            size += AceSize(e.sid);
        acl.assign(size, 0);
        PACL a = reinterpret_cast<PACL>(acl.data());
        if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
            !InitializeAcl(a, size, ACL_REVISION))
            return false;
        for (const Entry& e : entries)
            if (!AddAllowed(a, e.flags, e.mask, e.sid))
                return false;
        return SetSecurityDescriptorDacl(&sd, TRUE, a, FALSE) && IsValidSecurityDescriptor(&sd);
    }
    SECURITY_DESCRIPTOR sd{};
    std::vector<BYTE> acl;
};

// SetFileSecurityA changes a single object and does not pass ACEs on to existing children, hence
// the walk. A folder is stamped before its entries are listed. The first failure ends the whole
// walk, and the entries stamped until then keep the new descriptor.
bool Recurse(const std::string& folder, PSECURITY_DESCRIPTOR descriptor) {
    std::string base = folder;
    if (base.empty() || base.back() != '\\')
        base += '\\';
    if (base.size() > MAX_PATH)
        return false;
    if (!SetFileSecurityA(base.c_str(), DACL_SECURITY_INFORMATION, descriptor))
        return false;
    std::string pattern = base + "*.*";
    // With the three characters of the pattern, a folder path including its backslash may have at
    // most 257 characters: 257 + 3 = 260.
    if (pattern.size() > MAX_PATH)
        return false;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return true; // an empty folder
    // Failures inside the loop go through ok instead of returning, so that the find handle is
    // closed at each level of the recursion.
    bool ok = true;
    do {
        if (!std::strcmp(data.cFileName, ".") || !std::strcmp(data.cFileName, ".."))
            continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            continue; // a link leads elsewhere: its target is not part of this tree
        std::string entry = base + data.cFileName;
        if (entry.size() > MAX_PATH)
            ok = false;
        else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ok = Recurse(entry, descriptor);
        else
            ok = SetFileSecurityA(entry.c_str(), DACL_SECURITY_INFORMATION, descriptor) != FALSE;
    } while (ok && FindNextFileA(find, &data));
    FindClose(find);
    return ok;
}

// The DACL of a window station or desktop with ACEs for the SID appended.
bool AppendToUserObject(HANDLE object, PSID sid, bool station) {
    if (!object || !sid || !IsValidSid(sid))
        return false;
    SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    // This call only asks for the size and is expected to fail; needed stays 0 when the object
    // cannot be queried, for example with a handle that lacks the right to read its descriptor.
    GetUserObjectSecurity(object, &info, nullptr, 0, &needed);
    if (needed == 0)
        return false;
    std::vector<BYTE> old(needed);
    if (!GetUserObjectSecurity(object, &info, old.data(), needed, &needed))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL oldAcl = nullptr;
    if (!GetSecurityDescriptorDacl(old.data(), &present, &oldAcl, &defaulted))
        return false;
    if (!present)
        oldAcl = nullptr;
    ACL_SIZE_INFORMATION size{};
    size.AclBytesInUse = sizeof(ACL);
    if (oldAcl && !GetAclInformation(oldAcl, &size, sizeof size, AclSizeInformation))
        return false;
    // A station gets two ACEs and a desktop one. For a 28-byte SID that adds 72 or 36 bytes to the
    // old list.
    DWORD bytes = size.AclBytesInUse + (station ? 2 : 1) * AceSize(sid);
    std::vector<BYTE> acl(bytes, 0);
    PACL a = reinterpret_cast<PACL>(acl.data());
    if (!InitializeAcl(a, bytes, ACL_REVISION))
        return false;
    // The old ACEs are copied first and in their order, so existing denies are still evaluated
    // before the allow ACEs appended after them.
    for (DWORD i = 0; oldAcl && i < size.AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(oldAcl, i, reinterpret_cast<LPVOID*>(&ace)) ||
            !AddAce(a, ACL_REVISION, kAppend, ace, ace->AceSize))
            return false;
    }
    // A station needs two ACEs because its rights and those of the desktops in it differ: the
    // inherit-only one has no effect on the station and is passed to objects created inside, the
    // other covers the station itself and is not passed on.
    bool added = station ? AddAllowed(a, kInheritOnly, kStationInheritMask, sid) &&
                               AddAllowed(a, NO_PROPAGATE_INHERIT_ACE, kStationMask, sid)
                         : AddAllowed(a, 0, kDesktopMask, sid);
    if (!added)
        return false;
    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, a, FALSE))
        return false;
    return SetUserObjectSecurity(object, &info, &sd) != FALSE;
}

// Resolves the name on the local system, then calls apply(sid, mask), which returns whether the
// grant was made. The SID lives in a local buffer, so apply must not keep the pointer.
template <class Apply> bool GrantAccount(const char* account, DWORD mask, Apply apply) {
    if (!account)
        return false;
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    // Called without buffers just to learn both sizes, so its failure is expected and its result
    // ignored. A SID size still 0 means the name could not be resolved.
    LookupAccountNameA(nullptr, account, nullptr, &sidSize, nullptr, &domainSize, &use);
    if (sidSize == 0) {
        Report("LookupAccountName() failed. Error %d\n", GetLastError());
        return false;
    }
    std::vector<BYTE> sid(sidSize);
    // The domain name is not used, but the lookup demands a buffer for it. The extra byte keeps
    // the vector from being empty.
    std::vector<char> domain(domainSize + 1);
    if (!LookupAccountNameA(nullptr, account, sid.data(), &sidSize, domain.data(), &domainSize,
                            &use)) {
        Report("LookupAccountName() failed. Error %d\n", GetLastError());
        return false;
    }
    if (!apply(static_cast<PSID>(sid.data()), mask)) {
        Report("AddAccessRights() failed. Error %d\n", GetLastError());
        return false;
    }
    return true;
}

} // namespace

bool AddAccessRightsToKey(HKEY hive, const char* subKey, PSID sid, DWORD mask) {
    try {
        if (!sid || !IsValidSid(sid))
            return false;
        HKEY key;
        // Full access includes the rights to read and to change the key's DACL, which the calls
        // below need.
        LONG r = RegOpenKeyExA(hive, subKey, 0, KEY_ALL_ACCESS, &key);
        if (r != ERROR_SUCCESS) {
            Report("RegOpenKeyEx() failed. Error %d\n", static_cast<DWORD>(r));
            return false;
        }
        bool ok = false;
        DWORD size = 0;
        r = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
        // Insufficient buffer is the expected answer to a query of size 0 and the only one that
        // continues. Registry functions return their error instead of setting the last error, so r
        // is what gets reported.
        if (r != ERROR_INSUFFICIENT_BUFFER) {
            Report("RegGetKeySecurity() failed. Error %d\n", static_cast<DWORD>(r));
        } else {
            std::vector<BYTE> old(size);
            r = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, old.data(), &size);
            Grant grant;
            if (r != ERROR_SUCCESS) {
                Report("RegGetKeySecurity() failed. Error %d\n", static_cast<DWORD>(r));
            } else if (grant.Build(old.data(), sid, mask)) {
                r = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, grant.descriptor());
                if (r != ERROR_SUCCESS)
                    Report("RegSetKeySecurity() failed. Error %d\n", static_cast<DWORD>(r));
                ok = r == ERROR_SUCCESS;
            }
        }
        RegCloseKey(key);
        return ok;
    } catch (...) {
        return false;
    }
}

bool AddAccessRightsToFile(const char* path, PSID sid, DWORD mask) {
    try {
        if (!path || !sid || !IsValidSid(sid))
            return false;
        DWORD size = 0;
        // Size query: the call is expected to fail, and only a size left at 0 counts as an error.
        GetFileSecurityA(path, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
        if (size == 0) {
            Report("GetFileSecurity() failed. Error %d\n", GetLastError());
            return false;
        }
        std::vector<BYTE> old(size);
        if (!GetFileSecurityA(path, DACL_SECURITY_INFORMATION, old.data(), size, &size)) {
            Report("GetFileSecurity() failed. Error %d\n", GetLastError());
            return false;
        }
        Grant grant;
        // Sets the DACL of this one file or folder. On a folder the new ACE is inheritable, so
        // entries created later receive it, while existing ones stay as they are.
        return grant.Build(old.data(), sid, mask) &&
               SetFileSecurityA(path, DACL_SECURITY_INFORMATION, grant.descriptor());
    } catch (...) {
        return false;
    }
}

bool GrantAccountAccessToKey(HKEY hive, const char* subKey, const char* account, DWORD mask) {
    try {
        return GrantAccount(account, mask, [&](PSID sid, DWORD m) {
            return AddAccessRightsToKey(hive, subKey, sid, m);
        });
    } catch (...) {
        return false;
    }
}

bool GrantAccountAccessToFile(const char* path, const char* account, DWORD mask) {
    try {
        return GrantAccount(account, mask,
                            [&](PSID sid, DWORD m) { return AddAccessRightsToFile(path, sid, m); });
    } catch (...) {
        return false;
    }
}

bool SetSecurityRecursive(const char* folder, PSECURITY_DESCRIPTOR descriptor) {
    try {
        if (!folder || !descriptor || std::strlen(folder) > MAX_PATH)
            return false;
        return Recurse(folder, descriptor);
    } catch (...) {
        return false;
    }
}

bool IsNtfsVolume(const char* path) {
    // Accepts only paths that begin with a drive letter and colon; a null, a relative path or a
    // network path such as \\server\share gives false. The length test comes first so that path[1]
    // can be read.
    if (!path || std::strlen(path) < 2 || path[1] != ':')
        return false;
    // For "C:\Data\x" this is "C:\", the root with its backslash that GetVolumeInformationA
    // requires.
    char root[4] = {path[0], ':', '\\', 0};
    char fs[MAX_PATH] = "";
    if (!GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs))
        return false;
    return std::strcmp(fs, "NTFS") == 0;
}

int ProtectTreeEveryone(const char* folder) {
    try {
        // A volume without NTFS has nothing to protect and counts as success, as does a null
        // folder. The result 1 is left for a descriptor that could not be built or an exception.
        if (!IsNtfsVolume(folder))
            return 0;
        WellKnown system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid),
            everyone(WinWorldSid);
        // Users use the files; only LocalSystem and Administrators delete them or change their
        // descriptors.
        DWORD use = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | SYNCHRONIZE;
        TreeDescriptor d;
        if (!d.Build({{system.sid(), GENERIC_ALL, kInheritBoth},
                      {admins.sid(), GENERIC_ALL, kInheritBoth},
                      {everyone.sid(), use, kInheritBoth}}))
            return 1;
        SetSecurityRecursive(folder, &d.sd);
        return 0;
    } catch (...) {
        return 1;
    }
}

int ProtectTreeAdmins(const char* folder) {
    try {
        if (!IsNtfsVolume(folder))
            return 0;
        WellKnown system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid),
            everyone(WinWorldSid);
        TreeDescriptor d;
        // Only LocalSystem's ACE is inheritable. Those of Administrators and Everyone apply to the
        // objects the walk stamps and are not passed to entries created later.
        if (!d.Build({{system.sid(), GENERIC_ALL, kInheritBoth},
                      {admins.sid(), GENERIC_ALL, 0},
                      {everyone.sid(), GENERIC_READ | GENERIC_EXECUTE, 0}}))
            return 1;
        SetSecurityRecursive(folder, &d.sd);
        return 0;
    } catch (...) {
        return 1;
    }
}

bool CreateSystemEveryoneSecurity(SystemEveryoneSecurity* out, bool everyoneUse) {
    if (!out)
        return false;
    // Clearing first lets the failure path hand a partly filled structure to
    // FreeSystemEveryoneSecurity, which releases just the members that are not null.
    std::memset(out, 0, sizeof *out);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY, world = SECURITY_WORLD_SID_AUTHORITY;
    bool ok = AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &out->system) &&
              AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &out->everyone) &&
              AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                       0, 0, 0, 0, 0, 0, &out->administrators);
    // More than enough: a one-sub-authority SID takes 12 bytes, so this is 160 + 16 * 12 = 352,
    // while the longest list built here needs 8 + 20 + 24 + 20 = 72.
    DWORD aclSize = 160 + 16 * GetSidLengthRequired(1);
    if (ok) {
        out->descriptor =
            static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
        out->acl = static_cast<PACL>(LocalAlloc(LPTR, aclSize));
        ok = out->descriptor && out->acl &&
             InitializeSecurityDescriptor(out->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
             InitializeAcl(out->acl, aclSize, ACL_REVISION) &&
             AddAccessAllowedAce(out->acl, ACL_REVISION, kFullKernelAccess, out->system);
    }
    // With everyoneUse, Administrators get the same mask as LocalSystem and everyone may read,
    // write and execute. Without it, others may only wait on the object and Administrators get no
    // ACE of their own.
    if (ok && everyoneUse)
        ok = AddAccessAllowedAce(out->acl, ACL_REVISION, kFullKernelAccess, out->administrators) &&
             AddAccessAllowedAce(out->acl, ACL_REVISION, kEveryoneUse, out->everyone);
    else if (ok)
        ok = AddAccessAllowedAce(out->acl, ACL_REVISION, SYNCHRONIZE, out->everyone);
    ok = ok && SetSecurityDescriptorDacl(out->descriptor, TRUE, out->acl, FALSE) &&
         IsValidSecurityDescriptor(out->descriptor);
    if (!ok) {
        FreeSystemEveryoneSecurity(out);
        return false;
    }
    // attributes points to the descriptor, which points to the access list, all owned by *out. The
    // caller keeps the structure until the object is created and then releases it with
    // FreeSystemEveryoneSecurity; a plain copy of it shares the same pointers and must not be
    // freed too.
    out->attributes.nLength = sizeof out->attributes;
    out->attributes.lpSecurityDescriptor = out->descriptor;
    out->attributes.bInheritHandle = FALSE;
    return true;
}

// Each block goes back to the allocator it came from: FreeSid for the SIDs, LocalFree for the list
// and the descriptor. The final clearing makes a second call find only nulls.
void FreeSystemEveryoneSecurity(SystemEveryoneSecurity* security) {
    if (!security)
        return;
    if (security->system)
        FreeSid(security->system);
    if (security->everyone)
        FreeSid(security->everyone);
    if (security->administrators)
        FreeSid(security->administrators);
    if (security->acl)
        LocalFree(security->acl);
    if (security->descriptor)
        LocalFree(security->descriptor);
    std::memset(security, 0, sizeof *security);
}

// The handle must be opened with the rights to read and to write the DACL. A program started under
// another account needs access to both the station and its desktop, so this is normally paired
// with AddAceToDesktop.
bool AddAceToWindowStation(HWINSTA station, PSID sid) {
    try {
        return AppendToUserObject(station, sid, true);
    } catch (...) {
        return false;
    }
}

bool AddAceToDesktop(HDESK desktop, PSID sid) {
    try {
        return AppendToUserObject(desktop, sid, false);
    } catch (...) {
        return false;
    }
}
