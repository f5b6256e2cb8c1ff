// Process table of the machine root (see proclist.h) and the /proc readers behind it.
#include "core/guard.h"
#include "proclist.h"

#include "advapi/identity.h"
#include "paths.h"
#include "core/root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace winlayer {
namespace {

// A dead process's full exit code stays readable this long (its readers are its parent's
// reaper and handles opened before it ended).
constexpr time_t kExitRecordLifetimeSeconds = 120;

std::string table_dir(const std::string& root) {
    return root + "/processes";
}

// True means the file could be opened, even if nothing was read, so callers leave it to their
// parser to reject empty or partial text. Reading goes on until read returns nothing, because
// files under /proc do not report a usable size beforehand.
bool read_small_file(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    out.clear();
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no end of file: the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Writes through a temporary file and a rename, so readers see the old or the new record,
// never a torn one (protects against a crash of the writer, not of the system).
bool write_atomically(const std::string& path, const std::string& text) {
    // The pid and thread id keep two writers of the same record from sharing a temporary file. The
    // ".tmp." part is also what list_processes looks for when it removes files left by a writer
    // that died before its rename.
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." +
                      std::to_string(static_cast<unsigned long>(gettid()));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // A short write counts as a failure: the temporary file is removed and the record already in
    // place stays as it was.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool dir_exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One key=value pair a line, the form parse_record reads back. The token line is left out when
// there is no token.
std::string format_record(const ProcessRecord& r) {
    return "pid=" + std::to_string(r.pid) + "\nparent=" + std::to_string(r.parent) +
           "\nsession=" + std::to_string(r.session) + "\nstart=" + std::to_string(r.start) +
           "\nimage=" + r.image + "\n" + (r.token.empty() ? "" : "token=" + r.token + "\n");
}

// Reads key=value lines in whatever order they come and skips unknown keys and lines without '='.
// Parent, session and token are optional: when their line is missing, r keeps the value it came
// with, so callers pass a fresh record.
bool parse_record(const std::string& text, ProcessRecord& r) {
    size_t pos = 0;
    int fields = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline is still parsed; pos then lands past the end of the text
        // and the loop stops.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Splitting at the first '=' keeps later ones in the value: "image=C:\a=b.exe" gives the
        // key "image" and the value "C:\a=b.exe".
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "pid")
            r.pid = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)), ++fields;
        else if (key == "parent")
            r.parent = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "session")
            r.session = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "start")
            r.start = std::strtoull(value.c_str(), nullptr, 10), ++fields;
        else if (key == "image")
            r.image = value, ++fields;
        else if (key == "token")
            r.token = value;
    }
    // The pid, start and image lines must have been seen. An image line with an empty value counts
    // too, which matters because self_record leaves the image empty when the host path is unknown.
    return fields == 3 && r.pid != 0;
}

// The host's boot time (seconds of the real-time clock) as /proc/stat shows it. It moves
// when the clock is set, so the first process of a boot keeps its reading in a small shared
// object named after the boot id, and every later process takes that one.
int64_t read_btime() {
    std::string text;
    if (!read_small_file("/proc/stat", text))
        return 0;
    // The newline in the search ties the key to the start of a line; the 7 characters skipped
    // afterwards are that newline, "btime" and the space.
    size_t at = text.find("\nbtime ");
    return at == std::string::npos ? 0 : std::strtoll(text.c_str() + at + 7, nullptr, 10);
}

