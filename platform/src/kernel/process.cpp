// Starting and ending processes: CreateProcessA/W (and AsUser), process handles, exit codes.
//
// A child is started with posix_spawn (or fork, a wait on a pipe until ResumeThread, then
// execve for CREATE_SUSPENDED). The creator keeps a reaper thread per child that waits for it
// (wait4), records its full exit code beside its entry in the process table and signals the
// child's slot in the object namespace, which is what WaitForSingleObject on a process handle
// waits for. The slot also watches the pid, so waiters of other processes wake when the child
// ends even if its creator is gone.
#include "fileobj.h"
#include "core/guard.h"
#include "procobj.h"

#include "cmdline.h"
#include "advapi/identity.h"
#include "paths.h"
#include "proclist.h"
#include "advapi/proctoken.h"
#include "core/root.h"
#include "core/textconv.h"
#include "advapi/token.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

// Turns a CreateProcess call into a Linux child process and answers later questions about it. Each
// exported start function goes through create_any, which gathers its arguments into a StartRequest
// for start_process; that finds the program, builds arguments and environment, starts the child
// and hands its ChildState to a detached reap thread. ChildState, guarded by its own lock, is how
// reap passes the exit code and times to handles in this process; the process table and the
// namespace slot carry the code to other processes. A process is identified by pid together with
// start time, because pids are reused.
extern char** environ;

