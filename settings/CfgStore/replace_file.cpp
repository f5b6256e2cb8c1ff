// Replacing a file through a temporary file, flushed, read back and renamed over it.
#include "replace_file.h"

#include "file_format.h"

#include <algorithm>

namespace cfgstore {

namespace {

Replaced Replace(const std::string& path, const std::string& temp, std::span<const uint8_t> bytes,
                 PSECURITY_DESCRIPTOR sd) {
    DeleteFileA(temp.c_str()); // left by a process that died during its replacement
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, sd ? &sa : nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Replaced::CannotCreate;
    bool ok = WriteStoreBytes(file, bytes) && FlushFileBuffers(file);
    ok = CloseHandle(file) && ok;
    if (ok) {
        std::vector<uint8_t> back;
        ok = ReadFileBytes(temp, back) == FileRead::Ok &&
             std::equal(back.begin(), back.end(), bytes.begin(), bytes.end());
    }
    // The descriptor is set once more, so the file carries it also where the create does not
    // apply one.
    if (ok && sd)
        SetFileSecurityA(temp.c_str(), DACL_SECURITY_INFORMATION, sd);
    if (!ok) {
        DeleteFileA(temp.c_str());
        return Replaced::WriteFailed;
    }
    if (!MoveFileExA(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temp.c_str());
        return Replaced::CannotReplace;
    }
    return Replaced::Ok;
}

} // namespace

Replaced ReplaceFileWith(const std::string& path, std::span<const uint8_t> bytes,
                         PSECURITY_DESCRIPTOR sd) {
    const std::string temp = path + kReplaceSuffix;
    try {
        return Replace(path, temp, bytes, sd);
    } catch (...) {
        DeleteFileA(temp.c_str());
        throw;
    }
}

std::vector<uint8_t> FileDacl(const std::string& path) {
    DWORD needed = 0;
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed == 0)
        return {};
    std::vector<uint8_t> sd(needed);
    if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed, &needed))
        return {};
    return sd;
}

} // namespace cfgstore
