// Starting programs in the users' sessions: the shell process of every interactive session
// lends a primary token, and the program runs with it on "winsta0\default", once per session.
// Also plain launches from the current context, processes listed and ended by image name, and
// the debug privilege (enabled only around the calls that need it). A caller may demand that
// the program file passes the file-trust check first. Command lines, program paths and working
// folders over 260 characters are refused (false).
#pragma once

#include "common/variant.h"
#include "platform/win32.h"

struct SessionToken {
    DWORD session;
    HANDLE token; // primary token, owned by the list
};

struct SessionTokenList {
    DWORD count;
    SessionToken* pairs; // heap array
};

// Closes every token, frees the array, count 0.
void FreeTokenList(SessionTokenList* list);
// True when SeDebugPrivilege was enabled in the process token (it stays enabled).
bool EnableDebugPrivilege();
// The first word of Winlogon's "Shell" value (260-byte buffer); "Explorer.exe" when the key
// cannot be opened (the task program's build: false).
bool GetShellName(char* buffer);
// Ids of the processes whose image name equals `name` without case, at most capacity / 4 of
// them stored (every record is examined). False when the list cannot be obtained.
bool QueryProcessIdsByName(const char* name, DWORD* ids, DWORD capacity, DWORD* count);
// A 0-terminated heap array (free()) of the ids; false when none matched.
bool FindProcessesByName(const char* name, DWORD** ids);
// Terminates every process of the image name with exit code 0. The manager's build: false when
// none matched, else true. The task program's build: true when none matched, else whether every
// one was terminated.
bool KillProcessesByName(const char* name);
// Session id of the process's token; with `duplicate` also a primary token of it stamped with
// that session in *token (null when none could be made).
DWORD DuplicateSessionToken(HANDLE process, HANDLE* token, bool duplicate);
// One pair per shell process whose token could be taken; true when any.
bool GetShellProcessTokens(SessionTokenList* list);
// Closes and removes the session's pairs, keeping the others' order; true when any went.
bool RemoveTokensOfSession(SessionTokenList* list, DWORD session);
// Starts the program from the current context ("\"program\" arguments"); with `wait` waits
// for its end and stores its exit code when asked.
bool LaunchProcess(const char* program, const char* arguments, bool trustCheck, bool wait,
                   DWORD* exitCode);
// Starts the program once in every session that has a shell process, with that shell's token
// and environment; true when it started in at least one.
bool LaunchProcessInUserSessions(const char* program, const char* arguments, bool trustCheck);
void FreeAndNull(void** block);

#if defined(COMMON_VARIANT_TASK)
// A primary token of the first shell process of the session.
bool GetSessionShellToken(DWORD session, HANDLE* token);
// True when the process's token belongs to the session and a primary token was made from it.
bool DuplicateTokenForSession(DWORD session, HANDLE process, HANDLE* token);
// Starts the program once in the session with its shell's token; optionally waits for its end.
bool LaunchInSession(const char* program, const char* arguments, DWORD session, bool trustCheck);
bool LaunchInSessionAndWait(const char* program, const char* arguments, DWORD session,
                            bool trustCheck, bool wait);
bool LaunchInOwnSession(const char* program, const char* arguments, bool trustCheck);
// NtQuerySystemInformation of NtDll.dll, resolved once; true when available.
bool ResolveNtQuerySystemInformation();
// The process's trust store over the file-trust library of `folder`.
bool InitTrustStore(const char* folder);
void EndTrustStore();
bool ReloadTrustStore(DWORD argument);
bool VerifyFileTrustOnce(const char* folder, const char* path);
#endif
