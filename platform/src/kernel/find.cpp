// Folder searches (FindFirstFile/FindNextFile over a readdir snapshot with Windows wildcards)
// and the short/long name queries (short names equal long names here).
#include "core/guard.h"
#include "fileobj.h"

#include "paths.h"
#include "core/textconv.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace winlayer {
namespace {

// One matched directory entry, read when the search starts; later calls convert it to the caller's
// record without going back to the disk.
struct FindEntry {
    std::string name; // UTF-8
    DWORD attributes;
    FILETIME created, accessed, written;
    uint64_t size;
};

// State behind a search handle. The entries are complete and in their final order before the
// handle exists, so files created or deleted afterwards don't change what the search returns.
class FindObject : public KObject {
public:
    ObjKind kind() const override { return ObjKind::Find; }
    std::vector<FindEntry> entries;
    // Index of the entry to try next; it also moves past entries that were skipped because their
    // name is too long.
    size_t next = 0;
};

// Windows wildcard match on folded names: '*' any run, '?' one character ("*.*" is all).
bool wild_match(const std::string& pat, const std::string& name) {
    // star is the position of the last '*' seen in the pattern and mark is where the text after
    // its run is currently tried. For "*.txt" on "a.b.txt", the '.' at index 1 matches but 'b' is
    // not 't', so the match restarts from mark until ".txt" lines up at index 3.
    size_t p = 0, n = 0, star = std::string::npos, mark = 0;
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = n;
        } else if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
            // Other characters compare byte by byte, but '?' must step over continuation bytes
            // too: for a two-byte character n moves by two while p moves by one.
            if (pat[p] == '?') // one whole UTF-8 character
                while (n + 1 < name.size() &&
                       (static_cast<unsigned char>(name[n + 1]) & 0xC0) == 0x80)
                    ++n;
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            // Let the last '*' swallow one more byte and retry the pattern after it. Earlier stars
            // need no retry, since a longer run for the last one covers the same cases.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && (pat[p] == '*' || (pat[p] == '.' && p + 1 == pat.size())))
        ++p;
    return p == pat.size();
}

bool has_wildcards(const std::string& s) {
    return s.find_first_of("*?") != std::string::npos;
}

// One statx below the listed folder's descriptor (and the stored attributes where the entry
// can carry them); an entry that cannot be read (a dangling link) is a plain empty file.
FindEntry make_entry(int dirfd, const std::string& name, const std::string& host) {
    // These defaults stand when file_facts fails, so the name is still listed. The initialisers
    // are positional and must follow the field order of FindEntry.
    FindEntry e{name, FILE_ATTRIBUTE_NORMAL, {}, {}, {}, 0};
    FileFacts facts;
    if (file_facts(dirfd, name.c_str(), host, facts)) {
        e.attributes = facts.attributes;
        e.created = facts.created;
        e.accessed = facts.accessed;
        e.written = facts.written;
        e.size = facts.size;
    }
    return e;
}

