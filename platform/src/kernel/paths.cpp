// Translation between Windows paths and host paths over the drive folders of the machine root,
// the process's current folder and the WOW64 file-system redirection of 32-bit programs.
#include "paths.h"

#include "machine.h"
#include "path_cache.h"
#include "core/root.h"
#include "core/textconv.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace winlayer {
namespace {

// Turns Windows path text into host paths under the machine root's drives folder, and host paths
// back into Windows form. The A and W entry points convert their text to UTF-8 and pass it to
// full_windows_path, which applies the current folder, "." and "..". host_path then checks the
// names, applies the System32 redirection and lets resolve_components match the case on disk with
// the help of the folder cache. The state kept here is the process-wide current folder, guarded by
// its own mutex, and this per-thread redirection switch. Failures come back as false, 0 or an
// empty string, with the reason usually left in the last error.
thread_local bool t_redirection_off = false;

// The stored path counts only while root still equals machine_root(). After a change of root,
// current_directory ignores it and derives the folder from getcwd instead.
struct CurrentDir {
    std::mutex lock;
    bool set = false;
    std::string root; // machine root the value belongs to
    std::string path; // Windows form, UTF-8
};

CurrentDir& cwd_state() {
    static CurrentDir* c = new CurrentDir; // process-wide by nature; kept until exit
    return *c;
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Decodes one UTF-8 code point; invalid bytes come back as themselves.
uint32_t next_cp(std::string_view s, size_t& i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80             ? 1
               : (b & 0xE0) == 0xC0 ? 2
               : (b & 0xF0) == 0xE0 ? 3
               : (b & 0xF8) == 0xF0 ? 4
                                    : 1;
    // A sequence cut off by the end of the string is taken one byte at a time. The index moves
    // forward on every call, so the loops in name_fold and name_iequal come to an end.
    if (n == 1 || i + n > s.size()) {
        ++i;
        return b;
    }
    // The mask keeps the payload bits of the lead byte. For C3 A9, n is 2 and the mask 0x1F, so c
    // starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    uint32_t c = b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return c;
}

// Folds towards capitals by fixed ranges, independent of the locale: ASCII, Latin-1 and Latin
// Extended-A. Code points beyond these come back unchanged, so Greek or Cyrillic names match only
// in the same case.
uint32_t fold_cp(uint32_t c) {
    if (c >= 'a' && c <= 'z')
        return c - 32;
    // 0xF7 is the division sign, which sits among the small letters but has no capital;
    // subtracting 32 would make it equal to the multiplication sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return c - 32;
    // The capital of this letter lies outside Latin-1, so the fixed distance of 32 does not reach
    // it.
    if (c == 0xFF)
        return 0x178;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
        // Latin Extended-A: pairs of capital (even or odd by range) and small letters.
        bool odd_caps = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // Where capitals are odd, an even value is the small letter: 0x13A becomes 0x139.
        // Elsewhere it is the reverse: 0x101 becomes 0x100.
        if (odd_caps ? (c % 2 == 0) : (c % 2 == 1))
            return c - 1;
    }
    return c;
}

// What the translation hands over of the path it answered (host_path).
struct LookUp {
    // A null st means the caller wants no metadata, and exists then makes a plain lstat.
    struct stat* st = nullptr;
    struct timespec* born = nullptr; // tv_nsec -1 when unknown
};

void stat_of_statx(const struct statx& sx, struct stat& st) {
    // Clearing first leaves no stale data in fields that are not assigned below.
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
}

// lstat(2), as one statx that also reads the birth time when the look-up is handed over.
bool exists(const std::string& p, const LookUp* out = nullptr) {
    if (!out || !out->st) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    struct statx sx;
    // Links are not followed, so a dangling symbolic link still counts as an existing name.
    if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return false;
    stat_of_statx(sx, *out->st);
    if (out->born) {
        // Not every file system records a birth time. The mask returned by statx tells whether the
        // field was filled, and -1 nanoseconds passes "unknown" on to the caller.
        bool born = (sx.stx_mask & STATX_BTIME) != 0;
        out->born->tv_sec = born ? sx.stx_btime.tv_sec : 0;
        out->born->tv_nsec = born ? sx.stx_btime.tv_nsec : -1;
    }
    return true;
}

// Unlike exists, this follows links, so a drive folder may itself be a symbolic link to a
// directory.
bool is_dir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of a host folder whose name matches `name` ignoring case, or "" when none does.
std::string find_ignoring_case(const std::string& folder, const std::string& name) {
    // A folder that cannot be opened gives the same answer as one without a match, so callers go
    // on with the name as written.
    DIR* d = opendir(folder.c_str());
    if (!d)
        return {};
    std::string folded = name_fold(name), found;
    while (dirent* e = readdir(d)) {
        // The first match in directory order wins. When two names differ only by case, the choice
        // between them depends on the file system, which is why callers try the exact spelling
        // first.
        if (name_fold(e->d_name) == folded) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

// Slashes are not listed because full_windows_path has already turned them into separators. The
// colon is refused here, so callers must leave out the drive component.
bool bad_name_char(unsigned char c) {
    return c < 32 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' ||
           c == ':';
}

// System32 subfolders that WOW64 leaves unredirected.
bool redirection_exempt(const std::vector<std::string>& comps) {
    // The components are the drive, Windows, System32 and then the subfolder, so index 3 exists
    // only from four components on.
    if (comps.size() < 4)
        return false;
    const std::string& sub = comps[3];
    if (name_iequal(sub, "catroot") || name_iequal(sub, "catroot2") ||
        name_iequal(sub, "logfiles") || name_iequal(sub, "spool"))
        return true;
    // Only the etc folder below drivers is exempt: System32\drivers\etc\hosts stays in place,
    // while System32\drivers\x.sys is redirected.
    return comps.size() >= 5 && name_iequal(sub, "drivers") && name_iequal(comps[4], "etc");
}

// Resolves links and dot components. An empty result means that some part of the path is missing
// or could not be resolved.
std::string real(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf))
        return buf;
    return {};
}

// Host path `p` below `base`: the rest after base ("" for base itself), or false.
bool below(const std::string& p, const std::string& base, std::string& rest) {
    if (base.empty())
        return false;
    if (base == "/") {
        rest = p.size() > 1 ? p.substr(1) : "";
        return p[0] == '/';
    }
    if (p.compare(0, base.size(), base) != 0)
        return false;
    if (p.size() == base.size()) {
        rest.clear();
        return true;
    }
    // The prefix must end at a component boundary; otherwise "/r/drives/cx" would pass for
    // something below "/r/drives/c".
    if (p[base.size()] != '/')
        return false;
    rest = p.substr(base.size() + 1);
    return true;
}

std::string join_windows(char letter, const std::string& rest) {
    std::string out;
    out += upper(letter);
    out += ":\\";
    for (char c : rest)
        out += c == '/' ? '\\' : c;
    // Stops at three characters so that the root keeps its backslash: "a/b/" on drive c gives
    // "C:\a\b", and an empty rest gives "C:\".
    while (out.size() > 3 && out.back() == '\\')
        out.pop_back();
    return out;
}

// The host path of `comps` (drive first) below the drive folder `drive`: existing components
// matched ignoring case, missing ones kept as written; "" with error 3 when the drive is missing.
// A path that exists as written costs one lstat; otherwise its folder comes from the folder
// cache when it is there, and a folder found by the walk goes into it. The lstat of the path
// answered goes to *found when one was made (st_mode 0 otherwise).
std::string resolve_components(const std::string& drive, const std::vector<std::string>& comps,
                               const LookUp* found) {
    // Component 0 is the drive, whose place the host drive folder takes, so the loops over the
    // components start at 1.
    std::string exact = drive;
    for (size_t i = 1; i < comps.size(); ++i) {
        exact += '/';
        exact += comps[i];
    }
    // Every folder of a path that exists as written exists as written, and the walk takes an
    // exact name first.
    if (comps.size() > 1 && exists(exact, found))
        return exact;
    // Checked only after the exact look-up has failed, which keeps the common case at a single
    // system call.
    if (!is_dir(drive)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
    }
    if (comps.size() < 2)
        return drive;
    const std::string& last = comps.back();
    std::string key;
    // The key leaves out the last name, so all files of one folder share an entry. For C:,
    // WINDOWS, system32, a.dll it is the drive folder followed by "\WINDOWS\system32". A path
    // directly below the drive has no key and bypasses the cache.
    if (comps.size() > 2) {
        key = drive;
        for (size_t i = 1; i + 1 < comps.size(); ++i) {
            key += '\\';
            key += comps[i];
        }
        std::string folder;
        if (path_cache_find(key, folder)) {
            std::string next = folder + "/" + last;
            if (exists(next, found))
                return next;
            // The cached folder is still there, so only the last name needs a scan. Without a
            // match the name is returned as written, which lets a caller create it in the right
            // folder.
            if (is_dir(folder)) {
                std::string match = find_ignoring_case(folder, last);
                return match.empty() ? next : folder + "/" + match;
            }
            path_cache_drop(key); // gone: walk again
        }
    }
    // Must be read before the walk starts. If the layer creates, deletes or renames something
    // during the walk, the number changes and path_cache_store drops the result, which may already
    // be outdated.
    uint64_t generation = path_cache_generation();
    std::string cur = drive;
    bool resolving = true;
    for (size_t i = 1; i < comps.size(); ++i) {
        // On reaching the last component, cur is the complete host folder of the key. It is stored
        // only if every folder up to here was found, so a guessed spelling of a missing folder
        // does not enter the cache.
        if (i + 1 == comps.size() && resolving && !key.empty())
            path_cache_store(key, cur, generation);
        std::string next = cur + "/" + comps[i];
        // The caller's look-up is passed for the last component only; otherwise it would receive
        // the metadata of a parent folder.
        if (resolving && !exists(next, i + 1 == comps.size() ? found : nullptr)) {
            std::string match = find_ignoring_case(cur, comps[i]);
            // Nothing can exist below a missing component, so the rest is appended as written
            // without further disk access.
            if (match.empty())
                resolving = false;
            else
                next = cur + "/" + match;
        }
        cur = std::move(next);
    }
    return cur;
}

} // namespace

