// The helpers' log in this process: the registry switches, the folder and file name, the line
// format, the opening and closing lines, the cut at 511 characters, the information calls.
#include "helper_log.h"
#include "setup_fixture.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <sstream>
#include <vector>

namespace {

// The tests run the log inside the test process and read back the file it wrote. Settings go into
// the registry first, under a key named for the running program, because a log object is created
// after them and is expected to follow them. WriteOnce covers one object's life from creation to
// release; FileFor and DefaultFolder work out where the file should be, and Lines reads it. The
// last two tests use the log class directly, to reach its outputs and information calls.
const char kKey[] = "HKLM\\Software\\Qimra Software\\Log";

class HelperLog : public ::testing::Test {
protected:
    std::string OwnKey() const { return std::string(kKey) + "\\" + setuplog::OwnProgramName(); }
    std::string DefaultFolder() const {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        // GetTempPathA returns a path that ends in a backslash, so the folder name follows
        // directly.
        return std::string(temp) + "QMLogs";
    }
    // Builds the expected file path: the last dot becomes an underscore and ".log" is added, so a
    // program x.exe logging to C:\Logs writes C:\Logs\x_exe.log. The folder is passed without a
    // closing backslash.
    static std::string FileFor(std::string folder) {
        std::string path = folder + "\\" + setuplog::OwnProgramName();
        if (size_t dot = path.rfind('.'); dot != std::string::npos)
            path[dot] = '_';
        return path + ".log";
    }
    std::vector<std::string> Lines(const std::string& file) {
        std::vector<std::string> out;
        std::istringstream in(setuptest::ReadText(root, file));
        for (std::string line; std::getline(in, line);) {
            // The file is read in binary, so the CR of each CR LF is still there and is removed
            // here.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            out.push_back(line);
        }
        return out;
    }
    // One log object's life with one line at each level given.
    void WriteOnce(const std::vector<int>& levels, const char* text = "message") {
        setuplog::IQMLog* log = setuplog::CreateLog();
        ASSERT_NE(log, nullptr);
        for (int level : levels)
            setuplog::LogTrace(log, level, "Fn", "%s %d", text, level);
        // The release writes the closing line, so the file is read only after this.
        log->Release();
    }
    testsupport::TempRoot root;
};

TEST_F(HelperLog, SwitchesTable) {
    // In the "global off" row Active is 0: the program's own folder is not used and the file lands
    // in the default one, but its level of 50 still applies. With no key at all, levels 10 and 20
    // are written.
    struct Case {
        const char* what;
        bool key;
        int global_active; // -1: absent
        int level;         // -1: absent
        int append;        // -1: absent
        bool own_folder;   // LogFilePath set to C:\Logs
        bool in_own_folder;
        std::vector<int> written; // of levels 10, 20, 40, 50
    } cases[] = {
        {"no key", false, -1, -1, -1, false, false, {10, 20}},
        {"global off", true, 0, 50, -1, true, false, {10, 20, 40, 50}},
        {"level 50", true, 1, 50, -1, true, true, {10, 20, 40, 50}},
        {"level 10", true, -1, 10, -1, true, true, {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log appends by default, so settings and files of the previous row are removed before
        // the next one is written.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\Log");
        std::filesystem::remove_all(root.host(DefaultFolder()));
        std::filesystem::remove_all(root.host("C:\\Logs"));
        if (c.key) {
            if (c.global_active >= 0)
                testsupport::reg_dword(kKey, "Active", c.global_active);
            if (c.level >= 0)
                testsupport::reg_dword(OwnKey(), "LogLevel", c.level);
            if (c.own_folder)
                testsupport::reg_sz(OwnKey(), "LogFilePath", "C:\\Logs");
        }
        WriteOnce({10, 20, 40, 50});
        std::string file = FileFor(c.in_own_folder ? "C:\\Logs" : DefaultFolder());
        std::istringstream in(setuptest::ReadText(root, file));
        std::vector<int> seen;
        // The searched text is 16 characters long, so the number starts right behind it: "... - Fn
        // - message 40" gives 40, and stoi stops at the CR. The opening and closing lines do not
        // match.
        for (std::string line; std::getline(in, line);)
            if (size_t at = line.find(" - Fn - message "); at != std::string::npos)
                seen.push_back(std::stoi(line.substr(at + 16)));
        EXPECT_EQ(seen, c.written);
    }
}

TEST_F(HelperLog, LineFormatOpeningAndClosing) {
    WriteOnce({20}, "50% done");
    const std::string file = FileFor(DefaultFolder());
    std::string bytes = setuptest::ReadText(root, file);
    EXPECT_EQ(bytes.substr(0, 2), "\r\n"); // text mode: every line ends in CR LF
    auto lines = Lines(file);
    // A blank line, the opening line, the message and the closing line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "");
    const std::string pid = std::to_string(GetCurrentProcessId());
    // The process id is padded with zeros to four digits: 87 becomes 0087, and 12345 stays as it
    // is.
    EXPECT_EQ(lines[1], "=== QM [PID:" + std::string(pid.size() < 4 ? 4 - pid.size() : 0, '0') +
                            pid + "] CLOG::Opening LogFile: \"" + file + "\" \tCalling Module: \"" +
                            setuplog::OwnProgramName() + "\" ===");
    // dd/MM/yyyy HH:mm:ss.mmm [PID:n][TID:n]: then the fields and the message.
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, ms = 0, process = 0,
        thread = 0, head = -1;
    // %n stores the offset where the fields begin but does not count as a conversion, so nine is
    // the full result. It is reached only if the text before it matches, which is why head starts
    // at -1 and is checked afterwards.
    ASSERT_EQ(std::sscanf(lines[2].c_str(), "%2d/%2d/%4d %2d:%2d:%2d.%3d [PID:%d][TID:%d]: %n",
                          &day, &month, &year, &hour, &minute, &second, &ms, &process, &thread,
                          &head),
              9)
        << lines[2];
    ASSERT_GT(head, 0);
    // sscanf skips spaces before a number, so the separators are also checked at their fixed
    // positions: slashes at 2 and 5, a space at 10, a dot at 19.
    EXPECT_EQ(lines[2].substr(2, 1) + lines[2].substr(5, 1), "//");
    EXPECT_EQ(lines[2].substr(10, 1) + lines[2].substr(19, 1), " .");
    EXPECT_EQ(lines[2].substr(23, 6), " [PID:");
    EXPECT_EQ(process, int(GetCurrentProcessId()));
    EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12 && hour < 24);
    EXPECT_EQ(lines[2].substr(size_t(head)),
              "[L:020] - [F:0x00000001] - " + setuplog::OwnProgramName() + " - Fn - 50% done 20");
    EXPECT_EQ(lines[3].rfind("=== QM [PID:", 0), 0u);
    EXPECT_NE(lines[3].find("CLOG::Closing LogFile: \"" + file + "\" ==="), std::string::npos);
}

TEST_F(HelperLog, AppendOffStartsTheFileAfreshAndLongLinesAreCut) {
    // The closing backslash is deliberate: the file is then looked for under the path without it.
    testsupport::reg_sz(OwnKey(), "LogFilePath", "C:\\Logs\\");
    WriteOnce({10});
    WriteOnce({10});
    const std::string file = FileFor("C:\\Logs");
    EXPECT_EQ(Lines(file).size(), 8u); // two runs appended
    testsupport::reg_dword(OwnKey(), "Append", 0);
    WriteOnce({10}, std::string(700, 'x').c_str());
    auto lines = Lines(file);
    // Eight lines were there before, so four show that the file was started afresh.
    ASSERT_EQ(lines.size(), 4u);
    // Lines has removed the line end, so the limit covers the text alone. The last character is an
    // x, so the level that followed the text was cut off.
    EXPECT_EQ(lines[2].size(), setuplog::kMaxLine);
    EXPECT_EQ(lines[2].back(), 'x');
}

TEST_F(HelperLog, MessageBoxAndDebuggerGetTheLineUnchanged) {
    testsupport::reg_dword(OwnKey(), "MessageBox", 1);
    testsupport::reg_dword(OwnKey(), "DebugString", 1);
    WriteOnce({10}, "100% sure");
    std::string line;
    for (const auto& l : Lines(FileFor(DefaultFolder())))
        if (l.find(" - Fn - ") != std::string::npos)
            line = l;
    // Fatal because an empty line would be found in any text, and the checks below would then
    // prove nothing.
    ASSERT_NE(line.find("100% sure 10"), std::string::npos);
    for (const char* output : {"MessageBox.log", "Debug.log"}) {
        std::ifstream in(root.path() + "/eventlog/" + output);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(all.find(line), std::string::npos) << output << ": " << all;
    }
    std::ifstream box(root.path() + "/eventlog/MessageBox.log");
    std::string all((std::istreambuf_iterator<char>(box)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("Log Message"), std::string::npos);
}

TEST_F(HelperLog, FolderThatCannotBeMadeWritesNoFile) {
    // A plain file takes the place of the parent folder, so C:\Blocker\Logs cannot be created.
    setuptest::WriteText(root, "C:\\Blocker", "a file where a folder would be");
    testsupport::reg_sz(OwnKey(), "LogFilePath", "C:\\Blocker\\Logs");
    setuplog::CLogEx log;
    EXPECT_EQ(log.output().outputs() & setuplog::kOutFile, 0u);
    // The write still reports success although there is no file to write to.
    EXPECT_EQ(log.Write(10, 1, u"p", u"f", u"text"), setuplog::kDone);
    EXPECT_FALSE(std::filesystem::exists(root.host("C:\\Blocker\\Logs")));
}

TEST_F(HelperLog, InformationCalls) {
    setuplog::CLogEx log;
    const std::string file = FileFor(DefaultFolder());
    // The size is in bytes, two for each UTF-16 unit, with the terminator included: a path of 30
    // characters needs 62.
    const DWORD needed = DWORD((file.size() + 1) * 2);
    // Room for the terminator alone, so the call has to refuse and report the size it needs.
    DWORD size = 2;
    WCHAR buffer[MAX_PATH] = {};
    EXPECT_EQ(log.GetInfoString(1, buffer, &size), setuplog::kBufferTooSmall);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(log.GetInfoString(1, nullptr, &size), setuplog::kBadArgument);
    EXPECT_EQ(log.GetInfoString(1, buffer, nullptr), setuplog::kBadArgument);
    EXPECT_EQ(log.GetInfoString(2, buffer, &size), setuplog::kUnknownId);
    size = sizeof buffer;
    ASSERT_EQ(log.GetInfoString(1, buffer, &size), setuplog::kDone);
    EXPECT_EQ(std::u16string(buffer), std::u16string(file.begin(), file.end()));
    int level = 0;
    EXPECT_EQ(log.GetInfoInt(0, &level), setuplog::kDone);
    // The level with no settings present, which agrees with the "no key" row of the switches
    // table.
    EXPECT_EQ(level, 20);
    EXPECT_EQ(log.GetInfoInt(1, &level), setuplog::kUnknownId);
    EXPECT_EQ(log.GetInfoInt(0, nullptr), setuplog::kBadArgument);
}

} // namespace
