// process family of the Windows layer: command lines, environment, starting and ending
// processes, and the process list of the machine root.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

// ---- command line and environment -------------------------------------------------------

WL_API LPSTR WINAPI GetCommandLineA(void);  // verbatim line from the creator, else built from argv
WL_API LPWSTR WINAPI GetCommandLineW(void); // same, UTF-16
// Splits with the shell's rules; one LocalAlloc block, released with LocalFree.
WL_API LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs);

// Names compare ignoring case, as on Windows.
WL_API DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
WL_API DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
WL_API BOOL WINAPI SetEnvironmentVariableA(LPCSTR name, LPCSTR value); // null value removes it
WL_API BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// "NAME=value\0...\0\0" blocks, released with FreeEnvironmentStrings.
WL_API LPSTR WINAPI GetEnvironmentStringsA(void);
WL_API LPWSTR WINAPI GetEnvironmentStringsW(void);
WL_API BOOL WINAPI FreeEnvironmentStringsA(LPSTR block);
WL_API BOOL WINAPI FreeEnvironmentStringsW(LPWSTR block);
// %NAME% references replaced; unknown names stay as written. Returns the needed size in
// characters including the terminator.
WL_API DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR src, LPSTR dst, DWORD size);
WL_API DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size);

// ---- starting processes -----------------------------------------------------------------

#define DEBUG_PROCESS 0x00000001u
#define DEBUG_ONLY_THIS_PROCESS 0x00000002u
#define CREATE_SUSPENDED 0x00000004u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define IDLE_PRIORITY_CLASS 0x00000040u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define REALTIME_PRIORITY_CLASS 0x00000100u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_SEPARATE_WOW_VDM 0x00000800u
#define CREATE_DEFAULT_ERROR_MODE 0x04000000u
#define CREATE_NO_WINDOW 0x08000000u
#define CREATE_BREAKAWAY_FROM_JOB 0x01000000u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESIZE 0x00000002u
#define STARTF_USEPOSITION 0x00000004u
#define STARTF_USESTDHANDLES 0x00000100u
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

#define STILL_ACTIVE 259u

typedef struct _STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// The program is searched as Windows does (given path, ".exe" added when there is no
// extension, the program's folder, the current folder, System32, PATH) and started with
// posix_spawn (fork, a wait for ResumeThread, then exec for CREATE_SUSPENDED). The child gets
// the command line verbatim, the caller's token, the desktop name and the working folder.
// A missing program fails with 2, a file that is not a program with 193.
WL_API BOOL WINAPI CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                                  LPSECURITY_ATTRIBUTES processAttributes,
                                  LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                  DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                                  LPSTARTUPINFOA startupInfo,
                                  LPPROCESS_INFORMATION processInformation);
WL_API BOOL WINAPI CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                                  LPSECURITY_ATTRIBUTES processAttributes,
                                  LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                  DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                                  LPSTARTUPINFOW startupInfo,
                                  LPPROCESS_INFORMATION processInformation);
// As CreateProcessA, the child carrying the given token's identity (user, session, groups).
WL_API BOOL WINAPI CreateProcessAsUserA(HANDLE token, LPCSTR applicationName, LPSTR commandLine,
                                        LPSECURITY_ATTRIBUTES processAttributes,
                                        LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                        DWORD creationFlags, LPVOID environment,
                                        LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                                        LPPROCESS_INFORMATION processInformation);
WL_API BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                        LPSECURITY_ATTRIBUTES processAttributes,
                                        LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                        DWORD creationFlags, LPVOID environment,
                                        LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                        LPPROCESS_INFORMATION processInformation);

// What the creator passed (desktop and title kept; the strings live for the process).
WL_API void WINAPI GetStartupInfoA(LPSTARTUPINFOA startupInfo);
WL_API void WINAPI GetStartupInfoW(LPSTARTUPINFOW startupInfo);

// ---- process objects --------------------------------------------------------------------

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_CREATE_THREAD 0x0002u
#define PROCESS_VM_OPERATION 0x0008u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_VM_WRITE 0x0020u
#define PROCESS_DUP_HANDLE 0x0040u
#define PROCESS_CREATE_PROCESS 0x0080u
#define PROCESS_SET_QUOTA 0x0100u
#define PROCESS_SET_INFORMATION 0x0200u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_SUSPEND_RESUME 0x0800u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu)

WL_API HANDLE WINAPI GetCurrentProcess(void); // pseudo-handle (HANDLE)-1
// A handle to a process of this machine root (by host pid); 87 for an unknown pid.
WL_API HANDLE WINAPI OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// Records the code for every reader, then SIGKILL.
WL_API BOOL WINAPI TerminateProcess(HANDLE process, UINT exitCode);
// STILL_ACTIVE while it runs; from the exit status (waitpid) once it ended.
WL_API BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Records the full 32-bit code for the process's readers, then exit().
WL_API void WINAPI ExitProcess(UINT exitCode);
WL_API DWORD WINAPI GetProcessId(HANDLE process); // the host pid
// The session of a process of the root (its token's session); 87 for an unknown pid.
WL_API BOOL WINAPI ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
// Creation time from /proc, user and kernel time from /proc/<pid>/stat (or getrusage).
WL_API BOOL WINAPI GetProcessTimes(HANDLE process, LPFILETIME creationTime, LPFILETIME exitTime,
                                   LPFILETIME kernelTime, LPFILETIME userTime);