// Compares code point by code point without building folded copies. Both strings must end
// together, so a prefix is not equal.
bool name_iequal(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size())
        if (fold_cp(next_cp(a, i)) != fold_cp(next_cp(b, j)))
            return false;
    return i == a.size() && j == b.size();
}

std::string name_fold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size())
        append_utf8(out, fold_cp(next_cp(s, i)));
    return out;
}

std::string drive_folder(char letter) {
    // Drive folders have lower-case names on the host, where case can matter, so "C" and "c" both
    // lead to "drives/c".
    return machine_root() + "/drives/" + std::string(1, lower(letter));
}

std::string present_drives() {
    std::string out;
    for (char c = 'a'; c <= 'z'; ++c)
        if (is_dir(drive_folder(c)))
            out += upper(c);
    return out;
}

bool fs_redirection_active() {
    // Redirection concerns only a 32-bit process on a 64-bit machine, and a thread can switch it
    // off for itself.
    return !t_redirection_off && !process_is_64bit() && machine_is_64bit();
}

std::vector<std::string> split_windows_path(const std::string& full) {
    std::vector<std::string> comps;
    size_t start = 0;
    while (start <= full.size()) {
        size_t end = full.find('\\', start);
        if (end == std::string::npos)
            end = full.size();
        // Empty pieces are dropped, so doubled and trailing backslashes vanish: "C:\a\\b\" gives
        // C:, a and b.
        if (end > start)
            comps.push_back(full.substr(start, end - start));
        start = end + 1;
    }
    return comps;
}

