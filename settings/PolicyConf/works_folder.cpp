// Install folder and Works copies.
#include "works_folder.h"

#include "common/registry_helpers.h"

#include "platform/win32.h"

#include <vector>

namespace policyconf {

namespace {

// Reads the install folder from the registry and copies policy files into a folder tree below its
// Works folder. InstallFolder delivers the path with a trailing backslash, and PolicyFileBackupTo
// relies on that when it appends "Works\\". Missing folders are created from the top down before
// the copy. Success is judged by looking for the folder afterwards, not by the create call, so one
// that already exists counts as created.
bool IsFolder(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// An empty result makes EnsureFolderPath create folders with default security instead of failing.
std::vector<unsigned char> FolderDacl(const std::string& folder) {
    DWORD needed = 0;
    GetFileSecurityA(folder.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<unsigned char> sd(needed);
    if (needed &&
        !GetFileSecurityA(folder.c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed, &needed))
        sd.clear();
    return sd;
}

// Creates every missing folder of the path with the access list of the install folder.
bool EnsureFolderPath(const std::string& installDir, const std::string& folder) {
    if (IsFolder(folder))
        return true;
    std::vector<unsigned char> sd = FolderDacl(installDir);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.empty() ? nullptr : sd.data(), FALSE};
    // Starting at 3 skips the root "C:\". For "C:\App\Works\a" the loop handles "C:\App" and
    // "C:\App\Works"; the last part has no backslash after it and is created below the loop.
    for (size_t pos = folder.find('\\', 3); pos != std::string::npos;
         pos = folder.find('\\', pos + 1)) {
        const std::string prefix = folder.substr(0, pos);
        if (!IsFolder(prefix)) {
            CreateDirectoryA(prefix.c_str(), sd.empty() ? nullptr : &sa);
            if (!IsFolder(prefix))
                return false;
        }
    }
    CreateDirectoryA(folder.c_str(), sd.empty() ? nullptr : &sa);
    return IsFolder(folder);
}

} // namespace

bool InstallFolder(std::string& out) {
    char dir[MAX_PATH + 1] = {};
    DWORD size = sizeof dir;
    if (!RegReadSzHKLM(kProductKeyPath, "Dir", dir, &size) || !dir[0])
        return false;
    std::string d = dir;
    // "C:App" and "\\server\share" both fail here; the length test comes first so the indexes
    // exist.
    if (d.size() < 3 || d[1] != ':' || d[2] != '\\')
        return false; // never a folder relative to the current one
    if (d.back() != '\\')
        d += '\\';
    // sizeof includes the terminating null and gives 7, so the longest accepted folder has 253
    // characters: 253 + 7 = 260.
    if (d.size() + sizeof("Works\\") > MAX_PATH)
        return false;
    out = d;
    return true;
}

bool PolicyFileBackupTo(const std::string& installDir, const char* source,
                        const std::string& subfolder, const char* name) {
    if (!source || !name || GetFileAttributesA(source) == INVALID_FILE_ATTRIBUTES)
        return false;
    std::string folder = installDir + "Works\\" + subfolder;
    // With an empty subfolder the path ends in "Works\"; trimming it lets the join below add
    // exactly one separator.
    while (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    // Leaves room for the terminating null: a full path of 259 characters passes, 260 does not.
    if (folder.size() + 1 + std::string(name).size() >= MAX_PATH)
        return false;
    if (!EnsureFolderPath(installDir, folder))
        return false;
    // FALSE lets the copy overwrite an earlier one of the same name.
    return CopyFileA(source, (folder + "\\" + name).c_str(), FALSE);
}

} // namespace policyconf
