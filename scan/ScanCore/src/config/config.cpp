#include "config/config.h"

namespace scancore {

AnalysisConfig::AnalysisConfig(AnalysisSystem& session) : session_(session) {}

int AnalysisConfig::SetAnalysisOption(uint32_t, uintptr_t) {
    return 5;
}
int32_t AnalysisConfig::GetOptionInt(uint32_t id) const {
    auto it = ints_.find(id);
    return it == ints_.end() ? 0 : it->second;
}
Text AnalysisConfig::GetOptionText(uint32_t id) const {
    auto it = texts_.find(id);
    return it == texts_.end() ? Text() : it->second;
}
int32_t AnalysisConfig::GetActionInt(uint32_t id) const {
    auto it = actionInts_.find(id);
    return it == actionInts_.end() ? 0 : it->second;
}
Text AnalysisConfig::GetActionText(uint32_t id) const {
    auto it = actionTexts_.find(id);
    return it == actionTexts_.end() ? Text() : it->second;
}
void AnalysisConfig::SetActionInt(uint32_t id, int32_t value) {
    actionInts_[id] = value;
}
bool AnalysisConfig::IsExcluded(const Text&) const {
    return false;
}
bool AnalysisConfig::InDetectionSet(const Text&, int) const {
    return false;
}
bool AnalysisConfig::DetectionSetEmpty(int) const {
    return true;
}
bool AnalysisConfig::IsMalwareNameExcluded(const Text&) const {
    return false;
}
bool AnalysisConfig::IsQuarantineAvailable() const {
    return false;
}
int AnalysisConfig::SendContextValue(int, int32_t) {
    return 0;
}
int32_t AnalysisConfig::LastContextSent(int target) const {
    return target == 0 ? lastFss_ : lastScs_;
}
void AnalysisConfig::EnterQuarantineMode() {}
void AnalysisConfig::LeaveQuarantineMode() {}
void AnalysisConfig::ApplyAntiviral() {}
void AnalysisConfig::ApplyFileScanning() {}
void AnalysisConfig::ApplyCleaning() {}
void AnalysisConfig::RegisterLibraryPath(const Text&) {}
AnalysisCallback AnalysisConfig::Callback() const {
    return callback_;
}
uint32_t AnalysisConfig::MessageMask() const {
    return mask_;
}
void* AnalysisConfig::CallbackContext() const {
    return context_;
}
int32_t AnalysisConfig::QuarantineMethod() const {
    return quarantineMethod_;
}
Text AnalysisConfig::QuarantineFolder() const {
    return quarantineFolder_;
}
int32_t AnalysisConfig::AnalysisKind() const {
    return kind_;
}
int32_t AnalysisConfig::AnalysisKindMask() const {
    return kindMask_;
}
void* AnalysisConfig::EngineContext() const {
    return engineContext_;
}
bool AnalysisConfig::CountersEnabled() const {
    return counters_;
}
int32_t AnalysisConfig::ScanScope() const {
    return scanScope_;
}
void AnalysisConfig::SetScanScope(int32_t value) {
    scanScope_ = value;
}
bool AnalysisConfig::CleaningAllowed() const {
    return cleaningAllowed_;
}
int32_t AnalysisConfig::CpuOption(uint32_t id) const {
    auto it = cpu_.find(id);
    return it == cpu_.end() ? -1 : it->second;
}

} // namespace scancore
