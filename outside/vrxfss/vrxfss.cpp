// File-scanning library: folder walks over the Windows layer's find functions, zip archives
// written with stored members; the container searches it does not take apart end at once.
#include "vrxfss.h"

#include "family.h"
#include "mailstore.h"
#include "platform/win32.h"
#include "vfile.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <vector>

#include <zlib.h>

namespace {

// Serves the exported scanning calls over separate handle tables for scanners, folder walks,
// packed walks, MIME walks and archives. A caller makes a scanner first, opens a walk with a First
// call, steps with Next and ends with Close. Folder walks find their entries step by step, while
// packed and MIME walks build all their elements in the First call and Next only hands them out.
// Outcomes go back through the return value, the walk status and the scanner's last error. The
// control object declared here is asked first by many exports and can answer in their place.
standin::Controls g_controls;

// The mutex guards the settings and the last error of one handle; the walks have no lock of their
// own.
struct Scanner {
    std::mutex mu;
    std::map<int, int> ints;
    // Item 2 is the list of excluded extensions, item 4 that of excluded paths. FSSFindFirstDir
    // copies both into the walk, so a later change does not touch a walk under way.
    std::map<int, std::string> texts;
    // A success does not reset it, so it means something only right after a call that failed.
    int last_error = 0;
};

vrx::Handles<Scanner> g_handles;

// Returns the error it stores, so that an export can end with "return fail(...)". It takes the
// mutex itself: a caller that already holds s.mu would deadlock.
int fail(Scanner& s, int error) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.last_error = error;
    return error;
}

// Lowers the case byte by byte, for comparing and sorting only; names given to callers keep their
// spelling. The cast is needed because tolower is undefined for negative char values.
std::string fold(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Entry {
    std::string name;
    bool folder;
};

// Entries of a folder, folded-name order; "." and ".." left out.
std::vector<Entry> list(const std::string& folder, unsigned mask) {
    // A folder that cannot be opened gives an empty list, the same as an empty folder, so the walk
    // just passes on.
    std::vector<Entry> out;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    do {
        std::string n = data.cFileName;
        if (n == "." || n == "..")
            continue;
        // Without the directory bit in the mask, subfolders never enter the list and so are never
        // walked into.
        bool is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (is_folder && !(mask & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        // Hidden and system entries only when the mask asks for them.
        DWORD special = data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        // For example, a hidden file (0x2) with mask 0x20 leaves 0x2 here and is skipped; with
        // mask 0x27 nothing is left and it stays.
        if (special & ~mask)
            continue;
        out.push_back({n, is_folder});
    } while (FindNextFileA(h, &data));
    FindClose(h);
    // The sorted order makes walks repeatable, which a start point relies on: what comes before it
    // must be the same as last time.
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return fold(a.name) < fold(b.name); });
    return out;
}

// Entries the walk leaves out: folders and files named by the excluded-path list (text 4; the
// path itself or anything below it, never a longer name that merely starts with it) and files
// whose extension is in the excluded-extension list (text 2).
struct Exclusions {
    std::vector<std::string> paths;      // folded, without a trailing backslash
    std::vector<std::string> extensions; // folded, without the dot

    // A folder that is excluded is never entered, so its content needs no test of its own. Reading
    // p[e.size()] is within bounds because p is longer than e at that point.
    bool excludes(const std::string& path, bool folder) const {
        std::string p = fold(path);
        for (const std::string& e : paths)
            if (p == e ||
                (p.size() > e.size() && p.compare(0, e.size(), e) == 0 && p[e.size()] == '\\'))
                return true;
        if (folder)
            return false;
        // The dot must come after the last backslash: in "c:\a.b\readme" it belongs to the folder,
        // and the file has no extension.
        size_t slash = p.find_last_of('\\'), dot = p.find_last_of('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            return false;
        // Only the text after the last dot counts, so "x.tar.gz" is compared as "gz".
        std::string ext = p.substr(dot + 1);
        return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
    }
};

// Members of a double-NUL list of `size` bytes (or one text when size is 0).
std::vector<std::string> members(const std::string& list) {
    // The bytes "a", NUL, "b", NUL, NUL give "a" and "b". An empty text gives no members.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find('\0', at);
        // A last member without a closing NUL still counts, which is also how a plain text becomes
        // a single member.
        if (end == std::string::npos)
            end = list.size();
        // An empty member is the second NUL that ends the list; what follows it is ignored.
        if (end == at)
            break;
        out.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A depth-first walk kept as a stack of folder lists. Each list is read once, when its folder is
// entered, so later changes in that folder do not show in the walk.
struct Walk {
    struct Level {
        std::string folder;
        std::vector<Entry> entries;
        size_t next = 0;
    };
    unsigned mask = 0;
    FssProgress progress = nullptr;
    void* context = nullptr;
    // The first level is the start folder, the last one the folder the walk stands in.
    std::vector<Level> levels;
    // The divisor of the percentages, taken before exclusions are applied; excluded entries of the
    // start folder are therefore reported as done too.
    size_t top_count = 0;
    // Callers are given a pointer into this text, so it stays valid only until the next step or
    // the close.
    std::string current;
    bool current_folder = false;
    // Set at the end or after a stop by the callback, and never reset.
    bool ended = false;

    bool top_file_pending = false; // a file of the start folder was the last entry
    Exclusions excluded;

    // Moves to the next entry; false at the end (or when the progress callback stops it).
    bool advance() {
        // A file counts as done only when the caller asks for the next entry, so its progress is
        // reported here and not when it was returned.
        if (top_file_pending) {
            top_file_pending = false;
            if (!report())
                return false;
        }
        while (!levels.empty()) {
            Level& l = levels.back();
            if (l.next >= l.entries.size()) {
                // Back at one level means that a subfolder of the start folder has been walked
                // completely, and only that is reported. Leaving the start folder itself reports
                // nothing.
                bool child = levels.size() > 1;
                levels.pop_back();
                if (child && levels.size() == 1 && !report())
                    return false;
                continue;
            }
            // The index moves on first, so that this level continues after the entry once a folder
            // pushed below is done. l must not be used after that push, which may move the levels.
            const Entry e = l.entries[l.next++];
            std::string path = l.folder + "\\" + e.name;
            if (excluded.excludes(path, e.folder)) {
                // Left-out entries of the start folder still count as done, so the percentage can
                // reach 100; deeper ones report nothing.
                if (levels.size() == 1 && !report())
                    return false;
                continue;
            }
            current = path;
            current_folder = e.folder;
            // The folder itself is returned now; its list, pushed on top, makes the next call go
            // on inside it.
            if (e.folder)
                levels.push_back({current, list(current, mask), 0});
            else if (levels.size() == 1)
                top_file_pending = true;
            return true;
        }
        return false;
    }
    // Share of the start folder's entries done so far, to the progress callback.
    bool report() {
        // An empty start folder has a count of 0, which must not reach the division below.
        if (!progress || top_count == 0 || levels.empty())
            return true;
        // With four entries and the third one done this is 3 * 100 / 4 = 75; the result is rounded
        // down.
        unsigned pct = unsigned(levels[0].next * 100 / top_count);
        if (progress(pct, context) == 0) {
            ended = true;
            return false;
        }
        return true;
    }
};

// The table takes ownership of a walk when it is added; the raw pointer serves the caller as its
// handle until the close.
vrx::Handles<Walk> g_walks;

// A caller may pass no state; the status is then dropped.
void set_status(FssWalkState* state, uint32_t status) {
    if (state)
        state->status = status;
}

// A container search that yields nothing here.
void* no_members(void* handle, void** walk, FssWalkState* state, const char* name) {
    // An answer from the gate ends the call at once: the handle is not looked up, and walk and
    // state stay as the caller left them.
    if (auto r = vrx::gate<void*>(g_controls, name, nullptr))
        return *r;
    auto s = g_handles.find(handle);
    // Null when a Next export calls this, as it has no walk to give back.
    if (walk)
        *walk = nullptr;
    set_status(state, 1);
    if (s)
        fail(*s, 3);
    g_controls.record(name, "");
    return nullptr;
}

// No walk object exists for these kinds, so there is nothing to free; only the handle is checked.
int close_nothing(void* handle, const char* name) {
    g_controls.enter(name);
    return g_handles.find(handle) ? 0 : 3;
}

// The answer of exports without an implementation: 50, returned and kept as last error, or 3
// without a known handle.
int not_here(void* handle, const char* name) {
    if (auto r = vrx::gate<int>(g_controls, name, 3))
        return *r;
    auto s = g_handles.find(handle);
    if (!s)
        return 3;
    g_controls.record(name, "");
    return fail(*s, 50);
}

// Zip archive under construction: members written at once, the directory at the close.
struct Archive {
    // Borrowed from the caller, who must keep the file open until the archive is closed.
    vrx::VirtualFile* file;
    struct Member {
        // What the central directory repeats about each member; offset is the position of its
        // local header.
        std::string name;
        uint32_t crc, size, offset;
    };
    std::vector<Member> members;
    // Bytes written so far, and so the offset of the next member. It starts at 0 because
    // FSSArchiveCreate empties the file.
    uint64_t at = 0;
};

vrx::Handles<Archive> g_archives;

// zlib takes its length as uInt, so the data goes in by pieces of at most 1 GiB: 2.5 GiB takes
// three rounds. Empty data gives 0.
uint32_t crc32(const std::string& data) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (size_t at = 0; at < data.size();) {
        uInt n = static_cast<uInt>(std::min<size_t>(data.size() - at, 1u << 30));
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), n);
        at += n;
    }
    return static_cast<uint32_t>(crc);
}

