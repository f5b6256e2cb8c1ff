// Event sources: each report appends one line to <machine root>/eventlog/<log>.log.
#include "platform/win32.h"

#include "core/handles.h"
#include "core/root.h"
#include "core/textconv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns event reports into lines of text files, one file per log. Registering a source checks its
// name, finds its log through the registry and keeps both in an EventSource behind a handle. A
// report looks that object up by handle, builds the whole line in memory and appends it with a
// single write. The A and W entry points differ only in how they convert text to UTF-8; after that
// they share register_source and report. The log is chosen at registration, so later registry
// changes do not affect a handle that is already open.
constexpr const char* kDefaultLog = "Application";
constexpr size_t kMaxSourceName = 256; // longer source names are refused with 87
constexpr size_t kMaxLogKeys = 64;     // log keys looked at when finding a source's log

struct EventSource : winlayer::KObject {
    std::string source; // UTF-8
    std::string log;
    winlayer::ObjKind kind() const override { return winlayer::ObjKind::EventSource; }
};

// The log whose registry key has a subkey named after the source.
std::string log_of(const std::string& source_acp) {
    // The A registry functions are used throughout, so the source comes in as ANSI code page text
    // and the log name found is converted to UTF-8 only on return.
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog", 0,
                      KEY_READ, &root) != ERROR_SUCCESS)
        return kDefaultLog;
    std::string found = kDefaultLog;
    // The first match in enumeration order wins. The default log stays when no key matches, when
    // the keys run out or when the limit is reached.
    for (DWORD i = 0; i < kMaxLogKeys; ++i) {
        char name[256];
        DWORD len = sizeof name;
        if (RegEnumKeyExA(root, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        std::string sub = std::string(name) + "\\" + source_acp;
        HKEY k = nullptr;
        // A log name becomes a file name: names that could leave eventlog/ are skipped.
        if (std::strpbrk(name, "/\\") || std::strcmp(name, "..") == 0 || !*name)
            continue;
        // The subkey only has to exist; nothing is read from it. For source Disk and log key
        // System, finding System\Disk selects System.log.
        if (RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
            RegCloseKey(k);
            found = name;
            break;
        }
    }
    RegCloseKey(root);
    return winlayer::acp_to_utf8(found);
}

// Matches exact values, so two type bits combined count as unknown. Null makes report refuse the
// call with ERROR_INVALID_PARAMETER.
const char* type_name(WORD type) {
    switch (type) {
    case EVENTLOG_SUCCESS:
        return "Success";
    case EVENTLOG_ERROR_TYPE:
        return "Error";
    case EVENTLOG_WARNING_TYPE:
        return "Warning";
    case EVENTLOG_INFORMATION_TYPE:
        return "Information";
    case EVENTLOG_AUDIT_SUCCESS:
        return "AuditSuccess";
    case EVENTLOG_AUDIT_FAILURE:
        return "AuditFailure";
    default:
        return nullptr;
    }
}

// Escapes the characters that give a line its structure: tab parts the fields, a bar parts the
// strings and a newline ends the record. Backslash is escaped as well, so the text can be read
// back without doubt: a|b is written as a\|b.
void escape_into(std::string& out, const std::string& s) {
    for (char c : s) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '|':
            out += "\\|";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
        }
    }
}

bool local_server(const std::string& server) {
    // An empty name is what the callers pass for a null server.
    return server.empty() || server == "\\\\." || server == ".";
}