bool full_windows_path(const std::string& in_path, std::string& out) {
    std::string p = in_path;
    for (char& c : p)
        if (c == '/')
            c = '\\';
    if (p.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // Both prefixes are four characters long and are simply removed; what follows is normalised
    // like any other path. The slashes were converted above, so "//?/" is recognised too.
    if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\??\\", 0) == 0) {
        p.erase(0, 4);
        if (p.size() >= 4 && name_iequal(p.substr(0, 4), "UNC\\")) {
            SetLastError(ERROR_BAD_NETPATH);
            return false;
        }
    } else if (p.rfind("\\\\", 0) == 0) {
        SetLastError(ERROR_BAD_NETPATH);
        return false;
    }
    std::string base; // "X:" plus components to start from
    std::string rest;
    if (p.size() >= 2 && p[1] == ':' && is_letter(p[0])) {
        std::string drive = std::string(1, upper(p[0])) + ":";
        rest = p.substr(2);
        if (!rest.empty() && rest[0] == '\\') {
            base = drive;
        } else {
            std::string cur = current_directory();
            // Only one current folder is kept, not one per drive. With C:\Games current, "C:a.txt"
            // becomes C:\Games\a.txt, but "D:a.txt" becomes D:\a.txt.
            base = name_iequal(cur.substr(0, 2), drive) ? cur : drive;
        }
    } else if (p[0] == '\\') {
        // A path with a leading backslash starts at the root of the current drive, so only the two
        // characters "X:" are taken over.
        base = current_directory().substr(0, 2);
        rest = p;
    } else {
        base = current_directory();
        rest = p;
    }
    // Remembered here because the split loses it; host_path needs the final backslash to tell
    // "name\" from "name".
    bool trailing = !rest.empty() && rest.back() == '\\';
    std::vector<std::string> comps = split_windows_path(base);
    std::string drive = comps.empty() ? std::string("C:") : comps[0];
    if (!comps.empty())
        comps.erase(comps.begin());
    for (std::string& c : split_windows_path(rest)) {
        if (c == ".")
            continue;
        if (c == "..") {
            // At the root there is nothing left to remove, so "C:\..\a" stays on the drive as
            // "C:\a".
            if (!comps.empty())
                comps.pop_back();
            continue;
        }
        // Windows drops trailing dots and spaces of a name.
        while (!c.empty() && (c.back() == '.' || c.back() == ' '))
            c.pop_back();
        // A name made only of dots and spaces, such as "...", is empty by now and is skipped.
        if (c.empty())
            continue;
        comps.push_back(std::move(c));
    }
    out = drive + "\\";
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i)
            out += '\\';
        out += comps[i];
    }
    if (trailing && !comps.empty())
        out += '\\';
    if (out.size() > kMaxPathW) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

