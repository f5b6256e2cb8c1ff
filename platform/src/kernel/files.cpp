// Files and folders: CreateFile and handle I/O over host descriptors, deletes, copies, moves,
// folders and attributes. Share modes go through the machine root's table (sharing.h); the
// hidden, system, archive and temporary attributes live in the user xattr "user.winattr".
#include "core/guard.h"
#include "fileobj.h"

#include "devices.h"
#include "advapi/access.h"

#include "path_cache.h"
#include "paths.h"
#include "advapi/sdcache.h"
#include "sharing.h"
#include "core/textconv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace winlayer {
namespace {

// The value is hexadecimal text without a prefix, written by store_attrs and parsed by
// stored_attrs: hidden (0x2) plus archive (0x20) is kept as "22".
constexpr const char* kAttrXattr = "user.winattr";
// Attributes kept in the xattr; read-only maps to the write bits, directory to the file type.
constexpr DWORD kStoredAttrs = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                               FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Either right makes open_file ask the host for a writable descriptor; append without
// FILE_WRITE_DATA also turns on O_APPEND there.
constexpr DWORD kDataWrite = FILE_WRITE_DATA | FILE_APPEND_DATA;
// Execute counts as reading, since the content of a program is fetched through the same readable
// descriptor.
constexpr DWORD kDataRead = FILE_READ_DATA | FILE_EXECUTE;

// False means that nothing is stored (no xattr, an empty one, or one that cannot be read), and
// `out` is then left alone. A stored "0" is a different answer: true with no bits set.
bool stored_attrs(const std::string& host, DWORD& out) {
    char buf[32];
    int saved = errno; // a missing xattr is no error of the caller's
    // One byte is held back for the terminator that strtoul needs. A value longer than 31 bytes
    // makes getxattr fail, which counts as nothing stored.
    ssize_t n = getxattr(host.c_str(), kAttrXattr, buf, sizeof buf - 1);
    errno = saved;
    if (n <= 0)
        return false;
    buf[n] = 0;
    // The mask keeps bits that have another source out of the result: a stored "21" yields 0x20,
    // because read-only comes from the mode bits.
    out = static_cast<DWORD>(strtoul(buf, nullptr, 16)) & kStoredAttrs;
    return true;
}

// stored_attrs remembered per process while the file's change time stays (sdcache.h): a
// SetFileAttributes anywhere moves it.
bool stored_attrs(const std::string& host, const FileStamp* file, DWORD& out) {
    // The two results of the cache mean different things: the return value says whether the file
    // is known, and an empty `kept` says that it is known to have no xattr. Both spare the
    // getxattr call.
    std::optional<uint32_t> kept;
    if (file && attr_cache_find(*file, kept)) {
        if (kept)
            out = *kept;
        return kept.has_value();
    }
    // The clock is read before the xattr, so the time given to the cache is not later than the
    // value it belongs to. Swapping the two lines would let a change made in between look older
    // than the reading.
    struct timespec read_at = sd_cache_clock();
    bool found = stored_attrs(host, out);
    // A missing xattr is remembered as well, as nullopt; `out` holds nothing usable in that case
    // and must not be stored.
    if (file)
        attr_cache_keep(*file, read_at, found ? std::optional<uint32_t>(out) : std::nullopt);
    return found;
}

// Device and inode name the file, the change time its state. Hard links share one stamp, which
// fits because an xattr belongs to the inode and not to the name.
FileStamp stamp_of(const struct stat& st) {
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_ctim.tv_sec),
            uint32_t(st.st_ctim.tv_nsec)};
}

// Writes the whole set anew, so bits missing from `attrs` are cleared. Zero is written as "0" and
// the xattr is not removed: attributes_of_mode reports a regular file without the xattr as
// archive, but one with "0" as normal.
void store_attrs(const std::string& host, DWORD attrs) {
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%x", attrs & kStoredAttrs);
    setxattr(host.c_str(), kAttrXattr, buf, static_cast<size_t>(n), 0); // best effort
}

