// Whole-file reads and atomic replacement of signature files.
#include "sig_files.h"

#include "quarantine/test_pause.h"

#include "quarsig/quarsig.h"

#include "platform/win32.h"

#include <algorithm>
#include <cctype>
#include <new>

namespace quarsig {

namespace {

// Upper bound of a single ReadFile or WriteFile request, 1,048,576 bytes; a file 2.5 times that
// size takes three calls.
constexpr DWORD kChunk = 1u << 20;

uint32_t OpenFailure(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return QUARSIG_ERROR_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
        return QUARSIG_ERROR_UNREADABLE;
    default:
        return QUARSIG_ERROR_FILE;
    }
}

// The separator stays in the result, so folder + name is a full path again and
// target.substr(folder.size()) is the bare name: "C:\Sig\a.sig" gives "C:\Sig\", and a plain
// "a.sig" gives an empty string.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool WriteAll(HANDLE file, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD part = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, kChunk));
        DWORD put = 0;
        // A successful call that wrote nothing counts as a failure, since the loop would otherwise
        // make no progress and not end.
        if (!WriteFile(file, bytes.data() + done, part, &put, nullptr) || put == 0)
            return false;
        done += put;
    }
    return true;
}

bool Running(DWORD pid) {
    if (pid == GetCurrentProcessId())
        return true;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return false;
    DWORD code = 0;
    // An ended process can still be opened while another handle to it exists, so the exit code has
    // to be looked at as well.
    const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}

} // namespace

std::string ResolveSigPath(const char* path) {
    std::string p = path ? path : "";
    const DWORD attributes = GetFileAttributesA(p.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the test for it a missing path would
    // pass for a folder.
    if (!p.empty() && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (p.back() != '\\' && p.back() != '/')
            p += '\\';
        p += kQuarSigFileName;
    }
    return p;
}

uint32_t ReadWholeFile(const std::string& path, uint64_t limit, std::string& bytes) {
    bytes.clear();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return OpenFailure(GetLastError());
    uint32_t result = 0;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0)
        result = QUARSIG_ERROR_FILE;
    else if (static_cast<uint64_t>(size.QuadPart) > limit)
        result = QUARSIG_ERROR_MEMORY;
    else {
        try {
            bytes.resize(static_cast<size_t>(size.QuadPart));
        } catch (const std::bad_alloc&) {
            // Caught here so that the handle is still closed below; the nonzero result also keeps
            // the read loop from running.
            result = QUARSIG_ERROR_MEMORY;
        }
        size_t done = 0;
        while (result == 0 && done < bytes.size()) {
            const DWORD part = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, kChunk));
            DWORD got = 0;
            // At the end of the file ReadFile reports success with got == 0, so that case and a
            // failed read both leave done short, which becomes QUARSIG_ERROR_SHORT below.
            if (!ReadFile(file, bytes.data() + done, part, &got, nullptr) || got == 0)
                break;
            done += got;
        }
        if (result == 0 && done != bytes.size())
            result = QUARSIG_ERROR_SHORT;
    }
    CloseHandle(file);
    if (result != 0)
        bytes.clear();
    return result;
}

uint32_t ReplaceFileAtomic(const std::string& target, std::string_view bytes) {
    const std::string temp = target + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return QUARSIG_ERROR_FILE;
    bool ok = WriteAll(file, bytes) && FlushFileBuffers(file);
    // CloseHandle stands first so that it runs even after a failed write; the file was opened
    // without sharing, so the rename and the delete need it closed.
    ok = CloseHandle(file) && ok;
    if (ok) {
        quarantine::test_pause("sigfile-flushed");
        ok = MoveFileExA(temp.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    if (!ok) {
        DeleteFileA(temp.c_str());
        return QUARSIG_ERROR_FILE;
    }
    quarantine::test_pause("sigfile-renamed");
    return 0;
}

void RemoveDeadTemporaries(const std::string& target) {
    const std::string folder = FolderOf(target);
    const std::string base = target.substr(folder.size());
    WIN32_FIND_DATAA found{};
    HANDLE walk = FindFirstFileA((target + ".*.tmp").c_str(), &found);
    if (walk == INVALID_HANDLE_VALUE)
        return;
    do {
        // The search pattern is a coarse filter that can also match short 8.3 names, hence the
        // exact test of the name that follows.
        std::string name = found.cFileName;
        // "<base>.<digits>.tmp", the base compared as the file system does (without case).
        if (name.size() <= base.size() + 5 || _strnicmp(name.c_str(), base.c_str(), base.size()) ||
            name[base.size()] != '.' || _stricmp(name.c_str() + name.size() - 4, ".tmp"))
            continue;
        // With base "Qtine.Sig" (9 characters) and name "Qtine.Sig.1234.tmp" (18), this takes 18 -
        // 9 - 5 = 4 characters from position 10: "1234". The 5 stands for the dot before the
        // digits and ".tmp".
        const std::string digits = name.substr(base.size() + 1, name.size() - base.size() - 5);
        // Nine digits reach 999999999 at most, which a DWORD holds and std::stoul converts without
        // throwing.
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        if (!Running(static_cast<DWORD>(std::stoul(digits))))
            DeleteFileA((folder + name).c_str());
    } while (FindNextFileA(walk, &found));
    FindClose(walk);
}

} // namespace quarsig
