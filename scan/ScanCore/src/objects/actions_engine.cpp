// Outside calls of the actions through the session's bindings.
#include "objects/actions_engine.h"

#include "malware/malware.h"
#include "session/session.h"

namespace scancore {

namespace {

// Turns a pointer into the word type of the engine interface. Ownership does not move, so the
// caller keeps the pointed-to data alive for the call.
template <class T> EA_WORD W(T* p) {
    return reinterpret_cast<EA_WORD>(p);
}

} // namespace

// Answers the engine's code unchanged. Disinfect treats 1 as a request to read AvsLastError, and
// kDisinfectRemoved as a success.
int AvsDisinfectVirus(AnalysisSystem& s, EA_WORD content, DetectionRecord* record) {
    return s.Avs().AVS_DisinfectVirus(s.Context(), content, W(record), 0);
}

// The value holds for the session's context and not for one object, so a temporary change has to
// be undone by the caller.
int AvsSetConfigInt(AnalysisSystem& s, int id, int32_t value) {
    return s.Avs().AVS_SetConfigInt(s.Context(), id, value);
}

int AvsGetConfigString(AnalysisSystem& s, int id, char* buffer, int size) {
    return s.Avs().AVS_GetConfigString(s.Context(), id, W(buffer), size);
}

// Has to be read straight after the failing call, before another antiviral call can replace the
// code.
int AvsLastError(AnalysisSystem& s) {
    return s.Avs().AVS_GetLastError(s.Context());
}

// The callback may be null, as CompleteClean passes it; context is handed on untouched for the
// callback's use.
int ScsCompleteMalwareClean(AnalysisSystem& s, EA_WORD content, CleaningItemCallback callback,
                            void* context) {
    return s.Scs().SCS_CompleteMalwareClean(s.Context(), content,
                                            reinterpret_cast<EA_WORD>(callback), W(context));
}

// Same argument order as the complete clean, but RestartOperation supplies a real callback that
// answers 1 for every item.
int ScsSetOperationOnReboot(AnalysisSystem& s, EA_WORD content, CleaningItemCallback callback,
                            void* context) {
    return s.Scs().SCS_SetOperationOnReboot(s.Context(), content,
                                            reinterpret_cast<EA_WORD>(callback), W(context));
}

int ScsGetSecurityDescriptor(AnalysisSystem& s, int type, const CleaningItem* item, void* buffer,
                             uint32_t* length, int size) {
    return s.Scs().SCS_GetSecurityDescriptor(s.Context(), type, W(item), W(buffer), W(length), 0,
                                             size);
}

// Goes with the cleaning calls only; a 1 from an antiviral call has to be resolved with
// AvsLastError instead.
int ScsLastError(AnalysisSystem& s) {
    return s.Scs().SCS_GetLastError(s.Context());
}

// The source is a plain word because its meaning depends on the kind: with "DIS" Copy passes a
// path. A failed open gives 0, and the reason comes from VfLastError.
EA_WORD VfOpen(AnalysisSystem& s, const char* kind, EA_WORD source, EA_WORD mode) {
    return W(s.As().AS_VFOpen(s.Context(), W(kind), source, mode));
}

// The 0 is fixed and says nothing about how the close went.
int VfClose(AnalysisSystem& s, EA_WORD vf) {
    s.As().AS_VFClose(s.Context(), vf);
    return 0;
}

// The destination comes first; Copy passes its new file there and the object's content as the
// source.
int VfCopy(AnalysisSystem& s, EA_WORD destination, EA_WORD source) {
    return s.As().AS_VFCopy(s.Context(), destination, source);
}

int VfMove(AnalysisSystem& s, EA_WORD vf, const char* destination) {
    return s.As().AS_VFMove(s.Context(), vf, W(destination));
}

// Does not close the handle; Copy still calls VfClose after it.
int VfDelete(AnalysisSystem& s, EA_WORD vf) {
    return s.As().AS_VFDelete(s.Context(), vf);
}

// A null name is passed through as a zero word.
int VfRename(AnalysisSystem& s, EA_WORD vf, const char* name) {
    return s.As().AS_VFRename(s.Context(), vf, W(name));
}

int64_t VfFilelength(AnalysisSystem& s, EA_WORD vf) {
    return s.As().AS_VFFilelength(s.Context(), vf);
}

int VfGetInfoInt(AnalysisSystem& s, EA_WORD vf, int id, int32_t* value) {
    return s.As().AS_VFGetInfoInt(s.Context(), vf, id, W(value));
}

int VfGetInfoString(AnalysisSystem& s, EA_WORD vf, int id, char* buffer, int size) {
    return s.As().AS_VFGetInfoString(s.Context(), vf, id, W(buffer), size);
}

int VfSetInfoString(AnalysisSystem& s, EA_WORD vf, int id, EA_WORD value, int length) {
    return s.As().AS_VFSetInfoString(s.Context(), vf, id, value, length);
}

// Needed after VfOpen, whose handle carries no code; VfCopy, VfMove and VfRename return theirs
// directly.
int VfLastError(AnalysisSystem& s) {
    return s.As().AS_VFGetLastError(s.Context());
}

// The manager calls take no engine access context, unlike those above; the session only supplies
// the binding.
void* MgcCreate(AnalysisSystem& s) {
    return s.Mgc().MGC_QE_Create();
}

// Answers a separate component handle: commit and close of a component take that one, while
// MgcSave takes the element.
void* MgcAddComponent(AnalysisSystem& s, void* element, const QELEMENT_COMPONENT_INFO* component) {
    return s.Mgc().MGC_QE_AddComponent(element, component);
}

int MgcCommitComponent(AnalysisSystem& s, void* component) {
    return s.Mgc().MGC_QE_CommitComponent(component);
}

int MgcCloseComponent(AnalysisSystem& s, void* component) {
    return s.Mgc().MGC_QE_CloseComponent(component);
}

int MgcSave(AnalysisSystem& s, void* element, const QELEMENT_INFO* info, GUID* identifier) {
    return s.Mgc().MGC_QE_Save(element, info, identifier);
}

int MgcClose(AnalysisSystem& s, void* element) {
    return s.Mgc().MGC_QE_Close(element);
}

int MgcGetSummaryInfo(AnalysisSystem& s, void* element, QELEMENT_SUMMARY_INFO* summary) {
    return s.Mgc().MGC_QE_GetSummaryInfo(element, summary);
}

// Opens an element by its identifier; the handle it answers is then ended with MgcCommitUpdate to
// keep the changes or MgcCancelUpdate to drop them.
void* MgcInitUpdate(AnalysisSystem& s, const GUID* identifier, int copy) {
    return s.Mgc().MGC_QE_InitUpdate(identifier, copy);
}

int MgcCommitUpdate(AnalysisSystem& s, void* element, const QELEMENT_INFO* info) {
    return s.Mgc().MGC_QE_CommitUpdate(element, info);
}

int MgcCancelUpdate(AnalysisSystem& s, void* element) {
    return s.Mgc().MGC_QE_CancelUpdate(element);
}

} // namespace scancore
