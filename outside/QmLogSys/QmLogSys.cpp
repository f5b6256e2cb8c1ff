// Stand-in for the outside log library: each module name gets one log file under
// C:\Windows\Temp\QmLogSys of the machine root, one time-stamped line per trace call.
//
// Enabled flag and maximum level: "QmLogSys.ini" in the folder given at configuration, lines
// "Enabled=<0|1>" and "MaxLevel=<n>" (keys in any case; other lines ignored); defaults on and
// 40. The test control's settings "enabled" and "level" override both.
#include "QmLogSys.h"

#include "kernel/paths.h"
#include "standin_control.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// Turns trace calls into lines appended to one file per module, filtered by the level each session
// holds. A caller opens a session, configures it, dumps lines and finalizes it; the handle is the
// session's address, looked up in a shared set under a mutex. The two configure exports share one
// routine and the two dump exports another, differing in the name they report and, for dumps, the
// tag. The log calls consult the test controls first, which can force a failure or an answer.
standin::Controls g_controls;

// The defaults let a session log before it is configured; its lines then go to QmLogSys.log.
struct Session {
    std::string module = "QmLogSys"; // file name of the log until a configuration names one
    uint32_t enabled = kDefaultEnabled;
    uint32_t max_level = kDefaultMaxLevel;
};

std::mutex g_mu;
// A handle is valid only while its address is in this set. The lookup compares addresses without
// following them, so an invented or finalized handle is refused rather than read.
std::set<Session*> g_sessions;

// Copies a session's filter under the lock; false for a handle that is not open.
bool session_state(void* handle, Session& out) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_sessions.find(static_cast<Session*>(handle));
    if (it == g_sessions.end())
        return false;
    // A copy lets dump format and write without the lock, and a finalize on another thread cannot
    // free the data it is using.
    out = **it;
    return true;
}

std::string bounded(const char* field, size_t size) {
    // Stops at the terminator or the field's end, so a completely filled field is not read past.
    return std::string(field, strnlen(field, size));
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Reads Enabled and MaxLevel from <folder>QmLogSys.ini when it exists.
void read_ini(const std::string& folder, uint32_t& enabled, uint32_t& max_level) {
    // The outputs change only when a key is found, so the caller's defaults survive an empty
    // folder, an absent file or a missing line.
    if (folder.empty())
        return;
    std::string windows = folder;
    if (windows.back() != '\\' && windows.back() != '/')
        windows += '\\';
    std::string host;
    if (!winlayer::host_path(windows + "QmLogSys.ini", host))
        return;
    std::ifstream in(host);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = lower(line.substr(0, eq));
        // For "maxlevel = 10" the key is cut as "maxlevel " and loses its blank here; strtoul
        // skips the one before 10. When a key occurs twice, the later line wins.
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        unsigned long v = std::strtoul(line.c_str() + eq + 1, nullptr, 10);
        if (key == "enabled")
            enabled = v ? 1 : 0;
        else if (key == "maxlevel")
            max_level = static_cast<uint32_t>(v);
    }
}

// A module name as a file name: characters that Windows refuses in names become '_'.
std::string file_name_of(const std::string& module) {
    std::string out;
    // The unsigned cast keeps bytes above 127 from looking negative and being replaced. "a:b"
    // becomes "a_b".
    for (char c : module)
        out += (static_cast<unsigned char>(c) < 32 || std::strchr("\\/:*?\"<>|", c)) ? '_' : c;
    return out.empty() ? "QmLogSys" : out;
}

int configure(const char* export_name, void* handle, LogConfig* config) {
    standin::Decision d = g_controls.enter(export_name);
    if (d.fail)
        return -1;
    // The size is checked before any other field is used, and a refused record is left unchanged.
    if (!config || config->size != sizeof(LogConfig))
        return -1;
    const std::string folder = bounded(config->folder, sizeof config->folder);
    const std::string module = bounded(config->module, sizeof config->module);
    // Each later source overrides the one before: constants, ini file, test settings. An ini
    // MaxLevel of 10 with a test level of 50 gives 50.
    uint32_t enabled = kDefaultEnabled, max_level = kDefaultMaxLevel;
    read_ini(folder, enabled, max_level);
    if (auto v = g_controls.setting("enabled"))
        enabled = *v ? 1 : 0;
    if (auto v = g_controls.setting("level"))
        max_level = static_cast<uint32_t>(*v);
    {
        // Taken after the file has been read, to keep the lock short. An unknown handle returns
        // before the caller's record is written.
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_sessions.find(static_cast<Session*>(handle));
        if (it == g_sessions.end())
            return -1;
        // An empty module name keeps the session's current one.
        if (!module.empty())
            (*it)->module = module;
        (*it)->enabled = enabled;
        (*it)->max_level = max_level;
    }
    config->enabled = enabled;
    config->max_level = max_level;
    g_controls.record(export_name, folder + "|" + module);
    // Here a scripted answer replaces only the return value; the session is configured all the
    // same. In dump it replaces the work as well.
    return d.answer ? static_cast<int>(*d.answer) : 0;
}

