// C runtime file functions over Windows paths: streams are fopencookie streams over a file
// object of the layer (so share modes hold), text mode translates line ends.
#include "platform/win32/crt.h"

#include "fileobj.h"
#include "paths.h"
#include "core/textconv.h"

#include "platform/win32.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace winlayer {
namespace {

// Translates a Win32 error code to an errno value. A code without a case here comes out as EINVAL,
// so a new error that callers must tell apart needs its own case.
int errno_of(DWORD err) {
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    default:
        return EINVAL;
    }
}

// Takes its reason from the thread's last error, so it has to run before that value is restored or
// another call replaces it. The fixed -1 lets callers return it directly.
int crt_fail() {
    errno = errno_of(GetLastError());
    return -1;
}

// The cookie behind each FILE. Its shared pointer keeps the file object, and so the descriptor the
// callbacks use, alive until stream_close deletes the cookie.
struct Stream {
    std::shared_ptr<FileObject> file;
    bool text = false;
    bool append = false;
};

ssize_t stream_read(void* c, char* buf, size_t size) {
    auto* s = static_cast<Stream*>(c);
    int fd = s->file->fd;
    ssize_t n;
    do
        n = read(fd, buf, size);
    while (n < 0 && errno == EINTR);
    // End of file (0), errors and binary data go back untouched; the rest only concerns text mode.
    if (n <= 0 || !s->text)
        return n;
    // The translation is done in place: out never gets ahead of i, so no unread byte is
    // overwritten.
    size_t out = 0;
    for (ssize_t i = 0; i < n; ++i) {
        char ch = buf[i];
        if (ch == 0x1A) { // Ctrl-Z ends text data: leave the pointer on it
            // With 10 bytes read and Ctrl-Z at index 4, this seeks back 6. The next read then
            // starts on the Ctrl-Z, yields 0 bytes and so reports end of file again.
            lseek(fd, i - n, SEEK_CUR);
            break;
        }
        // A CR is dropped only when an LF follows; a lone CR is kept as data.
        if (ch == '\r') {
            if (i + 1 < n) {
                if (buf[i + 1] == '\n')
                    continue; // the LF that follows is kept
            } else {
                // The CR is the last byte read, so its LF may still be in the file. One more byte
                // is fetched: an LF replaces the CR in the buffer, anything else is given back by
                // seeking one byte back.
                char next;
                ssize_t m = read(fd, &next, 1);
                if (m == 1) {
                    if (next == '\n')
                        ch = '\n';
                    else
                        lseek(fd, -1, SEEK_CUR);
                }
            }
        }
        buf[out++] = ch;
    }
    // Dropping a CR always leaves its LF behind, so a non-empty read gives 0 here only when Ctrl-Z
    // came first.
    return static_cast<ssize_t>(out);
}