HANDLE register_source(const std::string& server, const std::string& source_utf8) {
    try {
        if (!local_server(server)) {
            SetLastError(RPC_S_SERVER_UNAVAILABLE);
            return nullptr;
        }
        // The limit counts UTF-8 bytes, so a name outside ASCII reaches it with fewer characters.
        // Separators are refused because log_of joins the name to a registry path, where they
        // would reach a deeper key.
        if (source_utf8.empty() || source_utf8.size() > kMaxSourceName ||
            source_utf8.find_first_of("\\/") != std::string::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto src = std::make_shared<EventSource>();
        src->source = source_utf8;
        src->log = log_of(winlayer::utf8_to_acp(source_utf8));
        HANDLE h = winlayer::handle_insert(src);
        if (!h)
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return h;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// One report with its strings already in UTF-8.
BOOL report(HANDLE h, WORD type, WORD category, DWORD eventId, const std::string* strings,
            WORD numStrings, DWORD dataSize, const void* rawData) {
    auto src = winlayer::handle_get<EventSource>(h, winlayer::ObjKind::EventSource);
    if (!src)
        return FALSE;
    const char* tname = type_name(type);
    if (!tname || (dataSize && !rawData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string line;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char when[64];
    // The time is UTC, with nanoseconds cut to milliseconds: 45,000,000 ns is printed as .045.
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  ts.tv_nsec / 1000000);
    line += when;
    line += '\t';
    line += tname;
    line += '\t';
    escape_into(line, src->source);
    // Only the low 16 bits of the event id are written, so 0xC0000007 is logged as 7.
    line += '\t' + std::to_string(category) + '\t' + std::to_string(eventId & 0xFFFF) + '\t';
    for (WORD i = 0; i < numStrings; ++i) {
        if (i)
            line += '|';
        escape_into(line, strings[i]);
    }
    line += '\t';
    static const char kHex[] = "0123456789abcdef";
    for (DWORD i = 0; i < dataSize; ++i) {
        unsigned char b = static_cast<const unsigned char*>(rawData)[i];
        // High half first, so byte 0x3f becomes 3f.
        line += kHex[b >> 4];
        line += kHex[b & 15];
    }
    line += '\n';
    std::string dir = winlayer::machine_root() + "/eventlog";
    // Results are ignored because the directories usually exist already; if one could not be made,
    // the open below fails and reports it.
    mkdir(winlayer::machine_root().c_str(), 0777);
    mkdir(dir.c_str(), 0777);
    std::string path = dir + "/" + src->log + ".log";
    // O_APPEND puts each write at the current end of the file even when several processes share a
    // log, which is why the line is complete before it is written.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    ssize_t n = write(fd, line.data(), line.size());
    // Saved before close, which may change errno.
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        SetLastError(err == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}

} // namespace

WL_API HANDLE WINAPI RegisterEventSourceA(LPCSTR server, LPCSTR source) { // handle-table object
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return register_source(server ? winlayer::acp_to_utf8(server) : std::string(),
                           winlayer::acp_to_utf8(source));
}

WL_API HANDLE WINAPI RegisterEventSourceW(LPCWSTR server, LPCWSTR source) { // handle-table object
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return register_source(server ? winlayer::utf16_to_utf8(server) : std::string(),
                           winlayer::utf16_to_utf8(source));
}

WL_API BOOL WINAPI DeregisterEventSource(HANDLE source) { // drops the handle
    // The kind is checked first so that a handle to some other object is not removed through this
    // call.
    if (!winlayer::handle_get<EventSource>(source, winlayer::ObjKind::EventSource))
        return FALSE;
    winlayer::handle_remove(source);
    return TRUE;
}

WL_API BOOL WINAPI ReportEventA(HANDLE source, WORD type, WORD category, DWORD eventId, PVOID,
                                WORD numStrings, DWORD dataSize, LPCSTR* strings,
                                LPVOID rawData) { // one O_APPEND write
    try {
        if (numStrings && !strings) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::vector<std::string> utf8(numStrings);
        // A null entry becomes an empty string, so the later strings keep their positions in the
        // line.
        for (WORD i = 0; i < numStrings; ++i)
            utf8[i] = strings[i] ? winlayer::acp_to_utf8(strings[i]) : std::string();
        return report(source, type, category, eventId, utf8.data(), numStrings, dataSize, rawData);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API BOOL WINAPI ReportEventW(HANDLE source, WORD type, WORD category, DWORD eventId, PVOID,
                                WORD numStrings, DWORD dataSize, LPCWSTR* strings,
                                LPVOID rawData) { // one O_APPEND write
    try {
        if (numStrings && !strings) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::vector<std::string> utf8(numStrings);
        // As in ReportEventA, null entries become empty strings and keep their place.
        for (WORD i = 0; i < numStrings; ++i)
            utf8[i] = strings[i] ? winlayer::utf16_to_utf8(strings[i]) : std::string();
        return report(source, type, category, eventId, utf8.data(), numStrings, dataSize, rawData);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
