// The file copy "cfgrep.dat" of the configuration block. It lives in the calling user's local
// application data (never in the shared install folder), is read only when it holds all
// 54,032 bytes with a valid size field, and is written atomically. Both run under the
// machine-wide file mutex, waited for no longer than the lock wait setting.
#pragma once

#include "mailconfig/config_block.h"

#include "platform/win32.h"

#include <atomic>
#include <string>

namespace mailcfg {

// <local application data>\Qimra Software\Qimra Mail Shield\cfgrep.dat of the calling user;
// empty when the folder is unknown.
std::string UserCopyPath();

// Milliseconds any of the mail locks is waited for: the product key's DWORD "MailLockWaitMs",
// default 30000. A time-out counts as a failed wait.
DWORD LockWaitMs();

// A named mutex ("Global\" prefix where it applies) whose descriptor lets every user wait on
// and release it. Waits are bounded by LockWaitMs().
class SharedMutex {
public:
    // `global`: the name takes the "Global\" prefix where it applies.
    explicit SharedMutex(const char* name, bool global = true);
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;
    // True when owned (an abandoned mutex counts as owned).
    bool lock();
    void unlock();
    HANDLE handle() const { return handle_; }

private:
    // The bounded wait, read from the settings at most once a second (a registry read per
    // lock would cost more than the work the lock guards).
    DWORD waitMs();
    HANDLE handle_ = nullptr;
    std::atomic<DWORD> waitMs_{0};
    std::atomic<unsigned long long> waitReadAt_{0};
};

enum class FileRead { Loaded, Missing, Invalid, Busy };
// Reads the file into block. An existing file that is short or whose size field is wrong is
// deleted (Invalid) and the block zeroed; Busy: the file mutex was not obtained.
FileRead LoadBlockFile(const std::string& path, MailClientConfig& block);
// Writes the block through a temporary file, flushed and renamed over the copy; the folder is
// created when missing.
bool SaveBlockFile(const std::string& path, const MailClientConfig& block);

inline constexpr char kFileMutexName[] = "KltexCfgFileDiscMutex";

} // namespace mailcfg
