// Personal store files: a zip archive unpacked into a private working folder, packed back
// through a temporary file and a rename when it changed.
#include "pst_store.h"

#include "mailstore.h"

#include "platform/win32.h"

#include <glib.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace mailstore {

namespace {

// NewWorkFolder puts the process number right after this prefix and SweepStaleFolders reads it
// from there, so both must change together.
constexpr char kWorkPrefix[] = "kpst-";
constexpr size_t kMaxRelative = 1024;

// Discarding closes an archive without writing anything, which suits the archive that Unpack only
// reads.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Keeps a failure from being returned as 0, which the callers take for success.
uint32_t LastErrorOr(uint32_t fallback) {
    DWORD e = GetLastError();
    return e ? uint32_t(e) : fallback;
}

// The whole file, at most `limit` bytes.
uint32_t ReadBounded(const std::string& path, std::string& out, uint64_t limit) {
    out.clear();
    // Sharing deletion lets another process rename or remove the file while it is being read here.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return LastErrorOr(ERROR_FILE_NOT_FOUND);
    uint32_t error = 0;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || size.QuadPart < 0)
        error = LastErrorOr(ERROR_READ_FAULT);
    else if (uint64_t(size.QuadPart) > limit)
        error = kErrorFileTooLarge;
    // Space is reserved after the limit check, so an oversized file allocates nothing. A file that
    // grows meanwhile is read up to the size first reported.
    if (!error) {
        out.resize(size_t(size.QuadPart));
        size_t have = 0;
        while (have < out.size()) {
            DWORD got = 0;
            // Pieces of at most 1 GiB keep the count within a DWORD when the file is larger than
            // that.
            DWORD want = DWORD(std::min<size_t>(out.size() - have, 1u << 30));
            if (!ReadFile(h, out.data() + have, want, &got, nullptr)) {
                error = LastErrorOr(ERROR_READ_FAULT);
                break;
            }
            if (got == 0)
                break;
            have += got;
        }
        out.resize(have); // a file that shrank meanwhile is read as it is now
    }
    CloseHandle(h);
    return error;
}

// One part of a member name: a plain file or folder name.
bool PlainPart(const std::string& part) {
    // Names come from the archive and are joined to the working folder, so ".." would lead out of
    // it. An empty part, as in "a//b" or "/a", is refused as well.
    if (part.empty() || part == "." || part == ".." || part.size() > 255)
        return false;
    // A backslash would add a level that the split at '/' did not see, and a colon could name a
    // drive. The control character test comes first because strchr would also find the terminating
    // zero.
    for (char c : part)
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\\:*?\"<>|", c))
            return false;
    return true;
}

// A member name ("a/b/c.eml", "a/" for a folder) as a relative Windows path; false when any
// part is not plain.
bool RelativeOf(const char* name, std::string& relative, bool& folder) {
    // "a/b/c.eml" becomes "a\b\c.eml" with folder false; "a/" becomes "a" with folder true; "/"
    // leaves nothing after the cut and is refused.
    std::string n = name ? name : "";
    folder = !n.empty() && n.back() == '/';
    if (folder)
        n.pop_back();
    if (n.empty() || n.size() > kMaxRelative)
        return false;
    relative.clear();
    size_t start = 0;
    for (;;) {
        size_t end = n.find('/', start);
        // The last part has no '/' behind it, so npos is passed on as the length and takes the
        // rest of the name.
        std::string part = n.substr(start, end == std::string::npos ? end : end - start);
        if (!PlainPart(part))
            return false;
        relative += (relative.empty() ? "" : "\\") + part;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Works byte by byte and serves the comparison of names in Unpack; the files themselves keep their
// spelling.
std::string Lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Makes every folder of `relative` below `root` (the last part too when `all`).
bool MakeFolders(const std::string& root, const std::string& relative, bool all) {
    // Goes from the top down, since CreateDirectory makes one level at a time. For "a\b\c" it
    // makes "a" and "a\b", and "a\b\c" only when all is set.
    size_t at = 0;
    for (;;) {
        size_t slash = relative.find('\\', at);
        if (slash == std::string::npos && !all)
            return true;
        std::string path = root + "\\" + relative.substr(0, slash);
        // A folder that exists already is fine: several members share their parents, and a folder
        // may be listed after a file in it.
        if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
        if (slash == std::string::npos)
            return true;
        at = slash + 1;
    }
}

bool WriteNew(const std::string& path, const std::string& bytes) {
    // CREATE_NEW refuses an existing file, so one member cannot overwrite another.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    bool ok = bytes.empty() || (WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr) &&
                                put == bytes.size());
    CloseHandle(h);
    return ok;
}

std::string Digest(const std::string& bytes) {
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = hex ? hex : "";
    g_free(hex);
    // The leading "f" keeps a file's digest from being empty, even if no checksum could be made:
    // in a snapshot an empty text stands for a folder.
    return "f" + out;
}

// Removes a folder and everything below it.
void RemoveTree(const std::string& path) {
    // Contents go before the folder because RemoveDirectory takes only empty ones. Failures are
    // not reported; what cannot be deleted stays.
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string child = path + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(child);
            else
                DeleteFileA(child.c_str());
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    RemoveDirectoryA(path.c_str());
}

// Whether the process of a name's number is gone.
bool OwnerGone(const char* number) {
    unsigned long pid = 0;
    // Reading stops at the first character that is not a digit, so "1234-1-5f" and "1234.tmp" both
    // give 1234. Names without a number and those of this process do not count as gone, so its own
    // open stores are left alone.
    if (std::sscanf(number, "%lu", &pid) != 1 || !pid || pid == GetCurrentProcessId())
        return false;
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!p)
        return true;
    // A process handle is signalled when the process ends, so a timeout after a wait of zero means
    // it still runs.
    bool running = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    CloseHandle(p);
    return !running;
}

