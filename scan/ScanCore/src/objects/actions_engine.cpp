// Outside calls of the actions through the session's bindings.
#include "objects/actions_engine.h"

#include "session/session.h"

namespace scancore {

// Until the session's binding classes are declared every call answers "not available".
namespace {
constexpr int kNotAvailable = 50;
}

int AvsDisinfectVirus(AnalysisSystem&, EA_WORD, DetectionRecord*) {
    return kNotAvailable;
}
int AvsSetConfigInt(AnalysisSystem&, int, int32_t) {
    return kNotAvailable;
}
int AvsGetConfigString(AnalysisSystem&, int, char*, int) {
    return kNotAvailable;
}
int AvsLastError(AnalysisSystem&) {
    return kNotAvailable;
}
int ScsCompleteMalwareClean(AnalysisSystem&, EA_WORD, CleaningItemCallback, void*) {
    return kNotAvailable;
}
int ScsSetOperationOnReboot(AnalysisSystem&, EA_WORD, CleaningItemCallback, void*) {
    return kNotAvailable;
}
int ScsGetSecurityDescriptor(AnalysisSystem&, int, const CleaningItem*, void*, uint32_t*, int) {
    return kNotAvailable;
}
int ScsLastError(AnalysisSystem&) {
    return kNotAvailable;
}
EA_WORD VfOpen(AnalysisSystem&, const char*, EA_WORD, EA_WORD) {
    return 0;
}
int VfClose(AnalysisSystem&, EA_WORD) {
    return kNotAvailable;
}
int VfCopy(AnalysisSystem&, EA_WORD, EA_WORD) {
    return kNotAvailable;
}
int VfMove(AnalysisSystem&, EA_WORD, const char*) {
    return kNotAvailable;
}
int VfDelete(AnalysisSystem&, EA_WORD) {
    return kNotAvailable;
}
int VfRename(AnalysisSystem&, EA_WORD, const char*) {
    return kNotAvailable;
}
int64_t VfFilelength(AnalysisSystem&, EA_WORD) {
    return -1;
}
int VfGetInfoInt(AnalysisSystem&, EA_WORD, int, int32_t*) {
    return kNotAvailable;
}
int VfGetInfoString(AnalysisSystem&, EA_WORD, int, char*, int) {
    return kNotAvailable;
}
int VfSetInfoString(AnalysisSystem&, EA_WORD, int, EA_WORD, int) {
    return kNotAvailable;
}
int VfLastError(AnalysisSystem&) {
    return kNotAvailable;
}
void* MgcCreate(AnalysisSystem&) {
    SetLastError(kNotAvailable);
    return nullptr;
}
void* MgcAddComponent(AnalysisSystem&, void*, QuarantineComponent*) {
    SetLastError(kNotAvailable);
    return nullptr;
}
int MgcCommitComponent(AnalysisSystem&, void*) {
    return kNotAvailable;
}
int MgcCloseComponent(AnalysisSystem&, void*) {
    return kNotAvailable;
}
int MgcSave(AnalysisSystem&, void*, QuarantineElementInfo*, QuarantineSaveRecord*) {
    return kNotAvailable;
}
int MgcClose(AnalysisSystem&, void*) {
    return kNotAvailable;
}
int MgcGetSummaryInfo(AnalysisSystem&, void*, QuarantineSummary*) {
    return kNotAvailable;
}
void* MgcInitUpdate(AnalysisSystem&, const GUID*, int) {
    SetLastError(kNotAvailable);
    return nullptr;
}
int MgcCommitUpdate(AnalysisSystem&, void*, QuarantineElementInfo*) {
    return kNotAvailable;
}
int MgcCancelUpdate(AnalysisSystem&, void*) {
    return kNotAvailable;
}

} // namespace scancore
