// The boot-sector check of removable drives at shutdown: a thread of its own with its own
// engine context over the install folder's signature file, the "SEC" virtual file of each
// removable drive, a warning through the alert-forms library for each infected disk. A disk
// that stays infected is scanned again at most kMaxPassesPerDrive times, and the controller's
// destruction waits for the thread within a bound: a thread still running then (a warning the
// user has not answered) is left to the end of the process.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <memory>
#include <string>

namespace guardsvc::floppy {

// Scans of one drive while its disk stays infected (the first one included).
inline constexpr int kMaxPassesPerDrive = 3;
// The destruction's wait: polls 250 ms apart, 5 s while no warning is on screen, at most 20 s
// in all while one is (GUARDSVC_TEST_TIMES floppy_wait and floppy_warning_wait shorten them).
inline constexpr DWORD kPollMs = 250;
inline constexpr DWORD kWaitMs = 5000;
inline constexpr DWORD kWaitWhileWarningMs = 20000;
// The warning's string and the engine identity of the check.
inline constexpr UINT kWarningString = 1002;
inline constexpr const char kIdentity[] = "0011";

struct Params {
    std::string installFolder;   // with a trailing backslash
    std::string caption;         // the application name
    DWORD language = 1;          // product language
    DWORD fileResident = 0;      // handle of the file resident, 0 when it is not open
    HMODULE resources = nullptr; // the module holding the warning (null: the program)
};

// What one check did (tests and traces).
struct Outcome {
    bool engine = false; // the engine context and its antiviral family came up
    int scans = 0;       // boot sectors scanned
    int infected = 0;    // of them infected
};

// The warning text for the drive root ("A:\") in the product language (US English when the
// language has none); empty when the module has no such string.
std::string WarningText(HMODULE module, DWORD language, const char* root);

// One check on the calling thread. `giveUp` (may be null) ends it before the next scan;
// `warning` (may be null) is set while a warning is on screen.
Outcome Run(const Params& p, const std::atomic<bool>* giveUp, std::atomic<bool>* warning);

class BootCheck {
public:
    BootCheck() = default;
    ~BootCheck() { Finish(); }
    BootCheck(const BootCheck&) = delete;
    BootCheck& operator=(const BootCheck&) = delete;

    // Starts the check's thread; false when it could not be created.
    bool Start(const Params& p);
    // Waits for the thread within the bounds above and closes it; nothing without a thread.
    // False when the thread was left running.
    bool Finish();
    // Whether a check started by this object is still running (also after Finish left it).
    bool Running() const;

private:
    struct Shared;
    static DWORD WINAPI Main(LPVOID shared);
    std::shared_ptr<Shared> shared_;
    HANDLE thread_ = nullptr;
};

} // namespace guardsvc::floppy