// Lowest byte first, as zip requires: 0x04034b50 in 4 bytes becomes 50 4b 03 04.
void le(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s += char((v >> (8 * i)) & 0xff);
}

// A short write counts as failure and leaves the position as it was.
bool emit(Archive& a, const std::string& bytes) {
    if (a.file->write(bytes.data(), bytes.size()) != int64_t(bytes.size()))
        return false;
    a.at += bytes.size();
    return true;
}

} // namespace

extern "C" {

void* FSSInitializeFileScanningSubsystem(void* reserved, int flags) {
    if (auto r = vrx::gate<void*>(g_controls, "FSSInitializeFileScanningSubsystem", nullptr))
        return *r;
    g_controls.record("FSSInitializeFileScanningSubsystem",
                      vrx::word(reserved) + " " + std::to_string(flags));
    // Exceptions must not leave an extern "C" export, so a failed allocation becomes a null
    // handle.
    try {
        return g_handles.add(std::make_unique<Scanner>());
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Drops the scanner only. Walks and archives sit in their own tables and their close calls need a
// known handle, so they have to be closed first.
void FSSFreeFileScanningSubsystem(void* handle) {
    g_controls.enter("FSSFreeFileScanningSubsystem");
    g_handles.remove(handle);
}

int FSSSetConfigInt(void* handle, int item, int value) {
    if (auto r = vrx::gate<int>(g_controls, "FSSSetConfigInt", 3))
        return *r;
    auto s = g_handles.find(handle);
    if (!s)
        return 3;
    g_controls.record("FSSSetConfigInt", std::to_string(item) + " " + std::to_string(value));
    std::lock_guard<std::mutex> lock(s->mu);
    s->ints[item] = value;
    return 0;
}

int FSSSetConfigString(void* handle, int item, const char* text, int size) {
    if (auto r = vrx::gate<int>(g_controls, "FSSSetConfigString", 3))
        return *r;
    auto s = g_handles.find(handle);
    if (!s || !text)
        return 3;
    // A list is recorded only up to its first NUL, as text is added here as a C string.
    g_controls.record("FSSSetConfigString", std::to_string(item) + " " + text);
    std::lock_guard<std::mutex> lock(s->mu);
    // Lists come with their size (members and the closing NUL); a plain text without one.
    s->texts[item] = size > 0 ? std::string(text, size_t(size)) : std::string(text);
    return 0;
}

// An unknown handle also gives 3, the number that stands for a bad argument or an ended walk on a
// known one.
int FSSGetLastError(void* handle) {
    g_controls.enter("FSSGetLastError");
    auto s = g_handles.find(handle);
    if (!s)
        return 3;
    std::lock_guard<std::mutex> lock(s->mu);
    return s->last_error;
}

// Item 1 is the kind of the entry last returned: 2 a folder, 1 a file. 0 means no answer (unknown
// handle, walk or item) and sets no last error.
int FSSGetInfoInt(void* handle, void* walk, int item, int sub) {
    if (auto r = vrx::gate<int>(g_controls, "FSSGetInfoInt", 0))
        return *r;
    auto w = g_walks.find(walk);
    if (!g_handles.find(handle) || !w)
        return 0;
    g_controls.record("FSSGetInfoInt", std::to_string(item) + " " + std::to_string(sub));
    if (item == 1)
        return w->current_folder ? 2 : 1;
    return 0;
}

int FSSGetInfoString(void* handle, void* walk, int item, char* buffer, int size) {
    if (auto r = vrx::gate<int>(g_controls, "FSSGetInfoString", 3))
        return *r;
    auto s = g_handles.find(handle);
    auto w = g_walks.find(walk);
    if (!s || !w || !buffer || size <= 0)
        return 3;
    if (item != 1)
        return fail(*s, 3);
    // The NUL must fit too: "C:\Tree\sub" has 11 characters and needs 12 bytes. A smaller buffer
    // gets an empty text and error 1, never a cut path.
    if (w->current.size() + 1 > size_t(size)) {
        buffer[0] = 0;
        return fail(*s, 1);
    }
    std::memcpy(buffer, w->current.c_str(), w->current.size() + 1);
    return 0;
}

// Checks the folder and the start point, builds the walk with a copy of the exclusions, and moves
// it to its first entry. walk is filled only when there is an entry to return; otherwise it stays
// null and nothing needs closing.
const char* FSSFindFirstDir(void* handle, const char* pattern, void** walk,
                            const FssStartPoint* start, unsigned mask, FssProgress progress,
                            void* context, FssWalkState* state) {
    if (auto r = vrx::gate<const char*>(g_controls, "FSSFindFirstDir", nullptr))
        return *r;
    auto s = g_handles.find(handle);
    if (walk)
        *walk = nullptr;
    if (!s)
        return nullptr;
    if (!pattern || !walk) {
        set_status(state, 1);
        fail(*s, 3);
        return nullptr;
    }
    std::string p = pattern;
    g_controls.record(
        "FSSFindFirstDir",
        p + " " + std::to_string(mask) +
            (start && start->path ? std::string(" from ") + start->path : std::string()));
    try {
        // Only the folder part of the pattern is used: "C:\Tree\*.*" walks "C:\Tree". Text without
        // a backslash is taken as the folder itself.
        size_t slash = p.find_last_of('\\');
        std::string folder = slash == std::string::npos ? p : p.substr(0, slash);
        DWORD attrs = GetFileAttributesA(folder.c_str());
        std::string resume = start && start->path ? start->path : "";
        // The walk makes its paths without a trailing backslash, so one on the start point would
        // never match.
        while (!resume.empty() && resume.back() == '\\')
            resume.pop_back();
        // Only a start point inside the walked folder resumes; any other walks it all.
        if (fold(resume).rfind(fold(folder) + "\\", 0) != 0)
            resume.clear();
        // A missing folder or start point is refused with status 1 and error 5 before a walk
        // exists, so the caller can tell it from a walk without entries, which gives 3.
        if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
            (!resume.empty() && GetFileAttributesA(resume.c_str()) == INVALID_FILE_ATTRIBUTES)) {
            set_status(state, 1);
            fail(*s, 5);
            return nullptr;
        }
        auto w = std::make_unique<Walk>();
        {
            // Held only while the lists are copied. The block ends before fail() can be called
            // below, which takes the same mutex.
            std::lock_guard<std::mutex> lock(s->mu);
            for (std::string m : members(s->texts[4])) {
                // excludes() looks for the backslash right after the listed path, so the path
                // itself must not end in one. What is then empty is dropped, as it would match
                // every path that begins with a backslash.
                while (!m.empty() && m.back() == '\\')
                    m.pop_back();
                if (!m.empty())
                    w->excluded.paths.push_back(fold(m));
            }
            for (std::string m : members(s->texts[2])) {
                // ".exe" and "exe" are both accepted and kept as "exe", the form excludes()
                // compares with.
                if (!m.empty() && m[0] == '.')
                    m.erase(0, 1);
                w->excluded.extensions.push_back(fold(m));
            }
        }
        w->mask = mask;
        w->progress = progress;
        w->context = context;
        w->levels.push_back({folder, list(folder, mask), 0});
        w->top_count = w->levels[0].entries.size();
        // Puts the walk on its first entry, so that the loop for the start point and the return
        // below both work from current.
        bool found = w->advance();
        // Resume: skip every entry before the start point; the start point itself is walked.
        if (!resume.empty()) {
            // Skipped entries go through advance() as well, so the progress callback is called for
            // them and can stop the walk. A start point that the mask or the exclusions leave out
            // is never met, and the call ends with status 3.
            std::string target = fold(resume);
            while (found && fold(w->current) != target)
                found = w->advance();
        }
        if (!found) {
            set_status(state, 3);
            fail(*s, 3);
            return nullptr;
        }
        set_status(state, 0);
        // The table now owns the walk; the returned name points into it.
        Walk* raw = g_walks.add(std::move(w));
        *walk = raw;
        return raw->current.c_str();
    } catch (const std::exception&) {
        set_status(state, 1);
        fail(*s, 9);
        return nullptr;
    }
}

const char* FSSFindNextDir(void* handle, void* walk, FssWalkState* state) {
    if (auto r = vrx::gate<const char*>(g_controls, "FSSFindNextDir", nullptr))
        return *r;
    auto s = g_handles.find(handle);
    auto w = g_walks.find(walk);
    if (!s)
        return nullptr;
    if (!w) {
        set_status(state, 1);
        fail(*s, 3);
        return nullptr;
    }
    try {
        // ended is asked first, because after a stop by the callback the levels are still there
        // and another advance() would carry the walk on.
        if (w->ended || !w->advance()) {
            w->ended = true;
            set_status(state, 3);
            fail(*s, 3);
            return nullptr;
        }
    } catch (const std::exception&) {
        set_status(state, 1);
        return nullptr;
    }
    set_status(state, 0);
    return w->current.c_str();
}

// An unknown or already closed walk gives 3 here, whereas the packed and MIME closes answer 0.
int FSSFindCloseDir(void* handle, void* walk) {
    g_controls.enter("FSSFindCloseDir");
    if (!g_handles.find(handle))
        return 3;
    return g_walks.remove(walk) ? 0 : 3;
}

// Members of a zip archive: stored members as memory files named after the member, other
// members (compressed, encrypted) as empty files with status 4 (cannot be extracted). The
// walk owns its member files; they live until the walk is closed.
struct PackedWalk {
    // members and statuses run in step: the same index is the same member.
    std::vector<std::unique_ptr<vrx::VirtualFile>> members;
    std::vector<uint32_t> statuses;
    // Index of the member that the next call gives.
    size_t next = 0;
};

vrx::Handles<PackedWalk> g_packed;

// Reads a little-endian number from its highest byte down: 14 00 gives 20. The index is not
// checked, so the caller must know that at + bytes lies within the text.
uint32_t rd(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + size_t(i)]);
    return v;
}

