// Texts of the desktop libraries are ANSI (the machine's code page); the sources hold UTF-8.
#pragma once

#include <string>

namespace alerts {

// A UTF-8 source literal in the machine's ANSI code page.
std::string Ansi(const char* utf8);
// An ANSI text as UTF-8, and back.
std::string AnsiToUtf8(const std::string& ansi);
std::string Utf8ToAnsi(const std::string& utf8);

} // namespace alerts
