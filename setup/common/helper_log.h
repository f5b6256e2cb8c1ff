// The setup helpers' own log: a text file in a log folder (by default the temporary folder
// followed by "QMLogs"), optionally mirrored to a message box and the debugger output, switched
// by the values under HKLM "Software\Qimra Software\Log" and its subkey named by the program.
#pragma once

#include "platform/win32.h"

#include <cstdarg>
#include <string>

namespace setuplog {

// Result codes of the log interface.
enum : int {
    kDone = 0,
    kUnknownId = 4,
    kBadArgument = 7,
    kBufferTooSmall = 8,
    kNotWritten = 9,
};

// Output bits.
enum : unsigned { kOutFile = 1, kOutMessageBox = 2, kOutDebugger = 4 };

// Longest line handed to an output; a longer line is cut to this many characters.
constexpr size_t kMaxLine = 511;

// The log interface, virtual slots in this order.
class IQMLog {
public:
    // id 1: the log file path (wide), *size in bytes, set to the size needed in every case.
    virtual int GetInfoString(int id, WCHAR* buffer, DWORD* size) = 0;
    // id 0: the configured level.
    virtual int GetInfoInt(int id, int* out) = 0;
    virtual int Write(int level, unsigned flags, LPCWSTR program, LPCWSTR function,
                      LPCWSTR text) = 0;
    virtual void Release() = 0;
    virtual ~IQMLog() = default;
};

// The output end: the switches, the file path, one open-write-close per line.
class CLog {
public:
    CLog();  // reads the switches, makes the folder, writes the opening line
    ~CLog(); // writes the closing line
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Hands one finished line (ANSI) to the outputs; false when it was not handed out.
    bool Emit(const std::string& line);
    unsigned outputs() const { return outputs_; }
    const std::string& file_path() const { return file_path_; }
    const std::string& program_name() const { return program_; }

private:
    bool WriteFile(const std::string& text);

    unsigned outputs_ = kOutFile;
    bool global_active_ = true;
    bool program_active_ = true;
    bool append_ = true;
    std::string file_path_;
    std::string program_;
};

class CLogEx final : public IQMLog {
public:
    CLogEx(); // the CLog, then "LogLevel" (default 20)
    int GetInfoString(int id, WCHAR* buffer, DWORD* size) override;
    int GetInfoInt(int id, int* out) override;
    int Write(int level, unsigned flags, LPCWSTR program, LPCWSTR function, LPCWSTR text) override;
    void Release() override;
    const CLog& output() const { return log_; }

private:
    CLog log_;
    int level_ = 20;
};

// Creates the log; nullptr when it cannot be created.
IQMLog* CreateLog();

// The running program's file name (name and extension), the module field of every line.
std::string OwnProgramName();

// The front end of every operation: nothing without a log or above the configured level;
// else the message (printf format, ANSI arguments, at most 4096 characters) goes to Write with
// the program name and flags 1.
void LogTrace(IQMLog* log, int level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Function start / end and the return code, as every operation writes them.
struct TraceScope {
    TraceScope(IQMLog* log, const char* function);
    ~TraceScope();
    // "Return code (%i)" at level 40, or at `failure_level` when `ok` is false.
    void Result(int code, bool ok = true, int failure_level = 40);
    IQMLog* log;
    const char* function;
};

} // namespace setuplog