// The owner's write bit alone decides, whoever runs the process. attributes_of_mode tests the same
// bit, so what is reported as read-only is also what the delete, move and open checks refuse.
bool read_only(const struct stat& st) {
    return (st.st_mode & S_IWUSR) == 0;
}

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", "/" stays "/", and a bare name or
// an empty string gives ".".
std::string parent_of(const std::string& host) {
    std::string p = host;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// Follows links, so a link to a folder counts as a folder. A failing stat reads as false and
// overwrites errno, so callers must take the errno they still need first.
bool is_folder(const std::string& host) {
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One way to fail for every export: the code is set, the Windows failure value returned.
template <class T> T fail(DWORD code, T value) {
    SetLastError(code);
    return value;
}

std::shared_ptr<FileObject> file_of(HANDLE h) {
    return handle_get<FileObject>(h, ObjKind::File);
}

// Repeats after short writes until all n bytes are out: of 10 bytes with 6 accepted, the next
// round writes 4 from p + 6. With `at` the data goes to that offset, which moves along with it;
// without it the descriptor's own position is used. False leaves errno set, possibly after part of
// the data was written.
bool write_all(int fd, const char* p, size_t n, off_t* at) {
    while (n) {
        ssize_t w = at ? pwrite(fd, p, n, *at) : write(fd, p, n);
        if (w < 0) {
            // An interrupted call has written nothing, so the same range is tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        if (at)
            *at += w;
    }
    return true;
}

// Checks that a delete, rename or removal of `host` does not meet an open without
// FILE_SHARE_DELETE; on success the returned id must be released.
DWORD delete_share_check(const std::string& host, uint64_t& id) {
    struct stat st;
    // Set before the early return, because callers hand the id to share_release whether or not a
    // record was made.
    id = 0;
    // lstat, because unlink and rename act on a link itself and not on its target. A missing file
    // is no conflict: the host call that follows reports it.
    if (lstat(host.c_str(), &st) != 0)
        return 0;
    // The record allows every kind of sharing, so it is what the existing opens refuse, and not
    // this request's own share mode, that can stand in the way.
    return share_acquire(st.st_dev, st.st_ino, DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, id);
}

} // namespace

// Runs when the last shared_ptr goes, so a call that still holds the object delays the close and
// the removal until it is done.
FileObject::~FileObject() {
    // The share record goes before the descriptor: once the descriptor is closed, the inode of
    // a file that was renamed over or deleted meanwhile may at once belong to a new file, which
    // the record would then block.
    share_release(share_id);
    // An object whose open failed still has fd -1 here.
    if (fd >= 0)
        close(fd);
    // copy_file also relies on this step: it sets the flag to get rid of a half-written target. An
    // empty host means that there is no name to remove.
    if (delete_on_close && !host.empty()) {
        if (directory)
            rmdir(host.c_str());
        else
            unlink(host.c_str());
        path_cache_forget(host);
    }
}

// For "/a/b/c" the answer is 2 when /a/b is a folder and 3 when it is missing or a file. The stat
// behind it overwrites errno.
DWORD missing_error(const std::string& host) {
    return is_folder(parent_of(host)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Callers that hold an open descriptor leave out `host`, as there is no path to examine; ENOENT
// then becomes 2 without a look at any folder. Codes outside the table end as ERROR_GEN_FAILURE.
DWORD errno_to_error(int e, const std::string& host) {
    switch (e) {
    case ENOENT:
        return host.empty() ? ERROR_FILE_NOT_FOUND : missing_error(host);
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    // This gives 80. create_directory and move_file owe their callers 183 for an existing name, so
    // they test for EEXIST before they come here.
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// 11644473600 is the number of seconds from 1601 to 1970, so the host time 0 becomes
// 116444736000000000. Times before 1970 work too: the negative seconds wrap as unsigned and the
// sum wraps back. Nanoseconds are cut down to whole 100 ns steps.
FILETIME to_filetime(const struct timespec& ts) {
    // 100 ns intervals since 1601-01-01.
    uint64_t v = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
                 static_cast<uint64_t>(ts.tv_nsec) / 100;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v);
    ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return ft;
}

void to_filetime(int64_t ticks, LPFILETIME ft) {
    if (!ft)
        return;
    ft->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

FILETIME creation_time(const std::string& host, const struct stat& st) {
    struct statx sx;
    // statx can succeed on a file system that keeps no birth time, so the mask must be tested
    // before the field is used. An empty host belongs to a handle made from a bare descriptor.
    if (!host.empty() && statx(AT_FDCWD, host.c_str(), 0, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME)) {
        struct timespec ts;
        ts.tv_sec = sx.stx_btime.tv_sec;
        ts.tv_nsec = sx.stx_btime.tv_nsec;
        return to_filetime(ts);
    }
    return to_filetime(st.st_mtim);
}

namespace {

// Combines three sources: the file type, the owner's write bit and the xattr. A regular file of
// mode 0644 without the xattr gives archive (0x20), the same file with a stored "0" gives normal
// (0x80), and a folder of mode 0555 without the xattr gives 0x11. `file` is the key for the
// attribute cache; null skips the cache.
DWORD attributes_of_mode(const std::string& host, mode_t mode, const FileStamp* file) {
    DWORD a = 0;
    if (S_ISDIR(mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    if ((mode & S_IWUSR) == 0)
        a |= FILE_ATTRIBUTE_READONLY;
    // Only files and folders can carry user xattrs (the kernel answers "no data" for the
    // other kinds): the others cost no look-up.
    DWORD stored;
    // A stored value decides about archive as well, even when it lacks that bit; the archive
    // default below is for regular files that have no stored value.
    if ((S_ISREG(mode) || S_ISDIR(mode)) && stored_attrs(host, file, stored))
        a |= stored;
    else if (S_ISREG(mode))
        a |= FILE_ATTRIBUTE_ARCHIVE;
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it stands for "no bit set" and is not
    // added to others.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

FILETIME filetime_of(const struct statx_timestamp& t) {
    struct timespec ts;
    ts.tv_sec = t.tv_sec;
    ts.tv_nsec = t.tv_nsec;
    return to_filetime(ts);
}

} // namespace

// `st` must be a stat of the very file that `host` leads to: the mode and the cache key come from
// it, while the xattr is read by path.
DWORD file_attributes(const std::string& host, const struct stat& st) {
    FileStamp file = stamp_of(st);
    return attributes_of_mode(host, st.st_mode, &file);
}

bool file_facts(int dirfd, const char* name, const std::string& host, FileFacts& out) {
    struct statx sx;
    // Links are followed, as AT_SYMLINK_NOFOLLOW is not given. `host` is still needed beside dirfd
    // and name, because the xattr is read by full path.
    if (statx(dirfd, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return false;
    out.mode = sx.stx_mode;
    // makedev joins the split device numbers into the form of st_dev, so this stamp equals the one
    // from stamp_of and both ways share their cache entries.
    FileStamp file{uint64_t(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino,
                   sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    out.attributes = attributes_of_mode(host, sx.stx_mode, &file);
    out.written = filetime_of(sx.stx_mtime);
    out.accessed = filetime_of(sx.stx_atime);
    out.created = (sx.stx_mask & STATX_BTIME) ? filetime_of(sx.stx_btime) : out.written;
    // The host gives folders a size of their own, which is not passed on.
    out.size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
    return true;
}

// An st_mode of 0 in `found` means that the translation made no look-up. A look-up of a link
// describes the link itself, so the target still needs a stat; a link that leads nowhere therefore
// fails with 2 or 3.
DWORD file_attributes(const std::string& host, const struct stat* found) {
    // The translation's lstat of an entry that is no link is its stat too.
    if (found && found->st_mode != 0 && !S_ISLNK(found->st_mode))
        return file_attributes(host, *found);
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
        SetLastError(errno_to_error(errno, host));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD a = file_attributes(host, st);
    // A symbolic link is the host's reparse point: callers that refuse links see it.
    struct stat link;
    // A look-up that reaches this point is one of a link, since the other kinds have returned
    // above, so it can replace the lstat.
    if (found && found->st_mode != 0)
        link = *found;
    else if (lstat(host.c_str(), &link) != 0)
        link.st_mode = 0;
    // Normal has to go before another bit is added: a link to a file with a stored "0" gives 0x400
    // and not 0x480. A link to a folder keeps the folder bit beside the new one.
    if (S_ISLNK(link.st_mode))
        a = (a == FILE_ATTRIBUTE_NORMAL ? 0 : a) | FILE_ATTRIBUTE_REPARSE_POINT;
    return a;
}

// The order is what protects existing files: look the file up, check rights and attributes, open
// without truncating, register the share mode, and only then empty the file or change its
// attributes. A refusal at any earlier step leaves the content of an existing file as it was.
std::shared_ptr<FileObject> open_file(const std::string& host, DWORD access, DWORD share,
                                      DWORD disposition, DWORD flags, const struct stat* found) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
        return fail<std::shared_ptr<FileObject>>(ERROR_INVALID_PARAMETER, nullptr);
    // Must come before the tests below, which look for file-specific bits: GENERIC_WRITE has to
    // show up as FILE_WRITE_DATA to pass the TRUNCATE_EXISTING test.
    access = map_file_access(access);
    if (disposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA))
        return fail<std::shared_ptr<FileObject>>(ERROR_INVALID_PARAMETER, nullptr);
    bool delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    // Deleting on close needs the same consent from other opens as a delete, so DELETE joins the
    // rights used for the access and share checks. The rights kept in the object stay those the
    // caller asked for.
    DWORD share_access = access | (delete_on_close ? DELETE : 0);
    bool want_write = (access & kDataWrite) != 0;
    bool want_read = (access & kDataRead) != 0;

    // Made before the first open, so that each failure return below drops the object and its
    // destructor closes the descriptor and releases the share record.
    auto obj = std::make_shared<FileObject>();
    obj->host = host;
    obj->access = access;
    obj->flags = flags;
    bool existed = false;
    // Between the stat and the open another process can remove or create the file. Each such lost
    // race starts a new round that takes the other branch; three lost rounds in a row end below
    // with ERROR_ACCESS_DENIED.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st;
        // The translation's lstat of an entry that is no link serves the first look.
        bool known = attempt == 0 && found && found->st_mode != 0 && !S_ISLNK(found->st_mode);
        // Used in the first round only: a later round exists because the file has changed since
        // that look-up.
        if (known)
            st = *found;
        if (known || stat(host.c_str(), &st) == 0) {
            existed = true;
            if (disposition == CREATE_NEW)
                return fail<std::shared_ptr<FileObject>>(ERROR_FILE_EXISTS, nullptr);
            // A descriptor kept for the file decides against the caller's token: 5 when it
            // denies, 1338 when it is damaged (the open fails closed).
            if (!check_file_access(host, share_access, &st))
                return fail<std::shared_ptr<FileObject>>(GetLastError(), nullptr);
            // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, and it cannot be emptied, so
            // the two truncating dispositions are refused.
            if (S_ISDIR(st.st_mode)) {
                if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || disposition == CREATE_ALWAYS ||
                    disposition == TRUNCATE_EXISTING)
                    return fail<std::shared_ptr<FileObject>>(ERROR_ACCESS_DENIED, nullptr);
                // Read-only whatever access was asked for, because the host refuses to open a
                // folder for writing. O_DIRECTORY makes the open fail if something else has taken
                // the name since the stat.
                obj->fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                obj->directory = true;
            } else {
                bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
                // Tested here because open(2) would not do it all: a privileged user passes it
                // despite missing write bits, and unlink looks at the folder's permissions and not
                // at the file's. Truncation counts as a write even when the caller asked for read
                // access alone.
                if (read_only(st) && (want_write || truncates || delete_on_close))
                    return fail<std::shared_ptr<FileObject>>(ERROR_ACCESS_DENIED, nullptr);
                // Replacing a hidden or system file requires the caller to name those attributes:
                // with 0x22 on the file, flags of 0x80 lack the needed 0x2 and are refused, while
                // flags of 0x2 pass.
                if (disposition == CREATE_ALWAYS) {
                    DWORD have = file_attributes(host, st);
                    DWORD need = have & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
                    if ((flags & need) != need)
                        return fail<std::shared_ptr<FileObject>>(ERROR_ACCESS_DENIED, nullptr);
                }
                // A request without data rights, such as one for attributes alone, still gets a
                // readable descriptor. O_TRUNC is left out on purpose of order, as the share check
                // is still to come.
                int mode = want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
                // With append as the sole write right the host places each write at the end of the
                // file, wherever the file pointer stands.
                if ((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA))
                    mode |= O_APPEND;
                // O_CLOEXEC keeps the descriptor out of programs started with exec, and O_NOCTTY
                // keeps a terminal opened by name from becoming the controlling one.
                obj->fd = open(host.c_str(), mode | O_CLOEXEC | O_NOCTTY);
            }
            if (obj->fd < 0) {
                if (errno == ENOENT)
                    continue; // removed meanwhile
                return fail<std::shared_ptr<FileObject>>(errno_to_error(errno, host), nullptr);
            }
        } else {
            // Only a missing file leads on to creation; a stat that fails for another reason, such
            // as EACCES, says nothing about whether the name is free.
            if (errno != ENOENT)
                return fail<std::shared_ptr<FileObject>>(errno_to_error(errno, host), nullptr);
            if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
                return fail<std::shared_ptr<FileObject>>(missing_error(host), nullptr);
            if (!is_folder(parent_of(host)))
                return fail<std::shared_ptr<FileObject>>(ERROR_PATH_NOT_FOUND, nullptr);
            // A trailing slash names a folder, which this call cannot create.
            if (!host.empty() && host.back() == '/')
                return fail<std::shared_ptr<FileObject>>(ERROR_INVALID_NAME, nullptr);
            // The mode binds later opens. The descriptor that creates the file still gets the
            // write access it asks for, so a read-only file can be filled through this handle.
            mode_t perm = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
            // The condition groups as (want_read || !want_write): only a pure write request gives
            // O_WRONLY. The wider descriptor grants the caller nothing more, since file_with tests
            // the rights kept in the object.
            int mode = want_read || !want_write ? O_RDWR : O_WRONLY;
            if ((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA))
                mode |= O_APPEND;
            // O_EXCL makes success proof that this call created the file. The clean-up after a
            // share conflict depends on that when it unlinks the name.
            obj->fd = open(host.c_str(), mode | O_CREAT | O_EXCL | O_CLOEXEC, perm);
            if (obj->fd < 0) {
                if (errno == EEXIST)
                    continue; // created meanwhile: take the existing-file path
                return fail<std::shared_ptr<FileObject>>(errno_to_error(errno, host), nullptr);
            }
            path_cache_forget(host);
            // An earlier round may have set this to true before the file vanished; left so, the
            // new file would be treated as an old one.
            existed = false;
        }
        break;
    }
    if (obj->fd < 0)
        return fail<std::shared_ptr<FileObject>>(ERROR_ACCESS_DENIED, nullptr);

    struct stat st;
    // Asked of the descriptor and not taken from the earlier stat, so the share record names the
    // inode that was really opened, even if the name has changed hands since.
    if (fstat(obj->fd, &st) != 0)
        return fail<std::shared_ptr<FileObject>>(errno_to_error(errno), nullptr);
    obj->type = st.st_mode & S_IFMT;
    DWORD err = share_acquire(st.st_dev, st.st_ino, share_access, share, obj->share_id);
    if (err) {
        // An existing file must survive a refused open, so only one created a moment ago is
        // removed.
        if (!existed) { // a file this call made goes again
            unlink(host.c_str());
        }
        obj->host.clear();
        return fail<std::shared_ptr<FileObject>>(err, nullptr);
    }
    // Waits for share_acquire to accept the open: O_TRUNC in open(2) would already have emptied a
    // file that another open protects.
    if (existed && !obj->directory &&
        (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        if (ftruncate(obj->fd, 0) != 0) {
            obj->host.clear();
            return fail<std::shared_ptr<FileObject>>(errno_to_error(errno), nullptr);
        }
    }
    // Opening an existing file with another disposition keeps its attributes. The mask also strips
    // the FILE_FLAG_* bits that share this argument: flags of 0x2 for a new file store "22",
    // hidden plus archive.
    if (!existed || disposition == CREATE_ALWAYS) {
        store_attrs(host, (flags & kStoredAttrs) | FILE_ATTRIBUTE_ARCHIVE);
        // A new file got its read-only mode at creation; an existing one gets it here, after the
        // open, so the descriptor keeps its write access.
        if (existed && (flags & FILE_ATTRIBUTE_READONLY))
            fchmod(obj->fd, st.st_mode & ~0222);
    }
    // Set once nothing can fail any more. Earlier, a refused open would let the destructor delete
    // a file that was there before.
    obj->delete_on_close = delete_on_close;
    if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
    return obj;
}

// The type of an open file does not change, so threads that race here store the same value, and
// relaxed atomics are enough because no other data depends on the order. A failed fstat stores
// nothing, and the next call tries again.
mode_t file_type(FileObject& f) {
    mode_t known = __atomic_load_n(&f.type, __ATOMIC_RELAXED);
    if (known)
        return known;
    struct stat st;
    if (fstat(f.fd, &st) != 0)
        return 0;
    known = st.st_mode & S_IFMT;
    __atomic_store_n(&f.type, known, __ATOMIC_RELAXED);
    return known;
}

// The shared_ptr ends with this call, so the number stays valid only while the handle is open; the
// caller must see to that.
int file_handle_fd(HANDLE h) {
    auto f = file_of(h);
    return f ? f->fd : -1;
}

HANDLE file_handle_from_fd(int fd, DWORD access) {
    try {
        // There is no path and no share record: `host` stays empty, so creation_time falls back to
        // the modification time, and share modes of other opens do not see this handle. `type`
        // stays 0 until file_type asks for it.
        auto obj = std::make_shared<FileObject>();
        obj->fd = fd;
        obj->access = map_file_access(access);
        return handle_insert(std::move(obj));
    } catch (...) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

} // namespace winlayer

using namespace winlayer;

namespace {

// `ok` must be tested first: when the translation failed, `host` and `found` carry nothing to work
// with.
HANDLE create_file_host(bool ok, const std::string& host, const struct stat& found, DWORD access,
                        DWORD share, DWORD disposition, DWORD flags) {
    if (!ok)
        return INVALID_HANDLE_VALUE;
    auto obj = open_file(host, access, share, disposition, flags, &found);
    if (!obj)
        return INVALID_HANDLE_VALUE;
    // The 183 or 0 that open_file left is part of CreateFile's result, so it is put back in case
    // handle_insert changes the last error.
    DWORD keep = GetLastError();
    HANDLE h = handle_insert(std::move(obj));
    SetLastError(keep);
    return h;
}

// Checks the handle and the access bits a call needs.
std::shared_ptr<FileObject> file_with(HANDLE h, DWORD need) {
    // `need` is a set of which one bit suffices: FILE_WRITE_DATA | FILE_APPEND_DATA accepts a
    // handle that may only append. 0 checks the handle alone. Holding the returned pointer keeps
    // the descriptor open even if another thread closes the handle meanwhile.
    auto f = handle_get<FileObject>(h, ObjKind::File);
    if (!f)
        return nullptr;
    if (need && !(f->access & need)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return f;
}

bool get_size(int fd, int64_t& size) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetLastError(errno_to_error(errno));
        return false;
    }
    size = st.st_size;
    return true;
}

// Turns every method into an absolute position before moving: with a size of 100, FILE_END and -10
// lead to 90. `pos` is set on success alone. A target beyond the end is accepted, and the file
// does not grow until something is written there.
bool seek(HANDLE h, int64_t distance, DWORD method, int64_t& pos) {
    auto f = file_with(h, 0);
    if (!f)
        return false;
    int64_t base;
    if (method == FILE_BEGIN) {
        base = 0;
    } else if (method == FILE_CURRENT) {
        base = lseek(f->fd, 0, SEEK_CUR);
    } else if (method == FILE_END) {
        if (!get_size(f->fd, base))
            return false;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Catches the -1 that lseek returns for a descriptor without a position, such as a pipe; errno
    // is still the one from that call.
    if (base < 0) {
        SetLastError(errno_to_error(errno));
        return false;
    }
    int64_t target = base + distance;
    // Checked before the descriptor is touched, so the pointer stays where it was: from position
    // 5, a distance of -10 gives -5 and error 131.
    if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    if (lseek(f->fd, target, SEEK_SET) < 0) {
        SetLastError(errno_to_error(errno));
        return false;
    }
    pos = target;
    return true;
}

int64_t ft_value(const FILETIME* ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft->dwHighDateTime) << 32) |
                                ft->dwLowDateTime);
}

// The reverse of to_filetime: 116444736000000000 gives second 0, and a remainder of 15 ticks gives
// 1500 ns. Values before 1970 end with negative seconds and a positive nanosecond part.
struct timespec to_timespec(const FILETIME* ft) {
    struct timespec ts;
    uint64_t v = static_cast<uint64_t>(ft_value(ft));
    if (v == 0 || v == ~0ULL) { // zero keeps the time, all ones stops updates: both leave it
        ts.tv_sec = 0;
        // UTIME_OMIT tells futimens to leave this one time stamp as it is; the seconds are then
        // ignored.
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    ts.tv_sec = static_cast<time_t>(v / 10000000ULL) - 11644473600LL;
    ts.tv_nsec = static_cast<long>((v % 10000000ULL) * 100);
    return ts;
}

BOOL delete_file(bool ok, const std::string& host) {
    if (!ok)
        return FALSE;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0)
        return fail(errno_to_error(errno, host), FALSE);
    // The host's unlink checks the folder's permissions and not the file's, so a read-only file
    // has to be refused here. A link is neither a folder nor a regular file, so it passes and is
    // itself removed, whatever its target is.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && read_only(st)))
        return fail(ERROR_ACCESS_DENIED, FALSE);
    uint64_t id;
    // The share record stays in place across the unlink, so the check still holds when the name
    // goes.
    if (DWORD err = delete_share_check(host, id))
        return fail(err, FALSE);
    int rc = unlink(host.c_str());
    // Saved at once, since share_release may change errno.
    int e = errno;
    share_release(id);
    if (rc != 0)
        return fail(errno_to_error(e, host), FALSE);
    path_cache_forget(host);
    return TRUE;
}

BOOL copy_file(const std::string& from, const std::string& to, BOOL failIfExists) {
    // Leaving out FILE_SHARE_WRITE refuses a source that someone has open for writing, so the copy
    // cannot mix old and new content.
    auto src = open_file(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    if (!src)
        return FALSE;
    if (src->directory)
        return fail(ERROR_ACCESS_DENIED, FALSE);
    struct stat st;
    // Taken before the first read, because reading may move the access time that is given to the
    // copy at the end.
    fstat(src->fd, &st);
    DWORD attrs = file_attributes(from, st);
    // Hidden and system are added so that open_file's CREATE_ALWAYS test accepts a hidden or
    // system target; the true attributes are stored after the data. Share mode 0 keeps others from
    // opening the half-written file.
    auto dst = open_file(to, GENERIC_WRITE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                         (attrs & kStoredAttrs) | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (!dst)
        return FALSE;
    char buf[65536];
    for (;;) {
        ssize_t n = read(src->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // The error code is taken before anything else can change errno. Marking the target
        // delete_on_close lets its destructor remove the partial copy when this function returns.
        if (n < 0 || (n > 0 && !write_all(dst->fd, buf, static_cast<size_t>(n), nullptr))) {
            DWORD err = errno_to_error(errno);
            dst->delete_on_close = true;
            return fail(err, FALSE);
        }
        if (n == 0)
            break;
    }
    // The order of the last steps matters: the xattr needs a file that is still writable, the
    // times must follow the data because writing moves them, and the write bits go last.
    store_attrs(to, attrs);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(dst->fd, times);
    // A source of mode 0444 gives the copy 0444. Without the read-only attribute the copy keeps
    // the mode it had from open_file.
    if (attrs & FILE_ATTRIBUTE_READONLY)
        fchmod(dst->fd, st.st_mode & ~0222 & 07777);
    return TRUE;
}

// An empty string stands for failure; move_file tests for it.
std::string full_a(LPCSTR p) {
    std::string full;
    if (!full_windows_path(acp_to_utf8(p), full))
        return {};
    return full;
}

// Appends a rename (or, with an empty target, a delete) to the list the next start carries out.
BOOL record_pending_rename(const std::string& from_full, const std::string* to_full, bool replace) {
    HKEY key = nullptr;
    LONG rc =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                        0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc), FALSE);
    std::string list;
    DWORD type = 0, size = 0;
    // The first query learns type and size. A value that is missing, empty or of another type is
    // not read, and the list starts afresh.
    if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        type == REG_MULTI_SZ && size) {
        list.resize(size);
        if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, &type,
                             reinterpret_cast<BYTE*>(list.data()), &size) != ERROR_SUCCESS)
            size = 0;
        // The second query may report fewer bytes than the first, and a failed one sets 0, so the
        // buffer is cut to what was really read.
        list.resize(size);
        // Keep every string's terminator, drop the list's final one.
        if (list.size() >= 2 && list[list.size() - 1] == '\0' && list[list.size() - 2] == '\0')
            list.pop_back();
        else if (!list.empty() && list.back() != '\0')
            list += '\0';
    }
    // Entries come in pairs of source and target. An existing delete of A ends as A, NUL, NUL,
    // NUL: its own terminator, the empty target and the end of the list. With the last NUL dropped
    // above, the next pair starts exactly where a source is expected.
    list += "\\??\\" + utf8_to_acp(from_full);
    list += '\0';
    if (to_full) {
        // In this list a leading "!" on the target means that an existing file may be replaced.
        if (replace)
            list += '!';
        list += "\\??\\" + utf8_to_acp(*to_full);
    }
    // Ends the target, which is an empty string for a delete; the NUL after it ends the whole
    // list.
    list += '\0';
    list += '\0';
    rc =
        RegSetValueExA(key, "PendingFileRenameOperations", 0, REG_MULTI_SZ,
                       reinterpret_cast<const BYTE*>(list.data()), static_cast<DWORD>(list.size()));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc), FALSE);
    return TRUE;
}

// open(2), fsync(2) and close(2) of a file, or of a folder with O_DIRECTORY (so that a rename
// or unlink in it is on the disk); false with errno set on failure.
bool sync_path(const std::string& path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return false;
    // EINVAL means that this kind of file does not support fsync, so there is nothing to wait for
    // and it counts as done.
    bool ok = fsync(fd) == 0 || errno == EINVAL;
    // close may overwrite the errno of the fsync, which the caller turns into the error code.
    int e = errno;
    close(fd);
    errno = e;
    return ok;
}

// MOVEFILE_WRITE_THROUGH: the move returns once it is on the disk. Each step's failure is
// reported under the target's name.
BOOL written_through(const std::string& path, int flags, const std::string& to) {
    return sync_path(path, flags) ? TRUE : fail(errno_to_error(errno, to), FALSE);
}

// A rename: the entries of both folders.
BOOL rename_written_through(const std::string& from, const std::string& to) {
    // Compared as text: moving "/a/x" to "/a/y" syncs /a once. The target's folder goes first, so
    // the new entry is on the disk before the removal of the old one is waited for.
    std::string pf = parent_of(from), pt = parent_of(to);
    if (!written_through(pt, O_DIRECTORY, to))
        return FALSE;
    return pf == pt ? TRUE : written_through(pf, O_DIRECTORY, to);
}

// Takes each name twice: the Windows form goes into the list for the next start, the host form
// serves an immediate move. A null `to` asks for a delete, which is accepted only together with
// MOVEFILE_DELAY_UNTIL_REBOOT.
BOOL move_file(LPCSTR fromA, LPCSTR toA, const std::string& from, const std::string* to,
               DWORD flags) {
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        if (flags & MOVEFILE_COPY_ALLOWED)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        std::string ff = full_a(fromA), tf = toA ? full_a(toA) : std::string();
        if (ff.empty() || (toA && tf.empty()))
            return FALSE;
        return record_pending_rename(ff, toA ? &tf : nullptr,
                                     (flags & MOVEFILE_REPLACE_EXISTING) != 0);
    }
    if (!to)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    struct stat sst, dst;
    if (lstat(from.c_str(), &sst) != 0)
        return fail(errno_to_error(errno, from), FALSE);
    bool dest_exists = lstat(to->c_str(), &dst) == 0;
    // When both names lead to one inode, the target is no rival file, so the tests for replacing
    // it and the second share check do not apply.
    bool same = dest_exists && sst.st_dev == dst.st_dev && sst.st_ino == dst.st_ino;
    if (dest_exists && !same) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING))
            return fail(ERROR_ALREADY_EXISTS, FALSE);
        // Replacing works only from file to file, and not over a read-only target; rename(2) would
        // ignore that attribute.
        if (S_ISDIR(dst.st_mode) || S_ISDIR(sst.st_mode) || read_only(dst))
            return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    if (!is_folder(parent_of(*to)))
        return fail(ERROR_PATH_NOT_FOUND, FALSE);
    // Both start at 0 because the target's check may be skipped, while both ids are released after
    // the rename.
    uint64_t id_from = 0, id_to = 0;
    if (DWORD err = delete_share_check(from, id_from))
        return fail(err, FALSE);
    if (dest_exists && !same) {
        if (DWORD err = delete_share_check(*to, id_to)) {
            // The source's record is already held here and would otherwise go on blocking other
            // opens.
            share_release(id_from);
            return fail(err, FALSE);
        }
    }
    // Without MOVEFILE_REPLACE_EXISTING the rename itself refuses a target that appeared after
    // the test above, so a file planted in between is never replaced (a file system without
    // RENAME_NOREPLACE falls back to the plain rename).
    bool no_replace = !(flags & MOVEFILE_REPLACE_EXISTING) && !same;
    int rc = -1;
    int e = EINVAL;
    if (no_replace) {
        rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE);
        e = errno;
    }
    // EINVAL comes from a file system that lacks the flag, ENOSYS from a kernel that lacks the
    // call. Any other failure, EEXIST above all, must not reach the plain rename, which would
    // replace the target.
    if (!no_replace || (rc != 0 && (e == EINVAL || e == ENOSYS))) {
        rc = rename(from.c_str(), to->c_str());
        e = errno;
    }
    // Must come before the copy below: copy_file opens the target with share mode 0, which a
    // DELETE record still standing on it would refuse. errno is already saved in `e`.
    share_release(id_from);
    share_release(id_to);
    if (rc == 0) {
        path_cache_forget(from);
        path_cache_forget(*to);
        return (flags & MOVEFILE_WRITE_THROUGH) ? rename_written_through(from, *to) : TRUE;
    }
    if (e == EEXIST && no_replace)
        return fail(ERROR_ALREADY_EXISTS, FALSE);
    // Only regular files are copied across devices; a folder or a link ends with
    // ERROR_NOT_SAME_DEVICE.
    if (e == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(sst.st_mode)) {
        if (!copy_file(from, *to, no_replace ? TRUE : FALSE))
            return FALSE;
        // The copy and its entry are on the disk before the source goes; then the source's
        // folder, once.
        if ((flags & MOVEFILE_WRITE_THROUGH) &&
            (!written_through(*to, 0, *to) || !written_through(parent_of(*to), O_DIRECTORY, *to)))
            return FALSE;
        // The source goes last, after a complete copy, so a failure before this point leaves it in
        // place.
        if (unlink(from.c_str()) != 0)
            return fail(errno_to_error(errno, from), FALSE);
        path_cache_forget(from);
        return (flags & MOVEFILE_WRITE_THROUGH) ? written_through(parent_of(from), O_DIRECTORY, *to)
                                                : TRUE;
    }
    return fail(errno_to_error(e, from), FALSE);
}