// Largest member inflated (a guard against inflation bombs).
constexpr uint32_t kMaxInflated = uint32_t(1) << 30;

// A deflated member of `expected` bytes whose CRC-32 is `crc`; false when it does not inflate
// to exactly that.
bool inflate_member(const char* data, size_t size, uint32_t expected, uint32_t crc,
                    std::string& out) {
    // The size comes from the archive's header, so it is checked before memory of that size is
    // taken.
    if (expected > kMaxInflated)
        return false;
    out.assign(expected, '\0');
    // Raw deflate, as in zip members, which is what the negative window bits ask for.
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The output has room for exactly the recorded size, so one call suffices. A longer stream
    // does not reach its end here, and a shorter one shows in total_out.
    int r = inflate(&z, Z_FINISH);
    bool whole = r == Z_STREAM_END && z.total_out == expected;
    // Runs on success and failure alike, since zlib's state has to be released in both cases.
    inflateEnd(&z);
    return whole && crc32(out) == crc;
}

// Takes the local headers of a zip archive apart; false when the content is no zip. Stored
// and deflated members are given (status 0); others, and members that do not unpack to
// their recorded size and CRC, come as empty files with status 4.
bool take_apart(const std::string& zip, const std::string& container, PackedWalk& walk) {
    size_t at = 0;
    // The fixed header of 30 bytes must be there before its fields are read. The signature of the
    // central directory differs, so the loop ends where the members do.
    while (at + 30 <= zip.size() && rd(zip, at, 4) == 0x04034b50) {
        uint32_t flags = rd(zip, at + 6, 2), method = rd(zip, at + 8, 2);
        uint32_t crc = rd(zip, at + 14, 4), size = rd(zip, at + 18, 4);
        uint32_t full = rd(zip, at + 22, 4);
        uint32_t name_len = rd(zip, at + 26, 2), extra_len = rd(zip, at + 28, 2);
        // For the first member "inner/a.com" without extra data this is 0 + 30 + 11 = 41.
        size_t data = at + 30 + name_len + extra_len;
        // data is compared first, so the subtraction cannot wrap around. Members collected before
        // a break are kept.
        if ((flags & 0x8) || data > zip.size() || size > zip.size() - data)
            break; // sizes after the data, or cut short: the walk ends here
        std::string name = zip.substr(at + 30, name_len);
        // Bit 0 of the flags marks encryption. From here on stored means that the content can be
        // given; a member that inflates correctly sets it as well.
        bool stored = method == 0 && !(flags & 1);
        std::string inflated;
        if (method == 8 && !(flags & 1) &&
            inflate_member(zip.data() + data, size, full, crc, inflated))
            stored = true;
        auto f = !stored       ? vrx::open_memory(nullptr, 0)
                 : method == 8 ? vrx::open_memory(inflated.data(), inflated.size())
                               : vrx::open_memory(zip.data() + data, size);
        // Paths inside an archive are shown with backslashes. A name without one makes
        // find_last_of return npos, and npos + 1 is 0, so the whole name is the display name.
        std::string shown = name;
        std::replace(shown.begin(), shown.end(), '/', '\\');
        f->info_text[vrx::kInfoDisplayName] = shown.substr(shown.find_last_of('\\') + 1);
        f->info_text[vrx::kInfoFullPath] = container + "[\\" + shown + "]";
        walk.members.push_back(std::move(f));
        walk.statuses.push_back(stored ? 0 : 4);
        at = data + size;
    }
    // A zip without members counts as no zip, and the caller then tries the content as a cookie
    // list.
    return !walk.members.empty();
}

