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

class UserTokenHolder {
public:
    explicit UserTokenHolder(AnalysisSystem& session);
    ~UserTokenHolder();
    HANDLE Token() const { return token_; }
    const Text& Sid() const { return sid_; }

private:
    AnalysisSystem& session_;
    HANDLE token_ = INVALID_HANDLE_VALUE;
    Text sid_;
};

// Asks the CPU usage control library whether the analysis thread may run.
class CpuLimiterClient {
public:
    CpuLimiterClient(AnalysisSystem& session);
    ~CpuLimiterClient();
    bool IsExecutionAllowed();
    void Close();
    // Waits while execution is refused: up to four times 500 ms (used before each object when
    // option 12289 is on).
    void WaitUntilAllowed();

private:
    AnalysisSystem& session_;
    void* handle_ = nullptr;
    bool disabled_ = false;
};

// SID text "S-1-..." of a token's user; false when it cannot be read.
bool FormatTokenSid(HANDLE token, Text& out);

} // namespace scancore
