// The outside calls of the actions and quarantine copies, each with the session's engine
// access context: antiviral disinfection, the cleaning subsystem, virtual files and the
// quarantine manager. Thin: results are passed back unchanged; a missing library or export
// throws Win32Exception, a subsystem that fails to start the session's exception.
#pragma once

#include "engine_access/engine_access.h"

#include <cstdint>

struct QELEMENT_COMPONENT_INFO;
struct QELEMENT_INFO;
struct QELEMENT_SUMMARY_INFO;

namespace scancore {

class AnalysisSystem;
struct DetectionRecord;

// An item the cleaning subsystem hands to the item callback of a complete clean: its type
// (1 file, 2 folder, 3 key, 4 and 5 values), a key that names it during the clean and four
// references (for a file the first is its virtual file).
struct CleaningItem {
    uint32_t type;
    uint32_t key[4];
    EA_WORD refs[4];
};
// Events of the item callback.
inline constexpr int kItemRemoved = 1;
inline constexpr int kItemAboutToBeRemoved = 3;
// The item callback; for event 3 a non-zero answer keeps the item in place.
typedef int(WINAPI* CleaningItemCallback)(int event, const CleaningItem* item, void* context);

// Antiviral subsystem.
int AvsDisinfectVirus(AnalysisSystem& s, EA_WORD content, DetectionRecord* record);
int AvsSetConfigInt(AnalysisSystem& s, int id, int32_t value);
int AvsGetConfigString(AnalysisSystem& s, int id, char* buffer, int size);
int AvsLastError(AnalysisSystem& s);

// Cleaning subsystem.
int ScsCompleteMalwareClean(AnalysisSystem& s, EA_WORD content, CleaningItemCallback callback,
                            void* context);
int ScsSetOperationOnReboot(AnalysisSystem& s, EA_WORD content, CleaningItemCallback callback,
                            void* context);
int ScsGetSecurityDescriptor(AnalysisSystem& s, int type, const CleaningItem* item, void* buffer,
                             uint32_t* length, int size);
int ScsLastError(AnalysisSystem& s);

// Virtual files.
EA_WORD VfOpen(AnalysisSystem& s, const char* kind, EA_WORD source, EA_WORD mode);
int VfClose(AnalysisSystem& s, EA_WORD vf);
int VfCopy(AnalysisSystem& s, EA_WORD destination, EA_WORD source);
int VfMove(AnalysisSystem& s, EA_WORD vf, const char* destination);
int VfDelete(AnalysisSystem& s, EA_WORD vf);
int VfRename(AnalysisSystem& s, EA_WORD vf, const char* name); // null: a name of the layer's
int64_t VfFilelength(AnalysisSystem& s, EA_WORD vf);
int VfGetInfoInt(AnalysisSystem& s, EA_WORD vf, int id, int32_t* value);
int VfGetInfoString(AnalysisSystem& s, EA_WORD vf, int id, char* buffer, int size);
int VfSetInfoString(AnalysisSystem& s, EA_WORD vf, int id, EA_WORD value, int length);
int VfLastError(AnalysisSystem& s);

// Quarantine manager; the handle calls leave their error as the thread's last error.
void* MgcCreate(AnalysisSystem& s);
void* MgcAddComponent(AnalysisSystem& s, void* element, const QELEMENT_COMPONENT_INFO* component);
int MgcCommitComponent(AnalysisSystem& s, void* component);
int MgcCloseComponent(AnalysisSystem& s, void* component);
int MgcSave(AnalysisSystem& s, void* element, const QELEMENT_INFO* info, GUID* identifier);
int MgcClose(AnalysisSystem& s, void* element);
int MgcGetSummaryInfo(AnalysisSystem& s, void* element, QELEMENT_SUMMARY_INFO* summary);
void* MgcInitUpdate(AnalysisSystem& s, const GUID* identifier, int copy);
int MgcCommitUpdate(AnalysisSystem& s, void* element, const QELEMENT_INFO* info);
int MgcCancelUpdate(AnalysisSystem& s, void* element);

} // namespace scancore
