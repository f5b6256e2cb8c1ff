// Which detections the configuration lets through: the detection-type switches of group 0x700
// and the malware-name exclusions.
#include "engine/engine.h"

#include "session/session.h"

namespace scancore {

namespace {

constexpr uint32_t kOptionSwitches = 1794;
constexpr int32_t kSuspiciousSubtypeBit = 8; // of option 1794: report suspicious subtype 5
// Options that let detection types 4..9 through.
constexpr uint32_t kTypeOptions[6] = {1799, 1800, 1801, 1798, 1802, 1805};

} // namespace

bool AcceptDetection(const MalwareInfo* record, AnalysisSystem& session) {
    if (!record || record->kind == 0)
        return true;
    uint32_t type = record->kind;
    if (type == 2 || type > 9)
        return false;
    if (type == 3 && record->subtype == 5 &&
        (session.OptionInt(kOptionSwitches) & kSuspiciousSubtypeBit) == 0)
        return false;
    if (type >= 4 && session.OptionInt(kTypeOptions[type - 4]) == 0)
        return false;
    size_t n = 0;
    while (n < sizeof record->name && record->name[n])
        ++n;
    if (n == 0)
        return true;
    Text canonical;
    if (!session.CanonicalMalwareName(ToUtf8(Text(record->name, n)), canonical))
        canonical.clear();
    return !session.LockConfiguration()->IsMalwareNameExcluded(canonical);
}

} // namespace scancore