BOOL create_directory(bool ok, const std::string& host) {
    if (!ok)
        return FALSE;
    if (mkdir(host.c_str(), 0777) == 0) {
        path_cache_forget(host);
        return TRUE;
    }
    // An existing name gives 183 here, where the table of errno_to_error would give 80.
    if (errno == EEXIST)
        return fail(ERROR_ALREADY_EXISTS, FALSE);
    if (errno == ENOENT)
        return fail(ERROR_PATH_NOT_FOUND, FALSE);
    return fail(errno_to_error(errno, host), FALSE);
}

BOOL remove_directory(bool ok, const std::string& host) {
    if (!ok)
        return FALSE;
    struct stat st;
    // lstat makes a link to a folder count as no folder, so it ends with 267 and neither the link
    // nor its target is touched.
    if (lstat(host.c_str(), &st) != 0)
        return fail(errno_to_error(errno, host), FALSE);
    if (!S_ISDIR(st.st_mode))
        return fail(ERROR_DIRECTORY, FALSE);
    if (read_only(st))
        return fail(ERROR_ACCESS_DENIED, FALSE);
    uint64_t id;
    if (DWORD err = delete_share_check(host, id))
        return fail(err, FALSE);
    int rc = rmdir(host.c_str());
    int e = errno;
    share_release(id);
    // The host may report a folder that is not empty as EEXIST too; the table would turn that into
    // 80 instead of 145.
    if (rc != 0)
        return fail(e == EEXIST ? ERROR_DIR_NOT_EMPTY : errno_to_error(e, host), FALSE);
    path_cache_forget(host);
    return TRUE;
}

