// The run environment: registration of this process with an older resident product, the
// logged-on user's token, and the CPU limiter client of the analysis thread.
#pragma once

#include "core/text.h"

#include <cstdint>

namespace scancore {

class AnalysisSystem;
class AnalysisConfig;

// Process-wide registration, shared by every run that asks for it (option 3841).
void SetRegistrationMode(int32_t mode); // option 3843, stored before a reference is taken
void AcquireRegistration();             // throws std::bad_alloc, Win32Exception
void ReleaseRegistration();
// Builds the lock that guards the registration's creation (part of the library's start-up).
void PrepareRegistration();
// References held now (for the tests of the sharing).
int32_t RegistrationReferences();

// The token and SID text of the logged-on user, obtained through the process memory access
// library on NT family systems; empty when it cannot be had.
class UserTokenHolder {
public:
    // Throws std::bad_alloc only; every other failure leaves the holder empty.
    explicit UserTokenHolder(AnalysisSystem& session);
    ~UserTokenHolder(); // closes the token
    UserTokenHolder(const UserTokenHolder&) = delete;
    UserTokenHolder& operator=(const UserTokenHolder&) = delete;
    HANDLE Token() const { return token_; }
    const Text& Sid() const { return sid_; }

private:
    AnalysisSystem& session_;
    HANDLE token_ = INVALID_HANDLE_VALUE;
    Text sid_;
};

// Asks the CPU usage control library whether the analysis thread may run. The first thread
// that asks is the one registered with the library.
class CpuLimiterClient {
public:
    // Options read: 12290 (thread mode), 12291..12294 (thread settings 0..3).
    inline static constexpr uint32_t kModeOption = 12290;
    inline static constexpr uint32_t kFirstSettingOption = 12291;
    // Thread modes of the CPU library by option 12290: 0 -> 1000, 1 -> 1001, else 3.
    inline static constexpr int kModeNormal = 1000;
    inline static constexpr int kModeLow = 1001;
    inline static constexpr int kModeOther = 3;
    inline static constexpr DWORD kRefusalWaitMs = 500;
    inline static constexpr int kMaxRefusalWaits = 4;

    explicit CpuLimiterClient(AnalysisSystem& session);
    ~CpuLimiterClient(); // Close
    CpuLimiterClient(const CpuLimiterClient&) = delete;
    CpuLimiterClient& operator=(const CpuLimiterClient&) = delete;
    // True also when the library cannot be used (it is then not asked again).
    bool IsExecutionAllowed();
    void Close();
    // Waits while execution is refused: up to four times 500 ms (used before each object when
    // option 12289 is on).
    void WaitUntilAllowed();

private:
    bool Register();
    AnalysisSystem& session_;
    void* handle_ = nullptr;
    bool disabled_ = false;
};

// SID text "S-1-..." of a token's user; false when it cannot be read.
bool FormatTokenSid(HANDLE token, Text& out);

} // namespace scancore
