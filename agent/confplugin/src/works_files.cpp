// Works folder files.
#include "works_files.h"

#include "agent/plugin_common.h"

#include "platform/win32.h"

namespace agentconf {

namespace {

// Replaces files in the Works folder by building the new version as a .tmp beside the target,
// flushing it to disk and renaming it over the target. WritePolicyIndex and ReplaceWithCopy differ
// in how they fill the temporary file; both leave the last steps to MoveOver, which deletes it on
// failure.
constexpr char kIndexFile[] = "Policies.ini";
constexpr char kIndexSection[] = "Policies";

bool IsRegularFile(const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FlushFile(const std::string& path) {
    // FlushFileBuffers needs a handle with write access, though nothing is written here.
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    bool ok = FlushFileBuffers(f) != FALSE;
    CloseHandle(f);
    return ok;
}

bool MoveOver(const std::string& temp, const std::string& target) {
    if (!FlushFile(temp) || !MoveFileExA(temp.c_str(), target.c_str(),
                                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string WorksFolder(const std::string& installFolder) {
    std::string f = installFolder;
    if (f.empty() || f.back() != '\\')
        f += '\\';
    return f + "Works\\";
}

std::string ReadPolicyIndex(const std::string& installFolder, const char* key) {
    // 36 characters of GUID text and the terminator; a longer value is cut, so a braced GUID loses
    // its last two characters.
    char value[37] = "";
    std::string path = WorksFolder(installFolder) + kIndexFile;
    GetPrivateProfileStringA(kIndexSection, key, agent::kNilGuidText, value, sizeof value,
                             path.c_str());
    return value;
}

bool WritePolicyIndex(const std::string& installFolder, const char* key, const std::string& value) {
    std::string folder = WorksFolder(installFolder);
    CreateDirectoryA(folder.c_str(), nullptr);
    std::string path = folder + kIndexFile;
    std::string temp = path + ".tmp";
    // Without an index to copy over it, a leftover from an interrupted write would bring its old
    // keys into the new index.
    DeleteFileA(temp.c_str());
    // The copy carries the other policy types' keys over, since only one key is written below. A
    // missing index is no error: the profile call creates the file.
    if (IsRegularFile(path) && !CopyFileA(path.c_str(), temp.c_str(), FALSE))
        return false;
    if (!WritePrivateProfileStringA(kIndexSection, key, value.c_str(), temp.c_str())) {
        DeleteFileA(temp.c_str());
        return false;
    }
    return MoveOver(temp, path);
}

bool ReplaceWithCopy(const std::string& source, const std::string& target) {
    if (!IsRegularFile(source))
        return false;
    std::string temp = target + ".tmp";
    DeleteFileA(temp.c_str());
    if (!CopyFileA(source.c_str(), temp.c_str(), FALSE)) {
        DeleteFileA(temp.c_str());
        return false;
    }
    return MoveOver(temp, target);
}

} // namespace agentconf