// Prefers the value kept in the shared object over this process's own reading. The own reading is
// the answer when the boot id cannot be read, or the object cannot be opened, locked or filled.
int64_t boot_seconds() {
    int64_t mine = read_btime();
    std::string id;
    if (!read_small_file("/proc/sys/kernel/random/boot_id", id))
        return mine;
    std::string name = "/winlayer-boot-";
    // Only the hexadecimal digits of the id are kept; its dashes and final newline are dropped, so
    // the object name holds one leading slash and plain characters.
    for (char c : id)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
            name += c;
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    bool writable = fd >= 0;
    // The object is created with mode 0644, so a process of another user may be refused write
    // access. It can still read the kept value through this second open.
    if (fd < 0)
        fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return mine;
    int64_t kept = 0;
    // The exclusive lock makes the check and the write below one step: of two processes starting
    // together, the second finds the first one's value. A reader without write access takes the
    // shared lock and so waits for a write in progress.
    if (flock(fd, writable ? LOCK_EX : LOCK_SH) == 0) {
        // A newly created object is empty, so pread returns fewer bytes than asked for and this
        // process becomes the one that stores its reading.
        if (pread(fd, &kept, sizeof kept, 0) != static_cast<ssize_t>(sizeof kept) || kept <= 0) {
            kept = 0;
            if (writable && mine > 0 &&
                pwrite(fd, &mine, sizeof mine, 0) == static_cast<ssize_t>(sizeof mine))
                kept = mine;
        }
        flock(fd, LOCK_UN);
    }
    close(fd);
    return kept > 0 ? kept : mine;
}

// Tells pid names from the rest of a directory: "123" passes, while "123.exit", "." and the empty
// string do not.
bool all_digits(const char* s) {
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Registration at load, before main, when the root already exists (the layer never makes a
// root by itself).
__attribute__((constructor)) void register_at_load() {
    // This runs before main, where no caller could handle an exception, so a failed registration
    // is dropped here and the program still starts. list_processes and find_process try to
    // register again later.
    try {
        if (dir_exists(machine_root()))
            ensure_self_registered();
    } catch (...) {
    }
}

// Runs on a normal exit. A process that is killed leaves its record behind, and list_processes
// removes it once the start time no longer matches a live process.
__attribute__((destructor)) void unregister_at_exit() {
    std::string path = table_dir(machine_root()) + "/" + std::to_string(getpid());
    std::string text;
    ProcessRecord r;
    // The start time is compared before the unlink, so a record under this pid that describes a
    // different process is left alone.
    if (read_small_file(path, text) && parse_record(text, r) &&
        r.start == process_start_ticks(static_cast<DWORD>(getpid())))
        unlink(path.c_str());
}

} // namespace

// Start time and pid together identify a process, since the kernel hands out a pid again after its
// owner is gone. The result 0 is reserved for "no such process", which is why a real start time of
// 0 is returned as 1.
uint64_t process_start_ticks(DWORD pid, bool include_zombie) {
    if (pid == 0)
        return 0;
    std::string stat;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/stat", stat))
        return 0;
    // The command name (field 2) may hold spaces and parentheses: parse after the last ')'.
    size_t close = stat.rfind(')');
    // After the last ')' come a space and the state letter, so the state is at close + 2. In "42
    // (a) b) S 1 ..." the last ')' is the one before " S", although the name itself holds one.
    // Text that ends before the state is refused.
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    const char* p = stat.c_str() + close + 2;
    char state = *p;
    // A zombie keeps its pid and its stat file until its parent reaps it, though its program has
    // ended. It counts as gone unless the caller asks for it.
    if (!include_zombie && (state == 'Z' || state == 'X' || state == 'x'))
        return 0;
    // Fields from 3 (state) on; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        // Each of the 19 passes moves p just past the next space, from field 3 to field 22. Text
        // with too few fields gives 0.
        p = std::strchr(p, ' ');
        if (!p)
            return 0;
        ++p;
    }
    uint64_t v = std::strtoull(p, nullptr, 10);
    return v ? v : 1; // a process started at tick 0 still counts as alive
}

uint64_t process_start_time(int32_t pid) {
    // The sign is checked before the cast, which would turn a negative pid into a large unsigned
    // one.
    return pid > 0 ? process_start_ticks(static_cast<DWORD>(pid), true) : 0;
}

