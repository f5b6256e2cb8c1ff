/*
 * Reads whole files up to a size limit, and writes files by way of a temporary neighbour that
 * replaces the target only once complete.
 */
#include "file_bytes.h"

#include "platform/win32.h"

namespace standin {

bool read_file_bytes(const char* path, std::string& out, size_t limit) {
    if (!path)
        return false;
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    // Checked before the buffer grows, so an oversized file leaves out unchanged.
    bool ok = GetFileSizeEx(f, &size) && size.QuadPart >= 0 && uint64_t(size.QuadPart) <= limit;
    if (ok) {
        out.resize(size_t(size.QuadPart));
        DWORD got = 0;
        // An empty file succeeds without a read; a short read counts as failure.
        ok = out.empty() ||
             (ReadFile(f, out.data(), DWORD(out.size()), &got, nullptr) && got == out.size());
    }
    CloseHandle(f);
    return ok;
}

bool write_file_atomic(const std::string& path, const std::string& bytes) {
    const std::string temp = path + ".tmp";
    HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    // Flushed before the rename, so the target name does not get unwritten data.
    const bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr) &&
                    put == bytes.size() && FlushFileBuffers(h);
    // Opened without sharing, the file must be closed before it can be moved.
    CloseHandle(h);
    if (!ok || !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temp.c_str());
        return false;
    }
    return true;
}

} // namespace standin
