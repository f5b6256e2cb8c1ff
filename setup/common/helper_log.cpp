// The setup helpers' log (see helper_log.h).
#include "helper_log.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace setuplog {
namespace {

const char kLogKey[] = "Software\\Qimra Software\\Log";

// Converts in two calls, the first only measuring. Empty text returns early because the API treats
// a length of zero as an error; a failed conversion gives empty text.
std::u16string Wide(const std::string& text) {
    if (text.empty())
        return {};
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    std::u16string out(n > 0 ? n : 0, u'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

// The reverse of Wide. A null pointer gives empty text, so Write can be handed null program,
// function or text.
std::string Ansi(LPCWSTR text, size_t limit = static_cast<size_t>(-1)) {
    if (!text)
        return {};
    size_t length = 0;
    while (text[length] && length < limit)
        ++length;
    if (length == 0)
        return {};
    int n = WideCharToMultiByte(CP_ACP, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, text, int(length), out.data(), n, nullptr, nullptr);
    return out;
}

// A DWORD value; `fallback` when it cannot be read.
DWORD ReadDword(HKEY key, const char* name, DWORD fallback) {
    DWORD value = 0, type = 0, size = sizeof value;
    // The type and the size must both match; a number stored as text, for example, yields the
    // fallback.
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return fallback;
    return value;
}

std::string ReadText(HKEY key, const char* name) {
    char buffer[MAX_PATH] = {};
    DWORD type = 0, size = sizeof buffer - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    // At most 259 bytes are requested, which leaves the last one for the terminator. A longer
    // value fails the query and reads as empty.
    buffer[size < sizeof buffer ? size : sizeof buffer - 1] = 0;
    return buffer;
}

bool IsFolder(const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so it must be ruled out
    // first.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates every folder of the path in turn, stopping at the first that cannot be made.
void MakeFolders(const std::string& folder) {
    // For "C:\Logs\QM" the backslash at 2 follows the colon and is skipped, the one at 7 creates
    // "C:\Logs", and the call after the loop creates the full path.
    for (size_t at = folder.find('\\'); at != std::string::npos; at = folder.find('\\', at + 1)) {
        if (at == 0 || folder[at - 1] == ':')
            continue; // the drive itself
        std::string part = folder.substr(0, at);
        // The result is ignored because creation also fails for a folder that already exists;
        // IsFolder decides instead.
        CreateDirectoryA(part.c_str(), nullptr);
        if (!IsFolder(part))
            return;
    }
    CreateDirectoryA(folder.c_str(), nullptr);
}

// Text-mode write: every line feed becomes CR LF.
std::string TextMode(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace

std::string OwnProgramName() {
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string full(path, n < MAX_PATH ? n : MAX_PATH);
    size_t slash = full.find_last_of("\\/");
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

CLog::CLog() : program_(OwnProgramName()) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLogKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        global_active_ = ReadDword(key, "Active", 1) != 0;
        HKEY own = nullptr;
        if (global_active_ && !program_.empty() &&
            RegOpenKeyExA(key, program_.c_str(), 0, KEY_READ, &own) == ERROR_SUCCESS) {
            program_active_ = ReadDword(own, "Active", 1) != 0;
            if (program_active_) {
                if (ReadDword(own, "DebugString", 0))
                    outputs_ |= kOutDebugger;
                if (ReadDword(own, "MessageBox", 0))
                    outputs_ |= kOutMessageBox;
                file_path_ = ReadText(own, "LogFilePath");
                append_ = ReadDword(own, "Append", 1) != 0;
            }
            RegCloseKey(own);
        }
        RegCloseKey(key);
    }
    // Up to here file_path_ holds a folder, not a file; it stays empty when no "LogFilePath" was
    // read, and then the default applies.
    if (file_path_.empty()) {
        char temp[MAX_PATH + 1] = {};
        DWORD n = GetTempPathA(MAX_PATH, temp);
        // GetTempPathA ends its result with a backslash, so the name is appended directly.
        file_path_ = std::string(temp, n < MAX_PATH ? n : 0) + "QMLogs";
    }
    MakeFolders(file_path_);
    if (!IsFolder(file_path_)) {
        // Only the file bit goes; the message box and debugger outputs chosen above keep working.
        outputs_ &= ~kOutFile;
        return;
    }
    std::string path = file_path_;
    if (path.back() != '\\')
        path += '\\';
    path += program_;
    // "setup.exe" logging into "C:\Temp\QMLogs" gets "C:\Temp\QMLogs\setup_exe.log".
    if (size_t dot = path.rfind('.'); dot != std::string::npos)
        path[dot] = '_';
    path += ".log";
    file_path_ = path;
    char head[128];
    std::snprintf(head, sizeof head,
                  "\n=== QM [PID:%04i] CLOG::Opening LogFile: ", int(GetCurrentProcessId()));
    // The opening line doubles as the test whether the file can be written; on failure the file
    // output stays off for the life of the object.
    if (!WriteFile(head + ("\"" + file_path_ + "\" \tCalling Module: \"" + program_ + "\" ==="))) {
        outputs_ &= ~kOutFile; // the folder cannot be written
        return;
    }
    outputs_ |= kOutFile;
}

CLog::~CLog() {
    // The file bit survives only if the opening line was written, so a closing line always has its
    // counterpart.
    if (!(outputs_ & kOutFile))
        return;
    char head[96];
    std::snprintf(head, sizeof head,
                  "=== QM [PID:%04i] CLOG::Closing LogFile: ", int(GetCurrentProcessId()));
    WriteFile(head + ("\"" + file_path_ + "\" ==="));
}

bool CLog::WriteFile(const std::string& text) {
    // With "Append" at 0 the first write empties the file. Setting append_ to true further down
    // makes later lines add to it instead of wiping it each time.
    HANDLE f =
        CreateFileA(file_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    append_ ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    std::string bytes = TextMode(text + "\n");
    // Each line opens the file afresh with the position at 0; without the seek it would overwrite
    // the beginning.
    SetFilePointer(f, 0, nullptr, FILE_END);
    DWORD put = 0;
    // The leading :: selects the Win32 function instead of this member. The count is compared with
    // the text after its line feeds were expanded.
    bool ok =
        ::WriteFile(f, bytes.data(), DWORD(bytes.size()), &put, nullptr) && put == bytes.size();
    FlushFileBuffers(f);
    CloseHandle(f);
    append_ = true;
    return ok;
}

// True when at least one output took the line, so a failed file write is hidden if another output
// is on. The message box holds up the caller until it is dismissed.
bool CLog::Emit(const std::string& line) {
    bool out = false;
    if (outputs_ & kOutFile)
        out = WriteFile(line) || out;
    if (outputs_ & kOutMessageBox) {
        std::u16string text = Wide(line);
        MessageBoxW(nullptr, text.c_str(), u"Log Message", MB_OK);
        out = true;
    }
    if (outputs_ & kOutDebugger) {
        std::u16string text = Wide(line);
        OutputDebugStringW(text.c_str());
        out = true;
    }
    return out;
}

CLogEx::CLogEx() {
    HKEY key = nullptr;
    // log_ is a member and so complete before this body runs, which makes its program name usable
    // here.
    std::string sub = std::string(kLogKey) + "\\" + log_.program_name();
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        level_ = static_cast<int>(ReadDword(key, "LogLevel", 20));
        RegCloseKey(key);
    }
}

int CLogEx::GetInfoString(int id, WCHAR* buffer, DWORD* size) {
    if (!size)
        return kBadArgument;
    std::u16string path = Wide(log_.file_path());
    // Bytes including the terminator: a path of 30 characters needs (30 + 1) * 2 = 62.
    DWORD needed = DWORD((path.size() + 1) * sizeof(WCHAR));
    if (id != 1)
        return kUnknownId;
    // The caller's size is saved before it is overwritten. Passing 0 therefore returns
    // kBufferTooSmall along with the size to allocate; an unknown id leaves the size untouched.
    DWORD given = *size;
    *size = needed;
    if (given < needed)
        return kBufferTooSmall;
    if (!buffer)
        return kBadArgument;
    std::memcpy(buffer, path.c_str(), needed);
    return kDone;
}

int CLogEx::GetInfoInt(int id, int* out) {
    if (!out)
        return kBadArgument;
    if (id != 0)
        return kUnknownId;
    *out = level_;
    return kDone;
}

// Builds one line from a time and process head, the level and flags, the two names and the text,
// then hands it to the CLog as ANSI.
int CLogEx::Write(int level, unsigned flags, LPCWSTR program, LPCWSTR function, LPCWSTR text) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char date[32] = {}, time[32] = {};
    GetDateFormatA(LOCALE_SYSTEM_DEFAULT, 0, &now, "dd/MM/yyyy", date, sizeof date);
    GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, 0, &now, "HH:mm:ss", time, sizeof time);
    char head[128];
    std::snprintf(head, sizeof head, "%s %s.%03u [PID:%04i][TID:%04i]: ", date, time,
                  unsigned(now.wMilliseconds), int(GetCurrentProcessId()),
                  int(GetCurrentThreadId()));
    char fields[64];
    // Level 20 with flags 1 gives "[L:020] - [F:0x00000001] - ".
    std::snprintf(fields, sizeof fields, "[L:%03i] - [F:0x%08x] - ", level, flags);
    std::string middle = fields + Ansi(program) + " - " + Ansi(function) + " - ";
    // Capping this part keeps long names from crowding out the message: with a head of 46 bytes,
    // 511 - 46 - 260 = 205 bytes remain for the text.
    if (middle.size() > MAX_PATH)
        middle.resize(MAX_PATH);
    std::string line = head + middle + Ansi(text);
    if (line.size() > kMaxLine)
        line.resize(kMaxLine);
    log_.Emit(line); // a line the file refuses is lost; the next one tries again
    return kDone;
}

void CLogEx::Release() {
    // The object must come from new, as CreateLog makes it, and the pointer is dead afterwards.
    // Destroying log_ writes the closing line.
    delete this;
}

IQMLog* CreateLog() {
    try {
        return new CLogEx();
    } catch (...) {
        // Callers can pass this null straight on, since LogTrace does nothing without a log.
        return nullptr;
    }
}

void LogTrace(IQMLog* log, int level, const char* function, const char* format, ...) {
    int configured = 0;
    // Filtering comes before any formatting, so suppressed traces cost little. At the default
    // level of 20, messages of level 40 and 50 stop here.
    if (!log || log->GetInfoInt(0, &configured) != kDone || level > configured)
        return;
    // Sized in bytes, so multibyte text can still yield the 4095 wide characters kept below;
    // vsnprintf cuts anything longer.
    std::vector<char> message(4096 * 3 + 1);
    va_list args;
    va_start(args, format);
    std::vsnprintf(message.data(), message.size(), format, args);
    va_end(args);
    std::u16string text = Wide(message.data());
    if (text.size() > 4095)
        text.resize(4095);
    // Worked out once per process, on the first message that passes the filter.
    static const std::u16string program = Wide(OwnProgramName());
    std::u16string name = Wide(function ? function : "");
    log->Write(level, 1, program.c_str(), name.c_str(), text.c_str());
}

// Both pointers are kept, not copied, so the log and the name must outlive the scope; the
// destructor uses them again.
TraceScope::TraceScope(IQMLog* l, const char* f) : log(l), function(f) {
    LogTrace(log, 50, function, "Function start");
}

TraceScope::~TraceScope() {
    LogTrace(log, 50, function, "Function end");
}

void TraceScope::Result(int code, bool ok, int failure_level) {
    // Result(5, false, 10) is written at level 10 and shows at the default level of 20, while a
    // success at 40 does not.
    LogTrace(log, ok ? 40 : failure_level, function, "Return code (%i)", code);
}

} // namespace setuplog
