// Files, folders, paths and drives of the Windows layer. Windows paths (drive letters,
// backslashes, case-insensitive names) are translated to host paths of the machine root:
// drives/<letter> is the folder of a drive (drives/c the system drive, drives/z the host's "/").
//
// Drive properties come from an optional text file drives/<letter>.drive of the machine root,
// one key=value per line (unknown keys ignored, missing keys take the default):
//   type=fixed|removable|cdrom|remote|ramdisk   (default fixed)
//   device=\Device\HarddiskVolume1              (default \Device\HarddiskVolume<n>, n = letter -
//   'B') label=System                                (default empty) serial=1A2B3C4D (hex; default
//   derived from the letter) fs=NTFS                                     (default NTFS)
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

// Access rights of files.
#define FILE_READ_DATA 0x0001u
// Shares bit 0x0001 with FILE_READ_DATA: the bit means reading bytes on a file and listing entries
// on a folder, so a test of it needs to know which kind of object the handle names.
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_TRAVERSE 0x0020u
#define FILE_DELETE_CHILD 0x0040u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
// 0x1FF is the union of the nine rights above, 0x001 to 0x100; a further right at 0x200 would fall
// outside it until the mask is widened.
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FFu)
#define FILE_GENERIC_READ                                                                          \
    (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
// The file bits come to 0x002 + 0x100 + 0x010 + 0x004 = 0x116. Append is included, so granting
// generic write also grants FILE_APPEND_DATA, but no right to read data.
#define FILE_GENERIC_WRITE                                                                         \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |             \
     FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE                                                                       \
    (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

// Share modes.
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Creation dispositions.
#define CREATE_NEW 1
// Dispositions are consecutive numbers, not bits, and must not be ORed: CREATE_NEW | CREATE_ALWAYS
// is 1 | 2 = 3, which is OPEN_EXISTING.
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

// Attributes and flags.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000u
// Has all bits set, so compare with it before testing single attributes: on a failed call, (result
// & FILE_ATTRIBUTE_DIRECTORY) is nonzero and a missing path would pass for a folder.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
// These flags share one DWORD argument of CreateFile with the attributes above. The attributes end
// at 0x4000 and the flags begin at 0x00100000, so the two sets can be ORed without collision.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_FLAG_OPEN_NO_RECALL 0x00100000u

#ifndef ERROR_NEGATIVE_SEEK
// The guard lets a definition from errors.h, which is included first, take precedence without a
// macro redefinition.
#define ERROR_NEGATIVE_SEEK 131L
#endif
#ifndef ERROR_DIR_NOT_ROOT
#define ERROR_DIR_NOT_ROOT 144L
#endif

// File pointer and types.
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
// Also a legitimate low half of a position: at offset 0x1FFFFFFFF SetFilePointer returns
// 0xFFFFFFFF on success. Callers clear the last error first and check it afterwards;
// INVALID_FILE_SIZE has the same ambiguity.
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

// Moves and copies.
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

// Drive types.
#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// Volume flags reported by GetVolumeInformationA.
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_PERSISTENT_ACLS 0x00000008u

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The high half comes first, so the pair can't be read as one little-endian 64-bit integer.
    // Combine as (high << 32) | low: a 5 GiB file has high 1 and low 0x40000000.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    // An 8.3 name needs 8 + 1 + 3 characters and a NUL, 13 in all, so it fits in 14.
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

// The level tells GetFileAttributesExA what its untyped info pointer refers to;
// GetFileExInfoStandard goes with WIN32_FILE_ATTRIBUTE_DATA. The last enumerator is a bound for
// range checks, not a level to request.
typedef enum _GET_FILEEX_INFO_LEVELS {
    GetFileExInfoStandard,
    GetFileExMaxInfoLevel
} GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

// The volume serial number and both index halves together identify a file, so two handles name the
// same one when all three match. The serial sits before the size, so this layout can't stand in
// for WIN32_FILE_ATTRIBUTE_DATA.
typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

// ---- Files (open: open(2) after the share check in the machine root's table of open files)
WL_API HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                 DWORD disposition, DWORD flags, HANDLE templateFile);
// Failure is INVALID_HANDLE_VALUE, not null, so a null test would let a failed open through.
WL_API HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                 DWORD disposition, DWORD flags, HANDLE templateFile);
// At the end of a disk file a synchronous read succeeds with a count of 0; a read loop has to stop
// on that count, not only on FALSE.
WL_API BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD toRead, LPDWORD read, LPOVERLAPPED ov);
WL_API BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD toWrite, LPDWORD written,
                             LPOVERLAPPED ov);
// With a null distanceHigh, distance is a signed 32-bit offset. Otherwise it is the low half of a
// 64-bit one, and distanceHigh receives the high half of the new position.
WL_API DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method);
WL_API BOOL WINAPI SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPos,
                                    DWORD method);
// Cuts or extends the file at the current file pointer, so the pointer must be moved to the wanted
// length first.
WL_API BOOL WINAPI SetEndOfFile(HANDLE h);
WL_API DWORD WINAPI GetFileSize(HANDLE h, LPDWORD sizeHigh);
WL_API BOOL WINAPI GetFileSizeEx(HANDLE h, PLARGE_INTEGER size);
WL_API BOOL WINAPI GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME access, LPFILETIME write);
// A null time pointer leaves that time as it is, so one time can be changed without reading the
// others.
WL_API BOOL WINAPI SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* access,
                               const FILETIME* write);