extern "C++" {
// Splits a text into fields at tabs.
std::vector<std::string> tab_fields(const std::string& line) {
    // Empty fields are kept, so n tabs give n + 1 fields and the positions stay right: an empty
    // cookie name is still field 5. An empty text gives one empty field.
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t end = line.find('\t', at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return out;
        at = end + 1;
    }
}

// The cookies of a Netscape-format cookie list, one memory file per line of seven tab-separated
// fields (domain, sub-domains, path, secure, expiry, name, value); comments, blank and
// malformed lines give none. Each element names its list (a disk file) and its line, so that a
// clean can take that line out. False when no line is a cookie.
bool split_cookie_list(const std::string& text, const std::string& container,
                       const std::string& disk, PackedWalk& walk) {
    constexpr size_t kMaxLine = 8192;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Moves past the line before the checks below, so that each of their jumps still goes
        // forward.
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // body loses the marker and is used for the fields; line keeps it, as the element must
        // name the line the way it stands in the list.
        std::string body = line;
        // This test comes before the one for comments, since a marked cookie also begins with '#'.
        // The marker has 10 characters.
        if (body.rfind("#HttpOnly_", 0) == 0)
            body = body.substr(10);
        else if (body.empty() || body[0] == '#')
            continue;
        // Content that is no zip ends up here whatever it is, so lines that are overlong or hold a
        // NUL are passed over.
        if (line.size() > kMaxLine || line.find('\0') != std::string::npos)
            continue;
        std::vector<std::string> fields = tab_fields(body);
        // Fields 0 and 5 are the domain and the name. The value may be empty.
        if (fields.size() != 7 || fields[0].empty() || fields[5].empty())
            continue;
        auto f = vrx::open_memory(line.data(), line.size());
        f->info_text[vrx::kInfoDisplayName] = fields[5];
        f->info_text[vrx::kInfoFullPath] = container + "[\\" + fields[0] + "\\" + fields[5] + "]";
        // A file without a path has no list to name, so its elements carry neither the list nor
        // the line.
        if (!disk.empty()) {
            f->info_text[vrx::kInfoCookieList] = disk;
            f->info_text[vrx::kInfoCookieLine] = line;
        }
        walk.members.push_back(std::move(f));
        walk.statuses.push_back(0);
    }
    return !walk.members.empty();
}

