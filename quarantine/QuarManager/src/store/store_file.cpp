/*
 * Reads files whole, replaces them by writing a temporary file and renaming it, and sweeps up
 * temporary files that ended writers left behind. The process id in the temporary name links the
 * last two: the sweep reads it back to decide whether the writer still runs.
 */
#include "store_file.h"

#include "codes.h"
#include "quarantine/test_pause.h"

#include "platform/win32.h"

namespace qstore {

int ReadWholeFile(const std::string& path, size_t limit, std::string& out) {
    out.clear();
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        // A missing folder is reported like a missing file.
        return e == ERROR_PATH_NOT_FOUND ? qelement::kNotFound : static_cast<int>(e);
    }
    LARGE_INTEGER size{};
    int r = 0;
    if (!GetFileSizeEx(h, &size)) {
        r = static_cast<int>(GetLastError());
    } else if (static_cast<uint64_t>(size.QuadPart) > limit) {
        r = qelement::kInvalidData;
    } else {
        out.resize(static_cast<size_t>(size.QuadPart));
        DWORD n = 0;
        // An empty file is a success with empty bytes, so the caller has to judge the size. A
        // short read counts as invalid data.
        if (!out.empty() &&
            (!ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr) ||
             n != out.size()))
            r = qelement::kInvalidData;
    }
    CloseHandle(h);
    if (r)
        out.clear();
    return r;
}

// Threads of one process share the temporary name, so writers of the same path need a common lock,
// as StoreConfig takes.
int WriteFileAtomic(const std::string& path, const std::string& bytes, const char* pause) {
    std::string tmp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    DWORD n = 0;
    BOOL ok = (bytes.empty() ||
               WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) &&
              n == bytes.size() && FlushFileBuffers(h);
    // Saved before CloseHandle, which may change the last error.
    DWORD e = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (ok && pause)
        quarantine::test_pause(pause);
    if (ok && !MoveFileExA(tmp.c_str(), path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = FALSE;
        e = GetLastError();
    }
    if (!ok) {
        DeleteFileA(tmp.c_str());
        // A short write can fail without a system error; the fallback keeps that from being
        // returned as 0.
        return e ? static_cast<int>(e) : qelement::kInvalidData;
    }
    return 0;
}

namespace {

bool Running(DWORD pid) {
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!p)
        return false;
    // A process handle is signalled once the process ends, so a zero wait that times out means it
    // still runs.
    bool alive = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    CloseHandle(p);
    return alive;
}

} // namespace

int RemoveDeadWritersFiles(const std::string& folder, const std::string& name) {
    WIN32_FIND_DATAA d{};
    HANDLE f = FindFirstFileA((folder + name + ".*.tmp").c_str(), &d);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    int removed = 0;
    do {
        std::string file = d.cFileName;
        // Cuts out what lies between the name's dot and ".tmp": for QMQ.CFG.412.tmp, 15 - 7 - 5 =
        // 3 characters from position 8 give "412". The nine-digit cap below keeps the number
        // within a DWORD.
        std::string middle = file.substr(name.size() + 1, file.size() - name.size() - 5);
        if (middle.empty() || middle.find_first_not_of("0123456789") != std::string::npos ||
            middle.size() > 9)
            continue;
        DWORD pid = static_cast<DWORD>(std::stoul(middle));
        if (pid != GetCurrentProcessId() && !Running(pid) && DeleteFileA((folder + file).c_str()))
            ++removed;
    } while (FindNextFileA(f, &d));
    FindClose(f);
    return removed;
}

} // namespace qstore
