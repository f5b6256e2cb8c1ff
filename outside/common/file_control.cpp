// File-based test control (see file_control.h).
#include "file_control.h"

#include "platform/win32.h"

#include <cstdlib>
#include <vector>

namespace standin {
namespace {

// Takes the file in a single read of up to 64 KiB, so text beyond that is not seen; an empty file
// succeeds with an empty text.
bool ReadFileText(const std::string& path, std::string& out) {
    // Sharing writes lets this open succeed while a test still holds the file open for writing.
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    std::vector<char> buffer(64 * 1024);
    DWORD got = 0;
    BOOL ok = ReadFile(f, buffer.data(), DWORD(buffer.size()), &got, nullptr);
    CloseHandle(f);
    if (!ok)
        return false;
    out.assign(buffer.data(), got);
    return true;
}

} // namespace

// The address of this function itself selects the module, which gives the library rather than the
// host program; a failure gives an empty text.
std::string FileControl::own_path() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&FileControl::own_path), &self))
        return {};
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(self, path, sizeof path);
    // A path that does not fit comes back cut, with n equal to the buffer size, so that case
    // counts as a failure too.
    return n == 0 || n >= sizeof path ? std::string() : std::string(path, n);
}

std::optional<long long> FileControl::setting(const std::string& name) const {
    std::string text;
    if (!ReadFileText(own_path() + ".settings", text))
        return std::nullopt;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        // The whole key must match: for the line "delay=5" neither "del" nor "delays" is accepted.
        if (eq == std::string::npos || line.compare(0, eq, name) != 0 || eq != name.size())
            continue;
        // The first matching line decides. Base 0 reads the prefix, so "0x10" gives 16; a value
        // without digits gives 0.
        return std::strtoll(line.c_str() + eq + 1, nullptr, 0);
    }
    return std::nullopt;
}

void FileControl::record(const std::string& name, const std::string& text) const {
    const std::string base = own_path();
    if (GetFileAttributesA((base + ".settings").c_str()) == INVALID_FILE_ATTRIBUTES)
        return;
    HANDLE f = CreateFileA((base + ".calls").c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    std::string line = name + " " + text + "\n";
    SetFilePointer(f, 0, nullptr, FILE_END);
    DWORD put = 0;
    WriteFile(f, line.data(), DWORD(line.size()), &put, nullptr);
    CloseHandle(f);
}

} // namespace standin
