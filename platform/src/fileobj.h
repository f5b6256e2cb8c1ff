// The kernel object behind a file handle, and file helpers shared by the file families
// (files, find, CRT, INI, mappings).
#pragma once

#include "handles.h"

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
    bool directory = false;
    bool delete_on_close = false;
};

// Opens a host path as CreateFile does (dispositions, attributes, share modes), without a
// handle. Null with the last error set on failure; on success the last error is set as
// CreateFile sets it (183 or 0 for CREATE_ALWAYS/OPEN_ALWAYS, untouched otherwise).
std::shared_ptr<FileObject> open_file(const std::string& host, DWORD access, DWORD share,
                                      DWORD disposition, DWORD flagsAndAttributes);

// The host file descriptor of a file handle (still owned by the handle), or -1 with last error 6.
int file_handle_fd(HANDLE h);
// Wraps a host descriptor (taking ownership) in a file handle with the given access rights.
HANDLE file_handle_from_fd(int fd, DWORD access);

// Windows attributes of a host file (stat plus the stored hidden/system/archive bits);
// INVALID_FILE_ATTRIBUTES with 2 or 3 set when it is missing.
DWORD file_attributes(const std::string& host);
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

} // namespace winlayer