BOOL set_attributes(bool ok, const std::string& host, DWORD attrs) {
    if (!ok)
        return FALSE;
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
        return fail(errno_to_error(errno, host), FALSE);
    mode_t mode = st.st_mode & 07777;
    bool ro = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
    // Read-only clears all three write bits: 0644 becomes 0444. Clearing the attribute gives the
    // owner's write bit back, and the group's and others' wherever they may read: 0444 becomes
    // 0666, 0640 becomes 0660, 0600 stays as it is.
    mode_t want = ro ? (mode & ~0222) : (mode | S_IWUSR | ((mode & 0044) >> 1));
    if (!ro && chmod(host.c_str(), want) != 0) // writable first, so that the xattr can be set
        return fail(errno_to_error(errno, host), FALSE);
    store_attrs(host, attrs);
    // The write bits go after store_attrs, because setting a user xattr needs write permission on
    // the file.
    if (ro && chmod(host.c_str(), want) != 0)
        return fail(errno_to_error(errno, host), FALSE);
    return TRUE;
}

// `found` and `born`: the translation's look-up of `host` (host_path).
BOOL attributes_ex(bool ok, const std::string& host, const struct stat& found,
                   const struct timespec& born, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    if (!ok)
        return FALSE;
    if (level != GetFileExInfoStandard || !info)
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    FileFacts facts;
    if (found.st_mode != 0 && !S_ISLNK(found.st_mode)) { // no link: the look-up is its stat
        facts.attributes = file_attributes(host, found);
        facts.written = to_filetime(found.st_mtim);
        facts.accessed = to_filetime(found.st_atim);
        // A negative tv_nsec marks a birth time that the look-up did not learn; the write time
        // takes its place, as in file_facts.
        facts.created = born.tv_nsec >= 0 ? to_filetime(born) : facts.written;
        facts.size = S_ISDIR(found.st_mode) ? 0 : static_cast<uint64_t>(found.st_size);
    } else if (!file_facts(AT_FDCWD, host.c_str(), host, facts)) {
        return fail(errno_to_error(errno, host), FALSE);
    }
    auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
    d->dwFileAttributes = facts.attributes;
    d->ftCreationTime = facts.created;
    d->ftLastAccessTime = facts.accessed;
    d->ftLastWriteTime = facts.written;
    d->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
    d->nFileSizeLow = static_cast<DWORD>(facts.size);
    return TRUE;
}

} // namespace