// The cache is keyed by pid because a forked child inherits these statics: its getpid differs from
// cached_pid, so it reads its own start time.
uint64_t self_start_time() {
    static std::atomic<uint64_t> cached{0};
    static std::atomic<int32_t> cached_pid{0};
    int32_t me = static_cast<int32_t>(getpid());
    if (cached_pid.load() != me) {
        // The time is stored before the pid. A thread that finds its pid in cached_pid can then
        // rely on the cached time belonging to it.
        cached.store(process_start_time(me));
        cached_pid.store(me);
    }
    return cached.load();
}

bool process_alive(int32_t pid, uint64_t start_time, int32_t tid) {
    if (pid <= 0 || tid < 0)
        return false;
    if (pid == static_cast<int32_t>(getpid())) {
        // Our own pid under another start time is an earlier process that had it.
        uint64_t me = self_start_time();
        // When the own start time could not be read, me is 0 and the pid alone decides.
        if (me != 0 && start_time != me)
            return false;
    } else if (start_time == 0 || process_start_ticks(static_cast<DWORD>(pid)) != start_time) {
        // A recorded start of 0 is refused before the comparison, because process_start_ticks also
        // returns 0 for a missing process and the two would match.
        return false;
    }
    // Signal 0 delivers nothing and only checks that thread tid exists within process pid. EPERM
    // means the thread is there but may not be signalled by this user, so it counts as alive.
    return tid == 0 || syscall(SYS_tgkill, pid, tid, 0) == 0 || errno == EPERM;
}

int64_t start_ticks_filetime(uint64_t ticks) {
    // Both statics are set once per process, so two calls with the same ticks give the same time.
    static const int64_t boot = boot_seconds();
    static const long hz = [] {
        long v = sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100;
    }();
    uint64_t t = std::min<uint64_t>(ticks, uint64_t(1) << 40); // far beyond any uptime
    uint64_t h = static_cast<uint64_t>(hz);
    // Whole seconds and leftover ticks are converted apart, which keeps the products small without
    // losing the fraction. With hz 100, 12345 ticks give 123 * 10000000 + 45 * 10000000 / 100 =
    // 1234500000, which is 123.45 seconds in 100 ns units.
    int64_t ns100 = static_cast<int64_t>(t / h * 10000000 + t % h * 10000000 / h);
    // FILETIME counts from 1601 and the boot time from 1970; the constant is the number of seconds
    // between the two.
    return (boot + 11644473600ll) * 10000000ll + ns100;
}

// Builds the record from the running process without reading the table. The token stays empty
// here.
ProcessRecord self_record() {
    ProcessRecord r;
    r.pid = static_cast<DWORD>(getpid());
    r.parent = static_cast<DWORD>(getppid());
    r.session = current_session_id();
    r.start = process_start_ticks(r.pid);
    std::string exe = program_host_path();
    r.image = exe.empty() ? std::string() : windows_path(exe);
    return r;
}

bool register_process(const ProcessRecord& rec) {
    std::string root = machine_root();
    if (!dir_exists(root))
        return false;
    std::string dir = table_dir(root);
    // EEXIST is success: the folder is usually there already, or another process made it in the
    // meantime.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return false;
    return write_atomically(dir + "/" + std::to_string(rec.pid), format_record(rec));
}

void ensure_self_registered() {
    static std::mutex lock;
    // The string is never deleted, so it is still valid for calls made while static objects are
    // being destroyed at exit.
    static std::string* registered_in = new std::string;
    std::string root = machine_root();
    std::lock_guard<std::mutex> g(lock);
    // The root's path is remembered rather than a flag, so a switch to another root leads to a new
    // registration there.
    if (*registered_in == root) {
        return;
    }
    // The creator's record (written right after the start) names the image as it was
    // started, through links: keep it.
    ProcessRecord mine = self_record(), existing;
    std::string text;
    // A record with this pid but another start time was left by an earlier process, so it is not
    // kept and register_process below overwrites it.
    if (read_small_file(table_dir(root) + "/" + std::to_string(mine.pid), text) &&
        parse_record(text, existing) && existing.start == mine.start) {
        *registered_in = root;
        return;
    }
    // After a failed write the root is not remembered, so the next call tries again.
    if (register_process(mine))
        *registered_in = root;
}