namespace winlayer {
namespace {

// Works out to 0x1FFFFF: 0xF0000 for the standard rights, 0x100000 for SYNCHRONIZE and the 16
// specific bits. It is what the thread handle from a process start is granted.
constexpr DWORD kThreadAllAccess = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu;

// Longest command line CreateProcess takes, in characters (the system's limit).
constexpr size_t kMaxCommandLine = 32767;

// Environment variables through which a creator hands the startup information over.
constexpr const char* kDesktopVariable = "WINLAYER_DESKTOP";
// The handover variables are written by start_process, read and unset by take_startup_data, and
// listed in is_control_variable so that a stale copy is not passed on. A new one has to be added
// in all three places.
constexpr const char* kTitleVariable = "WINLAYER_TITLE";
constexpr const char* kStartupVariable = "WINLAYER_STARTUP"; // flags,show,x,y,xs,ys,xc,yc,fill

// ---- startup information of this process -------------------------------------------------

struct StartupData {
    // The flags keep an absent text apart from an empty one: GetStartupInfoA/W give a null pointer
    // for the first and a pointer to an empty string for the second.
    bool have_desktop = false, have_title = false;
    std::string desktop, title; // UTF-8
    // The order is a wire format between creator and child: copy_startup_values fills it,
    // start_process writes it out as text, take_startup_data parses it and GetStartupInfoA/W read
    // it by index. Change all of them together.
    DWORD values[9] = {};       // flags, show, x, y, xsize, ysize, xchars, ychars, fill
};

// Created on first use, because the constructor function below runs before main and cannot count
// on an ordinary global of this file being initialised. It is never freed, so it also stays valid
// while exit handlers run.
StartupData& startup_data() {
    static StartupData* d = new StartupData;
    return *d;
}

// Taken before main and removed from the environment, so that programs started by other
// means do not inherit them.
__attribute__((constructor)) void take_startup_data() {
    StartupData& d = startup_data();
    // getenv returns a pointer into the environment, so the text is copied before unsetenv makes
    // that pointer unusable.
    if (const char* v = std::getenv(kDesktopVariable)) {
        d.desktop = v;
        d.have_desktop = true;
        unsetenv(kDesktopVariable);
    }
    if (const char* v = std::getenv(kTitleVariable)) {
        d.title = v;
        d.have_title = true;
        unsetenv(kTitleVariable);
    }
    if (const char* v = std::getenv(kStartupVariable)) {
        const char* p = v;
        // Reads up to nine decimal numbers. "1,5,0" sets values[0]=1, values[1]=5 and values[2]=0
        // and leaves the rest at 0. A character other than a comma after a number swaps p for an
        // empty string, which ends the loop.
        for (int k = 0; k < 9 && *p; ++k) {
            char* end = nullptr;
            d.values[k] = static_cast<DWORD>(std::strtoul(p, &end, 10));
            p = end && *end == ',' ? end + 1 : "";
        }
        unsetenv(kStartupVariable);
    }
}

// ---- children of this process ------------------------------------------------------------

struct Children {
    std::mutex lock;
    // Weak references, so that the map does not keep a finished child's state alive; the reaper
    // and the open handles own it. The lock guards the map alone, while each ChildState has its
    // own lock for its contents.
    std::unordered_map<DWORD, std::weak_ptr<ChildState>> by_pid;
};

Children& children() {
    static Children* c = new Children; // process-wide; reaper threads may outlive main
    return *c;
}

// Goes through microseconds and then multiplies by 10: 1 s and 500000 us become 1500000 us, that
// is 15000000 units of 100 ns.
int64_t timeval_to_100ns(const timeval& tv) {
    return (static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec) * 10;
}

// Gives a child killed by a signal the code that a Windows program would have ended with after the
// matching fault. SIGKILL has no case here: reap first looks for a TerminateProcess code and comes
// here only when there is none, which yields kLostExitCode.
DWORD code_from_signal(int sig) {
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
        return 0xC0000005u; // access violation
    case SIGILL:
        return 0xC000001Du; // illegal instruction
    case SIGFPE:
        return 0xC0000094u; // integer divide by zero
    case SIGABRT:
        return 3; // what abort() exits with on Windows
    default:
        return kLostExitCode;
    }
}

// Runs on its own thread, one per child, and owns copies of the state and the slot, so it does not
// depend on start_process or on any handle still being there. The order matters: collect the
// child, settle the code, record it, signal the slot, then publish it in ChildState.
void reap(std::shared_ptr<ChildState> st, SlotRef slot) {
    int status = 0;
    rusage ru{};
    pid_t r;
    // A signal handled on this thread can interrupt the wait; that is not the end of the child, so
    // the wait is repeated.
    do {
        r = wait4(static_cast<pid_t>(st->pid), &status, 0, &ru);
    } while (r < 0 && errno == EINTR);

    DWORD code = kLostExitCode, recorded = 0;
    // Read after the wait, when the child can no longer write: a code it recorded in ExitProcess
    // or TerminateProcess just before ending is in the table by now.
    bool have_record = recorded_exit_code(st->pid, st->start, recorded);
    if (r == static_cast<pid_t>(st->pid) && WIFEXITED(status)) {
        DWORD low = static_cast<DWORD>(WEXITSTATUS(status));
        // A host exit status keeps only 8 bits, so the record supplies the rest, but only if it
        // agrees with them. With 0x1234 recorded and status 0x34 the code is 0x1234; with status 1
        // the record does not belong to this exit and the code is 1.
        code = have_record && (recorded & 0xFFu) == low ? recorded : low;
    } else if (r == static_cast<pid_t>(st->pid) && WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // A SIGKILL sent through a handle that shares this ChildState has its code there. One sent
        // by TerminateProcess in another process, or through a handle without the shared state,
        // left its code in the table instead. Without either, the signal itself decides.
        if (sig == SIGKILL && st->terminated.load())
            code = st->terminate_code.load();
        else if (sig == SIGKILL && have_record)
            code = recorded;
        else
            code = code_from_signal(sig);
    } else if (have_record) {
        // The wait gave no status for this child, so a recorded code is the best answer left;
        // without one the code remains kLostExitCode.
        code = recorded;
    }
    // Recorded before the slot is signalled, so that a waiter in another process that wakes and
    // asks for the exit code at once already finds it.
    record_exit_code(st->pid, st->start, code);
    if (slot)
        signal_slot(*slot.ns(), slot.index(), code);
    {
        // The results are filled in under the lock together with done, so a reader that sees done
        // set sees the code and times that belong to it. A waiter woken by the slot a moment
        // earlier is covered by the timed wait in process_exit_code.
        std::lock_guard<std::mutex> g(st->lock);
        st->done = true;
        st->exit_code = code;
        st->exit_time = filetime_now();
        st->user_time = timeval_to_100ns(ru.ru_utime);
        st->kernel_time = timeval_to_100ns(ru.ru_stime);
    }
    st->cv.notify_all();
    // An ended child is no longer found by pid (OpenProcess answers 87 as for any dead pid).
    Children& c = children();
    std::lock_guard<std::mutex> g(c.lock);
    // Once wait4 has collected the child its pid is free, and start_process may already have
    // stored a newer child under the same number. Comparing the state objects keeps that newer
    // entry from being erased.
    auto it = c.by_pid.find(st->pid);
    if (it != c.by_pid.end() && it->second.lock() == st)
        c.by_pid.erase(it);
}

// Gives the shared state of a child this process started, or null. An entry whose state is gone is
// dropped on the way. The state returned may already be marked done, so a caller that needs a
// running child has to check under the state's lock.
std::shared_ptr<ChildState> find_child(DWORD pid) {
    Children& c = children();
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.by_pid.find(pid);
    if (it == c.by_pid.end())
        return nullptr;
    auto sp = it->second.lock();
    if (!sp)
        c.by_pid.erase(it);
    return sp;
}

// A process slot for (pid, start): the existing one when some process of the root has it,
// else a new one watching the pid. -1 with the last error set on failure.
int32_t process_slot(Namespace& ns, DWORD pid, uint64_t start) {
    // The start time is part of the key because a slot for an earlier process may carry the same
    // pid. Slots made here have tid 0, which the search insists on.
    int32_t found = find_slot(ns, SlotKind::Process, [&](const SlotRecord& s) {
        return s.pid == static_cast<int32_t>(pid) && s.start_time == start && s.tid == 0;
    });
    if (found >= 0)
        return found;
    SlotCreate c = create_slot(ns, SlotKind::Process, "", {}, PROCESS_ALL_ACCESS, kProcessMapping,
                               [&](SlotRecord& s) {
                                   s.pid = static_cast<int32_t>(pid);
                                   s.tid = 0;
                                   s.start_time = start;
                                   // STILL_ACTIVE doubles as "no code delivered yet":
                                   // process_exit_code ignores a signalled slot that still holds
                                   // it, as when the pid watch and not the reaper noticed the end.
                                   s.exit_code = STILL_ACTIVE;
                                   s.signaled = 0;
                                   s.flags |= kSlotWatchPid;
                                   return true;
                               });
    return c.index;
}

// ---- finding the program -----------------------------------------------------------------

bool has_extension(const std::string& windows_name) {
    size_t sep = windows_name.find_last_of("\\/:");
    size_t dot = windows_name.rfind('.');
    return dot != std::string::npos && (sep == std::string::npos || dot > sep);
}

// A drive prefix is enough: "C:tool" is taken as a path and not looked for in the search folders.
bool has_folder(const std::string& windows_name) {
    return windows_name.find_first_of("\\/:") != std::string::npos;
}

// Missing lets the search go on, while NotProgram ends it and turns the error from 2 into 193.
enum class Probe { Missing, Program, NotProgram };

// Decides from the file's first bytes and not from its name. stat follows links, and a folder or
// device counts as Missing. A regular file must have the execute permission and begin with the ELF
// mark or "#!"; a Windows executable, which begins with "MZ", therefore comes out as NotProgram.
Probe probe(const std::string& host) {
    struct stat st;
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Probe::Missing;
    if (access(host.c_str(), X_OK) != 0)
        return Probe::NotProgram;
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Probe::NotProgram;
    char magic[4] = {};
    ssize_t n = read(fd, magic, sizeof magic);
    close(fd);
    if (n >= 4 && std::memcmp(magic,
                              "\x7f"
                              "ELF",
                              4) == 0)
        return Probe::Program;
    if (n >= 2 && magic[0] == '#' && magic[1] == '!')
        return Probe::Program;
    return Probe::NotProgram;
}

// The separator is cut off as well, even at a root: "C:\tool.exe" gives "C:". find_program puts a
// backslash back when it joins a name to the folder, which makes "C:\" plus the name again.
std::string parent_folder(const std::string& windows_path) {
    size_t sep = windows_path.find_last_of('\\');
    return sep == std::string::npos ? std::string() : windows_path.substr(0, sep);
}

// The folders a bare program name is looked for in, in order.
std::vector<std::string> search_folders() {
    std::vector<std::string> dirs;
    std::string exe = program_host_path();
    if (!exe.empty())
        dirs.push_back(parent_folder(windows_path(exe)));
    dirs.push_back(current_directory());
    dirs.push_back("C:\\Windows\\System32");
    dirs.push_back("C:\\Windows");
    if (const char* path = std::getenv("PATH")) {
        std::string all = path;
        size_t pos = 0;
        // Runs while pos <= size so that the last entry, which has no ';' after it, is handled
        // too; pos then becomes size + 1 and the loop ends. Empty entries, as in "C:\a;;C:\b", are
        // skipped.
        while (pos <= all.size()) {
            size_t end = all.find(';', pos);
            if (end == std::string::npos)
                end = all.size();
            std::string entry = all.substr(pos, end - pos);
            pos = end + 1;
            if (entry.empty())
                continue;
            // Only entries that begin with '/' are split at ':', since in a Windows entry the
            // colon belongs to the drive letter. "/usr/bin:/bin" has no ';', arrives here as one
            // entry and adds two folders, each turned into its Windows form.
            if (entry[0] == '/') {
                // A host PATH that leaked in: ':'-separated host folders.
                size_t p = 0;
                while (p <= entry.size()) {
                    size_t e = entry.find(':', p);
                    if (e == std::string::npos)
                        e = entry.size();
                    if (e > p)
                        dirs.push_back(windows_path(entry.substr(p, e - p)));
                    p = e + 1;
                }
            } else {
                dirs.push_back(acp_to_utf8(entry));
            }
        }
    }
    return dirs;
}

struct Found {
    std::string host, windows;
};

// The Windows path of a program file: its folder with links resolved (so that a file reached
// through Z: reads back as Z:\...), its own name as found.
std::string windows_image_path(const std::string& host) {
    size_t slash = host.rfind('/');
    if (slash == std::string::npos)
        return windows_path(host);
    std::string dir = slash == 0 ? "/" : host.substr(0, slash);
    // Only the folder is resolved, so a program that is itself a link keeps the name it was
    // started by. If realpath fails, the folder is used as it stands. The result is allocated by
    // realpath and freed below; freeing null is allowed.
    char* real = realpath(dir.c_str(), nullptr);
    std::string resolved = real ? real : dir;
    std::free(real);
    // The root is replaced by nothing because the remaining part starts with its own slash: for
    // "/tool" this gives "/tool" and not "//tool".
    return windows_path((resolved == "/" ? "" : resolved) + host.substr(slash));
}

// Looks for one name: the given path when it has a folder (or `no_search`), else the search
// folders; ".exe" is tried first when the name has no extension. 2 or 193 when it fails.
bool find_program(const std::string& name, bool no_search, Found& out, DWORD& error) {
    // "tool" gives the names "tool.exe" and "tool", in that order; "tool.com" gives only itself.
    std::vector<std::string> names;
    if (!has_extension(name))
        names.push_back(name + ".exe");
    names.push_back(name);
    std::vector<std::string> candidates;
    // Here the names are tried as they are, and host_path resolves a relative one against the
    // current folder.
    if (has_folder(name) || no_search) {
        candidates = names;
    } else {
        // Folders form the outer loop, so both spellings are tried in one folder before the next:
        // A\tool.exe, A\tool, B\tool.exe, B\tool. An earlier folder thus wins over a better match
        // in a later one.
        for (const std::string& dir : search_folders())
            for (const std::string& n : names)
                candidates.push_back(dir.empty() ? n : dir + (dir.back() == '\\' ? "" : "\\") + n);
    }
    bool not_program = false;
    for (const std::string& c : candidates) {
        std::string host;
        // A candidate that cannot be translated, for example one on a drive that does not exist,
        // is passed over like a missing file, so one bad PATH entry does not stop the search.
        if (!host_path(c, host))
            continue;
        switch (probe(host)) {
        case Probe::Program:
            out.host = host;
            out.windows = windows_image_path(host);
            return true;
        case Probe::NotProgram:
            not_program = true;
            break;
        case Probe::Missing:
            break;
        }
        // The break inside the switch leaves only the switch; this one leaves the loop. The first
        // file that exists but cannot be run therefore ends the search, and a program of the same
        // name in a later folder is not started in its place.
        if (not_program)
            break;
    }
    error = not_program ? ERROR_BAD_EXE_FORMAT : ERROR_FILE_NOT_FOUND;
    return false;
}

// The program of a command line without an application name: a quoted first token, or an
// unquoted one tried at every blank in turn ("C:\Program Files\x.exe a" tries "C:\Program"
// first), as Windows does.
bool find_program_in_line(const std::string& line, Found& out, DWORD& error) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (i < line.size() && line[i] == '"') {
        // Without a closing quote the whole rest of the line is the name. A quoted name gets one
        // attempt; it is not cut at blanks.
        size_t end = line.find('"', i + 1);
        std::string name =
            line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
        return find_program(name, false, out, error);
    }
    // When no prefix works, the error of the shortest one is reported, since that is the likeliest
    // program name; failures of the longer guesses, which already contain arguments, are not.
    DWORD first_error = ERROR_FILE_NOT_FOUND;
    bool first = true;
    size_t pos = i;
    for (;;) {
        size_t end = line.find_first_of(" \t", pos);
        // Each name starts at i and not at pos, so it grows by one word per round: for "C:\My
        // Tools\x.exe a" the names are "C:\My", then "C:\My Tools\x.exe". The first that names a
        // program wins and the rest of the line is left as arguments.
        std::string name = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
        DWORD e = 0;
        if (!name.empty() && find_program(name, false, out, e))
            return true;
        if (first) {
            first_error = e ? e : ERROR_FILE_NOT_FOUND;
            first = false;
        }
        if (end == std::string::npos)
            break;
        // Skips the whole run of blanks, so two blanks in a row do not cause the same words to be
        // tried twice. If only blanks remain there is nothing longer to try.
        pos = line.find_first_not_of(" \t", end);
        if (pos == std::string::npos)
            break;
    }
    error = first_error;
    return false;
}

