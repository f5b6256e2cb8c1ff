// Quarantine and backup copies: the quarantine file of the engine access layer (mode 0) and the
// quarantine job of the quarantine manager (mode 2).
#pragma once

#include "malware/malware.h"
#include "platform/win32.h"

#include <cstdint>

namespace scancore {

class Analizable;
struct QuarantineFileHeader;

// File name and folder of a full path ("a\b\c" gives "c" and "a\b"), at most 259 characters.
void BuildQuarantineNames(const char* fullPath, QuarantineFileHeader& header);
// Suspicion level of the header: public type 3 with severity 3 gives 3, with 4 gives 1.
uint32_t SuspicionLevel(const MalwareDetectionRecord& detection);

// Mode 0: a quarantine file (or a backup file) of the object's content in the quarantine (or
// backup) folder; an incomplete file is deleted. False on failure, the error stored.
bool WriteQuarantineFile(Analizable& object, Malware* detection, bool backup);

// Mode 2: the object's content (or what the cleaning subsystem removes) as a new element of
// the quarantine manager; the source is removed in move mode. Objects larger than the
// quarantine size limit are refused.
bool ManagerCopy(Analizable& object, Malware& detection, bool move);

// Stores the cleaned content of a stored quarantine element back (the quarantine element kind):
// the cleaning subsystem cleans the element's file into an update of the element (the cleaned
// file itself when the subsystem handed over none), committed with the element's own place
// (UTF-8, recorded in the ANSI code page) and archive-member flag. State 8197 on success; false
// with the error stored otherwise.
bool StoreBackQuarantineElement(Analizable& element, Malware& detection, const GUID& identifier,
                                const Text& location, bool archiveMember);

} // namespace scancore