// Registers the caller first so that it can appear in its own list, then reads the folder and
// cleans it on the way: records of ended processes go at once, exit codes and temporary files by
// age.
std::vector<ProcessRecord> list_processes() {
    ensure_self_registered();
    std::vector<ProcessRecord> out;
    std::string dir = table_dir(machine_root());
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    time_t now = time(nullptr);
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        std::string path = dir + "/" + name;
        if (all_digits(name)) {
            std::string text;
            ProcessRecord r;
            // A record that cannot be read or parsed is skipped but not deleted, as nothing shows
            // that its process has ended.
            if (!read_small_file(path, text) || !parse_record(text, r))
                continue;
            if (process_alive(static_cast<int32_t>(r.pid), r.start))
                out.push_back(std::move(r));
            else
                unlink(path.c_str());
        } else if (std::strstr(name, ".exit") || std::strstr(name, ".tmp.")) {
            struct stat st;
            // The age is taken from the file's last write. An exit record written at second 1000
            // is still kept at 1120 and may be removed from 1121 on.
            if (stat(path.c_str(), &st) == 0 && now - st.st_mtime > kExitRecordLifetimeSeconds)
                unlink(path.c_str());
        }
    }
    closedir(d);
    // readdir returns names in no set order, so the sort by pid is what gives callers a stable
    // one.
    std::sort(out.begin(), out.end(),
              [](const ProcessRecord& a, const ProcessRecord& b) { return a.pid < b.pid; });
    return out;
}

// Answers from the one file named after the pid, without a scan. The pid inside must agree with
// the file name, and the process must still be alive. On failure out is untouched, and a dead
// record is left for list_processes to remove.
bool find_process(DWORD pid, ProcessRecord& out) {
    if (pid == static_cast<DWORD>(getpid()))
        ensure_self_registered();
    std::string text;
    ProcessRecord r;
    if (!read_small_file(table_dir(machine_root()) + "/" + std::to_string(pid), text) ||
        !parse_record(text, r) || r.pid != pid ||
        !process_alive(static_cast<int32_t>(r.pid), r.start))
        return false;
    out = std::move(r);
    return true;
}

// The start time is stored in front of the code so that a reader can tell this process from a
// later one with the same pid.
void record_exit_code(DWORD pid, uint64_t start, DWORD code) {
    std::string root = machine_root();
    if (!dir_exists(root))
        return;
    std::string dir = table_dir(root);
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return;
    write_atomically(dir + "/" + std::to_string(pid) + ".exit",
                     std::to_string(start) + " " + std::to_string(code) + "\n");
}

bool recorded_exit_code(DWORD pid, uint64_t start, DWORD& code) {
    std::string text;
    if (!read_small_file(table_dir(machine_root()) + "/" + std::to_string(pid) + ".exit", text))
        return false;
    char* end = nullptr;
    uint64_t s = std::strtoull(text.c_str(), &end, 10);
    // The number must match the wanted start and be followed by a space. For start 900, the text
    // "900 259" stops the first conversion at the space and gives code 259; the same text asked
    // for with start 901 gives false.
    if (s != start || !end || *end != ' ')
        return false;
    code = static_cast<DWORD>(std::strtoul(end + 1, nullptr, 10));
    return true;
}

std::string process_host_image(DWORD pid) {
    char buf[4096];
    // readlink does not terminate its result, so the string below is built from the returned
    // length.
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string s(buf, static_cast<size_t>(n));
    // Linux adds this suffix to the link when the program file was removed or replaced while
    // running. It is cut off to give the path the program was started from.
    const std::string deleted = " (deleted)";
    if (s.size() > deleted.size() &&
        s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
        s.resize(s.size() - deleted.size());
    return s;
}

std::vector<DWORD> process_thread_ids(DWORD pid) {
    std::vector<DWORD> ids;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d) {
        while (dirent* e = readdir(d))
            if (all_digits(e->d_name))
                ids.push_back(static_cast<DWORD>(std::strtoul(e->d_name, nullptr, 10)));
        closedir(d);
    }
    std::sort(ids.begin(), ids.end());
    // The task folder is gone if the process ended meanwhile. The pid stands in as the id of the
    // main thread, so the list is never empty and process_thread_count is at least 1.
    if (ids.empty())
        ids.push_back(pid);
    return ids;
}

