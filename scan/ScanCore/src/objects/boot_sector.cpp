// The boot sector of a drive: named after the drive, disinfected without backup or fallback;
// every other action is refused.
#include "objects/engine_calls.h"
#include "objects/file_kinds.h"
#include "objects/options.h"
#include "session/session.h"

#include <new>

namespace scancore {

BootSectorAnalizable::BootSectorAnalizable(EA_WORD content, AnalysisSystem& session,
                                           AnalysisNotifier& notifier, CpuLimiterClient* runContext,
                                           uint32_t objectClass, uint32_t origin, int drive)
    : Analizable(content, session, notifier, runContext, objectClass, objkind::kBootSector,
                 origin) {
    Text name = DriveName(drive, session.OptionText(objopt::kBootNameFormat));
    SetNames(name, name);
}

// The configured format is applied as a print format with the drive text as its one
// argument: "%s" takes the text and "%%" gives "%". A format with any other conversion is
// not used, since the text is its only argument.
Text BootSectorAnalizable::DriveName(int drive, const Text& format) {
    Text text = "?:";
    if (drive >= 0 && drive < 26)
        text[0] = char('A' + drive);
    if (format.empty())
        return text;
    Text out;
    bool used = false;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        char next = i + 1 < format.size() ? format[i + 1] : '\0';
        if (next == '%') {
            out += '%';
        } else if (next == 's' && !used) {
            out += text;
            used = true;
        } else {
            return text;
        }
        ++i;
    }
    return out;
}

bool BootSectorAnalizable::Disinfect(MalwarePtr& detection, bool) {
    if (!canDisinfect_ || !detection || !detection->CanDisinfect())
        return false;
    DetectionRecord record = detection->Record();
    int r = ea::DisinfectVirus(session_, content_, record);
    if (r == 0) {
        detection->Public().actionState = 2;
        SetState(state::kDisinfected);
        return true;
    }
    SetState(state::kInfected);
    SetError(r | objopt::kAccessFamily);
    return false;
}

AnalizablePtr CreateBootSectorAnalizable(EA_WORD content, AnalysisSystem& session,
                                         AnalysisNotifier& notifier, CpuLimiterClient* runContext,
                                         uint32_t objectClass, uint32_t origin, int drive) {
    try {
        return std::make_unique<BootSectorAnalizable>(content, session, notifier, runContext,
                                                      objectClass, origin, drive);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace scancore
