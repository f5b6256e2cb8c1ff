// SID texts, the token user's SID, and the administrator and LocalSystem checks.
#include "common/security_helpers.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The text of a valid SID ("S-1-5-18"; a six-byte authority in hexadecimal when its high bytes
// are used).
std::string SidText(PSID sid) {
    PSID_IDENTIFIER_AUTHORITY authority = GetSidIdentifierAuthority(sid);
    const BYTE* a = authority->Value;
    char part[64];
    std::string text = "S-1-";
    // The authority is a six-byte number with its highest byte first. A zero in the top two bytes
    // means that it fits in 32 bits and is written in decimal: 0,0,0,0,0,5 gives 5.
    if (a[0] || a[1]) {
        std::snprintf(part, sizeof part, "0x%02hx%02hx%02hx%02hx%02hx%02hx", (unsigned short)a[0],
                      (unsigned short)a[1], (unsigned short)a[2], (unsigned short)a[3],
                      (unsigned short)a[4], (unsigned short)a[5]);
    } else {
        unsigned long value = (unsigned long)a[5] | (unsigned long)a[4] << 8 |
                              (unsigned long)a[3] << 16 | (unsigned long)a[2] << 24;
        std::snprintf(part, sizeof part, "%lu", value);
    }
    text += part;
    // Each sub-authority adds a dash and up to ten digits. With the single value 18 the text
    // becomes S-1-5-18.
    BYTE count = *GetSidSubAuthorityCount(sid);
    for (BYTE i = 0; i < count; ++i) {
        std::snprintf(part, sizeof part, "-%lu", (unsigned long)*GetSidSubAuthority(sid, i));
        text += part;
    }
    return text;
}

// Reads a variable-length token record into out. A null token stands for the process's own, which
// is opened and closed here; a token that was passed in stays open for its owner.
bool TokenInfo(TOKEN_INFORMATION_CLASS cls, std::vector<BYTE>& out, HANDLE token = nullptr) {
    HANDLE own = nullptr;
    if (!token) {
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own))
            return false;
        token = own;
    }
    DWORD needed = 0;
    // This call is expected to fail; it only reports the size, and a size of zero counts as
    // failure.
    GetTokenInformation(token, cls, nullptr, 0, &needed);
    bool ok = needed > 0;
    if (ok) {
        out.resize(needed);
        ok = GetTokenInformation(token, cls, out.data(), needed, &needed) != FALSE;
    }
    if (own)
        CloseHandle(own);
    return ok;
}

} // namespace

// Returns a copy of the user's SID that the caller releases with HeapFree on the process heap.
bool GetTokenUserSidCopy(HANDLE token, PSID* sid) {
    try {
        if (!sid)
            return false;
        *sid = nullptr;
        std::vector<BYTE> user;
        // A null token is refused here, because TokenInfo would quietly answer for the current
        // process instead.
        if (!token || !TokenInfo(TokenUser, user, token))
            return false;
        // This pointer leads into the vector user, which is gone after the return, hence the copy
        // below.
        PSID from = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        DWORD length = GetLengthSid(from);
        PSID copy = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length);
        if (!copy)
            return false;
        if (!CopySid(length, copy, from)) {
            HeapFree(GetProcessHeap(), 0, copy);
            return false;
        }
        *sid = copy;
        return true;
    } catch (...) {
        return false;
    }
}