// Loops because write may take only part of the data or be interrupted. On false, some of the
// bytes may already be in the file.
bool write_all(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t stream_write(void* c, const char* buf, size_t size) {
    auto* s = static_cast<Stream*>(c);
    int fd = s->file->fd;
    // Moves to the end before each write, so an earlier seek by the program cannot make appended
    // data land elsewhere.
    if (s->append)
        lseek(fd, 0, SEEK_END);
    if (!s->text)
        return write_all(fd, buf, size) ? static_cast<ssize_t>(size) : -1;
    // Each LF is written as CR LF, yet success reports the caller's own size, since stdio counts
    // the bytes it handed over: "a\nb\n" puts 6 bytes in the file and returns 4.
    std::string out;
    out.reserve(size + size / 8);
    for (size_t i = 0; i < size; ++i) {
        if (buf[i] == '\n')
            out += '\r';
        out += buf[i];
    }
    return write_all(fd, out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
}

// Positions are byte offsets in the stored file, CRs included, in text mode too. The resulting
// absolute offset goes back through pos, as fopencookie expects.
int stream_seek(void* c, off64_t* pos, int whence) {
    auto* s = static_cast<Stream*>(c);
    off64_t r = lseek64(s->file->fd, *pos, whence);
    if (r < 0)
        return -1;
    *pos = r;
    return 0;
}

int stream_close(void* c) {
    delete static_cast<Stream*>(c);
    return 0;
}

FILE* open_stream(const std::string& host, const char* mode, DWORD share) {
    if (!mode) {
        errno = EINVAL;
        return nullptr;
    }
    const char* m = mode;
    while (*m == ' ')
        ++m;
    char kind = *m;
    if (kind != 'r' && kind != 'w' && kind != 'a') {
        errno = EINVAL;
        return nullptr;
    }
    bool plus = false, text = true;
    // Scanning stops at a comma, so nothing in a suffix after it counts as a flag. Unknown letters
    // are ignored, and of b and t the later one wins: "rbt" is text.
    for (const char* p = m + 1; *p && *p != ','; ++p) {
        if (*p == '+')
            plus = true;
        else if (*p == 'b')
            text = false;
        else if (*p == 't')
            text = true;
    }
    DWORD access = kind == 'r' ? GENERIC_READ : GENERIC_WRITE;
    if (plus)
        access = GENERIC_READ | GENERIC_WRITE;
    // r needs an existing file, w creates or empties it, a creates it or keeps its contents.
    DWORD disposition = kind == 'r' ? OPEN_EXISTING : kind == 'w' ? CREATE_ALWAYS : OPEN_ALWAYS;
    // Failures are reported through errno, so the caller's last error is put back on every path.
    // crt_fail must come before that, as it reads the error open_file left.
    DWORD keep = GetLastError();
    auto file = open_file(host, access, share, disposition, FILE_ATTRIBUTE_NORMAL);
    if (!file) {
        crt_fail();
        SetLastError(keep);
        return nullptr;
    }
    SetLastError(keep);
    if (file->directory) {
        errno = EACCES;
        return nullptr;
    }
    // Owned here until fopencookie succeeds; from then on stream_close frees it.
    auto* s = new Stream;
    s->file = std::move(file);
    s->text = text;
    s->append = kind == 'a';
    cookie_io_functions_t io = {stream_read, stream_write, stream_seek, stream_close};
    // This only tells stdio which directions to allow. Creating and emptying were done by
    // open_file and appending is done by stream_write, so "a+" can pass as "r+".
    const char* host_mode = plus ? "r+" : kind == 'r' ? "r" : "w";
    FILE* f = fopencookie(s, host_mode, io);
    if (!f) {
        delete s;
        errno = ENOMEM;
    }
    return f;
}

// The flags name what others are denied, the result what they are still allowed: denying writes
// leaves FILE_SHARE_READ. Unlisted values deny nothing.
DWORD share_of(int shflag) {
    switch (shflag) {
    case _SH_DENYRW:
        return 0;
    case _SH_DENYWR:
        return FILE_SHARE_READ;
    case _SH_DENYRD:
        return FILE_SHARE_WRITE;
    default:
        return FILE_SHARE_READ | FILE_SHARE_WRITE;
    }
}

FILE* fopen_a(const char* path, const char* mode, DWORD share) {
    std::string host;
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    DWORD keep = GetLastError();
    if (!host_path_a(path, host)) {
        crt_fail();
        SetLastError(keep);
        return nullptr;
    }
    return open_stream(host, mode, share);
}

// Runs a function body; errno changes only when it fails, as in the Windows runtime.
template <class T, class F> T errno_guarded(T failure, F&& body) {
    // Calls inside the body may disturb errno even when it succeeds, hence the restore. A body
    // that returns the failure value must have set errno itself.
    int saved = errno;
    try {
        T result = body();
        if (result != failure)
            errno = saved;
        return result;
    } catch (...) {
        // No exception may leave through the C interface, so whatever was thrown becomes ENOMEM.
        errno = ENOMEM;
        return failure;
    }
}

// Looks from the last dot of the whole path: "a.exe.txt" gives ".txt", and a dot in a directory
// name gives a tail with a separator in it, which matches nothing.
bool exec_name(const std::string& p) {
    size_t dot = p.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string ext = p.substr(dot);
    return name_iequal(ext, ".exe") || name_iequal(ext, ".com") || name_iequal(ext, ".bat") ||
           name_iequal(ext, ".cmd");
}

} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API FILE* wl_fopen(const char* path, const char* mode) { // fopencookie over CreateFile's open
    return errno_guarded<FILE*>(
        nullptr, [&] { return fopen_a(path, mode, FILE_SHARE_READ | FILE_SHARE_WRITE); });
}

WL_API FILE* wl__fsopen(const char* path, const char* mode, int shflag) { // as wl_fopen
    return errno_guarded<FILE*>(nullptr, [&] { return fopen_a(path, mode, share_of(shflag)); });
}

WL_API FILE* wl__wfopen(const WCHAR* path, const WCHAR* mode) { // as wl_fopen
    return errno_guarded<FILE*>(nullptr, [&]() -> FILE* {
        // Both are checked before use because mode is converted below, ahead of the null test in
        // open_stream.
        if (!path || !mode) {
            errno = EINVAL;
            return nullptr;
        }
        std::string host;
        DWORD keep = GetLastError();
        if (!host_path_w(path, host)) {
            crt_fail();
            SetLastError(keep);
            return nullptr;
        }
        std::string m = utf16_to_utf8(mode);
        return open_stream(host, m.c_str(), FILE_SHARE_READ | FILE_SHARE_WRITE);
    });
}

WL_API int wl__access(const char* path, int mode) { // stat(2) and the read-only attribute
    return errno_guarded(-1, [&]() -> int {
        // Only 0, 2, 4 and 6 pass; asking for execute (1) is an invalid argument.
        if (mode & ~6) {
            errno = EINVAL;
            return -1;
        }
        DWORD a = GetFileAttributesA(path);
        if (a == INVALID_FILE_ATTRIBUTES)
            return crt_fail();
        // Only the write bit needs a test, as an existing file counts as readable: on a read-only
        // file, mode 4 succeeds and mode 6 fails with EACCES.
        if ((mode & 2) && (a & FILE_ATTRIBUTE_READONLY)) {
            errno = EACCES;
            return -1;
        }
        return 0;
    });
}

WL_API int wl__waccess(const WCHAR* path, int mode) { // as wl__access
    return errno_guarded(-1, [&]() -> int {
        if (!path) {
            errno = EINVAL;
            return -1;
        }
        std::string a = utf8_to_acp(utf16_to_utf8(path));
        return wl__access(a.c_str(), mode);
    });
}

WL_API int wl__stat(const char* path, struct wl__stat* out) { // stat(2)
    return errno_guarded(-1, [&]() -> int {
        if (!path || !out) {
            errno = EINVAL;
            return -1;
        }
        size_t n = strlen(path);
        // A trailing separator is accepted only on a root, such as "C:\" or a lone "\"; "C:\dir\"
        // fails with ENOENT even if the directory exists.
        bool root = (n == 3 && path[1] == ':') || n == 1;
        if (n > 1 && (path[n - 1] == '\\' || path[n - 1] == '/') && !root) {
            errno = ENOENT;
            return -1;
        }
        // host is for the system calls; full, the Windows form, supplies the drive letter and the
        // extension.
        std::string host, full;
        DWORD keep = GetLastError();
        if (!host_path_a(path, host) || !full_windows_path(acp_to_utf8(path), full)) {
            crt_fail();
            SetLastError(keep);
            return -1;
        }
        struct stat st;
        if (stat(host.c_str(), &st) != 0) {
            errno = ENOENT;
            return -1;
        }
        DWORD attrs = file_attributes(host, st);
        unsigned short mode = S_ISDIR(st.st_mode) ? (_S_IFDIR | _S_IEXEC)
                                                  : (S_ISCHR(st.st_mode) ? _S_IFCHR : _S_IFREG);
        mode |= _S_IREAD;
        if (!(attrs & FILE_ATTRIBUTE_READONLY))
            mode |= _S_IWRITE;
        if (exec_name(full))
            mode |= _S_IEXEC;
        // Copies the owner's bits to group and others: 0600 becomes 0666, and a read-only .exe
        // goes from 0500 to 0555. The mask keeps the file type bits out of the shift.
        mode |= static_cast<unsigned short>(((mode & 0700) >> 3) | ((mode & 0700) >> 6));
        memset(out, 0, sizeof *out);
        char letter = full[0];
        // Drives are numbered from A, so C: gives 2.
        out->st_dev = out->st_rdev = static_cast<unsigned int>(letter - 'A');
        out->st_mode = mode;
        out->st_nlink = 1;
        out->st_size = S_ISDIR(st.st_mode) ? 0 : static_cast<long long>(st.st_size);
        out->st_atim = st.st_atim;
        out->st_mtim = st.st_mtim;
        out->st_ctim = st.st_mtim; // the runtime reports the creation time here
        struct statx sx;
        // statx can succeed on a file system that records no birth time, so the mask is tested
        // too; otherwise the modification time set above stays.
        if (statx(AT_FDCWD, host.c_str(), 0, STATX_BTIME, &sx) == 0 &&
            (sx.stx_mask & STATX_BTIME)) {
            out->st_ctim.tv_sec = sx.stx_btime.tv_sec;
            out->st_ctim.tv_nsec = sx.stx_btime.tv_nsec;
        }
        SetLastError(keep);
        return 0;
    });
}

WL_API int wl_remove(const char* path) { // DeleteFileA
    return errno_guarded(-1, [&]() -> int { return DeleteFileA(path) ? 0 : crt_fail(); });
}

WL_API int wl__unlink(const char* path) {
    return wl_remove(path);
} // DeleteFileA

WL_API int wl__wremove(const WCHAR* path) { // DeleteFileW
    return errno_guarded(-1, [&]() -> int { return DeleteFileW(path) ? 0 : crt_fail(); });
}

WL_API int wl_rename(const char* from, const char* to) { // MoveFileExA(MOVEFILE_COPY_ALLOWED)
    return errno_guarded(-1, [&]() -> int {
        if (!from || !to) {
            errno = EINVAL;
            return -1;
        }
        // Without a replace flag, an existing target makes the move fail.
        if (MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED))
            return 0;
        DWORD err = GetLastError();
        // An existing target is reported as EACCES here, where errno_of would give EEXIST.
        errno = (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) ? EACCES : errno_of(err);
        return -1;
    });
}