// The name a member's path is made under: the full path given to the file, else its own path.
std::string container_name(const vrx::VirtualFile& f) {
    // Members of members chain their paths: "C:\a.zip[\b.zip]" gives "C:\a.zip[\b.zip][\c.txt]".
    auto it = f.info_text.find(vrx::kInfoFullPath);
    return it != f.info_text.end() ? it->second : f.path;
}
} // extern "C++"

// One step of a walk of `walks` (the FSSFindNext exports): the next entry, or null with error 3
// at the end of the walk or for a walk or handle that is not known.
extern "C++" template <class Steps>
void* next_entry(const char* name, vrx::Handles<Steps>& walks, void* handle, void* walk,
                 FssWalkState* state, void* (*entry)(Steps&, FssWalkState*)) {
    if (auto r = vrx::gate<void*>(g_controls, name, nullptr))
        return *r;
    auto s = g_handles.find(handle);
    auto w = walks.find(walk);
    // Set to the end state first, so that each early return already reports it; entry() overwrites
    // it when there is an element.
    set_status(state, 1);
    if (!s || !w) {
        if (s)
            fail(*s, 3);
        return nullptr;
    }
    void* e = entry(*w, state);
    if (!e)
        fail(*s, 3);
    return e;
}

// Serves the First and the Next call alike. The status is read before the index moves on, so both
// belong to the same member. The walk keeps ownership of the file it returns.
void* packed_entry(PackedWalk& w, FssWalkState* state) {
    if (w.next >= w.members.size()) {
        set_status(state, 1);
        return nullptr;
    }
    set_status(state, w.statuses[w.next]);
    return w.members[w.next++].get();
}

// Makes the three exports of a container kind that is not taken apart: HTML becomes
// FSSFindFirstHTML, FSSFindNextHTML and FSSFindCloseHTML, each passing its own name to the
// helpers.
#define NO_MEMBERS(Kind)                                                                           \
    void* FSSFindFirst##Kind(void* handle, void*, void** walk, FssWalkState* state) {              \
        return no_members(handle, walk, state, "FSSFindFirst" #Kind);                              \
    }                                                                                              \
    void* FSSFindNext##Kind(void* handle, void*, FssWalkState* state) {                            \
        return no_members(handle, nullptr, state, "FSSFindNext" #Kind);                            \
    }                                                                                              \
    int FSSFindClose##Kind(void* handle, void*) {                                                  \
        return close_nothing(handle, "FSSFindClose" #Kind);                                        \
    }

void* FSSFindFirstPacked(void* handle, void* file, void** walk, FssWalkState* state) {
    if (auto r = vrx::gate<void*>(g_controls, "FSSFindFirstPacked", nullptr))
        return *r;
    auto s = g_handles.find(handle);
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    if (walk)
        *walk = nullptr;
    set_status(state, 1);
    if (!s)
        return nullptr;
    if (!f || !walk) {
        fail(*s, 3);
        return nullptr;
    }
    try {
        std::string content;
        auto w = std::make_unique<PackedWalk>();
        std::string container = container_name(*f);
        // The zip test goes first. When take_apart() answers false it has added nothing, so the
        // cookie split starts with an empty walk.
        if (!vrx::read_all(*f, content) || (!take_apart(content, container, *w) &&
                                            !split_cookie_list(content, container, f->path, *w))) {
            g_controls.record("FSSFindFirstPacked", "");
            fail(*s, 3);
            return nullptr;
        }
        g_controls.record("FSSFindFirstPacked",
                          container + " " + std::to_string(w->members.size()));
        // Taken before the walk is moved into the table, as w is empty afterwards; the object
        // itself stays the same.
        PackedWalk* raw = w.get();
        *walk = g_packed.add(std::move(w));
        return packed_entry(*raw, state);
    } catch (const std::exception&) {
        fail(*s, 9);
        return nullptr;
    }
}

void* FSSFindNextPacked(void* handle, void* walk, FssWalkState* state) {
    return next_entry("FSSFindNextPacked", g_packed, handle, walk, state, packed_entry);
}

// Frees the member files as well, so pointers from this walk are dead afterwards. A null or
// unknown walk gives 0.
int FSSFindClosePacked(void* handle, void* walk) {
    g_controls.enter("FSSFindClosePacked");
    if (!g_handles.find(handle))
        return 3;
    if (walk)
        g_packed.remove(walk);
    return 0;
}