// ---- environment of the child --------------------------------------------------------------

bool is_control_variable(const std::string& entry) {
    static const char* const kNames[] = {
        kCmdlineVariable, kDesktopVariable,    kTitleVariable,       kStartupVariable,
        kTokenEnvVar,     "WINLAYER_USER_SID", "WINLAYER_SESSION_ID"};
    for (const char* n : kNames) {
        size_t len = std::strlen(n);
        // The '=' must follow the name directly, so a longer variable that merely begins with one
        // of these names is kept. Case is ignored.
        if (entry.size() > len && entry[len] == '=' && strncasecmp(entry.c_str(), n, len) == 0)
            return true;
    }
    return false;
}

// Copies the caller's block, or this process's environment for null, into UTF-8 "NAME=value"
// strings. A block is a run of zero-terminated strings ended by an empty one; the unicode flag
// must match its real character size, since nothing in the block tells. Control variables are
// removed from either source so that start_process can add its own values without duplicates.
std::vector<std::string> child_environment(const void* block, bool unicode) {
    std::vector<std::string> env;
    if (!block) {
        for (char** e = environ; e && *e; ++e)
            env.emplace_back(*e);
    } else if (unicode) {
        const WCHAR* p = static_cast<const WCHAR*>(block);
        while (*p) {
            size_t n = 0;
            while (p[n])
                ++n;
            env.push_back(utf16_to_utf8(p, static_cast<ptrdiff_t>(n)));
            p += n + 1;
        }
    } else {
        const char* p = static_cast<const char*>(block);
        while (*p) {
            size_t n = std::strlen(p);
            env.push_back(acp_to_utf8(std::string_view(p, n)));
            p += n + 1;
        }
    }
    env.erase(std::remove_if(env.begin(), env.end(), is_control_variable), env.end());
    // The 14 characters are the name and its '='. A block put together by the caller may lack the
    // variable; it is added so that the child works on the same machine root as its creator.
    bool has_root = std::any_of(env.begin(), env.end(), [](const std::string& e) {
        return e.compare(0, 14, "WINLAYER_ROOT=") == 0;
    });
    if (!has_root)
        env.push_back("WINLAYER_ROOT=" + machine_root());
    return env;
}