// Builds the search: the folder of the pattern translated, its entries matched against the last
// part.
std::shared_ptr<FindObject> start_search(const std::string& pattern_utf8) {
    std::string pattern = pattern_utf8;
    for (char& c : pattern)
        if (c == '/')
            c = '\\';
    size_t slash = pattern.find_last_of('\\');
    // A bare pattern such as "*.txt" searches the current folder, ".".
    std::string folder(1, '.'), part(pattern);
    if (slash != std::string::npos) {
        // The separator stays with the folder, so "C:\*.txt" gives "C:\" and "*.txt", whereas
        // "C:*.txt" below gives "C:" without a root.
        folder.assign(pattern, 0, slash + 1);
        part.assign(pattern, slash + 1, std::string::npos);
    } else if (pattern.size() >= 2 && pattern[1] == ':') {
        folder.assign(pattern, 0, 2);
        part.assign(pattern, 2, std::string::npos);
    }
    // Reached for an empty pattern, a bare "C:" and any pattern ending in a separator: there is no
    // last part to match.
    if (part.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::string full, host;
    if (!full_windows_path(folder, full))
        return nullptr;
    // The folder without its separator, so that the translation's lstat of it can serve.
    while (full.size() > 3 && full.back() == '\\')
        full.pop_back();
    struct stat st;
    if (!host_path(full, host, &st))
        return nullptr;
    // A link's own mode would fail the folder test, so stat follows it and a link to a folder can
    // be searched. A mode of 0 counts as no result and is asked for again; if stat fails too, 0
    // makes the test below report the path as not found.
    if ((st.st_mode == 0 || S_ISLNK(st.st_mode)) && stat(host.c_str(), &st) != 0)
        st.st_mode = 0;
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    // A path with a single component is the drive itself, whose listing leaves out "." and "..".
    bool drive_root = split_windows_path(full).size() == 1;
    // wild_match takes the dot in "*.*" literally and would miss a name like "README", hence the
    // replacement. Folding here and on each name below is what makes the match ignore case.
    std::string fpat = name_fold(part == "*.*" ? std::string("*") : part);
    auto find = std::make_shared<FindObject>();
    DIR* d = opendir(host.c_str());
    if (!d) {
        SetLastError(errno_to_error(errno, host));
        return nullptr;
    }
    // Dot entries are kept apart so that they come first even when a name such as "!a" would sort
    // before them.
    std::vector<FindEntry> dots, names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        bool dot = name == "." || name == "..";
        if (dot && drive_root)
            continue;
        std::string fname = name_fold(name);
        // A pattern without wildcards still scans the whole folder, because the host may store the
        // name in another case; several entries differing only in case can all match.
        if (has_wildcards(fpat) ? !wild_match(fpat, fname) : fname != fpat)
            continue;
        (dot ? dots : names).push_back(make_entry(dirfd(d), name, host + "/" + name));
    }
    closedir(d);
    std::sort(dots.begin(), dots.end(),
              [](const FindEntry& a, const FindEntry& b) { return a.name < b.name; });
    // readdir gives no useful order, so sorting by folded name makes the listing predictable.
    std::sort(names.begin(), names.end(), [](const FindEntry& a, const FindEntry& b) {
        return name_fold(a.name) < name_fold(b.name);
    });
    find->entries = std::move(dots);
    find->entries.insert(find->entries.end(), names.begin(), names.end());
    // A search that is returned therefore holds at least one entry, which first() relies on for
    // its error code.
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return find;
}

template <class Data> void fill_common(const FindEntry& e, Data* d) {
    d->dwFileAttributes = e.attributes;
    d->ftCreationTime = e.created;
    d->ftLastAccessTime = e.accessed;
    d->ftLastWriteTime = e.written;
    // The size is split into two 32-bit halves: 5368709120 bytes become high 1 and low 1073741824.
    d->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    d->nFileSizeLow = static_cast<DWORD>(e.size);
    d->dwReserved0 = d->dwReserved1 = 0;
    d->cAlternateFileName[0] = 0;
}

// Next entry whose name fits the record; false at the end (18).
bool next_a(FindObject& f, WIN32_FIND_DATAA* d) {
    while (f.next < f.entries.size()) {
        // The index advances before the length check, so a skipped name is not tried again.
        const FindEntry& e = f.entries[f.next++];
        std::string a = utf8_to_acp(e.name);
        // cFileName holds MAX_PATH characters including the terminator, so the longest name that
        // fits is one less.
        if (a.size() >= MAX_PATH)
            continue;
        fill_common(e, d);
        memcpy(d->cFileName, a.c_str(), a.size() + 1);
        return true;
    }
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
}

