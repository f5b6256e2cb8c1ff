// Windows command lines: splitting one into arguments and building one from arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winlayer {

// The two rule sets in use on Windows. Both treat the first token (the program) specially:
// quoted, it runs to the next quote with no escapes; unquoted, to the first space or tab.
// After it, 2n backslashes before a quote give n backslashes and the quote opens or closes a
// quoted part, 2n+1 give n backslashes and a literal quote, other backslashes are literal.
// They differ on a doubled quote inside a quoted part:
enum class CmdlineRules {
    Runtime, // the C runtime's argv: "" gives a literal quote and the part stays quoted
    Shell,   // CommandLineToArgvW: "" gives a literal quote and the quoted part ends
};

std::vector<std::u16string> split_command_line(std::u16string_view line,
                                               CmdlineRules rules = CmdlineRules::Runtime);
std::vector<std::string> split_command_line_utf8(std::string_view line,
                                                 CmdlineRules rules = CmdlineRules::Runtime);

// One argument quoted so that split_command_line gives it back unchanged (the program name,
// first, is only put in quotes when it holds a space or tab).
std::string quote_argument(std::string_view arg);
std::string build_command_line(const std::vector<std::string>& args);

// The running program's command line (UTF-8): the verbatim text its creator passed when it was
// started by the layer, else rebuilt from its argv with the program as a Windows path.
const std::string& own_command_line();

// Environment variable through which a parent hands the verbatim command line to its child.
inline constexpr const char* kCmdlineVariable = "WINLAYER_CMDLINE";

} // namespace winlayer