DWORD process_thread_count(DWORD pid) {
    return static_cast<DWORD>(process_thread_ids(pid).size());
}

} // namespace winlayer

// ---- the process list as the API shows it --------------------------------------------------

#include "procobj.h"
#include "core/textconv.h"

namespace winlayer {
namespace {

struct Entry {
    ProcessRecord rec;
    std::string base; // image file name
    std::vector<DWORD> threads;
};

// Splits at backslashes only: "C:\tools\a.exe" gives "a.exe", and a path without one is returned
// whole.
std::string base_name(const std::string& windows_path) {
    size_t sep = windows_path.find_last_of('\\');
    return sep == std::string::npos ? windows_path : windows_path.substr(sep + 1);
}

std::vector<Entry> take_entries() {
    std::vector<Entry> out;
    for (ProcessRecord& r : list_processes()) {
        Entry e;
        // The name and the thread ids are taken from r before the move below empties it.
        e.base = base_name(r.image);
        e.threads = process_thread_ids(r.pid);
        e.rec = std::move(r);
        out.push_back(std::move(e));
    }
    return out;
}

// The entries are filled in before the handle exists and only read afterwards. The position next
// is shared by everyone who uses the handle, so it is read and moved under lock.
class Snapshot : public KObject {
public:
    ObjKind kind() const override { return ObjKind::Snapshot; }
    std::vector<Entry> entries;
    std::mutex lock;
    size_t next = 0;
};

// Rounds up to a multiple of 8, so that a record placed after another starts aligned: 13 becomes
// 20 & ~7 = 16, and 16 stays 16.
size_t align8(size_t n) {
    return (n + 7) & ~size_t(7);
}

// The Windows image path of the process behind a handle (another process of the root, or
// this one); empty with the last error set when there is none.
bool image_of(HANDLE h, std::string& out) {
    std::shared_ptr<KObject> obj = resolve_handle(h);
    // The kind is checked before the cast below, which does no check of its own.
    if (!obj || obj->kind() != ObjKind::Process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    auto& p = static_cast<ProcessObject&>(*obj);
    ProcessRecord rec;
    // The own image comes from the running program itself, so it is available even when the table
    // holds no record for it.
    if (p.pid == static_cast<DWORD>(getpid())) {
        out = self_record().image;
        return true;
    }
    // The handle remembers the start time of its process. A newer process that got the same pid
    // has another one and is not mistaken for it.
    if (find_process(p.pid, rec) && rec.start == p.start) {
        out = rec.image;
        return true;
    }
    // Ended: the image can no longer be read (as for a process whose last thread is gone).
    SetLastError(ERROR_PARTIAL_COPY);
    return false;
}

// Copies with truncation: the characters written without the terminator (GetModuleFileNameEx
// style); a short buffer gets as much as fits, terminated.
DWORD copy_truncated(const std::string& text, LPSTR buf, DWORD size) {
    if (!buf || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // One byte is held back for the terminator. A text of 10 bytes and a size of 8 copy 7 bytes,
    // put the zero in buf[7] and return 7 with the last error set.
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = 0;
    if (n < text.size())
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(n);
}

// The common part of the four Process32 calls: PE is the narrow or wide entry type, and fill adds
// the file name, the one field whose character type differs.
template <class PE, class Fill> BOOL snapshot_step(HANDLE h, PE* pe, bool first, Fill fill) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto snap = handle_get<Snapshot>(h, ObjKind::Snapshot);
        if (!snap)
            return FALSE;
        // The caller must set dwSize before the call; a smaller value would mean a structure too
        // short for the fields written below.
        if (!pe || pe->dwSize < sizeof(PE)) {
            SetLastError(ERROR_BAD_LENGTH);
            return FALSE;
        }
        std::lock_guard<std::mutex> g(snap->lock);
        // First rewinds the shared position, so one snapshot can be walked several times.
        if (first)
            snap->next = 0;
        if (snap->next >= snap->entries.size()) {
            SetLastError(ERROR_NO_MORE_FILES);
            return FALSE;
        }
        const Entry& e = snap->entries[snap->next++];
        // The size is saved because the memset clears it too. The clearing also ends the file name
        // with a zero, since the fill functions copy at most MAX_PATH - 1 characters.
        DWORD size = pe->dwSize;
        std::memset(pe, 0, sizeof(PE));
        pe->dwSize = size;
        pe->th32ProcessID = e.rec.pid;
        pe->cntThreads = static_cast<DWORD>(e.threads.size());
        pe->th32ParentProcessID = e.rec.parent;
        pe->pcPriClassBase = 8;
        fill(e, pe);
        return TRUE;
    });
}

} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API NTSTATUS WINAPI NtQuerySystemInformation(ULONG cls, PVOID buffer, ULONG length,
                                                PULONG returned) { // the root's table + /proc
    try {
        if (cls != SystemProcessInformation)
            return STATUS_INVALID_INFO_CLASS;
        // The table is read once, and both the size and the records come from this copy, so they
        // agree even if processes start or end meanwhile.
        std::vector<Entry> entries = take_entries();
        std::vector<std::u16string> names;
        size_t needed = 0;
        for (const Entry& e : entries) {
            names.push_back(utf8_to_utf16(e.base));
            // A record is the process structure, its thread structures and then its terminated
            // name, rounded up to 8 bytes. The fill loop below must use the same formula, or it
            // would write past the size checked here.
            needed += align8(sizeof(SYSTEM_PROCESS_INFORMATION) +
                             e.threads.size() * sizeof(SYSTEM_THREAD_INFORMATION) +
                             (names.back().size() + 1) * sizeof(WCHAR));
        }
        // The needed size is reported even when the buffer is too small, so a caller can ask first
        // and allocate afterwards.
        if (returned)
            *returned = static_cast<ULONG>(needed);
        if (needed > length || !buffer)
            return STATUS_INFO_LENGTH_MISMATCH;
        auto* base = static_cast<uint8_t*>(buffer);
        size_t offset = 0;
        SYSTEM_PROCESS_INFORMATION* prev = nullptr;
        for (size_t k = 0; k < entries.size(); ++k) {
            const Entry& e = entries[k];
            auto* spi = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(base + offset);
            size_t threads_bytes = e.threads.size() * sizeof(SYSTEM_THREAD_INFORMATION);
            size_t name_bytes = (names[k].size() + 1) * sizeof(WCHAR);
            size_t record = align8(sizeof *spi + threads_bytes + name_bytes);
            // Clears the fields not set below, the padding, and NextEntryOffset, whose 0 in the
            // last record marks the end of the chain.
            std::memset(spi, 0, record);
            // The offset is relative to the previous record, not to the start of the buffer, and
            // can be set only once the next record's place is known.
            if (prev)
                prev->NextEntryOffset = static_cast<ULONG>(reinterpret_cast<uint8_t*>(spi) -
                                                           reinterpret_cast<uint8_t*>(prev));
            spi->NumberOfThreads = static_cast<ULONG>(e.threads.size());
            spi->NumberOfThreadsHighWatermark = spi->NumberOfThreads;
            spi->BasePriority = 8;
            spi->UniqueProcessId = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(e.rec.pid));
            spi->InheritedFromUniqueProcessId =
                reinterpret_cast<HANDLE>(static_cast<uintptr_t>(e.rec.parent));
            spi->SessionId = e.rec.session;
            spi->UniqueProcessKey = e.rec.pid;
            // The thread structures start right behind the process structure, and the name follows
            // the last of them.
            auto* threads = reinterpret_cast<SYSTEM_THREAD_INFORMATION*>(spi + 1);
            for (size_t t = 0; t < e.threads.size(); ++t) {
                threads[t].ClientId.UniqueProcess = spi->UniqueProcessId;
                threads[t].ClientId.UniqueThread =
                    reinterpret_cast<HANDLE>(static_cast<uintptr_t>(e.threads[t]));
                threads[t].Priority = 8;
                threads[t].BasePriority = 8;
            }
            auto* name =
                reinterpret_cast<WCHAR*>(reinterpret_cast<uint8_t*>(threads) + threads_bytes);
            std::memcpy(name, names[k].c_str(), name_bytes);
            spi->ImageName.Buffer = name;
            // Length leaves out the terminator and MaximumLength includes it: "a.exe" gives 10 and
            // 12 bytes.
            spi->ImageName.Length = static_cast<USHORT>(names[k].size() * sizeof(WCHAR));
            spi->ImageName.MaximumLength = static_cast<USHORT>(name_bytes);
            prev = spi;
            offset += record;
        }
        return STATUS_SUCCESS;
    } catch (...) {
        return static_cast<NTSTATUS>(0xC0000017L); // STATUS_NO_MEMORY
    }
}