bool host_path(const std::string& windows, std::string& out_host) {
    return host_path(windows, out_host, nullptr);
}

bool host_path(const std::string& windows, std::string& out_host, struct stat* found_st,
               struct timespec* born) {
    // Gives look.st a valid target even when the caller wants no metadata, so the resets below
    // need no null check.
    struct stat unused;
    LookUp look{found_st ? found_st : &unused, born};
    const LookUp* found = found_st ? &look : nullptr;
    // A mode of 0 tells the caller that no look-up was handed over. It stays 0 when the name was
    // found only by a folder scan, so the caller must then stat the path itself.
    look.st->st_mode = 0;
    if (born)
        born->tv_nsec = -1;
    try {
        std::string full;
        if (!full_windows_path(windows, full))
            return false;
        std::vector<std::string> comps = split_windows_path(full);
        // Starts after the drive, whose colon would be refused.
        for (size_t i = 1; i < comps.size(); ++i)
            for (unsigned char c : comps[i])
                if (bad_name_char(c)) {
                    SetLastError(ERROR_INVALID_NAME);
                    return false;
                }
        char letter = comps[0][0];
        std::string cur = drive_folder(letter);
        // The rewrite comes before the resolution, so the cache key holds SysWOW64 and redirected
        // look-ups do not share entries with real System32 ones.
        if (upper(letter) == 'C' && comps.size() >= 3 && name_iequal(comps[1], "Windows") &&
            name_iequal(comps[2], "System32") && !redirection_exempt(comps) &&
            fs_redirection_active())
            comps[2] = "SysWOW64";
        cur = resolve_components(cur, comps, found);
        if (cur.empty())
            return false;
        // The drive root ends in a backslash as well but has only one component, so the drive
        // folder gets no slash.
        if (full.back() == '\\' && comps.size() > 1) {
            cur += '/';
            look.st->st_mode = 0; // "name/" is no look-up of the name alone
            if (born)
                born->tv_nsec = -1;
        }
        out_host = std::move(cur);
        return true;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool host_path_a(LPCSTR windows, std::string& out_host, struct stat* found, struct timespec* born) {
    // Reset here as well, because the checks below can return before host_path does it.
    if (found)
        found->st_mode = 0;
    if (born)
        born->tv_nsec = -1;
    if (!windows) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // Scans at most one character past the limit, enough to recognise a name that is too long
    // without reading it to its end.
    size_t n = strnlen(windows, kMaxPathA + 1);
    if (n > kMaxPathA) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    try {
        return host_path(acp_to_utf8(std::string_view(windows, n)), out_host, found, born);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool host_path_w(LPCWSTR windows, std::string& out_host, struct stat* found) {
    if (found)
        found->st_mode = 0;
    if (!windows) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    size_t n = 0;
    while (windows[n] && n <= kMaxPathW)
        ++n;
    if (n > kMaxPathW) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    try {
        return host_path(utf16_to_utf8(windows, static_cast<ptrdiff_t>(n)), out_host, found);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

std::string windows_path(const std::string& host) {
    std::string p = host;
    if (p.empty() || p[0] != '/') {
        char buf[PATH_MAX];
        std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
        p = cwd + (cwd == "/" ? "" : "/") + p;
    }
    // Literal prefix under a drive folder first (C: before the others), then the resolved one.
    std::string order = "c";
    // Stops at y: Z is left out because it stands for the whole host file system and is the
    // fallback at the end.
    for (char c = 'a'; c <= 'y'; ++c)
        if (c != 'c')
            order += c;
    std::string root = machine_root();
    std::string rest;
    for (char c : order) {
        std::string folder = root + "/drives/" + c;
        if (below(p, folder, rest))
            return join_windows(c, rest);
    }
    std::string rp = real(p);
    // For a new file only the folder can be resolved, and the last name is put back afterwards: if
    // "/mnt/x" links to "/data/x", "/mnt/x/new.txt" becomes "/data/x/new.txt".
    if (rp.empty()) { // missing file: resolve its folder
        size_t slash = p.rfind('/');
        std::string parent = real(slash == 0 ? "/" : p.substr(0, slash));
        if (!parent.empty())
            rp = (parent == "/" ? "" : parent) + p.substr(slash);
    }
    if (!rp.empty()) {
        for (char c : order) {
            std::string folder = real(root + "/drives/" + c);
            // A drive folder that links to the host root would claim every path, so it is passed
            // over.
            if (folder.empty() || folder == "/")
                continue;
            if (below(rp, folder, rest))
                return join_windows(c, rest);
        }
    }
    below(p, "/", rest);
    return join_windows('z', rest);
}

std::string current_directory() {
    CurrentDir& c = cwd_state();
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.set && c.root == machine_root())
            return c.path;
    }
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf))
        return "C:\\";
    return windows_path(buf);
}

bool set_current_directory(const std::string& windows) {
    std::string full, host;
    if (!full_windows_path(windows, full) || !host_path(full, host))
        return false;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
        // Searching from the second-last character skips a trailing slash. For "/r/drives/c/a/b/"
        // the parent is "/r/drives/c/a"; if that exists only the last name is missing, else the
        // path to it is.
        std::string parent = host.substr(0, host.find_last_of('/', host.size() - 2));
        SetLastError(is_dir(parent) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    while (full.size() > 3 && full.back() == '\\')
        full.pop_back();
    // The stored value changes only after chdir has succeeded, so a failure leaves the previous
    // folder in force.
    if (chdir(host.c_str()) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    CurrentDir& c = cwd_state();
    std::lock_guard<std::mutex> g(c.lock);
    c.set = true;
    c.root = machine_root();
    c.path = full;
    return true;
}

} // namespace winlayer

using namespace winlayer;

// Per-thread switch consulted by host_path.
WL_API BOOL WINAPI Wow64DisableWow64FsRedirection(PVOID* oldValue) {
    if (!oldValue) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process_is_64bit() || !machine_is_64bit()) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    *oldValue = reinterpret_cast<PVOID>(static_cast<uintptr_t>(t_redirection_off ? 1 : 0));
    // Set after the old state has been saved, so calls can nest: the first saves 0 and the second
    // 1. Reverting with 1 keeps redirection off, and reverting with 0 turns it on again.
    t_redirection_off = true;
    return TRUE;
}

// Restores the per-thread switch saved by Wow64DisableWow64FsRedirection.
WL_API BOOL WINAPI Wow64RevertWow64FsRedirection(PVOID oldValue) {
    if (process_is_64bit() || !machine_is_64bit()) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    t_redirection_off = oldValue != nullptr;
    return TRUE;
}

namespace {

// Copies UTF-8 text as ANSI into a caller's buffer with the usual answer: the length without
// the zero when it fits, else the size needed including the zero.
DWORD copy_out_a(const std::string& utf8, LPSTR buf, DWORD size) {
    std::string a = utf8_to_acp(utf8);
    // The zero must fit too. "C:\Windows" has 10 characters: a size of 10 returns 11 and writes
    // nothing, while a size of 11 copies it and returns 10.
    if (!buf || size <= a.size())
        return static_cast<DWORD>(a.size() + 1);
    memcpy(buf, a.c_str(), a.size() + 1);
    return static_cast<DWORD>(a.size());
}

// Sizes and results count UTF-16 units, not bytes; only the memcpy multiplies by the unit size.
DWORD copy_out_w(const std::string& utf8, LPWSTR buf, DWORD size) {
    std::u16string w = utf8_to_utf16(utf8);
    if (!buf || size <= w.size())
        return static_cast<DWORD>(w.size() + 1);
    memcpy(buf, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(w.size());
}

} // namespace

// The layer's current folder (set by SetCurrentDirectory, else the Windows form of getcwd).
WL_API DWORD WINAPI GetCurrentDirectoryA(DWORD size, LPSTR buf) {
    try {
        return copy_out_a(current_directory(), buf, size);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

WL_API DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buf) { // as GetCurrentDirectoryA
    try {
        return copy_out_w(current_directory(), buf, size);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

// Checks the folder, chdir()s into it and keeps its Windows form.
WL_API BOOL WINAPI SetCurrentDirectoryA(LPCSTR path) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (strnlen(path, kMaxPathA + 1) > kMaxPathA) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    try {
        return set_current_directory(acp_to_utf8(path)) ? TRUE : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path) { // as SetCurrentDirectoryA
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        return set_current_directory(utf16_to_utf8(path)) ? TRUE : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

namespace {

// GetFullPathName's answer: the length, or the size needed; *part at the last name.
template <class Ch>
DWORD full_path_out(const std::basic_string<Ch>& full, Ch* buf, DWORD size, Ch** part) {
    if (!buf || size <= full.size()) {
        if (part)
            *part = nullptr;
        return static_cast<DWORD>(full.size() + 1);
    }
    memcpy(buf, full.c_str(), (full.size() + 1) * sizeof(Ch));
    if (part) {
        // The pointer goes into the caller's buffer, not into the temporary string. A path ending
        // in a backslash has no last name and gives null.
        size_t slash = full.find_last_of(static_cast<Ch>('\\'));
        *part = (slash == std::basic_string<Ch>::npos || slash + 1 == full.size())
                    ? nullptr
                    : buf + slash + 1;
    }
    return static_cast<DWORD>(full.size());
}

UINT fixed_dir_a(const char* path, LPSTR buf, UINT size) {
    size_t n = strlen(path);
    if (!buf || size <= n)
        return static_cast<UINT>(n + 1);
    memcpy(buf, path, n + 1);
    return static_cast<UINT>(n);
}

UINT fixed_dir_w(const char* path, LPWSTR buf, UINT size) {
    size_t n = strlen(path);
    if (!buf || size <= n)
        return static_cast<UINT>(n + 1);
    // Widening byte by byte is enough because the fixed paths are ASCII; the loop includes the
    // final zero.
    for (size_t i = 0; i <= n; ++i)
        buf[i] = static_cast<WCHAR>(path[i]);
    return static_cast<UINT>(n);
}

constexpr const char* kWindowsDir = "C:\\Windows";
// Also given to 32-bit programs; the switch to SysWOW64 happens when host_path translates a path.
constexpr const char* kSystemDir = "C:\\Windows\\System32";
constexpr const char* kWow64Dir = "C:\\Windows\\SysWOW64";

} // namespace

// Pure text normalisation against the current folder (no host look-up).
WL_API DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buf, LPSTR* part) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    if (strnlen(name, kMaxPathA + 1) > kMaxPathA) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    try {
        std::string full;
        // full_windows_path has already set the last error, so only the 0 is returned.
        if (!full_windows_path(acp_to_utf8(name), full))
            return 0;
        return full_path_out(utf8_to_acp(full), buf, size, part);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

WL_API DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buf, LPWSTR* part) { // as A
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    try {
        std::string full;
        if (!full_windows_path(utf16_to_utf8(name), full))
            return 0;
        // Converted before measuring, because the answer counts UTF-16 units and the UTF-8 length
        // can differ.
        std::u16string w = utf8_to_utf16(full);
        return full_path_out(w, buf, size, part);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

// Fixed folders of the simulated system drive (drives/c/Windows...).
WL_API UINT WINAPI GetWindowsDirectoryA(LPSTR buf, UINT size) {
    return fixed_dir_a(kWindowsDir, buf, size);
}
WL_API UINT WINAPI GetWindowsDirectoryW(LPWSTR buf, UINT size) {
    return fixed_dir_w(kWindowsDir, buf, size);
}
WL_API UINT WINAPI GetSystemWindowsDirectoryA(LPSTR buf, UINT size) { // as GetWindowsDirectoryA
    return fixed_dir_a(kWindowsDir, buf, size);
}
WL_API UINT WINAPI GetSystemDirectoryA(LPSTR buf, UINT size) {
    return fixed_dir_a(kSystemDir, buf, size);
}
WL_API UINT WINAPI GetSystemDirectoryW(LPWSTR buf, UINT size) {
    return fixed_dir_w(kSystemDir, buf, size);
}
// C:\Windows\SysWOW64 on a 64-bit machine; a 32-bit machine has none (120).
WL_API UINT WINAPI GetSystemWow64DirectoryA(LPSTR buf, UINT size) {
    if (!machine_is_64bit()) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return 0;
    }
    return fixed_dir_a(kWow64Dir, buf, size);
}