WL_API DWORD WINAPI GetFileType(HANDLE h);
WL_API BOOL WINAPI GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info);
WL_API BOOL WINAPI FlushFileBuffers(HANDLE h);
WL_API BOOL WINAPI DeleteFileA(LPCSTR name);
WL_API BOOL WINAPI DeleteFileW(LPCWSTR name);
// A nonzero last argument protects an existing target, the opposite sense to
// MOVEFILE_REPLACE_EXISTING in the move calls.
WL_API BOOL WINAPI CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);
WL_API BOOL WINAPI CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
WL_API BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to);
WL_API BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
WL_API BOOL WINAPI MoveFileW(LPCWSTR from, LPCWSTR to);
WL_API BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);

// ---- Folders and attributes
WL_API BOOL WINAPI CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa);
WL_API BOOL WINAPI CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa);
WL_API BOOL WINAPI RemoveDirectoryA(LPCSTR name);
WL_API BOOL WINAPI RemoveDirectoryW(LPCWSTR name);
WL_API DWORD WINAPI GetFileAttributesA(LPCSTR name);
WL_API DWORD WINAPI GetFileAttributesW(LPCWSTR name);
WL_API BOOL WINAPI GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
// Replaces the settable attributes as a set: to change one, read the current value, alter the bit
// and write it all back.
WL_API BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD attributes);
WL_API BOOL WINAPI SetFileAttributesW(LPCWSTR name, DWORD attributes);

// ---- Searching folders (readdir snapshot taken at FindFirstFile)
WL_API HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
WL_API HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
// Entries come from the snapshot, so one may already be deleted when the caller opens it. FALSE
// covers both the end and a failure; ERROR_NO_MORE_FILES marks the end.
WL_API BOOL WINAPI FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data);
WL_API BOOL WINAPI FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data);
WL_API BOOL WINAPI FindClose(HANDLE h);

// ---- Path names
WL_API DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buf, LPSTR* filePart);
// Success returns the length without the NUL, a short buffer the size needed with it: for
// "C:\a.txt", size 9 gives 8 and size 8 gives 9. A result not below size therefore means buf isn't
// usable. filePart points into buf and lives only as long.
WL_API DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buf, LPWSTR* filePart);
// Buffer and size are in the reverse order from GetFullPathNameA and GetTempPathA.
WL_API DWORD WINAPI GetShortPathNameA(LPCSTR longPath, LPSTR buf, DWORD size);
WL_API DWORD WINAPI GetLongPathNameA(LPCSTR shortPath, LPSTR buf, DWORD size);
WL_API DWORD WINAPI GetTempPathA(DWORD size, LPSTR buf);
WL_API DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buf);
// No buffer size is passed, so buf must hold MAX_PATH characters. With unique 0 a free name is
// chosen and the file created; another value only builds the name.
WL_API UINT WINAPI GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR buf);
WL_API UINT WINAPI GetWindowsDirectoryA(LPSTR buf, UINT size);
WL_API UINT WINAPI GetWindowsDirectoryW(LPWSTR buf, UINT size);
WL_API UINT WINAPI GetSystemDirectoryA(LPSTR buf, UINT size);
WL_API UINT WINAPI GetSystemDirectoryW(LPWSTR buf, UINT size);
WL_API UINT WINAPI GetSystemWindowsDirectoryA(LPSTR buf, UINT size);
WL_API UINT WINAPI GetSystemWow64DirectoryA(LPSTR buf, UINT size);
WL_API DWORD WINAPI GetCurrentDirectoryA(DWORD size, LPSTR buf);
WL_API DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buf);
WL_API BOOL WINAPI SetCurrentDirectoryA(LPCSTR path);
WL_API BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path);

// WOW64 file-system redirection (C:\Windows\System32 -> SysWOW64 for 32-bit programs on a
// 64-bit machine), switched per thread. Other processes fail with 1.
WL_API BOOL WINAPI Wow64DisableWow64FsRedirection(PVOID* oldValue);
// Takes the value stored by the disabling call and must run on that same thread, since the switch
// is per thread.
WL_API BOOL WINAPI Wow64RevertWow64FsRedirection(PVOID oldValue);

// ---- Drives (from the drives/ folder of the machine root and the .drive files)
WL_API DWORD WINAPI GetLogicalDrives(void);
// Writes the roots one after another, each with its NUL, then one more NUL: drives C and Z need 4
// + 4 + 1 = 9 bytes.
WL_API DWORD WINAPI GetLogicalDriveStringsA(DWORD size, LPSTR buf);
WL_API UINT WINAPI GetDriveTypeA(LPCSTR root);
WL_API UINT WINAPI GetDriveTypeW(LPCWSTR root);
// Expects "C:" without the trailing backslash that the root arguments of the neighbouring calls
// carry. By the default rule, C maps to \Device\HarddiskVolume1 and E to \Device\HarddiskVolume3.
WL_API DWORD WINAPI QueryDosDeviceA(LPCSTR deviceName, LPSTR buf, DWORD size);
WL_API BOOL WINAPI GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize,
                                         LPDWORD serial, LPDWORD maxComponentLength,
                                         LPDWORD fsFlags, LPSTR fsName, DWORD fsNameSize);
WL_API BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR directory, PULARGE_INTEGER freeToCaller,
                                       PULARGE_INTEGER total, PULARGE_INTEGER totalFree);