// ---- the start itself ----------------------------------------------------------------------

struct StartRequest {
    std::string application; // UTF-8, may be empty
    bool have_application = false;
    std::string command_line; // UTF-8, may be empty
    bool have_command_line = false;
    DWORD flags = 0;
    const void* environment = nullptr;
    std::string current_directory;
    bool have_current_directory = false;
    StartupData startup;
    bool have_startup = false;
    std::string token_text; // serialised token for the child
    std::string user_sid;
    DWORD session = 0;
};

// Everything that can be checked beforehand, the program, the line length and the folder, is
// checked before a process exists, so those failures need no clean-up. From the registration of
// the child on, its end is the reaper's business.
bool start_process(const StartRequest& rq, LPPROCESS_INFORMATION pi) {
    Found prog;
    DWORD error = 0;
    if (rq.have_application) {
        if (!find_program(rq.application, true, prog, error)) {
            SetLastError(error);
            return false;
        }
    } else if (!find_program_in_line(rq.command_line, prog, error)) {
        SetLastError(error);
        return false;
    }

    // The command line the child reads back: as given, else the application name.
    std::string line = rq.have_command_line ? rq.command_line : quote_argument(rq.application);
    if (line.size() > kMaxCommandLine) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::vector<std::string> args = split_command_line_utf8(line);
    if (args[0].empty())
        args[0] = prog.windows; // argv[0] must name something; the line itself stays as given

    std::string host_dir;
    // Checked here because a suspended child that finds the folder unusable can only exit with
    // 127, long after CreateProcess has reported success.
    if (rq.have_current_directory) {
        struct stat st;
        if (!host_path(rq.current_directory, host_dir) || stat(host_dir.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return false;
        }
    }

    std::vector<std::string> env =
        child_environment(rq.environment, (rq.flags & CREATE_UNICODE_ENVIRONMENT) != 0);
    // Added after child_environment has removed inherited values, so the child finds each of these
    // names once, with the values meant for it.
    env.push_back(std::string(kCmdlineVariable) + "=" + line);
    env.push_back(std::string(kTokenEnvVar) + "=" + rq.token_text);
    env.push_back("WINLAYER_USER_SID=" + rq.user_sid);
    env.push_back("WINLAYER_SESSION_ID=" + std::to_string(rq.session));
    if (rq.have_startup) {
        const StartupData& s = rq.startup;
        if (s.have_desktop)
            env.push_back(std::string(kDesktopVariable) + "=" + s.desktop);
        if (s.have_title)
            env.push_back(std::string(kTitleVariable) + "=" + s.title);
        std::string v;
        // Nine numbers in the order of StartupData::values, for example "1,5,0,0,0,0,0,0,0" for
        // flags 1 and show 5; take_startup_data reads them back in the child.
        for (int k = 0; k < 9; ++k)
            v += (k ? "," : "") + std::to_string(s.values[k]);
        env.push_back(std::string(kStartupVariable) + "=" + v);
    }

    std::shared_ptr<Namespace> ns = current_namespace();
    if (!ns)
        return false;

    // These arrays point into the strings of args and env, which must not change until the child
    // has been started. They are built before the fork because the child of a process with several
    // threads must not allocate memory before its execve.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    std::shared_ptr<SuspendGate> gate;
    if (rq.flags & CREATE_SUSPENDED) {
        int fds[2];
        // The child blocks on the read end; the write end goes to the SuspendGate. O_CLOEXEC keeps
        // both ends out of the program that is finally executed.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        const char* dir = host_dir.empty() ? nullptr : host_dir.c_str();
        const char* path = prog.host.c_str();
        const bool detached = (rq.flags & DETACHED_PROCESS) != 0;
        pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to execve.
            close(fds[1]);
            char byte;
            ssize_t n;
            do {
                n = read(fds[0], &byte, 1);
            } while (n < 0 && errno == EINTR);
            if (n != 1)
                _exit(1); // every handle closed without a resume: the process never runs
            sigset_t none;
            // The signal mask and ignored signals survive execve, so without this the program
            // would start with whatever the creating thread had blocked and with SIGPIPE possibly
            // ignored. The posix_spawn branch sets the same state through its attributes.
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            if (dir && chdir(dir) != 0)
                _exit(127);
            if (detached) {
                // No console: the standard streams lead nowhere and the caller's terminal
                // and process group are left behind.
                int null_fd = open("/dev/null", O_RDWR);
                if (null_fd >= 0) {
                    dup2(null_fd, 0);
                    dup2(null_fd, 1);
                    dup2(null_fd, 2);
                    // If a standard stream was closed, open may return 0, 1 or 2 itself; closing
                    // it then would close the stream just set up.
                    if (null_fd > 2)
                        close(null_fd);
                }
                setsid();
            }
            execve(path, argv.data(), envp.data());
            // execve returns only on failure. The creator has long been told that the start
            // succeeded, so the failure can show only as exit code 127.
            _exit(127);
        }
        close(fds[0]);
        if (pid < 0) {
            close(fds[1]);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        // The gate takes over the write end. Both objects made below share it, so the child can be
        // resumed through the thread and loses its chance to run only when the last owner is gone.
        gate = std::make_shared<SuspendGate>(fds[1]);
    } else {
        posix_spawn_file_actions_t fa;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
        if (!host_dir.empty())
            posix_spawn_file_actions_addchdir_np(&fa, host_dir.c_str());
        // The mask and the default signals set below take effect only if their flags are given
        // here.
        short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (rq.flags & DETACHED_PROCESS) {
            // No console: the standard streams lead nowhere, a session of its own.
            for (int fd = 0; fd < 3; ++fd)
                posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
            spawn_flags |= POSIX_SPAWN_SETSID;
        }
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, spawn_flags);
        int rc = posix_spawn(&pid, prog.host.c_str(), &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            // posix_spawn returns the error number itself and does not report it in errno.
            SetLastError(rc == ENOENT    ? ERROR_FILE_NOT_FOUND
                         : rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT
                         : rc == EACCES  ? ERROR_ACCESS_DENIED
                                         : ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
    }

    auto st = std::make_shared<ChildState>();
    st->pid = static_cast<DWORD>(pid);
    // Read before the reaper exists: until the child is waited for, its pid cannot pass to another
    // process, so pid and start time surely belong together.
    st->start = process_start_time(pid); // the child is ours and not reaped: never 0
    int32_t index = process_slot(*ns, st->pid, st->start);
    SlotRef slot = index >= 0 ? SlotRef(ns, index) : SlotRef();
    {
        Children& c = children();
        std::lock_guard<std::mutex> g(c.lock);
        // Entered before the reaper starts; a child that ends at once would otherwise be reaped
        // first, and its entry would be added afterwards with nobody to remove it.
        c.by_pid[st->pid] = st;
    }
    ProcessRecord rec;
    rec.pid = st->pid;
    rec.parent = static_cast<DWORD>(getpid());
    rec.session = rq.session;
    rec.start = st->start;
    rec.image = prog.windows;
    register_process(rec);
    record_process_token(st->pid, st->start, rq.token_text);
    try {
        // Started only after the table entry, so that the exit code reap records comes after the
        // registration. The thread gets its own copies of st and slot.
        std::thread(reap, st, slot).detach();
    } catch (...) {
        // Without a reaper the slot still signals through its pid watch.
    }
    if (!slot) {
        // Without a slot there is nothing a handle could wait on, so the call fails, and the child
        // must not go on running unknown to the caller.
        kill(pid, SIGKILL);
        return false;
    }

    auto proc = std::make_shared<ProcessObject>(slot, PROCESS_ALL_ACCESS, st->pid, st->start);
    proc->child = st;
    proc->gate = gate;
    // Uses the same slot as the process object, so waiting on the thread handle also waits for the
    // end of the process. The thread id handed out is the pid, which on Linux is the id of a
    // process's first thread.
    auto thread = std::make_shared<PrimaryThreadObject>(slot, kThreadAllAccess, st->pid);
    thread->child = st;
    thread->gate = gate;
    HANDLE hp = handle_insert(proc);
    HANDLE ht = handle_insert(thread);
    if (pi) {
        pi->hProcess = hp;
        pi->hThread = ht;
        pi->dwProcessId = st->pid;
        pi->dwThreadId = st->pid;
    } else {
        handle_remove(hp);
        handle_remove(ht);
    }
    return true;
}

// Null becomes an empty string here; create_any keeps the difference in the have_ flags.
std::string opt_a(LPCSTR s) {
    return s ? acp_to_utf8(s) : std::string();
}
std::string opt_w(LPCWSTR s) {
    return s ? utf16_to_utf8(s) : std::string();
}

// A template because the A and W structures differ in their text pointers but share these numeric
// fields.
template <class SI> void copy_startup_values(const SI* si, StartupData& d) {
    d.values[0] = si->dwFlags;
    d.values[1] = si->wShowWindow;
    d.values[2] = si->dwX;
    d.values[3] = si->dwY;
    d.values[4] = si->dwXSize;
    d.values[5] = si->dwYSize;
    d.values[6] = si->dwXCountChars;
    d.values[7] = si->dwYCountChars;
    d.values[8] = si->dwFillAttribute;
}

bool fill_identity(HANDLE token, StartRequest& rq) {
    // For a given token an empty serialised text is taken as an invalid handle. With a null token
    // the child gets the creator's own identity, from a snapshot, so that text, session and SID
    // come from the same state of the token.
    if (token) {
        rq.token_text = token_environment(token);
        if (rq.token_text.empty()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        rq.session = token_session_id(token);
        rq.user_sid = token_user_sid(token);
        return true;
    }
    TokenData t = process_token()->snapshot();
    rq.token_text = serialize_token(t);
    rq.session = t.session_id;
    rq.user_sid = t.user_sid;
    return true;
}

// The A and W forms differ only in how their texts convert to UTF-8.
std::string opt_text(LPCSTR s) {
    return opt_a(s);
}
std::string opt_text(LPCWSTR s) {
    return opt_w(s);
}

template <class Char, class StartupInfo>
BOOL create_any(HANDLE token, const Char* app, Char* cmd, DWORD flags, LPVOID env, const Char* dir,
                StartupInfo* si, LPPROCESS_INFORMATION pi) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        // At least one of application and command line is needed to know what to start. The
        // startup structure and the result structure are both mandatory, and are checked before
        // anything is read through them.
        if ((!app && !cmd) || !si || !pi) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        StartRequest rq;
        rq.have_application = app != nullptr;
        rq.application = opt_text(app);
        rq.have_command_line = cmd != nullptr;
        rq.command_line = opt_text(static_cast<const Char*>(cmd));
        rq.flags = flags;
        rq.environment = env;
        rq.have_current_directory = dir != nullptr;
        rq.current_directory = opt_text(dir);
        rq.have_startup = true;
        rq.startup.have_desktop = si->lpDesktop != nullptr;
        rq.startup.desktop = opt_text(static_cast<const Char*>(si->lpDesktop));
        rq.startup.have_title = si->lpTitle != nullptr;
        rq.startup.title = opt_text(static_cast<const Char*>(si->lpTitle));
        copy_startup_values(si, rq.startup);
        if (!fill_identity(token, rq))
            return FALSE;
        return start_process(rq, pi) ? TRUE : FALSE;
    });
}