std::string timestamp() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    char buf[40];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    // Nanoseconds cut to milliseconds: 7,900,000 gives ".007".
    std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000);
    return buf;
}

// Appends one line to the module's log file with a single write, so lines of several
// processes do not mix.
bool append_line(const std::string& module, const std::string& line) {
    std::string folder;
    if (!winlayer::host_path(kLogFolder, folder))
        return false;
    std::error_code ec;
    // The error code is not tested because a folder that could not be made causes the open below
    // to fail.
    std::filesystem::create_directories(folder, ec);
    const std::string path = folder + "/" + file_name_of(module) + ".log";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // A partial write counts as failure.
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
}

int dump(const char* export_name, const char* tag, void* handle, unsigned level, const char* format,
         va_list args) {
    standin::Decision d = g_controls.enter(export_name);
    if (d.fail)
        return -1;
    if (d.answer)
        return static_cast<int>(*d.answer);
    Session s;
    if (!format || !session_state(handle, s))
        return -1;
    // A filtered line is a success with 0 characters. The limit itself passes: with a maximum of
    // 40, level 40 is written and 41 dropped.
    if (!s.enabled || level > s.max_level)
        return 0;
    char text[kMaxLineText + 1];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return -1;
    // vsnprintf returns the length the whole text would need, even when it was cut. A text of 9000
    // characters is clamped to the 8192 in the buffer.
    size_t len = std::min<size_t>(static_cast<size_t>(n), kMaxLineText);
    std::string body(text, len);
    std::string line = timestamp() + " [" + std::to_string(getpid()) + "] " + tag +
                       std::to_string(level) + " " + body + "\r\n";
    if (!append_line(s.module, line))
        return -1;
    // Recorded only after the write, without time stamp or tag, so the records list lines that
    // reached the file.
    g_controls.record(export_name, body);
    return static_cast<int>(len);
}

} // namespace

extern "C" {

// Exceptions are caught here because they must not cross the C interface.
int LogSys_InitializeLogSystem(void** handle) {
    try {
        standin::Decision d = g_controls.enter("LogSys_InitializeLogSystem");
        if (!handle)
            return -1;
        // A forced failure clears the handle, so the caller is not left with an old value.
        if (d.fail) {
            *handle = nullptr;
            return -1;
        }
        auto* s = new Session;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_sessions.insert(s);
        }
        *handle = s;
        return d.answer ? static_cast<int>(*d.answer) : 0;
    } catch (...) {
        return -1;
    }
}

int LogSys_FinalizeLogSystem(void* handle) {
    standin::Decision d = g_controls.enter("LogSys_FinalizeLogSystem");
    if (d.fail)
        return -1;
    std::lock_guard<std::mutex> lock(g_mu);
    // A second finalize of the same handle finds nothing and returns -1.
    auto it = g_sessions.find(static_cast<Session*>(handle));
    if (it == g_sessions.end())
        return -1;
    delete *it;
    g_sessions.erase(it);
    return d.answer ? static_cast<int>(*d.answer) : 0;
}

int LogSys_ConfigureLogFile(void* handle, LogConfig* config) {
    try {
        return configure("LogSys_ConfigureLogFile", handle, config);
    } catch (...) {
        return -1;
    }
}

int LogSys_ConfigureLogDebugMsg(void* handle, LogConfig* config) {
    try {
        return configure("LogSys_ConfigureLogDebugMsg", handle, config);
    } catch (...) {
        return -1;
    }
}

int LogSys_DumpLogFile(void* handle, unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r;
    try {
        r = dump("LogSys_DumpLogFile", "L", handle, level, format, args);
    } catch (...) {
        r = -1;
    }
    // Placed after the catch so that va_end also runs when dump throws.
    va_end(args);
    return r;
}

// Debug messages go to the same file, tagged "D" instead of "L".
int LogSys_DumpLogDebugMsg(void* handle, unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r;
    try {
        r = dump("LogSys_DumpLogDebugMsg", "D", handle, level, format, args);
    } catch (...) {
        r = -1;
    }
    va_end(args);
    return r;
}

int QmLogSys_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
