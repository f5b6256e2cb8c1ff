// The scanning library's callback records as this library reads them (natural layout, size
// first), and the plain views the packet builders take. Every record comes from another
// library: sizes are checked before a field is read and texts are copied within bounds.
#pragma once

#include "common/demandscan_api.h"
#include "packets.h"

#include <cstdint>

namespace demandscan {

// Messages of the callback.
enum ScanMessage : int {
    kScanMsgProgress = 1,
    kScanMsgDetection = 2,
    kScanMsgQuestion = 4,
    kScanMsgTiming = 64,
    kScanMsgResult = 128,
};
// The message mask this library asks for.
inline constexpr uint32_t kScanMessageMask = 199;

// Progress (message 1): nine blocks of 30 counters after the current object.
struct ScanProgressRecord {
    uint32_t size;
    uint32_t flags; // bit 0 pause point, bit 2 counters changed, bit 3 progress changed
    const char* currentObject;
    uint32_t blocks[270];
    uint32_t notAnalysed;
    uint32_t unused;
    uint32_t itemNumber; // from 1
    uint32_t itemCount;
    uint32_t itemProgress;
    uint32_t totalProgress;
};

// The scanned object's public record.
struct ScanObjectRecord {
    uint32_t code;
    uint32_t secondCode;
    const char* name;
    const char* location;
    const char* memberPath;
    const char* ansiPath;
    uint8_t kindData[104];
    uint32_t state;
    uint32_t restart;
    uint32_t reserved;
    uint32_t error;
    uint32_t secondIdentity[4];
    uint32_t engineResultKind;
    uint32_t cloudExclusion;
    uint32_t engineValue;
    uint32_t origin;
};

// One detection's public record.
struct ScanMalwareRecord {
    uint32_t kind;
    uint32_t severity;
    const char* name;
    uint32_t hiddenMask;
    uint32_t detectionId;
    char shortText[16];
    uint32_t disinfectable;
    uint32_t engineValue;
    uint32_t inUse;
    uint32_t signatureFileNumber;
    uint32_t actionTaken;
    uint32_t result;
    uint32_t restartPending;
    uint32_t extra;
    const ScanMalwareRecord* next;
};

struct ScanDetectionRecord { // message 2
    uint32_t size;
    const ScanObjectRecord* object;
    const ScanMalwareRecord* malware;
    uint32_t flag;
};

struct ScanQuestionRecord { // message 4
    uint32_t size;
    const ScanObjectRecord* object;
    uint32_t kind;
    uint32_t action;   // the answer
    uint32_t answered; // the answer-given (apply to all) flag
    uint8_t data[52];
    uint32_t allowed;
};

struct ScanResultRecord { // message 128
    uint32_t size;
    const ScanObjectRecord* object;
    uint32_t count;
    const ScanMalwareRecord* chain;
    const uint8_t* detail;
    uint32_t detailLength;
};

// The counters of a progress record (the four groups of the scan's counters).
DEMANDSCAN_CONTADORES CountersOf(const ScanProgressRecord& record);
// Counters added and subtracted element by element; index 0 is the OR of both.
DEMANDSCAN_CONTADORES AddCounters(const DEMANDSCAN_CONTADORES& a, const DEMANDSCAN_CONTADORES& b);
DEMANDSCAN_CONTADORES SubCounters(const DEMANDSCAN_CONTADORES& a, const DEMANDSCAN_CONTADORES& b);
bool SameCounters(const DEMANDSCAN_CONTADORES& a, const DEMANDSCAN_CONTADORES& b);

ObjectView ObjectViewOf(const ScanObjectRecord& record);
MalwareView MalwareViewOf(const ScanMalwareRecord& record);

} // namespace demandscan
