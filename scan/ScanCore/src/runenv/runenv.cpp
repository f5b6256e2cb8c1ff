/*
 * Supplies inert versions of the run environment: registration calls do nothing, the token holder
 * stays empty, no SID text is produced and the CPU limiter allows execution without waiting.
 */
#include "runenv/runenv.h"

namespace scancore {

void SetRegistrationMode(int32_t) {}
void AcquireRegistration() {}
void ReleaseRegistration() {}

UserTokenHolder::UserTokenHolder(AnalysisSystem& session) : session_(session) {}
UserTokenHolder::~UserTokenHolder() {}

CpuLimiterClient::CpuLimiterClient(AnalysisSystem& session) : session_(session) {}
CpuLimiterClient::~CpuLimiterClient() {}
bool CpuLimiterClient::IsExecutionAllowed() {
    return true;
}
void CpuLimiterClient::Close() {}
void CpuLimiterClient::WaitUntilAllowed() {}

bool FormatTokenSid(HANDLE, Text&) {
    return false;
}

} // namespace scancore
