// Whole-file reads with a size cap and replacement through a temporary file.
#include "xml_files.h"

#include "platform/win32.h"

#include <string>

namespace policyxml {

// Loads whole files into memory under a size cap, and replaces files by way of a complete
// temporary neighbour. Both directions loop, since one system call may move fewer bytes than
// asked, and treat a call that moves none as failure. On failure the reader empties its vector and
// the writer deletes its temporary file. The writer's order matters: data is flushed and the
// handle closed, then the access list is set, and the rename comes last.
FileRead ReadWholeFile(const char* path, size_t limit, std::vector<char>& out) {
    out.clear();
    if (!path)
        return FileRead::CannotOpen;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FileRead::CannotOpen;
    LARGE_INTEGER size{};
    FileRead result = FileRead::Ok;
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0)
        result = FileRead::ReadFailed;
    else if (static_cast<unsigned long long>(size.QuadPart) > limit)
        result = FileRead::TooLarge;
    else {
        // The size is fixed here: a file that shrinks during the read ends in ReadFailed, and
        // bytes appended later are not read.
        out.resize(static_cast<size_t>(size.QuadPart));
        size_t done = 0;
        while (done < out.size()) {
            DWORD got = 0;
            if (!ReadFile(file, out.data() + done, static_cast<DWORD>(out.size() - done), &got,
                          nullptr) ||
                got == 0)
                break;
            done += got;
        }
        if (done != out.size())
            result = FileRead::ReadFailed;
    }
    CloseHandle(file);
    if (result != FileRead::Ok)
        out.clear();
    return result;
}

bool ReplaceFile(const char* path, const char* bytes, size_t size) {
    const std::string temp = std::string(path) + ".tmp";
    std::vector<unsigned char> sd;
    DWORD needed = 0;
    // This first call has no buffer and only asks for the size needed.
    GetFileSecurityA(path, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed) {
        sd.resize(needed);
        if (!GetFileSecurityA(path, DACL_SECURITY_INFORMATION, sd.data(), needed, &needed))
            sd.clear();
    }
    // CREATE_NEW fails on an existing file, so a leftover from an interrupted save has to go
    // first.
    DeleteFileA(temp.c_str());
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    size_t done = 0;
    while (done < size) {
        DWORD put = 0;
        if (!WriteFile(file, bytes + done, static_cast<DWORD>(size - done), &put, nullptr) ||
            put == 0)
            break;
        done += put;
    }
    bool ok = done == size && FlushFileBuffers(file);
    // CloseHandle stands first so that the handle is closed even when writing failed.
    ok = CloseHandle(file) && ok;
    if (ok && !sd.empty())
        ok = SetFileSecurityA(temp.c_str(), DACL_SECURITY_INFORMATION, sd.data());
    if (ok)
        ok = MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok)
        DeleteFileA(temp.c_str());
    return ok;
}

} // namespace policyxml
