/*
 * Keeps the configuration block in a per-user file and guards that file with a named mutex.
 * Loading and saving each build a SharedMutex of the same name and own it through a Held object
 * while they touch the file. Saving writes a sibling temporary file and renames it into place;
 * loading reads into a local block and hands it over only after the size checks. A wait that runs
 * out ends as Busy or false, with the file left alone.
 */
#include "mailconfig/block_file.h"

#include "common/security_helpers.h"

#include <cstring>

namespace mailcfg {

namespace {
constexpr char kProductKey[] = "Software\\Qimra Software\\Qimra Shield Basic";
constexpr char kUserFolder[] = "\\Qimra Software\\Qimra Mail Shield";
} // namespace

std::string UserCopyPath() {
    char folder[MAX_PATH] = "";
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, folder)) || !*folder)
        return "";
    return std::string(folder) + kUserFolder + "\\cfgrep.dat";
}

DWORD LockWaitMs() {
    HKEY key = nullptr;
    DWORD value = 30000;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD read = 0, size = sizeof read, type = 0;
        // A value of another type or size is ignored, which leaves the default of 30000 in force.
        if (RegQueryValueExA(key, "MailLockWaitMs", nullptr, &type, reinterpret_cast<BYTE*>(&read),
                             &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof read)
            value = read;
        RegCloseKey(key);
    }
    return value;
}

SharedMutex::SharedMutex(const char* name, bool global) {
    const std::string full = global ? KernelName(name) : std::string(name);
    SystemEveryoneSecurity security{};
    const bool described = CreateSystemEveryoneSecurity(&security, true);
    handle_ = CreateMutexA(described ? &security.attributes : nullptr, FALSE, full.c_str());
    // CreateMutexA asks for full access, which an existing mutex may refuse; opening it with just
    // the rights to wait and release can still succeed.
    if (!handle_)
        handle_ = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, full.c_str());
    if (described)
        FreeSystemEveryoneSecurity(&security);
}

SharedMutex::~SharedMutex() {
    if (handle_)
        CloseHandle(handle_);
}

bool SharedMutex::lock() {
    if (!handle_)
        return false;
    const DWORD result = WaitForSingleObject(handle_, waitMs());
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

DWORD SharedMutex::waitMs() {
    const unsigned long long now = GetTickCount64() + 1; // never 0, the "not read" mark
    const unsigned long long readAt = waitReadAt_.load(std::memory_order_acquire);
    // A setting read at tick 5001 serves until 6000 and is read again at 6001.
    if (readAt == 0 || now - readAt >= 1000) {
        waitMs_.store(LockWaitMs(), std::memory_order_relaxed);
        // Stored after the value and with release order, so a thread that sees the new time also
        // sees the value belonging to it.
        waitReadAt_.store(now, std::memory_order_release);
    }
    return waitMs_.load(std::memory_order_relaxed);
}

void SharedMutex::unlock() {
    // Windows lets only the owning thread release a mutex, so unlock must run on the thread that
    // locked.
    if (handle_)
        ReleaseMutex(handle_);
}

namespace {

// Creates each missing folder of a path.
void CreateFolders(const std::string& folder) {
    // Starting at 3 skips the root: "C:\A\B" creates "C:\A", then the whole path. Results are
    // ignored because existing folders fail too; a folder really missing shows up when the file is
    // created.
    for (size_t at = folder.find('\\', 3);; at = folder.find('\\', at + 1)) {
        CreateDirectoryA(folder.substr(0, at).c_str(), nullptr);
        if (at == std::string::npos)
            break;
    }
}

// Releases only what it obtained. It must be declared after its mutex, so that the release comes
// before the handle is closed.
class Held {
public:
    explicit Held(SharedMutex& mutex) : mutex_(mutex), owned_(mutex.lock()) {}
    ~Held() {
        if (owned_)
            mutex_.unlock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool owned() const { return owned_; }

private:
    SharedMutex& mutex_;
    bool owned_;
};

} // namespace

FileRead LoadBlockFile(const std::string& path, MailClientConfig& block) {
    if (path.empty())
        return FileRead::Missing;
    SharedMutex mutex(kFileMutexName);
    Held held(mutex);
    if (!held.owned())
        return FileRead::Busy;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FileRead::Missing;
    // Reading into a local leaves the caller's block unchanged on Missing and Busy; Invalid zeroes
    // it.
    MailClientConfig read;
    DWORD got = 0;
    const BOOL ok = ReadFile(file, read.bytes, kBlockSize, &got, nullptr);
    // Closed before the delete below, which would fail while this handle is open without delete
    // sharing.
    CloseHandle(file);
    if (!ok || got != kBlockSize || !IsValid(read)) {
        std::memset(block.bytes, 0, kBlockSize);
        DeleteFileA(path.c_str());
        return FileRead::Invalid;
    }
    std::memcpy(block.bytes, read.bytes, kBlockSize);
    return FileRead::Loaded;
}

bool SaveBlockFile(const std::string& path, const MailClientConfig& block) {
    if (path.empty())
        return false;
    const size_t slash = path.find_last_of('\\');
    if (slash != std::string::npos)
        CreateFolders(path.substr(0, slash));
    SharedMutex mutex(kFileMutexName);
    Held held(mutex);
    if (!held.owned())
        return false;
    const std::string temporary = path + ".tmp";
    // CREATE_ALWAYS overwrites a temporary file left behind by an interrupted save.
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // Flushed before the rename, so the new name is not given to data still waiting in the cache.
    const bool ok = WriteFile(file, block.bytes, kBlockSize, &written, nullptr) &&
                    written == kBlockSize && FlushFileBuffers(file);
    CloseHandle(file);
    // If the rename fails, the previous copy stays in place and only the temporary file goes.
    if (!ok || !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace mailcfg