// Parts of a MIME message: every leaf part, depth first, also inside embedded messages, as a
// memory file (display name the part's file name or "part<n>", full path
// "<message>[\<name>]"). The walk keeps the parsed message: a part marked with FSSMIMEReplace
// is left out of it, and a part whose memory file was written keeps its new content; when the
// walk is closed after either, the message is written back into its file (a disk file through
// a temporary file and a rename).
namespace {

// Both limits end the collecting quietly: parts deeper than 32 levels or beyond 4096 are not
// given, but they stay in the message when it is written back.
constexpr int kMimeDepthLimit = 32;
constexpr size_t kMimePartLimit = 4096;

struct MimeWalk {
    struct Part {
        // Both pointers are borrowed from the message's tree and hold only as long as the walk
        // keeps its reference to the message.
        GMimeObject* holder; // the multipart that holds it, or null
        GMimePart* part;
        std::unique_ptr<vrx::VirtualFile> file;
        bool removed = false;
    };
    // Borrowed too: the caller must keep the file open until the walk is closed, because the close
    // may write into it.
    vrx::VirtualFile* message_file = nullptr;
    GMimeMessage* message = nullptr;
    std::vector<Part> parts;
    size_t next = 0;
    ~MimeWalk() {
        if (message)
            g_object_unref(message);
    }
};

vrx::Handles<MimeWalk> g_mime;

// Goes down through multiparts and embedded messages and adds an element for each leaf part.
// holder is passed along so that a part can be removed from its multipart later.
void collect_parts(GMimeObject* object, GMimeObject* holder, int depth, MimeWalk& walk,
                   const std::string& container) {
    if (!object || depth > kMimeDepthLimit || walk.parts.size() >= kMimePartLimit)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            collect_parts(g_mime_multipart_get_part(multipart, i), object, depth + 1, walk,
                          container);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        // The body of an embedded message does not sit in a multipart, so it gets no holder;
        // leaving it out empties it instead.
        if (inner)
            collect_parts(g_mime_message_get_mime_part(inner), nullptr, depth + 1, walk, container);
        return;
    }
    if (!GMIME_IS_PART(object))
        return;
    GMimePart* part = GMIME_PART(object);
    std::string content = mailstore::PartContent(part);
    const char* file_name = g_mime_part_get_filename(part);
    // The number is the part's place among all parts, named ones included: a nameless third part
    // is "part3".
    std::string name = file_name && *file_name ? std::string(file_name)
                                               : "part" + std::to_string(walk.parts.size() + 1);
    // A backslash in the name would look like a folder level in the full path.
    std::replace(name.begin(), name.end(), '\\', '_');
    auto f = vrx::open_memory(content.data(), content.size());
    f->info_text[vrx::kInfoDisplayName] = name;
    f->info_text[vrx::kInfoFullPath] = container + "[\\" + name + "]";
    // The walk starts without the changed mark, so that write_back() takes up only what is written
    // to the part from here on.
    f->info_int.erase(vrx::kInfoChanged);
    walk.parts.push_back({holder, part, std::move(f)});
}

// The message a virtual file holds (a new reference), or null when it holds none.
GMimeMessage* parse_message(vrx::VirtualFile& f) {
    // The length is checked before the content is read, so an oversized file never gets into
    // memory.
    if (f.length() > int64_t(mailstore::kMaxMessage))
        return nullptr;
    std::string bytes;
    if (!vrx::read_all(f, bytes) || bytes.empty())
        return nullptr;
    mailstore::InitMime();
    return mailstore::Parse(bytes);
}

// Writes the message anew into its file; false when that fails.
bool write_back(MimeWalk& w) {
    // Works in two passes: the first brings rewritten content into the message and finds out
    // whether anything changed, the second takes out the removed parts.
    bool changed = false;
    for (MimeWalk::Part& p : w.parts) {
        // Removal wins: what was written to a removed part is not looked at.
        if (p.removed) {
            changed = true;
            continue;
        }
        auto it = p.file->info_int.find(vrx::kInfoChanged);
        if (it != p.file->info_int.end() && it->second) {
            std::string content;
            if (!vrx::read_all(*p.file, content))
                return false;
            mailstore::SetPartContent(p.part, content);
            changed = true;
        }
    }
    // Without a change the file is not touched, so it keeps its exact bytes instead of a newly
    // formatted message.
    if (!changed)
        return true;
    for (MimeWalk::Part& p : w.parts)
        if (p.removed) {
            // Removing gives up the multipart's reference, so p.part must not be used after it. A
            // part without a multipart is the body itself and can only be emptied.
            if (p.holder && GMIME_IS_MULTIPART(p.holder))
                g_mime_multipart_remove(GMIME_MULTIPART(p.holder), GMIME_OBJECT(p.part));
            else
                mailstore::SetPartContent(p.part, "");
        }
    std::string bytes = mailstore::Serialize(GMIME_OBJECT(w.message));
    vrx::VirtualFile& f = *w.message_file;
    // The rename puts a new file at the path while the open file still refers to the old one,
    // hence the reopen. The mark is set by hand because nothing was written through f itself.
    if (!f.path.empty() && std::string(f.kind()) == "DIS") {
        if (!f.writable() || !mailstore::WriteFileAtomic(f.path, bytes) || !f.reopen())
            return false;
        f.info_int[vrx::kInfoChanged] = 1;
        return true;
    }
    // The order matters: write from the start, then cut off what a longer old message leaves
    // behind. Each step runs only when the one before it succeeded.
    return f.writable() && f.seek(0, 0) == 0 &&
           f.write(bytes.data(), bytes.size()) == int64_t(bytes.size()) &&
           f.truncate(int64_t(bytes.size()));
}

void* mime_entry(MimeWalk& w, FssWalkState* state) {
    if (w.next >= w.parts.size()) {
        set_status(state, 1);
        return nullptr;
    }
    set_status(state, 0);
    return w.parts[w.next++].file.get();
}

} // namespace

