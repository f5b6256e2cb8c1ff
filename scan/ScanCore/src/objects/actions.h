// Shared steps of the actions that are not slots of Analizable: the counter update after a
// follow-up cycle, the restart-time operation and the complete clean, and the question that
// answers the chosen action code.
#pragma once

#include "malware/malware.h"

#include <cstdint>

namespace scancore {

class Analizable;

// Words of the detection's public record written by the actions (its two further words).
inline constexpr int kRestartNeededWord = 0;
inline constexpr int kHandledWord = 1;

// Options read by the actions (below 0x100: action options of the configuration).
namespace actopt {
inline constexpr uint32_t kUseSecondary = 2;
inline constexpr uint32_t kQuarantineFolder = 7; // string
inline constexpr uint32_t kBackupFolder = 8;     // string
inline constexpr uint32_t kDigestFromElement = 1040;
inline constexpr uint32_t kReopenMode = 1808;
inline constexpr uint32_t kSizeLimit = 1810;
inline constexpr uint32_t kCpuLimiter = 12289;
} // namespace actopt

// Largest object quarantined through the manager when option 1810 is 0.
inline constexpr int64_t kDefaultQuarantineSizeLimit = 0xA00000;
// Result of AVS_DisinfectVirus when the disinfection removed the object.
inline constexpr int kDisinfectRemoved = 0x20000025;
// Restart-time operation results that mean "scheduled for the next restart".
inline constexpr int kScheduledAtRestart1 = 65, kScheduledAtRestart2 = 66;

// Adds count to the action counter of the object's state (disinfected, quarantined, deleted,
// renamed, moved or copied); other states count nothing. False when the client stops.
bool CountActionResult(Analizable& object, uint32_t count);

// Schedules the operation on the content for the next restart (kinds that allow it, with the
// cleaning switch on): 0, 65 or 66 on success (65 and 66 set the restart-needed fields of the
// detection, when given, and of the object); another code is stored as the object's error;
// -1 when not allowed.
int RestartOperation(Analizable& object, Malware* detection);
bool RestartSucceeded(int result);

// The cleaning subsystem's complete clean of the content for the kinds that allow restart
// operations (fails without a call when the cleaning switch is off); for the other kinds the
// disinfection outcome of the detection decides.
bool CompleteClean(Analizable& object, Malware& detection);

// Asks the client (message 4) and answers the chosen action code: 1 when nothing but ignore
// may be offered or when the client stopped (the object's error is then 0x7000). With
// apply-to-all the setter records the answer for the detection's kind.
int AskActionCode(Analizable& object, MalwarePtr& detection, uint32_t (Malware::*questionKind)(),
                  void (Malware::*setAnswer)(int));

// The answers a question may offer: the detection's, the object's and the capability mask.
uint32_t QuestionMask(Analizable& object, Malware& detection);

} // namespace scancore
