// C runtime file functions that take Windows paths. Each wl_<name> behaves as the Windows C
// runtime's <name>: the path is translated as the file functions of the layer translate it,
// errors are set in errno the way that runtime sets them. Product sources reach them under the
// runtime's own names by including "platform/crt_paths.h" (see there for the mechanism).
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

#include <cstdio>
#include <sys/stat.h> // defines st_atime & co. as the tv_sec of the timespec fields below
#include <time.h>

// Share flags of _fsopen.
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

// st_mode bits of the Windows runtime (same values as the POSIX ones).
#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFCHR 0x2000
#define _S_IFREG 0x8000
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#define _S_IEXEC 0x0040

// The runtime's struct _stat. st_atime, st_mtime and st_ctime read the seconds of the
// timespec fields (through the host's macros of <sys/stat.h>).
struct wl__stat {
    unsigned int st_dev; // drive number, 0 for A:
    unsigned short st_ino;
    unsigned short st_mode;
    short st_nlink;
    short st_uid;
    short st_gid;
    unsigned int st_rdev;
    long long st_size;
    struct timespec st_atim;
    struct timespec st_mtim;
    struct timespec st_ctim;
};

// fopen modes r, w, a with + and b or t (text is the default). Text streams turn "\n" into
// "\r\n" on write and "\r\n" back into "\n" on read (Ctrl-Z ends the data), over fopencookie.
// The file is shared as the runtime shares it: deny none (others may read and write). Limits:
// fileno() of such a stream is -1, and ftell on a text stream counts translated bytes.
WL_API FILE* wl_fopen(const char* path, const char* mode);
WL_API FILE* wl__wfopen(const WCHAR* path, const WCHAR* mode);
// fopen with a share flag (_SH_DENYRW, _SH_DENYWR, _SH_DENYRD, _SH_DENYNO) enforced between
// processes.
WL_API FILE* wl__fsopen(const char* path, const char* mode, int shflag);
// Mode 0 (exists), 2 (write), 4 (read), 6 (both); -1 with ENOENT or EACCES. stat(2)
WL_API int wl__access(const char* path, int mode);
WL_API int wl__waccess(const WCHAR* path, int mode);
// stat(2) in the runtime's form; a trailing separator after a name fails with ENOENT.
WL_API int wl__stat(const char* path, struct wl__stat* st);
// DeleteFileA: unlink(2) after the share check; -1 with ENOENT or EACCES.
WL_API int wl_remove(const char* path);
WL_API int wl__wremove(const WCHAR* path);
WL_API int wl__unlink(const char* path);
// MoveFileExA with MOVEFILE_COPY_ALLOWED: rename(2); an existing target fails with EACCES.
WL_API int wl_rename(const char* from, const char* to);
// CreateDirectoryA / RemoveDirectoryA: mkdir(2) / rmdir(2).
WL_API int wl__mkdir(const char* path);
WL_API int wl__rmdir(const char* path);
// GetCurrentDirectoryA into buf (null buf: malloc'd copy of at least size bytes).
WL_API char* wl__getcwd(char* buf, int size);