// The process object of a handle, pseudo handle included.
std::shared_ptr<ProcessObject> process_of(HANDLE h) {
    std::shared_ptr<KObject> obj = resolve_handle(h);
    if (!obj || obj->kind() != ObjKind::Process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<ProcessObject>(obj);
}

// The start time rules out a handle to an earlier, ended process that had the pid this one has
// now.
bool is_self(const ProcessObject& p) {
    return p.pid == static_cast<DWORD>(getpid()) && p.start == self_start_time();
}

// Start time of a process as FILETIME units (proclist.h: stable while it runs).
int64_t start_filetime(uint64_t ticks) {
    return start_ticks_filetime(ticks);
}

// utime and stime (fields 14 and 15) of /proc/<pid>/stat in 100 ns units.
bool cpu_times(DWORD pid, int64_t& user, int64_t& kernel) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f)
        return false;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The name in field 2 may itself hold blanks and parentheses, as in "42 (a) b) S 1", so
    // counting starts behind the last ')'. Two characters further on is field 3.
    char* p = std::strrchr(buf, ')');
    if (!p)
        return false;
    p += 2;
    unsigned long long ut = 0, stt = 0;
    // Each round moves to the next field: starting on field 3, the 11 rounds end on field 14. A
    // line that is too short makes p null and the function fails without touching the results.
    for (int field = 3; field < 14 && p; ++field) {
        p = std::strchr(p, ' ');
        if (p)
            ++p;
    }
    if (!p || std::sscanf(p, "%llu %llu", &ut, &stt) != 2)
        return false;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0)
        hz = 100;
    // Multiplied before the division so that fractions of a second survive: 250 ticks at 100 per
    // second give 25000000 units, that is 2.5 s.
    user = static_cast<int64_t>(ut) * 10000000 / hz;
    kernel = static_cast<int64_t>(stt) * 10000000 / hz;
    return true;
}

} // namespace