// Temporary files "<store>.<pid>.tmp" of writers that are gone (killed before their rename).
void SweepStaleTemps(const std::string& file) {
    size_t slash = file.find_last_of('\\');
    std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((file + ".*.tmp").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return;
    // For "C:\d\s.pst" this is 10 - 5 + 1 = 6, the length of "s.pst."; in "s.pst.1234.tmp" the
    // number then starts at offset 6.
    const size_t base = file.size() - folder.size() + 1; // "<name>." before the number
    do {
        std::string name = found.cFileName;
        // The length test asks for at least one character between the prefix and ".tmp" and keeps
        // the offset inside the name.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name.size() > base + 4 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0 && OwnerGone(name.c_str() + base))
            DeleteFileA((folder + name).c_str());
    } while (FindNextFileA(find, &found));
    FindClose(find);
}

// Working folders of processes that are gone (killed while a store was open).
void SweepStaleFolders(const std::string& temp) {
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((temp + kWorkPrefix + "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        // Skips the prefix so that OwnerGone starts at the process number.
        if (OwnerGone(found.cFileName + std::strlen(kWorkPrefix)))
            RemoveTree(temp + found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
}

// A new private folder in the temporary folder.
std::string NewWorkFolder() {
    char temp[MAX_PATH + 1] = {};
    DWORD n = GetTempPathA(sizeof temp, temp);
    // A result above MAX_PATH is the size that would be needed, not a path that was written.
    if (n == 0 || n > MAX_PATH)
        return {};
    std::string base = temp;
    if (base.back() != '\\')
        base += '\\';
    // Clearing old folders here means that each new working folder first removes those left by
    // ended processes.
    SweepStaleFolders(base);
    static std::atomic<unsigned> counter{0};
    for (int tries = 0; tries < 100; ++tries) {
        char name[64];
        // The process number must come first for OwnerGone. The counter separates stores opened by
        // this process, and the tick count helps to avoid a folder left under a reused process
        // number.
        std::snprintf(name, sizeof name, "%s%lu-%u-%lx", kWorkPrefix,
                      (unsigned long)GetCurrentProcessId(), ++counter,
                      (unsigned long)GetTickCount());
        std::string folder = base + name;
        if (CreateDirectoryA(folder.c_str(), nullptr))
            return folder;
        // Another name helps only when this one is taken; other errors end the attempts at once.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return {};
    }
    return {};
}

// Unpacks the archive in `bytes` below `root`.
uint32_t Unpack(const std::string& bytes, const std::string& root) {
    if (bytes.empty())
        return kErrorFileCorrupt; // an empty file is no archive, not an empty store
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: bytes must live until the archive is closed, which
    // holds since archive is a local of this function.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // ZIP_CHECKCONS adds consistency checks on opening, so a damaged archive is more likely to be
    // refused before anything is unpacked.
    ZipPtr archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!archive) {
        // A failed open does not take over the source, so it is freed here; after a successful
        // open the archive owns it.
        zip_source_free(source);
        return kErrorFileCorrupt;
    }
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0)
        return kErrorFileCorrupt;
    if (uint64_t(count) > kMaxStoreEntries)
        return kErrorFileTooLarge;
    std::map<std::string, bool> seen; // lower-case names: the layer's names ignore case
    uint64_t total = 0;
    std::string content;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // Name and size must both be known, since the path and the limits below depend on them.
        if (zip_stat_index(archive.get(), zip_uint64_t(i), 0, &st) != 0 ||
            !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
            return kErrorFileCorrupt;
        std::string relative;
        bool folder = false;
        if (!RelativeOf(st.name, relative, folder))
            return kErrorFileCorrupt;
        // "A.eml" and "a.eml" get the same key and make the archive corrupt, as does one name used
        // for both a file and a folder.
        auto [at, fresh] = seen.emplace(Lower(relative), folder);
        if (!fresh) {
            if (folder && at->second)
                continue; // a folder named twice
            return kErrorFileCorrupt;
        }
        if (folder) {
            if (!MakeFolders(root, relative, true))
                return LastErrorOr(ERROR_CANNOT_MAKE);
            continue;
        }
        // The size is checked alone first so that the sum cannot wrap around for a huge claimed
        // value.
        if (st.size > kMaxStoreContent || total + st.size > kMaxStoreContent)
            return kErrorFileTooLarge;
        total += st.size;
        zip_file_t* member = zip_fopen_index(archive.get(), zip_uint64_t(i), 0);
        if (!member)
            return kErrorFileCorrupt;
        // Read in pieces as far as one byte past what the member claims (memory follows what
        // is really there; a member longer than its record is corrupt).
        content.clear();
        char piece[65536];
        zip_int64_t n = 0;
        // For a claimed size of 10 at most 11 bytes are read: the eleventh ends the loop and shows
        // that the member is too long. With a claimed size of 0 one byte is still asked for.
        while (content.size() <= st.size &&
               (n = zip_fread(member, piece,
                              std::min<uint64_t>(sizeof piece, st.size + 1 - content.size()))) > 0)
            content.append(piece, size_t(n));
        int closed = zip_fclose(member);
        // A read error leaves n negative, and a short or long member fails the size comparison, so
        // nothing is written from either.
        bool whole = n >= 0 && closed == 0 && content.size() == st.size;
        if (!whole)
            return kErrorFileCorrupt;
        // Parents are made here because an archive may list files without listing their folders.
        if (!MakeFolders(root, relative, false) || !WriteNew(root + "\\" + relative, content))
            return LastErrorOr(ERROR_WRITE_FAULT);
    }
    return 0;
}

// Writes `bytes` over `path` through a temporary file of this process ("<path>.<pid>.tmp", which
// a later open removes when its process is gone).
uint32_t ReplaceFile(const std::string& path, const std::string& bytes) {
    char suffix[48];
    // SweepStaleTemps looks for exactly this form, the process number between two dots and "tmp".
    std::snprintf(suffix, sizeof suffix, ".%lu.tmp", (unsigned long)GetCurrentProcessId());
    return ReplaceFileContent(path, bytes, suffix, true);
}

} // namespace

// Destroying an open store drops its changes; packing them back takes a call of Close.
PstStore::~PstStore() {
    RemoveFolder();
}

void PstStore::RemoveFolder() {
    if (!folder_.empty())
        RemoveTree(folder_);
    folder_.clear();
}

// Leaves either an unpacked folder with its snapshot or, on any error, no folder, in which case
// Close does nothing and returns 0. A store still open from before is dropped without being saved.
uint32_t PstStore::Open(const std::string& storeFile) {
    RemoveFolder();
    opened_.clear();
    rewritten_ = false;
    file_ = storeFile;
    SweepStaleTemps(file_);
    std::string bytes;
    if (uint32_t e = ReadBounded(file_, bytes, kMaxStoreFile))
        return e;
    // Taken from the same bytes that are unpacked, so Close can tell whether the store file was
    // changed by someone else since.
    fileDigest_ = Digest(bytes);
    folder_ = NewWorkFolder();
    if (folder_.empty())
        return LastErrorOr(ERROR_CANNOT_MAKE);
    uint32_t e = Unpack(bytes, folder_);
    // The snapshot comes from the folder and not from the archive's list, so folders made on the
    // way are in it and do not look like changes at Close.
    if (!e && !TakeSnapshot(opened_))
        e = LastErrorOr(ERROR_READ_FAULT);
    if (e)
        RemoveFolder();
    return e;
}

// Walks the tree with a list of folders still to visit. Paths are relative to the working folder,
// and one unreadable file or folder fails the whole snapshot, since a gap would look like a
// deletion.
bool PstStore::TakeSnapshot(Snapshot& out) const {
    out.clear();
    std::vector<std::string> pending{""};
    std::string bytes;
    while (!pending.empty()) {
        std::string relative = pending.back();
        pending.pop_back();
        std::string path = relative.empty() ? folder_ : folder_ + "\\" + relative;
        WIN32_FIND_DATAA found{};
        HANDLE find = FindFirstFileA((path + "\\*").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE)
            return false;
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..")
                continue;
            std::string child = relative.empty() ? name : relative + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // Folders are recorded too, so adding or removing an empty one counts as a change.
                out[child] = "";
                pending.push_back(child);
            } else if (ReadBounded(folder_ + "\\" + child, bytes, kMaxStoreContent) == 0) {
                out[child] = Digest(bytes);
            } else {
                FindClose(find);
                return false;
            }
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    return true;
}

uint32_t PstStore::Pack(const Snapshot& now, std::string& archive) const {
    archive.clear();
    zip_error_t error;
    zip_error_init(&error);
    // A buffer source that starts empty lets libzip build the archive in memory; the store file is
    // not touched here.
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!target) {
        zip_error_fini(&error);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    zip_source_keep(target); // read back after the archive is closed
    zip_t* z = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (!z) {
        // Two references are held at this point, the first one and the one from zip_source_keep,
        // because the failed open took neither.
        zip_source_free(target);
        zip_source_free(target);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    uint32_t result = 0;
    for (const auto& [relative, digest] : now) {
        std::string name = relative;
        // Zip names separate with '/', the reverse of what RelativeOf does when unpacking.
        for (char& c : name)
            if (c == '\\')
                c = '/';
        if (digest.empty()) {
            if (zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
                result = ERROR_WRITE_FAULT;
        } else {
            std::string bytes;
            if (uint32_t e = ReadBounded(folder_ + "\\" + relative, bytes, kMaxStoreContent)) {
                result = e;
            } else {
                // libzip reads the data during zip_close, after bytes is gone, so each file needs
                // a copy that lives on. One byte is asked for an empty file because malloc(0) may
                // return null.
                void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
                if (!copy) {
                    result = ERROR_NOT_ENOUGH_MEMORY;
                } else {
                    std::memcpy(copy, bytes.data(), bytes.size());
                    // The final 1 hands the copy to libzip, which frees it with the source; it is
                    // freed by hand only when no source was made.
                    zip_source_t* s = zip_source_buffer(z, copy, bytes.size(), 1);
                    if (!s) {
                        std::free(copy);
                        result = ERROR_NOT_ENOUGH_MEMORY;
                    } else if (zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
                        // The archive takes the source only when adding succeeds, so a failure
                        // leaves it to be freed here.
                        zip_source_free(s);
                        result = ERROR_WRITE_FAULT;
                    }
                }
            }
        }
        if (result)
            break;
    }
    // After an earlier error zip_close is not called. A failed zip_close leaves the archive open,
    // so zip_discard ends it in both cases, and the kept reference is then released separately.
    if (result || zip_close(z) != 0) {
        zip_discard(z);
        zip_source_free(target);
        return result ? result : ERROR_WRITE_FAULT;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    // The archive gave up its reference on closing; the kept one makes the finished bytes readable
    // here.
    if (zip_source_stat(target, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        zip_source_open(target) == 0) {
        archive.resize(size_t(st.size));
        zip_int64_t got = zip_source_read(target, archive.data(), archive.size());
        zip_source_close(target);
        // A short read counts as a failure, so that a cut archive does not replace the store.
        if (got < 0 || uint64_t(got) != st.size)
            result = ERROR_WRITE_FAULT;
    } else {
        result = ERROR_WRITE_FAULT;
    }
    zip_source_free(target);
    return result;
}

// Packs only when the folder differs from the snapshot taken by Open, so a store that was merely
// read leaves its file untouched.
uint32_t PstStore::Close() {
    rewritten_ = false;
    if (folder_.empty())
        return 0;
    Snapshot now;
    uint32_t result = 0;
    if (!TakeSnapshot(now)) {
        result = LastErrorOr(ERROR_READ_FAULT);
    } else if (now != opened_) {
        std::string archive, current;
        // The file is read again before packing: if it is missing, unreadable or no longer the one
        // opened, it is not overwritten.
        if (ReadBounded(file_, current, kMaxStoreFile) != 0 || Digest(current) != fileDigest_)
            result = kErrorFileCheckedOut;
        else if ((result = Pack(now, archive)) == 0 && (result = ReplaceFile(file_, archive)) == 0)
            rewritten_ = true;
    }
    // The folder goes whatever the result, so a second Close finds nothing open and returns 0.
    RemoveFolder();
    return result;
}

} // namespace mailstore