WL_API int wl__mkdir(const char* path) { // CreateDirectoryA
    return errno_guarded(-1,
                         [&]() -> int { return CreateDirectoryA(path, nullptr) ? 0 : crt_fail(); });
}

WL_API int wl__rmdir(const char* path) { // RemoveDirectoryA
    return errno_guarded(-1, [&]() -> int {
        if (RemoveDirectoryA(path))
            return 0;
        DWORD err = GetLastError();
        // ERROR_DIRECTORY has no case in errno_of and would end up as EINVAL.
        errno = err == ERROR_DIRECTORY ? ENOTEMPTY : errno_of(err);
        return -1;
    });
}

WL_API char* wl__getcwd(char* buf, int size) { // GetCurrentDirectoryA
    return errno_guarded<char*>(nullptr, [&]() -> char* {
        std::string cwd = utf8_to_acp(current_directory());
        if (!buf) {
            // A null buffer means one is allocated for the caller to free, with size as a minimum:
            // "C:\work" takes 8 bytes for size 0 and 260 for size 260.
            size_t n = std::max(cwd.size() + 1, size > 0 ? static_cast<size_t>(size) : 0);
            buf = static_cast<char*>(malloc(n));
            if (!buf) {
                errno = ENOMEM;
                return nullptr;
            }
        } else if (size <= 0 || static_cast<size_t>(size) <= cwd.size()) {
            // The terminator needs room as well, so "C:\work" fails with size 7 and fits with 8.
            errno = ERANGE;
            return nullptr;
        }
        memcpy(buf, cwd.c_str(), cwd.size() + 1);
        return buf;
    });
}
