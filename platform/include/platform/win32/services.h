// Services of the Windows layer: the service control manager over the registry's
// HKLM\SYSTEM\CurrentControlSet\Services (one key per service: Type, Start, ErrorControl,
// ImagePath, DisplayName, DependOnService, ObjectName) and the service side of a program it
// started. The running state of each service is shared by every process of the machine root.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

struct SC_HANDLE__;
typedef SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
struct SERVICE_STATUS_HANDLE__;
typedef SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002u
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u
#define SERVICE_DRIVER 0x0000000Bu
#define SERVICE_WIN32 0x00000030u

#define SERVICE_BOOT_START 0u
#define SERVICE_SYSTEM_START 1u
#define SERVICE_AUTO_START 2u
#define SERVICE_DEMAND_START 3u
#define SERVICE_DISABLED 4u

#define SERVICE_ERROR_IGNORE 0u
#define SERVICE_ERROR_NORMAL 1u
#define SERVICE_ERROR_SEVERE 2u
#define SERVICE_ERROR_CRITICAL 3u

#define SERVICE_NO_CHANGE 0xFFFFFFFFu

#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u
#define SERVICE_CONTINUE_PENDING 5u
#define SERVICE_PAUSE_PENDING 6u
#define SERVICE_PAUSED 7u

#define SERVICE_ACCEPT_STOP 0x001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x002u
#define SERVICE_ACCEPT_SHUTDOWN 0x004u
#define SERVICE_ACCEPT_PARAMCHANGE 0x008u
#define SERVICE_ACCEPT_NETBINDCHANGE 0x010u
#define SERVICE_ACCEPT_HARDWAREPROFILECHANGE 0x020u
#define SERVICE_ACCEPT_POWEREVENT 0x040u
#define SERVICE_ACCEPT_SESSIONCHANGE 0x080u
#define SERVICE_ACCEPT_PRESHUTDOWN 0x100u

#define SERVICE_CONTROL_STOP 1u
#define SERVICE_CONTROL_PAUSE 2u
#define SERVICE_CONTROL_CONTINUE 3u
#define SERVICE_CONTROL_INTERROGATE 4u
#define SERVICE_CONTROL_SHUTDOWN 5u
#define SERVICE_CONTROL_PARAMCHANGE 6u
#define SERVICE_CONTROL_NETBINDADD 7u
#define SERVICE_CONTROL_NETBINDREMOVE 8u
#define SERVICE_CONTROL_NETBINDENABLE 9u
#define SERVICE_CONTROL_NETBINDDISABLE 10u
#define SERVICE_CONTROL_SESSIONCHANGE 14u

// Event types of SERVICE_CONTROL_SESSIONCHANGE and WM_WTSSESSION_CHANGE.
#define WTS_CONSOLE_CONNECT 1u
#define WTS_CONSOLE_DISCONNECT 2u
#define WTS_REMOTE_CONNECT 3u
#define WTS_REMOTE_DISCONNECT 4u
#define WTS_SESSION_LOGON 5u
#define WTS_SESSION_LOGOFF 6u
#define WTS_SESSION_LOCK 7u
#define WTS_SESSION_UNLOCK 8u

typedef struct tagWTSSESSION_NOTIFICATION {
    DWORD cbSize; // 8
    DWORD dwSessionId;
} WTSSESSION_NOTIFICATION, *PWTSSESSION_NOTIFICATION;

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_LOCK 0x0008u
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010u
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020u
#define SC_MANAGER_ALL_ACCESS 0xF003Fu

#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ALL_ACCESS 0xF01FFu

#define SC_STATUS_PROCESS_INFO 0
#define SERVICE_RUNS_IN_SYSTEM_PROCESS 0x1u

#ifndef ERROR_SERVICE_DISABLED
#define ERROR_SERVICE_DISABLED 1058L
#endif
#define ERROR_SERVICE_NO_THREAD 1054L
#define ERROR_SERVICE_DATABASE_LOCKED 1055L
#define ERROR_INVALID_SERVICE_ACCOUNT 1057L
#define ERROR_CIRCULAR_DEPENDENCY 1059L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#define ERROR_EXCEPTION_IN_SERVICE 1064L
#define ERROR_DATABASE_DOES_NOT_EXIST 1065L
#define ERROR_SERVICE_SPECIFIC_ERROR 1066L
#define ERROR_SERVICE_DEPENDENCY_FAIL 1068L
#define ERROR_SERVICE_LOGON_FAILED 1069L
#define ERROR_SERVICE_START_HANG 1070L
#define ERROR_INVALID_SERVICE_LOCK 1071L
#define ERROR_SERVICE_DEPENDENCY_DELETED 1075L
#define ERROR_DUPLICATE_SERVICE_NAME 1078L
#define ERROR_SHUTDOWN_IN_PROGRESS 1115L
#define RPC_S_SERVER_UNAVAILABLE 1722L
#define ERROR_INVALID_SERVICE_NAME 123L

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef struct _SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef struct _QUERY_SERVICE_CONFIGA {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPSTR lpBinaryPathName;
    LPSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPSTR lpDependencies; // double-zero-terminated list
    LPSTR lpServiceStartName;
    LPSTR lpDisplayName;
} QUERY_SERVICE_CONFIGA, *LPQUERY_SERVICE_CONFIGA;

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONA)(DWORD argc, LPSTR* argv);
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD control, DWORD eventType, LPVOID eventData,
                                             LPVOID context);
