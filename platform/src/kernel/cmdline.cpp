// Windows command-line rules, GetCommandLineA/W and CommandLineToArgvW.
#include "core/guard.h"
#include "cmdline.h"

#include "paths.h"
#include "core/root.h"
#include "core/textconv.h"

#include "platform/win32.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace winlayer {
namespace {

template <class Ch> bool is_blank(Ch c) {
    return c == Ch(' ') || c == Ch('\t');
}

template <class Ch>
std::vector<std::basic_string<Ch>> split_impl(std::basic_string_view<Ch> s, CmdlineRules rules) {
    std::vector<std::basic_string<Ch>> out;
    size_t i = 0, n = s.size();
    // The program: a quoted run up to the next quote, or up to the first blank.
    std::basic_string<Ch> first;
    if (i < n && s[i] == Ch('"')) {
        ++i;
        while (i < n && s[i] != Ch('"'))
            first += s[i++];
        if (i < n)
            ++i;
    } else {
        while (i < n && !is_blank(s[i]))
            first += s[i++];
    }
    out.push_back(std::move(first));
    while (i < n && is_blank(s[i]))
        ++i;

    std::basic_string<Ch> arg;
    bool have_arg = false, quoted = false;
    while (i < n) {
        Ch c = s[i];
        if (is_blank(c) && !quoted) {
            if (have_arg)
                out.push_back(std::move(arg));
            arg.clear();
            have_arg = false;
            while (i < n && is_blank(s[i]))
                ++i;
            continue;
        }
        have_arg = true;
        if (c == Ch('\\')) {
            size_t count = 0;
            while (i < n && s[i] == Ch('\\'))
                ++count, ++i;
            if (i < n && s[i] == Ch('"')) {
                arg.append(count / 2, Ch('\\'));
                if (count % 2) {
                    arg += Ch('"');
                    ++i;
                }
                // an even count leaves the quote for the next turn of the loop
            } else {
                arg.append(count, Ch('\\'));
            }
            continue;
        }
        if (c == Ch('"')) {
            ++i;
            if (quoted && i < n && s[i] == Ch('"')) {
                arg += Ch('"');
                ++i;
                if (rules == CmdlineRules::Shell)
                    quoted = false;
                continue;
            }
            quoted = !quoted;
            continue;
        }
        arg += c;
        ++i;
    }
    if (have_arg)
        out.push_back(std::move(arg));
    return out;
}

std::string read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> own_argv() {
    std::string raw = read_file("/proc/self/cmdline");
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t end = raw.find('\0', pos);
        if (end == std::string::npos)
            end = raw.size();
        args.emplace_back(raw.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

// The verbatim line a layer parent handed over, taken (and removed from the environment, so
// that programs started by other means do not inherit it) before main runs. It is kept only
// when it splits into the arguments the program really got.
std::string& handed_over_line() {
    static std::string* line = new std::string;
    return *line;
}

__attribute__((constructor)) void take_handed_over_line() {
    const char* v = std::getenv(kCmdlineVariable);
    if (!v)
        return;
    std::string line = v;
    unsetenv(kCmdlineVariable);
    std::vector<std::string> parsed = split_command_line_utf8(line);
    std::vector<std::string> real = own_argv();
    if (parsed.size() != real.size())
        return;
    for (size_t k = 1; k < real.size(); ++k)
        if (parsed[k] != real[k])
            return;
    handed_over_line() = std::move(line);
}

} // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line, CmdlineRules rules) {
    return split_impl<char16_t>(line, rules);
}

std::vector<std::string> split_command_line_utf8(std::string_view line, CmdlineRules rules) {
    // Quotes, blanks and backslashes are ASCII, so UTF-8 splits byte by byte.
    return split_impl<char>(line, rules);
}

std::string quote_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string build_command_line(const std::vector<std::string>& args) {
    std::string out;
    for (size_t k = 0; k < args.size(); ++k) {
        if (k == 0) {
            // The program token has no escapes: quote it only when it needs it.
            const std::string& p = args[0];
            out += p.empty() || p.find_first_of(" \t") != std::string::npos ? "\"" + p + "\"" : p;
        } else {
            out += ' ';
            out += quote_argument(args[k]);
        }
    }
    return out;
}

const std::string& own_command_line() {
    static std::once_flag once;
    static std::string* line = new std::string;
    std::call_once(once, [] {
        if (!handed_over_line().empty()) {
            *line = handed_over_line();
            return;
        }
        std::vector<std::string> args = own_argv();
        if (args.empty())
            args.emplace_back();
        std::string exe = program_host_path();
        args[0] = exe.empty() ? args[0] : windows_path(exe);
        *line = build_command_line(args);
    });
    return *line;
}

} // namespace winlayer

WL_API LPSTR WINAPI GetCommandLineA(void) { // the line as ANSI text, kept for the process
    return winlayer::guarded(static_cast<LPSTR>(nullptr), [] {
        static std::string* ansi =
            new std::string(winlayer::utf8_to_acp(winlayer::own_command_line()));
        return ansi->data();
    });
}

WL_API LPWSTR WINAPI GetCommandLineW(void) { // the line as UTF-16, kept for the process
    return winlayer::guarded(static_cast<LPWSTR>(nullptr), [] {
        static std::u16string* wide =
            new std::u16string(winlayer::utf8_to_utf16(winlayer::own_command_line()));
        return wide->data();
    });
}

// One LocalAlloc block: the pointer array (null-terminated) followed by the strings, so a
// single LocalFree releases it. An empty line gives the program's own path.
WL_API LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR line, int* count) { // split with the shell rules
    return winlayer::guarded(static_cast<LPWSTR*>(nullptr), [&]() -> LPWSTR* {
        if (!count) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::vector<std::u16string> args;
        if (!line || !*line) {
            args.push_back(
                winlayer::utf8_to_utf16(winlayer::windows_path(winlayer::program_host_path())));
        } else {
            args = winlayer::split_command_line(std::u16string_view(line),
                                                winlayer::CmdlineRules::Shell);
        }
        size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
        for (const auto& a : args)
            bytes += (a.size() + 1) * sizeof(WCHAR);
        auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        auto* text = reinterpret_cast<WCHAR*>(block + args.size() + 1);
        for (size_t k = 0; k < args.size(); ++k) {
            block[k] = text;
            std::memcpy(text, args[k].c_str(), (args[k].size() + 1) * sizeof(WCHAR));
            text += args[k].size() + 1;
        }
        block[args.size()] = nullptr;
        *count = static_cast<int>(args.size());
        return block;
    });
}
