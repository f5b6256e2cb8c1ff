/*
 * Writes time-stamped lines to one process-wide log file, whose handle is also the on/off state:
 * while it is invalid, trace returns without writing. trace_open sets the handle and trace_close
 * resets it, both under the mutex that guards writing. The number and block helpers only format
 * text and pass it to trace, so each line takes the lock on its own and lines of other threads can
 * fall inside a block.
 */
#include "trace.h"

#include "settings.h"

#include "platform/win32.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace alertsend {
namespace {

std::mutex g_mu;
HANDLE g_file = INVALID_HANDLE_VALUE;

void make_folders(const std::string& folder) {
    // Starting at 3 skips the drive root: "C:\Logs\Av" creates "C:\Logs" at i = 7, then the whole
    // path at i = 10. Results are ignored, so existing folders do no harm.
    for (size_t i = 3; i <= folder.size(); ++i)
        if (i == folder.size() || folder[i] == '\\')
            CreateDirectoryA(folder.substr(0, i).c_str(), nullptr);
}

} // namespace

void trace_open() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Log", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return;
    // Only the key's existence matters; no value is read from it.
    RegCloseKey(key);
    std::string folder = read_settings().log_folder;
    // A bare root "C:\" shrinks to "C:" and fails the length test below.
    while (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    if (folder.size() < 3)
        return;
    make_folders(folder);
    const std::string path = folder + "\\alertsend.log";
    // Removing what is there first (a planted link goes, not its target) and creating anew
    // never writes through a link.
    DeleteFileA(path.c_str());
    std::lock_guard<std::mutex> lock(g_mu);
    g_file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

void trace_close() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_file != INVALID_HANDLE_VALUE)
        CloseHandle(g_file);
    g_file = INVALID_HANDLE_VALUE;
}

void trace(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_file == INVALID_HANDLE_VALUE)
        return;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%H:%M:%S %d:%m:%Y ", &tm);
    std::string line = stamp + text.substr(0, 256) + "\n";
    DWORD written = 0;
    WriteFile(g_file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    FlushFileBuffers(g_file);
}

void trace_num(const std::string& text, long number) {
    trace(text + " " + std::to_string(number) + " ");
}

void trace_block(const char* label, const char* title, int flags, const char* const params[4],
                 const char* p10, const char* p11, bool has_password) {
    // A std::string must not be built from a null pointer, so null parameters become "(null)".
    auto t = [](const char* s) { return std::string(s ? s : "(null)"); };
    trace(label);
    trace("Titulo: " + t(title));
    trace_num("Flags:", flags);
    for (int i = 0; i < 4; ++i)
        trace("Param" + std::to_string(i + 1) + ": " + t(params[i]));
    trace("Param10: " + t(p10));
    trace("Param11: " + t(p11));
    trace(std::string("Param12: ") + (has_password ? "(dada)" : "(null)"));
}

} // namespace alertsend