void* FSSFindFirstMIME(void* handle, void* file, void** walk, FssWalkState* state) {
    if (auto r = vrx::gate<void*>(g_controls, "FSSFindFirstMIME", nullptr))
        return *r;
    auto s = g_handles.find(handle);
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    if (walk)
        *walk = nullptr;
    set_status(state, 1);
    if (!s)
        return nullptr;
    if (!f || !walk) {
        fail(*s, 3);
        return nullptr;
    }
    try {
        auto w = std::make_unique<MimeWalk>();
        w->message_file = f;
        // Null when the file holds no message; no parts are collected then, and the call ends
        // below with error 3 and a null walk.
        w->message = parse_message(*f);
        std::string container = container_name(*f);
        if (w->message)
            collect_parts(g_mime_message_get_mime_part(w->message), nullptr, 0, *w, container);
        g_controls.record("FSSFindFirstMIME", container + " " + std::to_string(w->parts.size()));
        if (w->parts.empty()) {
            fail(*s, 3);
            return nullptr;
        }
        MimeWalk* raw = w.get();
        *walk = g_mime.add(std::move(w));
        return mime_entry(*raw, state);
    } catch (const std::exception&) {
        fail(*s, 9);
        return nullptr;
    }
}

void* FSSFindNextMIME(void* handle, void* walk, FssWalkState* state) {
    return next_entry("FSSFindNextMIME", g_mime, handle, walk, state, mime_entry);
}

int FSSFindCloseMIME(void* handle, void* walk) {
    g_controls.enter("FSSFindCloseMIME");
    auto s = g_handles.find(handle);
    if (!s)
        return 3;
    auto w = g_mime.find(walk);
    // An unknown walk counts as closed and gives 0.
    if (!w)
        return 0;
    bool ok = false;
    // An exception leaves ok false and so ends as error 13, like a failed write.
    try {
        ok = write_back(*w);
    } catch (const std::exception&) {
    }
    // The walk goes even when writing back failed, so a close cannot be tried again and the
    // pending changes are lost.
    g_mime.remove(walk);
    return ok ? 0 : fail(*s, 13);
}

// FSSMIMEReplace (handle, walk, part): the part of the walk is left out of the message.
int FSSMIMEReplace(void* handle, void* walk, void* part, void*) {
    if (auto r = vrx::gate<int>(g_controls, "FSSMIMEReplace", 3))
        return *r;
    auto s = g_handles.find(handle);
    if (!s)
        return 3;
    auto w = g_mime.find(walk);
    if (!w)
        return fail(*s, 3);
    // The part is found by comparing pointers and is not read, so a pointer from elsewhere gives
    // error 5. Marking a part twice does no more than once.
    for (MimeWalk::Part& p : w->parts)
        if (p.file.get() == part) {
            p.removed = true;
            g_controls.record("FSSMIMEReplace",
                              p.file->info_text[vrx::kInfoDisplayName] + " removed");
            return 0;
        }
    return fail(*s, 5);
}

// FSSMIMERead item 2: the subject of the message in the file (UTF-8); 1 with last error 1
// when the buffer is too small, 5 when the file holds no message, 50 for other items.
int FSSMIMERead(void* handle, void* file, int item, char* buffer, int size) {
    // Done before all checks, so that each failure leaves an empty text.
    if (buffer && size > 0)
        buffer[0] = 0;
    // Comes before the gate because not_here() asks the gate itself; the other way round one call
    // would pass it twice.
    if (item != 2)
        return not_here(handle, "FSSMIMERead");
    if (auto r = vrx::gate<int>(g_controls, "FSSMIMERead", 3))
        return *r;
    auto s = g_handles.find(handle);
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    if (!s)
        return 3;
    if (!f || !buffer || size <= 0)
        return fail(*s, 3);
    try {
        GMimeMessage* m = parse_message(*f);
        if (!m)
            return fail(*s, 5);
        // The subject belongs to the message, so it is copied before the message is released. A
        // message without one gives an empty text.
        const char* subject = g_mime_message_get_subject(m);
        std::string text = subject ? subject : "";
        g_object_unref(m);
        if (text.size() + 1 > size_t(size))
            return fail(*s, 1);
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return 0;
    } catch (const std::exception&) {
        return fail(*s, 9);
    }
}

NO_MEMBERS(HTML)
NO_MEMBERS(MMS)
NO_MEMBERS(MM7)
NO_MEMBERS(ADS)
#undef NO_MEMBERS

int FSSFindFirstScan(void* handle, void*, void*, void*) {
    // The scan calls return a number and no element; 3 comes back in either case, but only a known
    // handle keeps it as last error.
    if (auto r = vrx::gate<int>(g_controls, "FSSFindFirstScan", 3))
        return *r;
    auto s = g_handles.find(handle);
    return s ? fail(*s, 3) : 3;
}

int FSSFindNextScan(void* handle, void*) {
    if (auto r = vrx::gate<int>(g_controls, "FSSFindNextScan", 3))
        return *r;
    auto s = g_handles.find(handle);
    return s ? fail(*s, 3) : 3;
}

void FSSFindCloseScan(void* handle, void*) {
    close_nothing(handle, "FSSFindCloseScan");
}

// Empties the buffer first, so that a caller who ignores the result still finds a terminated text.
int FSSMMSRead(void* handle, void*, int, char* buffer, int size) {
    if (buffer && size > 0)
        buffer[0] = 0;
    return not_here(handle, "FSSMMSRead");
}