// Closing an unused write end gives the waiting child end-of-file, on which it exits with 1
// without running the program. After a resume fd_ is -1 and nothing is left to close.
SuspendGate::~SuspendGate() {
    if (fd_ >= 0)
        close(fd_);
}

// Returns the count before the call, as ResumeThread does. From a count of 2 the first call
// returns 2 and only lowers it; the second returns 1, reaches 0 and writes the byte that lets the
// child go on to execve. Later calls find 0 and return 0.
DWORD SuspendGate::resume() {
    std::lock_guard<std::mutex> g(lock_);
    DWORD previous = count_;
    if (count_ > 0 && --count_ == 0 && fd_ >= 0) {
        char byte = 'g';
        ssize_t n;
        do {
            n = write(fd_, &byte, 1);
        } while (n < 0 && errno == EINTR);
        close(fd_);
        fd_ = -1;
    }
    return previous;
}

DWORD SuspendGate::suspend() {
    std::lock_guard<std::mutex> g(lock_);
    DWORD previous = count_;
    // The count grows only while the child still waits on the pipe. Once it has been released the
    // call changes nothing and returns 0.
    if (fd_ >= 0)
        ++count_;
    return previous;
}

// False means that the object is not the thread handle of a started process, and previous is then
// untouched. A child started without CREATE_SUSPENDED has no gate and reports 0.
bool primary_thread_resume(KObject& obj, DWORD& previous) {
    auto* t = dynamic_cast<PrimaryThreadObject*>(&obj);
    if (!t)
        return false;
    previous = t->gate ? t->gate->resume() : 0;
    return true;
}

bool primary_thread_suspend(KObject& obj, DWORD& previous) {
    auto* t = dynamic_cast<PrimaryThreadObject*>(&obj);
    if (!t)
        return false;
    previous = t->gate ? t->gate->suspend() : 0;
    return true;
}

bool primary_thread_exit_code(KObject& obj, DWORD& code) {
    auto* t = dynamic_cast<PrimaryThreadObject*>(&obj);
    if (!t)
        return false;
    // A temporary process object on the same slot and child state lets process_exit_code do the
    // work, so the thread and process handles report the same code.
    ProcessObject p(t->ref(), PROCESS_ALL_ACCESS, t->pid, t->child ? t->child->start : 0);
    p.child = t->child;
    code = process_exit_code(p);
    return true;
}

bool primary_thread_id(KObject& obj, DWORD& tid) {
    auto* t = dynamic_cast<PrimaryThreadObject*>(&obj);
    if (!t)
        return false;
    tid = t->pid;
    return true;
}

