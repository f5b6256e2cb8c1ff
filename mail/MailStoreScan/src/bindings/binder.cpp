#include "binder.h"

#include <cstring>

namespace mailbind {

bool BuildCandidate(char (&out)[kPathBuffer], const char* folder, bool addSeparator,
                    const char* file) {
    out[0] = '\0';
    const size_t folderLength = folder ? std::strlen(folder) : 0;
    const bool separator = addSeparator && folderLength > 0 && folder[folderLength - 1] != '\\';
    const size_t total = folderLength + (separator ? 1 : 0) + std::strlen(file);
    if (total >= kPathBuffer)
        return false;
    if (folderLength)
        std::memcpy(out, folder, folderLength);
    size_t at = folderLength;
    if (separator)
        out[at++] = '\\';
    std::memcpy(out + at, file, std::strlen(file) + 1);
    return true;
}

bool ModuleFolder(HMODULE module, char (&out)[kPathBuffer]) {
    DWORD n = GetModuleFileNameA(module, out, kPathBuffer);
    if (n == 0 || n >= kPathBuffer)
        return false;
    char* slash = std::strrchr(out, '\\');
    if (!slash)
        return false;
    *slash = '\0';
    return true;
}

bool IsDirectory(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool OwnerCandidate(char (&out)[kPathBuffer], HMODULE owner, const char* folderOrPath,
                    const char* ownerName, const char* file) {
    if (folderOrPath && *folderOrPath) {
        if (IsDirectory(folderOrPath))
            return BuildCandidate(out, folderOrPath, true, file);
        return BuildCandidate(out, folderOrPath, false, "");
    }
    HMODULE module = owner;
    if (!module && ownerName && *ownerName)
        module = GetModuleHandleA(ownerName);
    char folder[kPathBuffer];
    return ModuleFolder(module, folder) && BuildCandidate(out, folder, true, file);
}

HMODULE LoadCandidate(const char* path) {
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

} // namespace mailbind
