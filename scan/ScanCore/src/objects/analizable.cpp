// Placeholder bodies of the analysable object base until the real ones land.
#include "objects/analizable.h"

namespace scancore {

Analizable::Analizable(EA_WORD content, AnalysisSystem& session, AnalysisNotifier& notifier,
                       CpuLimiterClient* runContext, uint32_t objectClass, uint32_t kind,
                       uint32_t origin)
    : session_(session), content_(content), notifier_(notifier), runContext_(runContext) {
    info_.kind = kind;
    info_.objectClass = objectClass;
    info_.origin = origin;
    info_.result = 4096;
}
Analizable::~Analizable() = default;

int Analizable::Analyse() {
    return 0;
}
bool Analizable::NeedsExclusiveAccess() {
    return false;
}
uint32_t Analizable::GetReportCategory() {
    return 0x2000000;
}
bool Analizable::IsReported() {
    return false;
}
void Analizable::SetReported() {}
bool Analizable::IsSilent() {
    return silent_;
}
void Analizable::SetDetached() {}
bool Analizable::IsDetached() {
    return false;
}
int Analizable::GetFileKind() {
    return 0;
}
bool Analizable::AnalyseStep(MalwarePtr&, MalwareDetectionRecord*) {
    return false;
}
bool Analizable::GetEngineMarker() {
    return false;
}
void Analizable::ReadCapabilities() {}
void Analizable::SetDigest(const uint8_t*) {}
bool Analizable::IsArchiveMember() {
    return info_.kind == 0x30003;
}
bool Analizable::CheckHidden(MalwarePtr&) {
    return false;
}
bool Analizable::IsExtraCheckEligible() {
    return false;
}
bool Analizable::AllowsRestartOperations() {
    return false;
}

bool Analizable::SetState(int32_t next) {
    state_ = next;
    return true;
}
void Analizable::MergeChildState(int32_t) {}
int32_t Analizable::ClosingState(int32_t state) {
    return state;
}
uint32_t Analizable::CapabilityMask() const {
    return 0x88;
}
bool Analizable::IsMailPart() const {
    return false;
}
bool Analizable::SubmitToEngine(MalwarePtr&, MalwareDetectionRecord*) {
    return false;
}
void Analizable::FlushAndWait(MalwarePtr&) {}
void Analizable::SetKnownResult(const MalwareInfo& result, uint32_t, uint32_t) {
    engineResult_ = result;
}

AnalizablePtr CreateFileAnalizable(EA_WORD, AnalysisSystem&, AnalysisNotifier&, CpuLimiterClient*,
                                   uint32_t, uint32_t, int, const Text&) {
    return nullptr;
}
AnalizablePtr CreateBootSectorAnalizable(EA_WORD, AnalysisSystem&, AnalysisNotifier&,
                                         CpuLimiterClient*, uint32_t, uint32_t, int) {
    return nullptr;
}

} // namespace scancore