// Not available as a call of its own; the content of a part is changed by writing to its memory
// file before the walk is closed.
int FSSMIMEContentReplace(void* handle, void*, void*) {
    return not_here(handle, "FSSMIMEContentReplace");
}
int FSSMMSContentReplace(void* handle, void*, void*) {
    return not_here(handle, "FSSMMSContentReplace");
}
int FSSMIMEInsertAlert(void* handle, void*, void*, void*) {
    return not_here(handle, "FSSMIMEInsertAlert");
}
int FSSMIMEInsertAlertEx(void* handle, void*, void*, void*, void*, void*, void*, void*) {
    return not_here(handle, "FSSMIMEInsertAlertEx");
}
int FSSMMSInsertAlertEx(void* handle, void*, void*, void*, void*, void*, void*, void*) {
    return not_here(handle, "FSSMMSInsertAlertEx");
}

int FSSArchiveCreate(void* handle, void* file, int a3, int a4, void** archive) {
    if (auto r = vrx::gate<int>(g_controls, "FSSArchiveCreate", 3))
        return *r;
    auto s = g_handles.find(handle);
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    if (!s)
        return 3;
    // Refused here because members are written straight into the file as they are added.
    if (!f || !archive || !f->writable())
        return fail(*s, 3);
    g_controls.record("FSSArchiveCreate",
                      f->path + " " + std::to_string(a3) + " " + std::to_string(a4));
    try {
        auto a = std::make_unique<Archive>();
        a->file = f;
        // Emptied first, so that position 0 of the file matches the archive's own count and the
        // recorded offsets are right.
        if (!f->truncate(0) || f->seek(0, 0) != 0)
            return fail(*s, 13);
        *archive = g_archives.add(std::move(a));
        return 0;
    } catch (const std::exception&) {
        return fail(*s, 9);
    }
}

// The option is recorded and has no effect on the archive; both handles must be known.
int FSSArchiveOptions(void* handle, void* archive, int a3, void*) {
    if (auto r = vrx::gate<int>(g_controls, "FSSArchiveOptions", 3))
        return *r;
    if (!g_handles.find(handle) || !g_archives.find(archive))
        return 3;
    g_controls.record("FSSArchiveOptions", std::to_string(a3));
    return 0;
}

int FSSArchiveAddFile(void* handle, void* file, void* archive, int flags) {
    if (auto r = vrx::gate<int>(g_controls, "FSSArchiveAddFile", 3))
        return *r;
    auto s = g_handles.find(handle);
    auto a = g_archives.find(archive);
    vrx::VirtualFile* f = vrx::as_virtual_file(file);
    if (!s)
        return 3;
    if (!a || !f)
        return fail(*s, 3);
    try {
        std::string content;
        // The whole content is needed up front, since its CRC and size stand in the header ahead
        // of the data.
        if (!vrx::read_all(*f, content))
            return fail(*s, 5);
        auto it = f->info_text.find(vrx::kInfoDisplayName);
        std::string name =
            it != f->info_text.end() ? it->second : "member" + std::to_string(a->members.size());
        g_controls.record("FSSArchiveAddFile", name + " " + std::to_string(flags));
        // The offset is taken before the write, while the count still points at the start of this
        // member. A file without a display name is called "member" and its index, counted from 0.
        Archive::Member m{name, crc32(content), uint32_t(content.size()), uint32_t(a->at)};
        std::string h;
        // The 30 bytes of the local header. The method is 0, stored, so the packed and the full
        // size are the same number.
        le(h, 0x04034b50, 4);
        le(h, 10, 2);
        le(h, 0, 2);
        le(h, 0, 2);
        le(h, 0, 4);
        le(h, m.crc, 4);
        le(h, m.size, 4);
        le(h, m.size, 4);
        le(h, uint32_t(name.size()), 2);
        le(h, 0, 2);
        h += name + content;
        if (!emit(*a, h))
            return fail(*s, 13);
        // Listed only once it is written in full, so the directory names no member whose write
        // failed.
        a->members.push_back(m);
        return 0;
    } catch (const std::exception&) {
        return fail(*s, 9);
    }
}

int FSSArchiveClose(void* handle, void** archive) {
    if (auto r = vrx::gate<int>(g_controls, "FSSArchiveClose", 3))
        return *r;
    auto s = g_handles.find(handle);
    if (!s)
        return 3;
    if (!archive)
        return fail(*s, 3);
    auto a = g_archives.find(*archive);
    if (!a)
        return fail(*s, 3);
    std::string d;
    // One record per member, 46 fixed bytes and the name, repeating the CRC and sizes of its local
    // header and adding the offset where that header starts.
    for (const Archive::Member& m : a->members) {
        le(d, 0x02014b50, 4);
        le(d, 20, 2);
        le(d, 10, 2);
        le(d, 0, 2);
        le(d, 0, 2);
        le(d, 0, 4);
        le(d, m.crc, 4);
        le(d, m.size, 4);
        le(d, m.size, 4);
        le(d, uint32_t(m.name.size()), 2);
        le(d, 0, 2);
        le(d, 0, 2);
        le(d, 0, 2);
        le(d, 0, 2);
        le(d, 0, 4);
        le(d, m.offset, 4);
        d += m.name;
    }
    // The directory begins where the members end. With one member of 100 bytes named "sample.com"
    // that is 30 + 10 + 100 = 140, and the directory has 46 + 10 = 56 bytes.
    uint32_t start = uint32_t(a->at);
    const uint32_t directory = uint32_t(d.size()); // the central directory's size
    // The end record, 22 bytes, goes into the same text; that is why the directory's size had to
    // be taken before it.
    le(d, 0x06054b50, 4);
    le(d, 0, 2);
    le(d, 0, 2);
    le(d, uint32_t(a->members.size()), 2);
    le(d, uint32_t(a->members.size()), 2);
    le(d, directory, 4);
    le(d, start, 4);
    le(d, 0, 2);
    bool ok = emit(*a, d);
    // The archive is gone and the caller's pointer null even when the write failed. The file
    // itself stays with the caller, still open.
    g_archives.remove(*archive);
    *archive = nullptr;
    return ok ? 0 : fail(*s, 13);
}

// Works on the same control object that the other exports ask and record their calls in.
int vrxfss_TestControl(int command, const char* name, long long value, char* buffer,
                       unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
