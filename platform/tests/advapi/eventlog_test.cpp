// Event sources and the line each report appends to the machine root's event log.
#include "platform/win32.h"

#include "../../tests/support/machine_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each test runs on a new fixture object and so on its own root_. What a report wrote is read
// straight from the log file on disk, not through an API.
class EventLog : public ::testing::Test {
protected:
    // A log file that is not there leaves the stream failed, so the loop never runs and the result
    // is empty. The tests use that to show that nothing was logged.
    std::vector<std::string> lines(const std::string& log) {
        std::ifstream in(root_.path() + "/eventlog/" + log + ".log");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // The fields of a line after the time stamp.
    static std::vector<std::string> fields(const std::string& line) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, '\t');)
            f.push_back(x);
        // getline gives nothing after a final separator, so an empty last field would be lost:
        // "a\tb\t" gives a and b, and the extra push makes it three fields.
        if (!line.empty() && line.back() == '\t')
            f.push_back("");
        return f;
    }
    testsupport::TempRoot root_;
};

TEST_F(EventLog, ReportsAppendLines) {
    // The marker must survive the successful calls up to the GetLastError check: success leaves
    // the last error alone.
    SetLastError(0xdeadbeef);
    HANDLE h = RegisterEventSourceA(nullptr, "GuardSvc");
    ASSERT_NE(h, nullptr);
    // The second string holds a tab (the field separator), a pipe (the string separator) and the
    // byte 0xE9, which needs conversion.
    LPCSTR strings[] = {"scan done", "tab\there|pipe \xE9"};
    BYTE data[] = {0x00, 0xAB, 0x10};
    ASSERT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 3, 0x40001234, nullptr, 2, sizeof data,
                             strings, data));
    ASSERT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 7, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_TRUE(DeregisterEventSource(h));

    auto l = lines("Application");
    ASSERT_EQ(l.size(), 2u);
    auto f = fields(l[0]);
    ASSERT_EQ(f.size(), 7u) << l[0];
    EXPECT_EQ(f[0].size(), 24u); // 2024-01-02T03:04:05.678Z
    EXPECT_EQ(f[0].back(), 'Z');
    EXPECT_EQ(f[1], "Warning");
    EXPECT_EQ(f[2], "GuardSvc");
    EXPECT_EQ(f[3], "3");
    // Only the low 16 bits of the event id are written: 0x40001234 gives 0x1234, which is 4660.
    EXPECT_EQ(f[4], "4660");
    // Strings are joined by a bare pipe. Inside a string the tab and the pipe are escaped with a
    // backslash, and 0xE9 becomes the two UTF-8 bytes of e acute.
    EXPECT_EQ(f[5], "scan done|tab\\there\\|pipe \xC3\xA9");
    EXPECT_EQ(f[6], "00ab10");
    f = fields(l[1]);
    ASSERT_EQ(f.size(), 7u) << l[1];
    EXPECT_EQ(f[1], "Error");
    // No strings and no data still give seven fields, the last two empty.
    EXPECT_EQ(f[5], "");
}

TEST_F(EventLog, SourceLogFromTheRegistry) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Shield\\Updater", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    // The source is found without regard to case, and the key above it, Shield, names the log.
    HANDLE h = RegisterEventSourceA(nullptr, "updater");
    ASSERT_NE(h, nullptr);
    LPCSTR s[] = {"x"};
    ASSERT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, s, nullptr));
    DeregisterEventSource(h);
    EXPECT_EQ(lines("Shield").size(), 1u);
    EXPECT_TRUE(lines("Application").empty());

    // No registry key names this source, so its report goes to Application.
    HANDLE w = RegisterEventSourceW(nullptr, u"Wide");
    ASSERT_NE(w, nullptr);
    LPCWSTR ws[] = {u"\u00E9"};
    ASSERT_TRUE(ReportEventW(w, EVENTLOG_SUCCESS, 0, 2, nullptr, 1, 0, ws, nullptr));
    DeregisterEventSource(w);
    auto l = lines("Application");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(fields(l[0])[5], "\xC3\xA9");
}

TEST_F(EventLog, BadArguments) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(RegisterEventSourceA(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(RegisterEventSourceA("\\\\otherhost", "x"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)RPC_S_SERVER_UNAVAILABLE);

    // An empty server name means the local machine, as a null one does.
    HANDLE h = RegisterEventSourceA("", "x");
    ASSERT_NE(h, nullptr);
    SetLastError(0xdeadbeef);
    // 0x40 is none of the event types.
    EXPECT_FALSE(ReportEventA(h, 0x40, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    SetLastError(0xdeadbeef);
    // Two strings are announced but the array is null; the next case does the same with four data
    // bytes.
    EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(DeregisterEventSource(h));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeregisterEventSource(h));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // None of the refused reports may leave a line behind.
    EXPECT_TRUE(lines("Application").empty());
}

} // namespace