WL_API HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD) { // a copy of the table
    return guarded<HANDLE>(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        auto snap = std::make_shared<Snapshot>();
        // Without this flag the snapshot stays empty, and the first step through it ends with
        // ERROR_NO_MORE_FILES.
        if (flags & TH32CS_SNAPPROCESS)
            snap->entries = take_entries();
        return handle_insert(snap);
    });
}

WL_API BOOL WINAPI Process32First(HANDLE h, LPPROCESSENTRY32 pe) { // first entry of the copy
    return snapshot_step(h, pe, true, [](const Entry& e, PROCESSENTRY32* out) {
        std::string a = utf8_to_acp(e.base);
        // A longer name is cut to leave the last byte of szExeFile at the zero snapshot_step wrote
        // there.
        std::memcpy(out->szExeFile, a.c_str(), std::min<size_t>(a.size(), MAX_PATH - 1));
    });
}

WL_API BOOL WINAPI Process32Next(HANDLE h, LPPROCESSENTRY32 pe) { // next entry, 18 at the end
    return snapshot_step(h, pe, false, [](const Entry& e, PROCESSENTRY32* out) {
        std::string a = utf8_to_acp(e.base);
        std::memcpy(out->szExeFile, a.c_str(), std::min<size_t>(a.size(), MAX_PATH - 1));
    });
}