typedef void(WINAPI* LPHANDLER_FUNCTION)(DWORD control);

typedef struct _SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
} SERVICE_TABLE_ENTRYA, *LPSERVICE_TABLE_ENTRYA;

// ---- client side -----------------------------------------------------------------------
// Only the local machine (null, empty, "\\.", or the computer name with or without "\\")
// is served: another fails with 1722; a database other than null / "ServicesActive" 1065.
// Every user connects and queries; SC_MANAGER_CREATE_SERVICE (and, on services, changing,
// starting, stopping, deleting) needs Administrators or LocalSystem: 5 otherwise.
WL_API SC_HANDLE WINAPI OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
// Type 0x10, 0x20 (0x100 is accepted and ignored), 1 or 2 (drivers: records only). Names up
// to 256 characters without '/' or '\' (123), compared without case; existing name 1073,
// display name in use 1078, a name marked for delete 1072, a dependency cycle 1059.
WL_API SC_HANDLE WINAPI CreateServiceA(SC_HANDLE scm, LPCSTR name, LPCSTR display, DWORD access,
                                       DWORD type, DWORD start, DWORD errorControl, LPCSTR path,
                                       LPCSTR group, LPDWORD tagId, LPCSTR dependencies,
                                       LPCSTR account, LPCSTR password);
WL_API SC_HANDLE WINAPI OpenServiceA(SC_HANDLE scm, LPCSTR name, DWORD access); // 1060: none
WL_API BOOL WINAPI CloseServiceHandle(SC_HANDLE h);
// SERVICE_NO_CHANGE / null keep a field.
WL_API BOOL WINAPI ChangeServiceConfigA(SC_HANDLE h, DWORD type, DWORD start, DWORD errorControl,
                                        LPCSTR path, LPCSTR group, LPDWORD tagId,
                                        LPCSTR dependencies, LPCSTR account, LPCSTR password,
                                        LPCSTR display);
// 122 with *needed set when `bytes` is too small.
WL_API BOOL WINAPI QueryServiceConfigA(SC_HANDLE h, LPQUERY_SERVICE_CONFIGA config, DWORD bytes,
                                       LPDWORD needed);
WL_API BOOL WINAPI QueryServiceStatus(SC_HANDLE h, LPSERVICE_STATUS status);
WL_API BOOL WINAPI QueryServiceStatusEx(SC_HANDLE h, int level, LPBYTE buffer, DWORD bytes,
                                        LPDWORD needed);
// Starts the dependencies first (1068 when one fails, 1075 when one is missing), then the
// program of ImagePath as LocalSystem in session 0 (current folder C:\Windows\System32), and
// returns once its dispatcher connected and ServiceMain runs. Disabled 1058, running or
// pending 1056, marked 1072, drivers 50, no program 2, the program ending first 1067, no
// connect within the start time-out 1053 (the program is then ended).
WL_API BOOL WINAPI StartServiceA(SC_HANDLE h, DWORD argc, LPCSTR* argv);
// Sends a control and waits for the handler: not running 1062, pending 1061, not accepted
// 1052, SHUTDOWN and SESSIONCHANGE 87 (the layer alone sends them), no answer within the
// control time-out 1053, a non-zero handler result fails with that code. `status` gets the
// status reported then.
WL_API BOOL WINAPI ControlService(SC_HANDLE h, DWORD control, LPSERVICE_STATUS status);
// Marks the service; its key goes once it is stopped and the last handle of any process is
// closed. A marked service: 1072.
WL_API BOOL WINAPI DeleteService(SC_HANDLE h);

// ---- service side ----------------------------------------------------------------------
// Connects a program the control manager started: ServiceMain runs on a new thread, the
// calling thread runs every handler call in order and returns TRUE after STOPPED. A program
// it did not start fails at once with 1063.
WL_API BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
// 1060 for a name not in the dispatcher's table (or without a dispatcher).
WL_API SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExA(LPCSTR name,
                                                                  LPHANDLER_FUNCTION_EX handler,
                                                                  LPVOID context);
WL_API SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR name,
                                                                LPHANDLER_FUNCTION handler);
// 6 for a handle not of this process, 87 for a state out of 1..7.
WL_API BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS status);