// On entry *size is the buffer's size in bytes; on success it becomes the text length with its
// terminator, 9 for S-1-5-18. Passing a null buffer is the way to ask for the size.
bool SidToTextBuffer(PSID sid, char* buffer, DWORD* size) {
    try {
        if (!sid || !size || !IsValidSid(sid))
            return false;
        // An upper bound, not the exact length: the fixed part takes at most 19 bytes with the
        // terminator and each sub-authority at most 11. S-1-5-18 asks for 40 bytes, and a smaller
        // buffer is refused even if the 9 bytes would fit.
        DWORD needed = 28 + 12 * *GetSidSubAuthorityCount(sid);
        if (!buffer || *size < needed) {
            *size = needed;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        std::string text = SidText(sid);
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        *size = static_cast<DWORD>(text.size() + 1);
        return true;
    } catch (...) {
        return false;
    }
}

// Same text as SidToTextBuffer, but in a block from LocalAlloc that the caller frees with
// LocalFree. *text is null after a failure.
bool SidToString(PSID sid, char** text) {
    try {
        if (!text)
            return false;
        *text = nullptr;
        if (!sid || !IsValidSid(sid))
            return false;
        std::string s = SidText(sid);
        char* out = static_cast<char*>(LocalAlloc(LPTR, s.size() + 1));
        if (!out)
            return false;
        std::memcpy(out, s.c_str(), s.size() + 1);
        *text = out;
        return true;
    } catch (...) {
        return false;
    }
}

// Returns a Windows error code, not a bool. GROUP_SECURITY_INFORMATION is the one accepted kind. A
// short buffer comes back as ERROR_INSUFFICIENT_BUFFER with the needed size in *size.
DWORD GetSdGroupSidText(PSECURITY_DESCRIPTOR descriptor, DWORD kind, char* buffer, DWORD* size) {
    try {
        if (!descriptor)
            return ERROR_INVALID_PARAMETER;
        if (kind != GROUP_SECURITY_INFORMATION)
            return ERROR_INVALID_DATA;
        PSID group = nullptr;
        BOOL defaulted = FALSE;
        if (!GetSecurityDescriptorGroup(descriptor, &group, &defaulted))
            return GetLastError();
        // A descriptor may validly have no group; the call above then succeeds with a null
        // pointer.
        if (!group)
            return ERROR_INVALID_SID;
        if (!SidToTextBuffer(group, buffer, size))
            return GetLastError() ? GetLastError() : ERROR_INVALID_SID;
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

bool GetFileGroupSidText(const char* path, char* buffer, DWORD* size) {
    try {
        if (!path)
            return false;
        DWORD needed = 0;
        // Asks only for the size; zero means that the file's descriptor could not be read at all.
        GetFileSecurityA(path, GROUP_SECURITY_INFORMATION, nullptr, 0, &needed);
        if (needed == 0)
            return false;
        std::vector<BYTE> sd(needed);
        if (!GetFileSecurityA(path, GROUP_SECURITY_INFORMATION, sd.data(), needed, &needed))
            return false;
        // The group SID lies inside sd, so its text is written to the caller's buffer before the
        // vector goes away.
        return GetSdGroupSidText(sd.data(), GROUP_SECURITY_INFORMATION, buffer, size) == 0;
    } catch (...) {
        return false;
    }
}

// Judges the token as it is now: an administrator running without elevation has the group marked
// for deny only and gets false. Any failure also gives false.
bool IsUserAdmin() {
    try {
        std::vector<BYTE> groups;
        if (!TokenInfo(TokenGroups, groups))
            return false;
        BYTE admins[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof admins;
        if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size))
            return false;
        auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
        for (DWORD i = 0; i < list->GroupCount; ++i) {
            const SID_AND_ATTRIBUTES& g = list->Groups[i];
            // Membership as an access check counts it: enabled and not for deny only.
            if (EqualSid(g.Sid, admins) && (g.Attributes & SE_GROUP_ENABLED) &&
                !(g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY))
                return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

// Compares the user of the process token with the well-known LocalSystem SID. Impersonation on the
// calling thread has no effect, as the process token is the one read.
bool IsLocalSystemProcess() {
    try {
        std::vector<BYTE> user;
        if (!TokenInfo(TokenUser, user))
            return false;
        BYTE system[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof system;
        if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size))
            return false;
        char text[64];
        DWORD textSize = sizeof text;
        if (!SidToTextBuffer(system, text, &textSize))
            return false;
        return EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, system) != FALSE;
    } catch (...) {
        return false;
    }
}
