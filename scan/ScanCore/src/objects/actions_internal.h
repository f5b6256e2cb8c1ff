// Helpers shared by the action and quarantine sources.
#pragma once

#include "core/errors.h"
#include "objects/actions.h"
#include "objects/analizable.h"

namespace scancore {

// Runs one action; the session's exception and Win32Exception end it with their code stored
// as the object's error (0x20000000 plus the Win32 code) and the answer false.
template <class F> bool GuardedAction(Analizable& object, F&& action) {
    try {
        return action();
    } catch (const AnalysisException& e) {
        object.Info().error = static_cast<uint32_t>(e.code);
    } catch (const Win32Exception& e) {
        object.Info().error = code::kWin32Family | e.GetErrorCode();
    }
    return false;
}

// The detection's trace of a finished action.
inline void MarkActionDone(Malware& detection, uint32_t actionState) {
    detection.Public().actionState = actionState;
    detection.Public().extra[kHandledWord] = 1;
}

// An engine-access error as the objects keep it.
inline uint32_t AccessError(int code) {
    return static_cast<uint32_t>(code) | code::kAccessFamily;
}

// A quarantine-manager error as the objects keep it.
inline uint32_t ManagerError(uint32_t code) {
    return (code & ~uint32_t(code::kWin32Family)) | 0x40000000u;
}

// The object is a mail part that is not detached (some engine steps are skipped for it).
inline bool IsAttachedMailPart(Analizable& object) {
    return object.IsMailPart() && !object.IsDetached();
}

} // namespace scancore