// Works as next_a, but the limit counts UTF-16 units instead of code page bytes, so the two can
// skip different names. memcpy needs the length in bytes, hence the sizeof factor.
bool next_w(FindObject& f, WIN32_FIND_DATAW* d) {
    while (f.next < f.entries.size()) {
        const FindEntry& e = f.entries[f.next++];
        std::u16string w = utf8_to_utf16(e.name);
        if (w.size() >= MAX_PATH)
            continue;
        fill_common(e, d);
        memcpy(d->cFileName, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
        return true;
    }
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
}

// Shared body of both FindFirstFile variants; next is next_a or next_w and decides the record
// type. The first entry is consumed here, so the handle starts out pointing at the second.
template <class Data, class Next> HANDLE first(const std::string& pattern, Data* data, Next next) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto f = start_search(pattern);
    if (!f)
        return INVALID_HANDLE_VALUE;
    // Fails only when every matched name was too long; the "no more files" code is then replaced,
    // as a first call reports that nothing was found.
    if (!next(*f, data)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return handle_insert(std::move(f));
}

// Short and long names are the name as given once the file is known to exist.
DWORD same_name(LPCSTR in, LPSTR buf, DWORD size) {
    std::string host;
    if (!in) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!host_path_a(in, host))
        return 0;
    struct stat st;
    // stat follows links, so a dangling link counts as missing.
    if (stat(host.c_str(), &st) != 0) {
        SetLastError(errno_to_error(errno, host));
        return 0;
    }
    size_t n = strlen(in);
    // The two results count differently: for "C:\a.txt" (8 characters) a size of 8 returns 9, the
    // room needed with the terminator, while a size of 9 copies the name and returns 8.
    if (!buf || size <= n)
        return static_cast<DWORD>(n + 1);
    // memmove, because a caller may pass the same buffer as input and output.
    memmove(buf, in, n + 1);
    return static_cast<DWORD>(n);
}

} // namespace
} // namespace winlayer

using namespace winlayer;

// opendir/readdir snapshot of the pattern's folder; names matched ignoring case.
WL_API HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    return guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        if (!pattern) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // strnlen stops one past the limit, so an overlong or unterminated pattern is not read
        // further than needed to reject it.
        if (strnlen(pattern, kMaxPathA + 1) > kMaxPathA) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        return first(acp_to_utf8(pattern), data, next_a);
    });
}

WL_API HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) { // as FindFirstFileA
    return guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        if (!pattern) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        return first(utf16_to_utf8(pattern), data, next_w);
    });
}

// Names are stored as UTF-8 and converted per call, so this also works on a handle from
// FindFirstFileW, and both variants advance the same index.
WL_API BOOL WINAPI FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) { // next entry of the snapshot
    return guarded(FALSE, [&]() -> BOOL {
        auto f = handle_get<FindObject>(h, ObjKind::Find);
        if (!f)
            return FALSE;
        if (!data) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return next_a(*f, data) ? TRUE : FALSE;
    });
}

WL_API BOOL WINAPI FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) { // next entry of the snapshot
    return guarded(FALSE, [&]() -> BOOL {
        auto f = handle_get<FindObject>(h, ObjKind::Find);
        if (!f)
            return FALSE;
        if (!data) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return next_w(*f, data) ? TRUE : FALSE;
    });
}

WL_API BOOL WINAPI FindClose(HANDLE h) { // drops the snapshot
    // The kind is checked before removal so that a handle to some other object is not closed
    // through this call.
    if (!handle_get<FindObject>(h, ObjKind::Find))
        return FALSE;
    handle_remove(h);
    return TRUE;
}

// stat(2) for existence; the short name is the long one.
WL_API DWORD WINAPI GetShortPathNameA(LPCSTR longPath, LPSTR buf, DWORD size) {
    return guarded(static_cast<DWORD>(0), [&] { return same_name(longPath, buf, size); });
}

WL_API DWORD WINAPI GetLongPathNameA(LPCSTR shortPath, LPSTR buf,
                                     DWORD size) { // as GetShortPathNameA
    return guarded(static_cast<DWORD>(0), [&] { return same_name(shortPath, buf, size); });
}