// Priority classes are accepted and remembered per handle's process; nothing changes on the host.
WL_API DWORD WINAPI GetPriorityClass(HANDLE process);
WL_API BOOL WINAPI SetPriorityClass(HANDLE process, DWORD priorityClass);

// ---- the process list -------------------------------------------------------------------

#ifndef WL_UNICODE_STRING_DEFINED
#define WL_UNICODE_STRING_DEFINED
typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes, without a terminator
    USHORT MaximumLength; // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
#endif

typedef LONG KPRIORITY;

#define SystemProcessInformation 5
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID;

typedef struct _SYSTEM_THREAD_INFORMATION {
    LARGE_INTEGER KernelTime;
    LARGE_INTEGER UserTime;
    LARGE_INTEGER CreateTime;
    ULONG WaitTime;
    PVOID StartAddress;
    CLIENT_ID ClientId;
    KPRIORITY Priority;
    LONG BasePriority;
    ULONG ContextSwitches;
    ULONG ThreadState;
    ULONG WaitReason;
} SYSTEM_THREAD_INFORMATION;

// One record per process, followed by its thread records; NextEntryOffset is 0 on the last.
typedef struct _SYSTEM_PROCESS_INFORMATION {
    ULONG NextEntryOffset;
    ULONG NumberOfThreads;
    LARGE_INTEGER WorkingSetPrivateSize;
    ULONG HardFaultCount;
    ULONG NumberOfThreadsHighWatermark;
    ULONGLONG CycleTime;
    LARGE_INTEGER CreateTime;
    LARGE_INTEGER UserTime;
    LARGE_INTEGER KernelTime;
    UNICODE_STRING ImageName; // the image's file name; Buffer points inside the caller's buffer
    KPRIORITY BasePriority;
    HANDLE UniqueProcessId;
    HANDLE InheritedFromUniqueProcessId;
    ULONG HandleCount;
    ULONG SessionId;
    ULONG_PTR UniqueProcessKey;
    SIZE_T PeakVirtualSize;
    SIZE_T VirtualSize;
    ULONG PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
    SIZE_T PrivatePageCount;
    LARGE_INTEGER ReadOperationCount;
    LARGE_INTEGER WriteOperationCount;
    LARGE_INTEGER OtherOperationCount;
    LARGE_INTEGER ReadTransferCount;
    LARGE_INTEGER WriteTransferCount;
    LARGE_INTEGER OtherTransferCount;
} SYSTEM_PROCESS_INFORMATION, *PSYSTEM_PROCESS_INFORMATION;

// Class 5 only (the processes of this machine root, from its process table and /proc).
// STATUS_INFO_LENGTH_MISMATCH with the needed length when the buffer is short.
WL_API NTSTATUS WINAPI NtQuerySystemInformation(ULONG infoClass, PVOID buffer, ULONG length,
                                                PULONG returnLength);

#define TH32CS_SNAPHEAPLIST 0x00000001u
#define TH32CS_SNAPPROCESS 0x00000002u
#define TH32CS_SNAPTHREAD 0x00000004u
#define TH32CS_SNAPMODULE 0x00000008u
#define TH32CS_SNAPMODULE32 0x00000010u
#define TH32CS_SNAPALL 0x0000000Fu
#define TH32CS_INHERIT 0x80000000u

typedef struct tagPROCESSENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    CHAR szExeFile[MAX_PATH];
} PROCESSENTRY32, *PPROCESSENTRY32, *LPPROCESSENTRY32;

typedef struct tagPROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *PPROCESSENTRY32W, *LPPROCESSENTRY32W;

// A snapshot of the root's process list taken now (other flags are accepted and give no
// entries of their kind). Close with CloseHandle.
WL_API HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// dwSize must be at least sizeof the record (else 24); the end of the list is 18.
WL_API BOOL WINAPI Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry);
WL_API BOOL WINAPI Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry);
WL_API BOOL WINAPI Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
WL_API BOOL WINAPI Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

// Pids of the root's processes; *bytesReturned is the bytes written (truncated to the buffer).
WL_API BOOL WINAPI EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);
// Windows path of another process's image (module must be null: the main module). The
// returned length excludes the terminator; a short buffer truncates (A: 122 for the
// QueryFull form, which also writes the needed size).
WL_API DWORD WINAPI GetModuleFileNameExA(HANDLE process, HMODULE module, LPSTR fileName,
                                         DWORD size);
WL_API DWORD WINAPI GetModuleBaseNameA(HANDLE process, HMODULE module, LPSTR baseName, DWORD size);
// Device form: \Device\HarddiskVolume<n>\... of the image.
WL_API DWORD WINAPI GetProcessImageFileNameA(HANDLE process, LPSTR fileName, DWORD size);
WL_API BOOL WINAPI QueryFullProcessImageNameA(HANDLE process, DWORD flags, LPSTR exeName,
                                              PDWORD size);
// Working-set limits have no meaning on Linux: TRUE for a process handle with PROCESS_SET_QUOTA,
// without effect.
WL_API BOOL WINAPI SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum);
