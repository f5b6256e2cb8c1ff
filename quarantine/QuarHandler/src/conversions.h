// The conversions a sample passes before it leaves in a report: macros of office documents
// through the pack library (VRXPACK.dll, ordinal 73), scripts of HTML pages through the HTML
// library (VRXHTML.dll, ordinal 15). The conversion keeps the user's document text from
// leaving the machine, so a sample that cannot be converted is left out of the report.
#pragma once

#include <string>
#include <string_view>

namespace quarhandler {

// True for the engines whose samples are converted.
bool needs_conversion(const std::string& engine);
// The converted content; false when the library is missing or does not convert it.
bool convert_sample(const std::string& engine, std::string_view content, std::string& out);

} // namespace quarhandler
