// Security descriptors and access lists of the common library: grants on registry keys and
// files that keep the order rules of access lists, descriptors for folder trees and shared
// kernel objects, the interactive window station and desktop opened to a user, SID texts, and
// whether the process runs as an administrator or as LocalSystem. The grant functions print one
// line per failure on standard output; nothing else reports text.
#pragma once

#include "platform/win32.h"

// Grants `mask` to the SID on a key or a file: the SID's explicit allow ACEs are replaced by
// one allow ACE (object and container inherit) placed after the other explicit ACEs; deny and
// inherited ACEs stay. An object without DACL first gets full control for LocalSystem and
// Administrators, so that the grant never locks them out. True when the new DACL was stored.
bool AddAccessRightsToKey(HKEY hive, const char* subKey, PSID sid, DWORD mask);
bool AddAccessRightsToFile(const char* path, PSID sid, DWORD mask);
// The same for an account name resolved on the local system.
bool GrantAccountAccessToKey(HKEY hive, const char* subKey, const char* account, DWORD mask);
bool GrantAccountAccessToFile(const char* path, const char* account, DWORD mask);

// Sets the descriptor's DACL on the folder and every entry below it (directories by their
// attribute bit; reparse points are neither followed nor changed). A path of more than 260
// characters fails. True when every entry took it.
bool SetSecurityRecursive(const char* folder, PSECURITY_DESCRIPTOR descriptor);
// True when the volume of the path's drive reports "NTFS".
bool IsNtfsVolume(const char* path);
// Protects a folder tree on NTFS: LocalSystem and Administrators full control, Everyone read,
// write and execute (no delete, no change of descriptor or owner). 1 when the descriptor cannot
// be built, 0 otherwise (also when not NTFS).
int ProtectTreeEveryone(const char* folder);
// LocalSystem and Administrators GENERIC_ALL, Everyone GENERIC_READ | GENERIC_EXECUTE.
int ProtectTreeAdmins(const char* folder);

// The descriptor for kernel objects shared between LocalSystem and user processes.
struct SystemEveryoneSecurity {
    PACL acl;
    PSID system;
    PSID everyone;
    PSID administrators;
    SECURITY_ATTRIBUTES attributes;  // {12 on 32-bit, descriptor, not inheritable}
    PSECURITY_DESCRIPTOR descriptor; // absolute
};
// LocalSystem full access; Everyone SYNCHRONIZE, or with `everyoneUse` GENERIC_READ |
// GENERIC_WRITE | GENERIC_EXECUTE | SYNCHRONIZE (mapped by each object kind; never DELETE,
// WRITE_DAC or WRITE_OWNER) and then Administrators full access too. On failure everything
// built so far is freed.
bool CreateSystemEveryoneSecurity(SystemEveryoneSecurity* out, bool everyoneUse);
void FreeSystemEveryoneSecurity(SystemEveryoneSecurity* security);

// Adds the SID's ACEs to the window station's DACL (an inherit-only one for its desktops and
// one for the station itself) or to the desktop's DACL.
bool AddAceToWindowStation(HWINSTA station, PSID sid);
bool AddAceToDesktop(HDESK desktop, PSID sid);

// A copy of the token user's SID from the process heap (HeapFree(GetProcessHeap(), ...)).
bool GetTokenUserSidCopy(HANDLE token, PSID* sid);
// "S-1-..." text; *size in: buffer bytes, out: 28 + 12 per sub-authority when too small (then
// ERROR_INSUFFICIENT_BUFFER). False for an invalid SID.
bool SidToTextBuffer(PSID sid, char* buffer, DWORD* size);
// The text in a LocalAlloc block (LocalFree).
bool SidToString(PSID sid, char** text);
bool GetFileGroupSidText(const char* path, char* buffer, DWORD* size);
// 0 or a Win32 error: 87 for a null descriptor, 13 when `kind` is not GROUP_SECURITY_INFORMATION.
DWORD GetSdGroupSidText(PSECURITY_DESCRIPTOR descriptor, DWORD kind, char* buffer, DWORD* size);
// True when the process token holds BUILTIN\Administrators enabled (not deny-only).
bool IsUserAdmin();
bool IsLocalSystemProcess();
