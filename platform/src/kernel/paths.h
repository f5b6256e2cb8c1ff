// Windows paths on the host: drive letters map to drives/<letter> of the machine root
// (Z: is the host's "/"), backslashes to slashes, names resolve case-insensitively.
#pragma once

#include "platform/win32.h"

#include <string>
#include <sys/stat.h>
#include <string_view>
#include <vector>

namespace winlayer {

// Translates a Windows path (UTF-8 text; relative paths resolve against the process's
// current folder) into a host path. Existing components are matched ignoring case; missing
// ones are kept as written. False with the last error set (3 no such drive, 123 bad name,
// 206 too long) when it cannot be translated.
bool host_path(const std::string& windows_path, std::string& out_host);
// host_path that also hands over the lstat the translation made of the answered path, so
// that a caller needs no second look-up: *found holds it, or st_mode 0 when none was made
// (the path was resolved ignoring case, does not exist, or ends in a separator). *born gets
// its birth time with it (tv_nsec -1 when none was made or the file system keeps none).
bool host_path(const std::string& windows_path, std::string& out_host, struct stat* found,
               struct timespec* born = nullptr);

// The Windows form of a host path: C:\... under drives/c, the matching drive, else Z:\...
std::string windows_path(const std::string& host_path);

// Longest path the narrow (A) functions take, without the terminating zero.
constexpr size_t kMaxPathA = MAX_PATH - 1;
// Longest path the layer translates at all (the wide functions' limit).
constexpr size_t kMaxPathW = 32767;

// host_path for text in the ANSI code page: a null pointer fails with 3, more than
// kMaxPathA characters with 206. `found` and `born` as for host_path.
bool host_path_a(LPCSTR windows_path, std::string& out_host, struct stat* found = nullptr,
                 struct timespec* born = nullptr);
// host_path for UTF-16 text: a null pointer fails with 3.
bool host_path_w(LPCWSTR windows_path, std::string& out_host, struct stat* found = nullptr);

// The absolute, normalised Windows form of a path (UTF-8): separators become '\', "." and ".."
// are applied, relative paths join the current folder. No host look-up; case kept as given.
// A trailing separator is kept. False with 53 for UNC paths, 123 for an empty or bad path.
bool full_windows_path(const std::string& windows_path, std::string& out);

// The process's current folder in Windows form (UTF-8, no trailing '\' except at a root).
std::string current_directory();
// Sets it after checking that the folder exists (2, 3, 267 otherwise).
bool set_current_directory(const std::string& windows_path);

// Host folder of a drive letter (any case): <root>/drives/<lower letter>.
std::string drive_folder(char letter);
// Letters whose drives/<letter> entry exists and is a folder, upper case, in order.
std::string present_drives();

// True when the calling thread of a 32-bit program on a 64-bit machine sees System32 through
// SysWOW64 (not switched off by Wow64DisableWow64FsRedirection).
bool fs_redirection_active();

// Case-insensitive comparison of UTF-8 file names (ASCII, Latin-1 and Latin Extended-A folds).
bool name_iequal(std::string_view a, std::string_view b);
std::string name_fold(std::string_view s);

// Splits a normalised Windows path into its components (drive "C:" first).
std::vector<std::string> split_windows_path(const std::string& full);

} // namespace winlayer