// open(2) after the share check; the descriptor lives in a File object of the handle table.
WL_API HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                                 DWORD disposition, DWORD flags, HANDLE) {
    return guarded(INVALID_HANDLE_VALUE, [&] {
        // Tested ahead of the translation, because a volume is opened by open_volume and has no
        // host path to look up.
        if (is_volume_name(name))
            return open_volume(name);
        std::string host;
        struct stat found;
        bool ok = host_path_a(name, host, &found);
        return create_file_host(ok, host, found, access, share, disposition, flags);
    });
}

WL_API HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                                 DWORD disposition, DWORD flags, HANDLE) { // as CreateFileA
    return guarded(INVALID_HANDLE_VALUE, [&] {
        std::string host;
        struct stat found;
        bool ok = host_path_w(name, host, &found);
        return create_file_host(ok, host, found, access, share, disposition, flags);
    });
}

// read(2), or pread(2) at the OVERLAPPED offset (the file pointer then moves past the data).
WL_API BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD toRead, LPDWORD read_out, LPOVERLAPPED ov) {
    return guarded(FALSE, [&]() -> BOOL {
        // Cleared before any check, so a failed call reports no bytes.
        if (read_out)
            *read_out = 0;
        auto f = file_with(h, FILE_READ_DATA);
        if (!f)
            return FALSE;
        if (!read_out && !ov)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        if (!buf && toRead)
            return fail(ERROR_NOACCESS, FALSE);
        if (f->directory)
            return fail(ERROR_INVALID_FUNCTION, FALSE);
        // A regular file is read until the buffer is full or the file ends. A pipe or terminal
        // hands over what one read gives, since waiting for the rest could block with data already
        // in hand.
        bool regular = S_ISREG(file_type(*f));
        // The two halves form one 64-bit offset: OffsetHigh 1 and Offset 0x10 give 0x100000010.
        off_t at =
            ov ? static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset) : 0;
        size_t done = 0;
        char* p = static_cast<char*>(buf);
        // For 4096 bytes from a file of 1000, the first round brings 1000 and the second 0, which
        // ends the loop with done at 1000.
        while (done < toRead) {
            ssize_t n = ov ? pread(f->fd, p + done, toRead - done, at + static_cast<off_t>(done))
                           : read(f->fd, p + done, toRead - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno_to_error(errno), FALSE);
            }
            done += static_cast<size_t>(n);
            if (n == 0 || !regular)
                break;
        }
        if (ov) {
            // pread leaves the file pointer alone, so it is moved here to just after the data.
            lseek(f->fd, at + static_cast<off_t>(done), SEEK_SET);
            ov->Internal = 0;
            ov->InternalHigh = done;
        }
        if (read_out)
            *read_out = static_cast<DWORD>(done);
        // The end of the file is an error only with an OVERLAPPED; a plain read returns TRUE with
        // 0 bytes. A request for 0 bytes is not taken for the end.
        if (ov && done == 0 && toRead)
            return fail(ERROR_HANDLE_EOF, FALSE);
        return TRUE;
    });
}

