// Dates of the signature files an installation works with, for the element information:
// kinds 1 "Klt.sig", 2 "KltExp.sig" and 3 "KltT.sig" through the engine access layer's
// definition-file family, kind 4 "Nivex.sig" through ShieldExcl.dll of the same folder.
#pragma once

#include "quarantine/element_records.h"

#include <cstdint>
#include <string>

namespace qelement {

// 0 with the date (local time, milliseconds 0); 13 for another kind; 2 for a missing file;
// 0x2000000C when the file gives no date; a binding's error code.
int GetSignatureFileDate(uint32_t kind, const char* folder, SYSTEMTIME* out);
// "YYYY-MM-DD hh:mm:ss"; empty with last error 87 without a time.
std::string FormatSignatureDate(const SYSTEMTIME* time);
// Kinds 1, 2 and 4 in this order; an entry for each kind that answers. Returns the count.
uint32_t CollectSignatureDates(const char* folder, QELEMENT_SIGNATURE_ENTRY out[3]);

} // namespace qelement
