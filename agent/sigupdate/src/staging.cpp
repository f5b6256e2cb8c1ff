// Staging folder and atomic replacement of installed files.
#include "staging.h"

#include "platform/win32.h"

#include <cstdio>
#include <vector>

namespace sigupdate {

// Makes a private folder under the temporary folder, empties and removes it again, and swaps a
// file by writing the new bytes beside it and renaming them over it. A constructor that fails
// leaves path_ empty, so ok() must be asked before path() is used, and the destructor then does
// nothing. ReplaceInstalledFile gets its bytes through ReadWholeFile, so a source that cannot be
// read in full fails before anything is written beside the target.
StagingFolder::StagingFolder() {
    char temp[MAX_PATH + 1] = "";
    DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n >= sizeof temp)
        return;
    std::string base = temp;
    if (base.back() != '\\')
        base += '\\';
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &sd, nullptr))
        return;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // A name that is already taken leads to another try, 16 at most; any other error ends the
    // loop. An existing folder is never adopted, as it need not carry the access list in sa.
    for (unsigned attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "SigUpdate.%u.%u.%u", unsigned(GetCurrentProcessId()),
                      unsigned(GetCurrentThreadId()),
                      unsigned(GetTickCount64() + attempt) & 0xFFFFFu);
        std::string folder = base + name;
        if (CreateDirectoryA(folder.c_str(), &sa))
            path_ = folder + '\\';
        else if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    LocalFree(sd);
}

StagingFolder::~StagingFolder() {
    if (path_.empty())
        return;
    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA((path_ + "*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::string name = data.cFileName;
            if (name != "." && name != ".." && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((path_ + name).c_str());
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    RemoveDirectoryA(path_.substr(0, path_.size() - 1).c_str());
}

Replaced ReplaceInstalledFile(const std::string& source, const std::string& target, bool atReboot) {
    std::string bytes;
    // The limit of 1 GiB also keeps the size within the DWORD that WriteFile takes.
    if (!ReadWholeFile(source, bytes, size_t(1) << 30))
        return Replaced::Failed;
    const std::string temp = target + ".new";
    HANDLE f = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return Replaced::Failed;
    DWORD put = 0;
    // Flushed before the rename, so that the new name does not stand for data still in the cache.
    bool written =
        (bytes.empty() ||
         (WriteFile(f, bytes.data(), DWORD(bytes.size()), &put, nullptr) && put == bytes.size())) &&
        FlushFileBuffers(f);
    // CloseHandle stands first so that it runs even after a failed write; the open handle shares
    // nothing and would block the rename.
    written = CloseHandle(f) && written;
    if (written && MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return Replaced::Now;
    if (written && atReboot &&
        MoveFileExA(temp.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT))
        return Replaced::AtReboot;
    // Reached only when no rename was accepted; one that waits for the reboot still needs the .new
    // file.
    DeleteFileA(temp.c_str());
    return Replaced::Failed;
}

bool ReadWholeFile(const std::string& path, std::string& out, size_t limit) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(f, &size) && size.QuadPart >= 0 && uint64_t(size.QuadPart) <= limit;
    if (ok) {
        out.resize(size_t(size.QuadPart));
        DWORD got = 0;
        ok = out.empty() ||
             (ReadFile(f, out.data(), DWORD(out.size()), &got, nullptr) && got == out.size());
    }
    CloseHandle(f);
    return ok;
}

} // namespace sigupdate