// write(2), or pwrite(2) at the OVERLAPPED offset (all ones: at the end of the file).
WL_API BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD toWrite, LPDWORD written,
                             LPOVERLAPPED ov) {
    return guarded(FALSE, [&]() -> BOOL {
        if (written)
            *written = 0;
        auto f = file_with(h, FILE_WRITE_DATA | FILE_APPEND_DATA);
        if (!f)
            return FALSE;
        if (!written && !ov)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        if (!buf && toWrite)
            return fail(ERROR_NOACCESS, FALSE);
        if (f->directory)
            return fail(ERROR_INVALID_FUNCTION, FALSE);
        off_t at = 0;
        if (ov) {
            // The special offset is replaced by the present size, so the data starts where the
            // file ends at this moment.
            if (ov->Offset == 0xFFFFFFFFu && ov->OffsetHigh == 0xFFFFFFFFu) {
                int64_t size;
                if (!get_size(f->fd, size))
                    return FALSE;
                at = size;
            } else {
                at = static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
            }
        }
        // write_all moves `at` forward, so the start is kept to work out the count for
        // InternalHigh.
        off_t start = at;
        if (!write_all(f->fd, static_cast<const char*>(buf), toWrite, ov ? &at : nullptr))
            return fail(errno_to_error(errno), FALSE);
        if (ov) {
            lseek(f->fd, at, SEEK_SET);
            ov->Internal = 0;
            ov->InternalHigh = static_cast<ULONG_PTR>(at - start);
        }
        // write_all succeeds only when every byte is written, so the requested count is the true
        // one.
        if (written)
            *written = toWrite;
        return TRUE;
    });
}

// lseek(2); the high part extends the distance to 64 bits, a negative result fails with 131.
WL_API DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method) {
    return guarded(INVALID_SET_FILE_POINTER, [&]() -> DWORD {
        // With a high part the low part is unsigned: -1 with a high part of 0 means 4294967295.
        // Without it the same -1 is sign-extended and means one byte back.
        int64_t d = distanceHigh
                        ? static_cast<int64_t>(
                              (static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                              static_cast<uint32_t>(distance))
                        : static_cast<int64_t>(distance);
        int64_t pos;
        if (!distanceHigh) {
            // Without the high part the new position must fit in 32 bits.
            auto f = file_with(h, 0);
            if (!f)
                return INVALID_SET_FILE_POINTER;
            // Remembered because the result can be judged only after seek has moved the pointer; a
            // position that is too large is undone with it.
            int64_t cur = lseek(f->fd, 0, SEEK_CUR);
            if (!seek(h, d, method, pos))
                return INVALID_SET_FILE_POINTER;
            // The limit is one below the 32-bit maximum, since 0xFFFFFFFF is the failure value and
            // the caller has no high part to tell the two apart.
            if (pos > 0xFFFFFFFELL) {
                lseek(f->fd, cur, SEEK_SET);
                return fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
            }
        } else if (!seek(h, d, method, pos)) {
            return INVALID_SET_FILE_POINTER;
        }
        if (distanceHigh)
            *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
        // A position such as 0x1FFFFFFFF has a low half equal to the failure value; clearing the
        // last error is how the caller knows that the call succeeded.
        if (static_cast<DWORD>(pos) == INVALID_SET_FILE_POINTER)
            SetLastError(NO_ERROR);
        return static_cast<DWORD>(pos);
    });
}

WL_API BOOL WINAPI SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPos,
                                    DWORD method) { // lseek(2)
    return guarded(FALSE, [&]() -> BOOL {
        int64_t pos;
        if (!seek(h, distance.QuadPart, method, pos))
            return FALSE;
        if (newPos)
            newPos->QuadPart = pos;
        return TRUE;
    });
}

// ftruncate(2) at the file pointer.
WL_API BOOL WINAPI SetEndOfFile(HANDLE h) {
    return guarded(FALSE, [&]() -> BOOL {
        auto f = file_with(h, FILE_WRITE_DATA | FILE_APPEND_DATA);
        if (!f)
            return FALSE;
        // The pointer itself does not move. If it stands beyond the end, the file grows and the
        // new part reads as zeros.
        off_t pos = lseek(f->fd, 0, SEEK_CUR);
        if (pos < 0 || ftruncate(f->fd, pos) != 0)
            return fail(errno_to_error(errno), FALSE);
        return TRUE;
    });
}

