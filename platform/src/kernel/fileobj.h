// The kernel object behind a file handle, and file helpers shared by the file families
// (files, find, CRT, INI, mappings).
#pragma once

#include "core/handles.h"

#include <string>
#include <sys/stat.h>

namespace winlayer {

class FileObject : public KObject {
public:
    ~FileObject() override;
    ObjKind kind() const override { return ObjKind::File; }

    int fd = -1;
    std::string host; // host path at open time
    DWORD access = 0; // file-specific rights (generic ones mapped)
    DWORD flags = 0;  // FILE_FLAG_* given at open
    uint64_t share_id = 0;
    mode_t type = 0; // S_IFMT bits of the open file (0: not known yet); a file keeps its type
    bool directory = false;
    bool delete_on_close = false;
};

// Opens a host path as CreateFile does (dispositions, attributes, share modes), without a
// handle. Null with the last error set on failure; on success the last error is set as
// CreateFile sets it (183 or 0 for CREATE_ALWAYS/OPEN_ALWAYS, untouched otherwise).
// `found`: the path translation's lstat of `host` (host_path), when it made one.
std::shared_ptr<FileObject> open_file(const std::string& host, DWORD access, DWORD share,
                                      DWORD disposition, DWORD flagsAndAttributes,
                                      const struct stat* found = nullptr);

// S_IFMT bits of an open file (one fstat the first time when the open did not learn them; 0 when
// that fails).
mode_t file_type(FileObject& f);

// The host file descriptor of a file handle (still owned by the handle), or -1 with last error 6.
int file_handle_fd(HANDLE h);
// Wraps a host descriptor (taking ownership) in a file handle with the given access rights.
HANDLE file_handle_from_fd(int fd, DWORD access);

// Windows attributes of a host file (stat plus the stored hidden/system/archive bits);
// INVALID_FILE_ATTRIBUTES with 2 or 3 set when it is missing.
// `found` as for open_file.
DWORD file_attributes(const std::string& host, const struct stat* found = nullptr);
DWORD file_attributes(const std::string& host, const struct stat& st);
// The error for a host path that does not exist: 2 when its folder exists, else 3.
DWORD missing_error(const std::string& host);
// Windows error code for an errno value (2 or 3 decided with missing_error when host is given).
DWORD errno_to_error(int e, const std::string& host = {});
// FILETIME of a host time stamp.
FILETIME to_filetime(const struct timespec& ts);
// Splits 100-ns ticks into *ft (nothing when ft is null).
void to_filetime(int64_t ticks, LPFILETIME ft);
// Creation time of a host file (statx birth time, else the modification time).
FILETIME creation_time(const std::string& host, const struct stat& st);

// What a folder listing and GetFileAttributesEx report of a file, links followed.
struct FileFacts {
    mode_t mode = 0;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    FILETIME created{}, accessed{}, written{};
    uint64_t size = 0; // 0 for a folder
};
// Reads them with one statx of `name` below the folder descriptor `dirfd` (AT_FDCWD: `name`
// is a path) and, for the kinds that can carry it, the stored attributes of `host` (the same
// file by path). False with errno set when the file cannot be read.
bool file_facts(int dirfd, const char* name, const std::string& host, FileFacts& out);

} // namespace winlayer