WL_API BOOL WINAPI Process32FirstW(HANDLE h, LPPROCESSENTRY32W pe) { // first entry of the copy
    return snapshot_step(h, pe, true, [](const Entry& e, PROCESSENTRY32W* out) {
        std::u16string w = utf8_to_utf16(e.base);
        // The limit counts UTF-16 units and is then turned into bytes for memcpy.
        std::memcpy(out->szExeFile, w.c_str(),
                    std::min<size_t>(w.size(), MAX_PATH - 1) * sizeof(WCHAR));
    });
}

WL_API BOOL WINAPI Process32NextW(HANDLE h, LPPROCESSENTRY32W pe) { // next entry, 18 at the end
    return snapshot_step(h, pe, false, [](const Entry& e, PROCESSENTRY32W* out) {
        std::u16string w = utf8_to_utf16(e.base);
        std::memcpy(out->szExeFile, w.c_str(),
                    std::min<size_t>(w.size(), MAX_PATH - 1) * sizeof(WCHAR));
    });
}

WL_API BOOL WINAPI EnumProcesses(DWORD* ids, DWORD bytes, DWORD* returned) { // the root's pids
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        // A null array is accepted only together with a size of 0.
        if (!returned || (!ids && bytes)) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
        std::vector<ProcessRecord> all = list_processes();
        // Whole ids only: 10 bytes have room for 2, and 8 is reported. No error marks a cut list,
        // so a completely filled array may mean that there are more processes.
        size_t n = std::min<size_t>(all.size(), bytes / sizeof(DWORD));
        for (size_t k = 0; k < n; ++k)
            ids[k] = all[k].pid;
        *returned = static_cast<DWORD>(n * sizeof(DWORD));
        return TRUE;
    });
}

