// Shell folders and user profiles of the Windows layer: the per-user and common folders under
// the machine root's C: drive, laid out as the simulated Windows version lays them out
// (C:\Documents and Settings\<user> before version 6, C:\Users\<user> from 6 on).
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_PERSONAL 0x0005
#define CSIDL_MYDOCUMENTS CSIDL_PERSONAL
#define CSIDL_FAVORITES 0x0006
#define CSIDL_STARTUP 0x0007
#define CSIDL_RECENT 0x0008
#define CSIDL_SENDTO 0x0009
#define CSIDL_STARTMENU 0x000b
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_TEMPLATES 0x0015
#define CSIDL_COMMON_STARTMENU 0x0016
#define CSIDL_COMMON_PROGRAMS 0x0017
#define CSIDL_COMMON_STARTUP 0x0018
#define CSIDL_COMMON_DESKTOPDIRECTORY 0x0019
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_INTERNET_CACHE 0x0020
#define CSIDL_COOKIES 0x0021
#define CSIDL_HISTORY 0x0022
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROFILE 0x0028
#define CSIDL_SYSTEMX86 0x0029
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_PROGRAM_FILES_COMMONX86 0x002c
#define CSIDL_COMMON_DOCUMENTS 0x002e
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// Path of a shell folder for the calling user (token NULL: the thread's impersonation token,
// else the process token), for the user of `token`, or for the default profile (token -1).
// S_OK; S_FALSE with the path when the folder does not exist and CSIDL_FLAG_CREATE is not given
// (mkdir -p with it); E_INVALIDARG for an unknown CSIDL.
WL_API HRESULT WINAPI SHGetFolderPathA(HWND owner, int csidl, HANDLE token, DWORD flags,
                                       LPSTR path);
// The same for the calling user; FALSE when the folder is missing and `create` is FALSE.
WL_API BOOL WINAPI SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);

// Profile folder of a token's user (C:\Users\<name>); 122 with the needed size.
WL_API BOOL WINAPI GetUserProfileDirectoryA(HANDLE token, LPSTR path, LPDWORD size);
// The user's environment as a wide block (USERNAME, USERDOMAIN, USERPROFILE, APPDATA,
// LOCALAPPDATA, HOMEDRIVE, HOMEPATH, TEMP, TMP, ALLUSERSPROFILE, ProgramFiles, SystemRoot,
// windir, COMPUTERNAME, plus the caller's own variables when `inherit`), freed by
// DestroyEnvironmentBlock.
WL_API BOOL WINAPI CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
WL_API BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment);
