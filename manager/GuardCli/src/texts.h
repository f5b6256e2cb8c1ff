// Texts of the tray icon: the program's own strings in the product language, the "%s" filler
// and the tooltip rule (at most 127 characters).
#pragma once

#include "platform/win32.h"

#include <string>

namespace guardcli {

inline constexpr UINT kTextUpdated = 1001;  // "Updated: %s"
inline constexpr UINT kTextUpdating = 1002; // "Updating %s"
inline constexpr UINT kTextSpamFolder = 1003;
inline constexpr UINT kTextSpamPrefix = 1004;
inline constexpr UINT kTextProtection = 1005; // "%s permanent protection"
inline constexpr size_t kTooltipMax = 127;

// String `id` of this program in `language`, else in English; empty when neither has it.
std::string LoadText(UINT id, LANGID language);
// The format with its first "%s" replaced by `value` ("%%" gives "%"); other conversions stay
// as written, so a translation cannot make the filler read arguments it was not given.
std::string FormatOne(const std::string& format, const std::string& value);
// Line 1, a line break and line 2 when line 2 is not empty and both fit 127 characters
// together; else line 1 when it fits; else empty.
std::string ComposeTooltip(const std::string& line1, const std::string& line2);
// The SYSTEMTIME (UTC) as local date and time texts joined by a blank; empty when invalid.
std::string FormatSignatureDate(const SYSTEMTIME& utc);

} // namespace guardcli