WL_API DWORD WINAPI GetModuleFileNameExA(HANDLE h, HMODULE module, LPSTR buf,
                                         DWORD size) { // the table's image path
    return guarded<DWORD>(0, [&]() -> DWORD {
        if (module) {
            SetLastError(ERROR_INVALID_HANDLE); // only the main module of another process
            return 0;
        }
        std::string image;
        if (!image_of(h, image))
            return 0;
        // The path is converted before it is cut, so size and the result count bytes of the ANSI
        // text.
        return copy_truncated(utf8_to_acp(image), buf, size);
    });
}

WL_API DWORD WINAPI GetModuleBaseNameA(HANDLE h, HMODULE module, LPSTR buf,
                                       DWORD size) { // the table's image file name
    return guarded<DWORD>(0, [&]() -> DWORD {
        if (module) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        std::string image;
        if (!image_of(h, image))
            return 0;
        return copy_truncated(utf8_to_acp(base_name(image)), buf, size);
    });
}

WL_API DWORD WINAPI GetProcessImageFileNameA(HANDLE h, LPSTR buf, DWORD size) { // device form
    return guarded<DWORD>(0, [&]() -> DWORD {
        std::string image;
        if (!image_of(h, image))
            return 0;
        std::string device;
        if (image.size() >= 2 && image[1] == ':') {
            char drive[3] = {image[0], ':', 0};
            char target[MAX_PATH] = {};
            // The drive's own device name is used when there is one. Otherwise the letter gives a
            // number: clearing bit 0x20 turns 'c' into 'C', and 'C' - 'A' + 1 makes
            // "\Device\HarddiskVolume3".
            if (QueryDosDeviceA(drive, target, sizeof target) && target[0])
                device = target;
            else
                device = "\\Device\\HarddiskVolume" + std::to_string((image[0] & ~0x20) - 'A' + 1);
            // Drops the drive letter and colon but keeps the backslash after them, which joins the
            // device name to the rest.
            device += image.substr(2);
        } else {
            device = image;
        }
        return copy_truncated(utf8_to_acp(device), buf, size);
    });
}

WL_API BOOL WINAPI QueryFullProcessImageNameA(HANDLE h, DWORD flags, LPSTR buf,
                                              PDWORD size) { // the table's image path
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        // Bit 0 is the only flag accepted.
        if (!size || !buf || (flags & ~1u)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string image;
        if (!image_of(h, image))
            return FALSE;
        if (flags & 1u) { // PROCESS_NAME_NATIVE
            char tmp[MAX_PATH * 2];
            // The result is already ANSI text, so it is taken as it is, while the other branch
            // still has to convert.
            DWORD n = GetProcessImageFileNameA(h, tmp, sizeof tmp);
            if (!n)
                return FALSE;
            image.assign(tmp, n);
        } else {
            image = utf8_to_acp(image);
        }
        // Equality is refused too, as the terminator needs a place: 20 characters need a size of
        // 21. On success the size becomes the length without the terminator.
        if (*size <= image.size()) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(buf, image.c_str(), image.size() + 1);
        *size = static_cast<DWORD>(image.size());
        return TRUE;
    });
}

WL_API BOOL WINAPI SetProcessWorkingSetSize(HANDLE h, SIZE_T, SIZE_T) {
    // Linux keeps no per-process working-set limits: a valid process handle is answered TRUE.
    return guarded<BOOL>(FALSE, [&]() -> BOOL { return GetProcessId(h) != 0 ? TRUE : FALSE; });
}