// fstat(2) st_size.
WL_API DWORD WINAPI GetFileSize(HANDLE h, LPDWORD sizeHigh) {
    return guarded(INVALID_FILE_SIZE, [&]() -> DWORD {
        auto f = file_with(h, 0);
        int64_t size;
        if (!f || !get_size(f->fd, size))
            return INVALID_FILE_SIZE;
        if (sizeHigh)
            *sizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32);
        // A size whose low half is 0xFFFFFFFF looks like the failure value, so the last error is
        // cleared as the sign of success.
        if (static_cast<DWORD>(size) == INVALID_FILE_SIZE)
            SetLastError(NO_ERROR);
        return static_cast<DWORD>(size);
    });
}

WL_API BOOL WINAPI GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) { // fstat(2) st_size
    return guarded(FALSE, [&]() -> BOOL {
        auto f = file_with(h, 0);
        int64_t s;
        if (!f)
            return FALSE;
        if (!size)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        if (!get_size(f->fd, s))
            return FALSE;
        size->QuadPart = s;
        return TRUE;
    });
}

// fstat(2) times (creation from statx birth time).
WL_API BOOL WINAPI GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME access, LPFILETIME write) {
    return guarded(FALSE, [&]() -> BOOL {
        auto f = file_with(h, 0);
        if (!f)
            return FALSE;
        struct stat st;
        if (fstat(f->fd, &st) != 0)
            return fail(errno_to_error(errno), FALSE);
        if (creation) {
            struct statx sx;
            // The empty path with AT_EMPTY_PATH asks about the open file itself, so the answer
            // does not depend on its name.
            if (statx(f->fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 &&
                (sx.stx_mask & STATX_BTIME)) {
                struct timespec ts = {sx.stx_btime.tv_sec, static_cast<long>(sx.stx_btime.tv_nsec)};
                *creation = to_filetime(ts);
            } else {
                *creation = to_filetime(st.st_mtim);
            }
        }
        if (access)
            *access = to_filetime(st.st_atim);
        if (write)
            *write = to_filetime(st.st_mtim);
        return TRUE;
    });
}

// futimens(2) for access and write times; the creation time cannot be set on the host and is
// ignored.
WL_API BOOL WINAPI SetFileTime(HANDLE h, const FILETIME*, const FILETIME* access,
                               const FILETIME* write) {
    return guarded(FALSE, [&]() -> BOOL {
        auto f = file_with(h, FILE_WRITE_ATTRIBUTES);
        if (!f)
            return FALSE;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = 0;
        // Both start as "leave unchanged", so a null pointer for either time keeps what the file
        // has.
        times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
        if (access)
            times[0] = to_timespec(access);
        if (write)
            times[1] = to_timespec(write);
        if (futimens(f->fd, times) != 0)
            return fail(errno_to_error(errno), FALSE);
        return TRUE;
    });
}

// fstat(2) file type: regular files and folders are disks, ttys and devices chars, FIFOs and
// sockets pipes.
WL_API DWORD WINAPI GetFileType(HANDLE h) {
    return guarded(static_cast<DWORD>(FILE_TYPE_UNKNOWN), [&]() -> DWORD {
        auto f = file_with(h, 0);
        struct stat st;
        if (!f)
            return FILE_TYPE_UNKNOWN;
        if (fstat(f->fd, &st) != 0)
            return fail(errno_to_error(errno), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
        // FILE_TYPE_UNKNOWN is also the failure value, so the last error is cleared to let callers
        // tell an answer from an error.
        SetLastError(NO_ERROR);
        if (S_ISCHR(st.st_mode))
            return FILE_TYPE_CHAR;
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            return FILE_TYPE_PIPE;
        return FILE_TYPE_DISK;
    });
}

// fstat(2) with the stored attributes; the file index is the inode.
WL_API BOOL WINAPI GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
    return guarded(FALSE, [&]() -> BOOL {
        auto f = file_with(h, 0);
        if (!f)
            return FALSE;
        if (!info)
            return fail(ERROR_INVALID_PARAMETER, FALSE);
        struct stat st;
        if (fstat(f->fd, &st) != 0)
            return fail(errno_to_error(errno), FALSE);
        info->dwFileAttributes = file_attributes(f->host, st);
        // A handle made from a bare descriptor has an empty host, for which creation_time returns
        // the modification time.
        info->ftCreationTime = creation_time(f->host, st);
        info->ftLastAccessTime = to_filetime(st.st_atim);
        info->ftLastWriteTime = to_filetime(st.st_mtim);
        // The low 32 bits of the device number. Together with the file index below, callers can
        // compare whether two handles lead to the same file.
        info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
        uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
        info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        info->nFileSizeLow = static_cast<DWORD>(size);
        info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
        info->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
        info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
        return TRUE;
    });
}

// fsync(2); needs write access as on Windows.
WL_API BOOL WINAPI FlushFileBuffers(HANDLE h) {
    return guarded(FALSE, [&]() -> BOOL {
        auto f = file_with(h, FILE_WRITE_DATA | FILE_APPEND_DATA);
        if (!f)
            return FALSE;
        // EINVAL comes from descriptors that cannot be synced, such as pipes, and counts as
        // flushed.
        if (fsync(f->fd) != 0 && errno != EINVAL)
            return fail(errno_to_error(errno), FALSE);
        return TRUE;
    });
}

// unlink(2) after the share check (an open without FILE_SHARE_DELETE: 32); folders and read-only
// files: 5.
WL_API BOOL WINAPI DeleteFileA(LPCSTR name) {
    return guarded(FALSE, [&] {
        std::string host;
        bool ok = host_path_a(name, host);
        return delete_file(ok, host);
    });
}

WL_API BOOL WINAPI DeleteFileW(LPCWSTR name) { // as DeleteFileA
    return guarded(FALSE, [&] {
        std::string host;
        bool ok = host_path_w(name, host);
        return delete_file(ok, host);
    });
}

// read(2)/write(2) copy with attributes and times; an existing target with failIfExists: 80.
WL_API BOOL WINAPI CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
    return guarded(FALSE, [&]() -> BOOL {
        std::string hf, ht;
        if (!host_path_a(from, hf) || !host_path_a(to, ht))
            return FALSE;
        return copy_file(hf, ht, failIfExists);
    });
}

WL_API BOOL WINAPI CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) { // as CopyFileA
    return guarded(FALSE, [&]() -> BOOL {
        std::string hf, ht;
        if (!host_path_w(from, hf) || !host_path_w(to, ht))
            return FALSE;
        return copy_file(hf, ht, failIfExists);
    });
}

// rename(2); an existing target: 183.
WL_API BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to) {
    // Without flags an existing target is refused and a move to another device is not turned into
    // a copy.
    return MoveFileExA(from, to, 0);
}

// rename(2), copy and unlink across devices with MOVEFILE_COPY_ALLOWED; MOVEFILE_DELAY_UNTIL_REBOOT
// appends to PendingFileRenameOperations of the registry's Session Manager key.
WL_API BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    return guarded(FALSE, [&]() -> BOOL {
        std::string hf, ht;
        if (!host_path_a(from, hf) || (to && !host_path_a(to, ht)))
            return FALSE;
        // The untranslated names go along because the delayed form records Windows paths and not
        // host paths.
        return move_file(from, to, hf, to ? &ht : nullptr, flags);
    });
}

WL_API BOOL WINAPI MoveFileW(LPCWSTR from, LPCWSTR to) {
    return MoveFileExW(from, to, 0);
} // as MoveFileA

WL_API BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) { // as MoveFileExA
    return guarded(FALSE, [&]() -> BOOL {
        if (!from)
            return fail(ERROR_PATH_NOT_FOUND, FALSE);
        std::string fa = utf8_to_acp(utf16_to_utf8(from));
        std::string ta = to ? utf8_to_acp(utf16_to_utf8(to)) : std::string();
        // A missing target must stay null: an empty string would lose the meaning "delete at the
        // next start".
        return MoveFileExA(fa.c_str(), to ? ta.c_str() : nullptr, flags);
    });
}

