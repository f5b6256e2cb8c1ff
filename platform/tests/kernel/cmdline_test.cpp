// Command-line rules: splitting (runtime and shell rules), quoting, CommandLineToArgvW.
#include "kernel/cmdline.h"

#include "platform/win32.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

struct SplitCase {
    const char* line;
    Args runtime; // C runtime argv
    Args shell;   // CommandLineToArgvW; empty: same as runtime
};

const SplitCase kSplitCases[] = {
    {"prog", {"prog"}, {}},
    {"prog a b", {"prog", "a", "b"}, {}},
    {"prog   a\t\tb  ", {"prog", "a", "b"}, {}},
    {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}, {}},
    // The program token has no escapes: a backslash before its closing quote stays.
    {"\"C:\\dir\\\" a", {"C:\\dir\\", "a"}, {}},
    // An unquoted program token runs to the first blank, quotes included.
    {"pr\"o g\" x", {"pr\"o", "g x"}, {}},
    {"prog \"a b\" c", {"prog", "a b", "c"}, {}},
    {"prog a\"b c\"d", {"prog", "ab cd"}, {}},
    {"prog \"\"", {"prog", ""}, {}},
    {"prog \"\" \"\"", {"prog", "", ""}, {}},
    // Backslashes are literal unless a quote follows them.
    {"prog a\\b c\\\\d", {"prog", "a\\b", "c\\\\d"}, {}},
    // 2n backslashes + quote: n backslashes and a delimiter.
    {"prog \"a\\\\\" b", {"prog", "a\\", "b"}, {}},
    {"prog a\\\\\\\\\"b c\"", {"prog", "a\\\\b c"}, {}},
    // 2n+1 backslashes + quote: n backslashes and a literal quote.
    {"prog a\\\"b", {"prog", "a\"b"}, {}},
    {"prog a\\\\\\\"b", {"prog", "a\\\"b"}, {}},
    {"prog \"a\\\"b c\"", {"prog", "a\"b c"}, {}},
    // A doubled quote inside a quoted part: the two rule sets differ on what follows.
    {"prog \"a\"\"b\"", {"prog", "a\"b"}, {}},
    {"prog \"a\"\"b c\"", {"prog", "a\"b c"}, {"prog", "a\"b", "c"}},
    {"prog \"\"\"a\"\"\"", {"prog", "\"a\""}, {"prog", "\"a\""}},
    {"prog \"\"\"\"", {"prog", "\""}, {"prog", "\""}},
    // An open quote runs to the end.
    {"prog \"a b", {"prog", "a b"}, {}},
    // A leading blank leaves an empty program token.
    {" a b", {"", "a", "b"}, {}},
    {"", {""}, {}},
};

TEST(CommandLine, SplitsByTheTable) {
    for (const SplitCase& c : kSplitCases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(winlayer::split_command_line_utf8(c.line, winlayer::CmdlineRules::Runtime),
                  c.runtime);
        EXPECT_EQ(winlayer::split_command_line_utf8(c.line, winlayer::CmdlineRules::Shell),
                  c.shell.empty() ? c.runtime : c.shell);
    }
}

TEST(CommandLine, QuotingRoundTrips) {
    const Args kArgs[] = {
        {"C:\\Program Files\\x.exe", "plain", "with space", "", "tab\there"},
        {"prog", "a\"b", "\\\"", "ends\\", "ends with space\\", "\\\\server\\share"},
        {"prog", "\"quoted\"", "a\\\\\"b", "100%", "\"\""},
    };
    for (const Args& args : kArgs) {
        std::string line = winlayer::build_command_line(args);
        SCOPED_TRACE(line);
        EXPECT_EQ(winlayer::split_command_line_utf8(line), args);
        EXPECT_EQ(winlayer::split_command_line_utf8(line, winlayer::CmdlineRules::Shell), args);
    }
    EXPECT_EQ(winlayer::quote_argument("abc"), "abc");
    EXPECT_EQ(winlayer::quote_argument(""), "\"\"");
    EXPECT_EQ(winlayer::quote_argument("a b\\"), "\"a b\\\\\"");
}

TEST(CommandLine, CommandLineToArgvWIsOneBlock) {
    int n = -1;
    LPWSTR* argv = CommandLineToArgvW(u"x.exe \"a\"\"b c\" d\\\\\"e f\"", &n);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::u16string(argv[0]), u"x.exe");
    EXPECT_EQ(std::u16string(argv[1]), u"a\"b");
    // After the doubled quote the part is closed: "c" opens a new one up to the escaped pair.
    EXPECT_EQ(std::u16string(argv[2]), u"c d\\e");
    EXPECT_EQ(std::u16string(argv[3]), u"f");
    EXPECT_EQ(argv[4], nullptr);
    EXPECT_EQ(LocalFree(argv), nullptr);

    // An empty line gives the program's own path.
    n = -1;
    argv = CommandLineToArgvW(u"", &n);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(n, 1);
    EXPECT_NE(std::u16string(argv[0]).find(OwnProgramName16()), std::u16string::npos);
    LocalFree(argv);

    SetLastError(0xdeadbeef);
    EXPECT_EQ(CommandLineToArgvW(u"x", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(CommandLine, OwnLineIsBuiltFromArgvWhenNotStartedByTheLayer) {
    // ctest starts this program: the line is rebuilt, its first token the program as a
    // Windows path, and it splits back into our arguments.
    std::string a = GetCommandLineA();
    Args parsed = winlayer::split_command_line_utf8(a);
    ASSERT_FALSE(parsed.empty());
    EXPECT_EQ(parsed[0].substr(1, 2), ":\\");
    EXPECT_NE(parsed[0].find(OwnProgramName()), std::string::npos);
    std::u16string w = GetCommandLineW();
    EXPECT_EQ(w.size(), a.size());                   // ASCII paths here
    EXPECT_EQ(GetCommandLineA(), GetCommandLineA()); // kept for the process
}

} // namespace