// Answers from the nearest source: this process is running by definition, a child of ours reports
// through ChildState, and any other process through the table or its slot. A process that has
// ended without leaving a code in time gives kLostExitCode.
DWORD process_exit_code(ProcessObject& p) {
    if (is_self(p))
        return STILL_ACTIVE;
    if (p.child) {
        ChildState& c = *p.child;
        std::unique_lock<std::mutex> g(c.lock);
        if (c.done)
            return c.exit_code;
        // Asked only when the reaper has not delivered yet, to tell a running child from one that
        // has just ended; only the latter is worth waiting for.
        if (process_alive(static_cast<int32_t>(p.pid), p.start))
            return STILL_ACTIVE;
        // Ended (a zombie): the reaper is about to deliver the code.
        c.cv.wait_for(g, std::chrono::milliseconds(kReaperGraceMs), [&] { return c.done; });
        return c.done ? c.exit_code : kLostExitCode;
    }
    if (process_alive(static_cast<int32_t>(p.pid), p.start))
        return STILL_ACTIVE;
    // Ended: its creator's reaper records the code; give it a moment while the creator lives.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReaperGraceMs);
    for (;;) {
        DWORD code;
        if (recorded_exit_code(p.pid, p.start, code))
            return code;
        // The second source: a code delivered with the slot's signal. The namespace lock is
        // released at the end of this block, before the sleep, so other processes are not held up
        // while this one polls.
        if (p.ref()) {
            NamespaceLock l(p.ns());
            SlotRecord& s = l.slot(p.wait_slot());
            if (s.signaled && s.exit_code != STILL_ACTIVE)
                return s.exit_code;
        }
        // Tested after both sources, so they are looked at at least once however short the grace
        // time is.
        if (std::chrono::steady_clock::now() >= deadline)
            return kLostExitCode;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Builds a new object on each call, but process_slot finds the existing slot again, so they all
// wait on the same one. Exceptions end here and become null with an out-of-memory error.
std::shared_ptr<KObject> current_process_object() {
    try {
        std::shared_ptr<Namespace> ns = current_namespace();
        if (!ns)
            return nullptr;
        DWORD me = static_cast<DWORD>(getpid());
        int32_t index = process_slot(*ns, me, self_start_time());
        if (index < 0)
            return nullptr;
        return std::make_shared<ProcessObject>(SlotRef(ns, index), PROCESS_ALL_ACCESS, me,
                                               self_start_time());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

} // namespace winlayer

using namespace winlayer;

WL_API BOOL WINAPI CreateProcessA(LPCSTR app, LPSTR cmd, LPSECURITY_ATTRIBUTES,
                                  LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID env, LPCSTR dir,
                                  LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi) {
    return create_any(nullptr, app, cmd, flags, env, dir, si, pi); // posix_spawn / fork+execve
}

WL_API BOOL WINAPI CreateProcessW(LPCWSTR app, LPWSTR cmd, LPSECURITY_ATTRIBUTES,
                                  LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID env, LPCWSTR dir,
                                  LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
    return create_any(nullptr, app, cmd, flags, env, dir, si, pi); // posix_spawn / fork+execve
}

WL_API BOOL WINAPI CreateProcessAsUserA(HANDLE token, LPCSTR app, LPSTR cmd, LPSECURITY_ATTRIBUTES,
                                        LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID env,
                                        LPCSTR dir, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi) {
    // create_any takes a null token to mean the creator's own identity, so null must be refused
    // here or the child would silently run as the caller.
    if (!token) { // posix_spawn with the token serialised into the child's environment
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return create_any(token, app, cmd, flags, env, dir, si, pi);
}

WL_API BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR app, LPWSTR cmd,
                                        LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                                        DWORD flags, LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si,
                                        LPPROCESS_INFORMATION pi) {
    if (!token) { // posix_spawn with the token serialised into the child's environment
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return create_any(token, app, cmd, flags, env, dir, si, pi);
}

WL_API void WINAPI GetStartupInfoA(LPSTARTUPINFOA si) { // the values handed over at start
    if (!si)
        return;
    guarded<int>(0, [&] {
        // Converted at the first call and kept for the life of the process, because the caller
        // receives plain pointers into these strings and never frees them. The source no longer
        // changes once main is running.
        static std::string* desktop = new std::string(utf8_to_acp(startup_data().desktop));
        static std::string* title = new std::string(utf8_to_acp(startup_data().title));
        const StartupData& d = startup_data();
        std::memset(si, 0, sizeof *si);
        si->cb = sizeof *si;
        si->lpDesktop = d.have_desktop ? desktop->data() : nullptr;
        si->lpTitle = d.have_title ? title->data() : nullptr;
        si->dwFlags = d.values[0];
        si->wShowWindow = static_cast<WORD>(d.values[1]);
        si->dwX = d.values[2];
        si->dwY = d.values[3];
        si->dwXSize = d.values[4];
        si->dwYSize = d.values[5];
        si->dwXCountChars = d.values[6];
        si->dwYCountChars = d.values[7];
        si->dwFillAttribute = d.values[8];
        return 0;
    });
}

WL_API void WINAPI GetStartupInfoW(LPSTARTUPINFOW si) { // the values handed over at start
    if (!si)
        return;
    guarded<int>(0, [&] {
        // Kept for good for the same reason as in the A form; the UTF-16 copies are separate from
        // the ANSI ones.
        static std::u16string* desktop = new std::u16string(utf8_to_utf16(startup_data().desktop));
        static std::u16string* title = new std::u16string(utf8_to_utf16(startup_data().title));
        const StartupData& d = startup_data();
        std::memset(si, 0, sizeof *si);
        si->cb = sizeof *si;
        si->lpDesktop = d.have_desktop ? desktop->data() : nullptr;
        si->lpTitle = d.have_title ? title->data() : nullptr;
        si->dwFlags = d.values[0];
        si->wShowWindow = static_cast<WORD>(d.values[1]);
        si->dwX = d.values[2];
        si->dwY = d.values[3];
        si->dwXSize = d.values[4];
        si->dwYSize = d.values[5];
        si->dwXCountChars = d.values[6];
        si->dwYCountChars = d.values[7];
        si->dwFillAttribute = d.values[8];
        return 0;
    });
}

WL_API HANDLE WINAPI GetCurrentProcess(void) {
    return (HANDLE)(LONG_PTR)-1;
} // pseudo-handle

WL_API HANDLE WINAPI OpenProcess(DWORD access, BOOL, DWORD pid) { // by host pid, via the table
    return guarded<HANDLE>(nullptr, [&]() -> HANDLE {
        std::shared_ptr<Namespace> ns = current_namespace();
        if (!ns)
            return nullptr;
        DWORD me = static_cast<DWORD>(getpid());
        uint64_t start = 0;
        std::shared_ptr<ChildState> child = find_child(pid);
        if (child) {
            std::lock_guard<std::mutex> g(child->lock);
            if (child->done)
                child.reset();
        }
        if (pid == me) {
            start = self_start_time();
        } else if (child) {
            start = child->start;
        } else {
            ProcessRecord rec;
            // Neither this process nor a running child, so the process table must know it. Pid 0
            // is refused without a look-up.
            if (pid == 0 || !find_process(pid, rec)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            start = rec.start;
        }
        int32_t index = process_slot(*ns, pid, start);
        if (index < 0)
            return nullptr;
        // Generic rights are widened to the specific process rights, because later checks such as
        // the one in TerminateProcess test specific bits. MAXIMUM_ALLOWED gives the full set.
        ACCESS_MASK granted = access & MAXIMUM_ALLOWED ? PROCESS_ALL_ACCESS : access;
        if (granted & GENERIC_ALL)
            granted |= kProcessMapping.all;
        if (granted & GENERIC_READ)
            granted |= kProcessMapping.read;
        if (granted & GENERIC_WRITE)
            granted |= kProcessMapping.write;
        if (granted & GENERIC_EXECUTE)
            granted |= kProcessMapping.execute;
        auto obj = std::make_shared<ProcessObject>(SlotRef(ns, index), granted, pid, start);
        // Null for a process that is not a running child of this one; exit code and times then
        // come from the table, the slot and /proc.
        obj->child = child;
        return handle_insert(obj);
    });
}

WL_API BOOL WINAPI TerminateProcess(HANDLE h, UINT code) { // records the code, then SIGKILL
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto p = process_of(h);
        if (!p)
            return FALSE;
        // The pseudo handle stands for the caller itself and needs no granted right.
        if (h != (HANDLE)(LONG_PTR)-1 && !(p->granted() & PROCESS_TERMINATE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (is_self(*p)) {
            record_exit_code(p->pid, p->start, code);
            // Only the low byte passes through the host: 0x1234 leaves as 0x34, and the creator's
            // reaper restores the full code from the record just made. _exit skips exit handlers
            // and static destructors, unlike ExitProcess.
            _exit(static_cast<int>(code & 0xFFu));
        }
        if (!process_alive(static_cast<int32_t>(p->pid), p->start)) {
            SetLastError(ERROR_ACCESS_DENIED); // already ended
            return FALSE;
        }
        if (p->child) {
            // The code is stored before the flag, and both before the kill: reap reads the code
            // once it sees the flag, and may run as soon as the signal is sent.
            p->child->terminate_code.store(code);
            p->child->terminated.store(true);
        }
        // For a creator that is another process: its reaper cannot see this ChildState and takes
        // the code from the table when it finds a SIGKILL.
        record_exit_code(p->pid, p->start, code);
        if (kill(static_cast<pid_t>(p->pid), SIGKILL) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        return TRUE;
    });
}

WL_API BOOL WINAPI GetExitCodeProcess(HANDLE h, LPDWORD code) { // wait4 status via the reaper
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto p = process_of(h);
        if (!p)
            return FALSE;
        if (!code) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
        *code = process_exit_code(*p);
        return TRUE;
    });
}

WL_API void WINAPI ExitProcess(UINT code) { // records the full code, then exit()
    // A failure to record must not keep the process from ending; the creator then sees only the
    // low byte, for example 0 for code 256.
    try {
        record_exit_code(static_cast<DWORD>(getpid()), self_start_time(), code);
    } catch (...) {
    }
    std::exit(static_cast<int>(code & 0xFFu));
}

WL_API DWORD WINAPI GetProcessId(HANDLE h) { // the host pid
    return guarded<DWORD>(0, [&]() -> DWORD {
        auto p = process_of(h);
        return p ? p->pid : 0;
    });
}

WL_API BOOL WINAPI ProcessIdToSessionId(DWORD pid, DWORD* session) { // from the process table
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!session) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
        // The own session is asked for directly, so the call works for this process without a
        // look-up in the table.
        if (pid == static_cast<DWORD>(getpid())) {
            *session = current_session_id();
            return TRUE;
        }
        ProcessRecord rec;
        if (!find_process(pid, rec)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *session = rec.session;
        return TRUE;
    });
}

WL_API BOOL WINAPI GetProcessTimes(HANDLE h, LPFILETIME creation, LPFILETIME exit_time,
                                   LPFILETIME kernel, LPFILETIME user) { // /proc/<pid>/stat
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto p = process_of(h);
        if (!p)
            return FALSE;
        if (!creation || !exit_time || !kernel || !user) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
        to_filetime(start_filetime(p->start), creation);
        int64_t ut = 0, kt = 0, et = 0;
        if (p->child) {
            std::lock_guard<std::mutex> g(p->child->lock);
            // Once the child has been reaped its /proc entry is gone, so the times saved from
            // wait4 are used.
            if (p->child->done) {
                ut = p->child->user_time;
                kt = p->child->kernel_time;
                et = p->child->exit_time;
            }
        }
        // An exit time of 0 means that no reaper result is at hand, as for a running process, so
        // the times are read live. If that fails too, they stay 0 and the call still succeeds.
        if (!et)
            cpu_times(p->pid, ut, kt);
        to_filetime(et, exit_time);
        to_filetime(kt, kernel);
        to_filetime(ut, user);
        return TRUE;
    });
}

WL_API DWORD WINAPI GetPriorityClass(HANDLE h) { // remembered, not applied to the host
    return guarded<DWORD>(0, [&]() -> DWORD {
        auto p = process_of(h);
        return p ? p->priority.load() : 0;
    });
}

WL_API BOOL WINAPI SetPriorityClass(HANDLE h, DWORD cls) { // remembered, not applied to the host
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto p = process_of(h);
        if (!p)
            return FALSE;
        // Takes exactly one of the listed classes; any other value, combinations included, fails
        // with 87 and leaves the remembered class as it was.
        switch (cls) {
        case IDLE_PRIORITY_CLASS:
        case BELOW_NORMAL_PRIORITY_CLASS:
        case NORMAL_PRIORITY_CLASS:
        case ABOVE_NORMAL_PRIORITY_CLASS:
        case HIGH_PRIORITY_CLASS:
        case REALTIME_PRIORITY_CLASS:
            p->priority.store(cls);
            return TRUE;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    });
}