// mkdir(2): an existing name gives 183, a missing parent 3.
WL_API BOOL WINAPI CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
    return guarded(FALSE, [&] {
        std::string host;
        bool ok = host_path_a(name, host);
        return create_directory(ok, host);
    });
}

WL_API BOOL WINAPI CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) { // as CreateDirectoryA
    return guarded(FALSE, [&] {
        std::string host;
        bool ok = host_path_w(name, host);
        return create_directory(ok, host);
    });
}

// rmdir(2): not empty 145, a file 267.
WL_API BOOL WINAPI RemoveDirectoryA(LPCSTR name) {
    return guarded(FALSE, [&] {
        std::string host;
        bool ok = host_path_a(name, host);
        return remove_directory(ok, host);
    });
}

WL_API BOOL WINAPI RemoveDirectoryW(LPCWSTR name) { // as RemoveDirectoryA
    return guarded(FALSE, [&] {
        std::string host;
        bool ok = host_path_w(name, host);
        return remove_directory(ok, host);
    });
}

// stat(2) plus the stored attributes.
WL_API DWORD WINAPI GetFileAttributesA(LPCSTR name) {
    return guarded(INVALID_FILE_ATTRIBUTES, [&]() -> DWORD {
        std::string host;
        struct stat found;
        if (!host_path_a(name, host, &found))
            return INVALID_FILE_ATTRIBUTES;
        // For a path that is no link, the look-up made during translation serves as the stat, so
        // no second one is needed.
        return file_attributes(host, &found);
    });
}

WL_API DWORD WINAPI GetFileAttributesW(LPCWSTR name) { // as GetFileAttributesA
    return guarded(INVALID_FILE_ATTRIBUTES, [&]() -> DWORD {
        std::string host;
        struct stat found;
        if (!host_path_w(name, host, &found))
            return INVALID_FILE_ATTRIBUTES;
        return file_attributes(host, &found);
    });
}

WL_API BOOL WINAPI GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level,
                                        LPVOID info) { // stat(2)
    return guarded(FALSE, [&] {
        std::string host;
        struct stat found;
        struct timespec born;
        bool ok = host_path_a(name, host, &found, &born);
        // When the translation fails, `found` and `born` may be unset; attributes_ex tests `ok`
        // before it touches them.
        return attributes_ex(ok, host, found, born, level, info);
    });
}

// chmod(2) for read-only, the xattr for hidden, system, archive and temporary.
WL_API BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD attributes) {
    return guarded(FALSE, [&] {
        std::string host;
        bool ok = host_path_a(name, host);
        return set_attributes(ok, host, attributes);
    });
}

WL_API BOOL WINAPI SetFileAttributesW(LPCWSTR name, DWORD attributes) { // as SetFileAttributesA
    return guarded(FALSE, [&] {
        std::string host;
        bool ok = host_path_w(name, host);
        return set_attributes(ok, host, attributes);
    });
}

namespace {

// Accepts "C:\x" and "C:/x", refuses "C:x" and "/tmp". The tests run left to right and stop at the
// first mismatch, so a shorter string is not read past its terminator.
bool looks_windows(const char* v) {
    return v && isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':' &&
           (v[2] == '\\' || v[2] == '/');
}

// TMP, then TEMP, when they hold Windows paths; else C:\Windows\Temp. Always ends in '\'.
std::string temp_path() {
    std::string p;
    for (const char* var : {"TMP", "TEMP"}) {
        const char* v = getenv(var);
        // A TMP that holds a host path is passed over and TEMP gets its turn.
        if (looks_windows(v)) {
            p = acp_to_utf8(v);
            break;
        }
    }
    if (p.empty())
        p = "C:\\Windows\\Temp";
    std::string full;
    // If the path cannot be completed, it is used as it stands.
    if (full_windows_path(p, full))
        p = full;
    if (p.back() != '\\')
        p += '\\';
    return p;
}

} // namespace

// The temporary folder from TMP/TEMP (Windows paths only), else C:\Windows\Temp\.
WL_API DWORD WINAPI GetTempPathA(DWORD size, LPSTR buf) {
    return guarded(static_cast<DWORD>(0), [&]() -> DWORD {
        std::string a = utf8_to_acp(temp_path());
        if (!buf || size <= a.size())
            return static_cast<DWORD>(a.size() + 1);
        memcpy(buf, a.c_str(), a.size() + 1);
        return static_cast<DWORD>(a.size());
    });
}

WL_API DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buf) { // as GetTempPathA
    return guarded(static_cast<DWORD>(0), [&]() -> DWORD {
        std::u16string w = utf8_to_utf16(temp_path());
        // Sizes here count UTF-16 units and not bytes, hence the multiplication in the copy.
        if (!buf || size <= w.size())
            return static_cast<DWORD>(w.size() + 1);
        memcpy(buf, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
        return static_cast<DWORD>(w.size());
    });
}

// <path>\<up to 3 prefix characters><hex number>.tmp; with unique 0 the first free number is
// taken and the file created (open O_CREAT|O_EXCL).
WL_API UINT WINAPI GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR buf) {
    return guarded(static_cast<UINT>(0), [&]() -> UINT {
        if (!path || !buf)
            return fail(ERROR_INVALID_PARAMETER, 0u);
        std::string host;
        if (!host_path_a(path, host))
            return 0;
        if (!is_folder(host))
            return fail(ERROR_DIRECTORY, 0u);
        // The result is built on the caller's own spelling of the folder; the host path served
        // only to check that the folder exists.
        std::string base = path;
        if (!base.empty() && base.back() != '\\' && base.back() != '/')
            base += '\\';
        base += std::string(prefix ? prefix : "").substr(0, 3);
        // Only the low 16 bits are used, in upper-case hex without leading zeros: 0x1A2B gives
        // "1A2B.tmp". That is at most 9 bytes with the terminator.
        auto name_for = [&](UINT n) {
            char hex[16];
            snprintf(hex, sizeof hex, "%X.tmp", n & 0xFFFF);
            return base + hex;
        };
        // 0xFFFF gives the longest name, so this one test covers every number tried below. Callers
        // must provide MAX_PATH bytes, as no size is passed.
        if (name_for(0xFFFF).size() >= MAX_PATH)
            return fail(ERROR_BUFFER_OVERFLOW, 0u);
        // With a number given, the name is only composed: nothing is created, and a file of that
        // name may already exist.
        if (unique) {
            std::string name = name_for(unique);
            memcpy(buf, name.c_str(), name.size() + 1);
            return unique & 0xFFFF;
        }
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Time and process id spread the starting points, so that processes running side by side
        // seldom try the same names.
        UINT start = static_cast<UINT>((ts.tv_nsec / 1000 + getpid()) & 0xFFFF);
        for (UINT i = 0; i < 0xFFFF; ++i) {
            // Runs through 1 to 0xFFFF, each once, and leaves out 0, which is the failure value: a
            // start of 5 begins with 6, a start of 0xFFFF with 1.
            UINT n = (start + i) % 0xFFFF + 1;
            std::string name = name_for(n), h;
            if (!host_path_a(name.c_str(), h))
                return 0;
            // O_EXCL tests and takes the name in one step, so two processes cannot both get it;
            // the loser sees EEXIST and goes on to the next number.
            int fd = open(h.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;
                return fail(errno_to_error(errno, h), 0u);
            }
            // The empty file stays behind to hold the name until the caller opens it.
            close(fd);
            path_cache_forget(h);
            store_attrs(h, FILE_ATTRIBUTE_ARCHIVE);
            memcpy(buf, name.c_str(), name.size() + 1);
            return n;
        }
        return fail(ERROR_FILE_EXISTS, 0u);
    });
}
