// The system-areas walk over the real engine access layer and analysis stand-ins: the files
// the cleaning stand-in finds through the autostart values, and the user's cookie files.
#include "enumerators/system_areas.h"
#include "objects/analizable.h"
#include "objects_fixture.h"
#include "vrxscs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace objtest;

class SystemAreasTest : public ObjectsTest {
protected:
    void SetUp() override {
        ObjectsTest::SetUp();
        char path[MAX_PATH] = {};
        ASSERT_TRUE(SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_COOKIES, nullptr, 0, path)));
        cookies_ = path;
        ASSERT_TRUE(SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, path)));
        appData_ = path;
        Put("C:\\Data\\auto.exe", std::string("MZ auto ") + testpatterns::kHarmlessOne);
        // The quotes and the argument are deliberate: the walk has to get the file path out of a
        // full command line.
        Autostart("Helper", "\"C:\\Data\\auto.exe\" /background");
        PutFile(cookies_ + "\\user@site.txt", std::string("c ") + testpatterns::kHarmlessTwo);
        PutFile(cookies_ + "\\clean@site.txt", "a=b");
        Set(1, 1); // report only
    }
    // Creates the parent folders on the host first, because the cookie and profile folders need
    // not exist yet.
    void PutFile(const std::string& windows, const std::string& content) {
        std::filesystem::create_directories(
            std::filesystem::path(root_.host(windows)).parent_path());
        Put(windows, content);
    }
    void Autostart(const char* name, const std::string& command) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                  "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size of a REG_SZ value includes its terminating zero, hence the added 1.
        RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       DWORD(command.size() + 1));
        RegCloseKey(key);
    }
    bool Walk() {
        SystemAreasEnumerator walker(*session_, *notifier_, nullptr, nullptr);
        return walker.Run();
    }
    // Reports by the name at the end of their path.
    std::vector<std::pair<std::string, uint32_t>> Reported() {
        std::vector<std::pair<std::string, uint32_t>> out;
        // A path without a backslash is kept whole: find_last_of then gives npos, and adding 1
        // wraps to 0.
        for (const Report& r : seen_.reports)
            out.emplace_back(r.path.substr(r.path.find_last_of('\\') + 1), r.kind);
        // Sorted so that comparisons do not depend on the order in which the walk visits the
        // areas.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string cookies_, appData_;
};

TEST_F(SystemAreasTest, WeightsByPartsThatRun) {
    // Shares are whole percentages, rounded down. Without the 50 for memory the total is 950, so
    // 600 gives 63, 150 gives 15 and 100 gives 10. With the paths alone it is 700, giving 85,
    // because the last 100 of the sum belongs to a part that always counts. With cookies added it
    // is 800: 75 and 12.
    struct Case {
        bool older, traces, cookies;
        uint32_t memory, paths, tracesShare, cookiesShare;
    } cases[] = {
        {true, true, true, 5, 60, 15, 10},  // 50 + 600 + 150 + 100 + 100
        {false, true, true, 0, 63, 15, 10}, // no memory outside the older systems
        {false, false, false, 0, 85, 0, 0}, // the paths always count
        {false, false, true, 0, 75, 0, 12},
    };
    for (const Case& c : cases) {
        SystemAreaWeights w;
        w.Normalise(c.older, c.traces, c.cookies);
        EXPECT_EQ(w.memory, c.memory);
        EXPECT_EQ(w.paths, c.paths);
        EXPECT_EQ(w.traces, c.tracesShare);
        EXPECT_EQ(w.cookies, c.cookiesShare);
    }
}

// Options 1813 (process and registry paths) and 1805 (cookies) and the scan scope marker
// against what is analysed.
TEST_F(SystemAreasTest, PartsByOptionsAndScope) {
    using Seen = std::vector<std::pair<std::string, uint32_t>>;
    // Files found through autostart values are expected under the kind kFromMail, whatever that
    // name suggests.
    const Seen autostart = {{"auto.exe", objkind::kFromMail}};
    const Seen cookies = {{"clean@site.txt", objkind::kCookieStore},
                          {"user@site.txt", objkind::kCookieStore}};
    Seen both = autostart;
    both.insert(both.end(), cookies.begin(), cookies.end());
    // Has to be in the order Reported produces, since the vectors are compared element by element.
    std::sort(both.begin(), both.end());
    struct Case {
        int paths, cookieOption, scope;
        Seen expected;
    } cases[] = {
        {1, 1, 0, both},      {0, 1, 0, cookies},
        {1, 0, 0, autostart}, {1, 1, 1, autostart}, // a whole-computer scan walks its own cookies
        {0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.paths) + std::to_string(c.cookieOption) +
                     std::to_string(c.scope));
        // Reports accumulate over walks, so those of the previous case have to go first.
        seen_.reports.clear();
        Set(1813, uintptr_t(c.paths));
        Set(1805, uintptr_t(c.cookieOption));
        session_->LockConfiguration()->SetScanScope(c.scope);
        EXPECT_TRUE(Walk());
        EXPECT_EQ(Reported(), c.expected);
    }
}

TEST_F(SystemAreasTest, DetectionsAreActedOn) {
    Set(1813, 1);
    Set(1805, 1);
    Set(2, 0);
    Set(1, 4); // delete
    EXPECT_TRUE(Walk());
    // This loop would also pass with no reports at all; the file checks after it are what prove
    // that both detections were reached and deleted.
    for (const Report& r : seen_.reports) {
        if (r.path.find("clean@") == std::string::npos) {
            EXPECT_EQ(r.result, uint32_t(state::kDeleted)) << r.path;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root_.host("C:\\Data\\auto.exe")));
    EXPECT_FALSE(std::filesystem::exists(root_.host(cookies_ + "\\user@site.txt")));
    EXPECT_TRUE(std::filesystem::exists(root_.host(cookies_ + "\\clean@site.txt")));
}

TEST_F(SystemAreasTest, NetscapeCookieFilesByProfileDepth) {
    // Under Mozilla\Profiles the file is found two levels down, while under the Firefox and
    // Netscape profile folders one level is enough.
    PutFile(appData_ + "\\Mozilla\\Profiles\\a\\b\\cookies.txt", "x");
    PutFile(appData_ + "\\Mozilla\\Profiles\\a\\cookies.txt", "x"); // one level: not found
    PutFile(appData_ + "\\Mozilla\\Firefox\\Profiles\\p\\cookies.txt", "x");
    PutFile(appData_ + "\\Netscape\\NSAE\\Profiles\\q\\cookies.txt", "x");
    std::vector<Text> found = NetscapeCookieFiles(appData_);
    // The order counts too: the Netscape file is expected before the Firefox one, although it was
    // created after it.
    std::vector<Text> expected = {appData_ + "\\Mozilla\\Profiles\\a\\b\\cookies.txt",
                                  appData_ + "\\Netscape\\NSAE\\Profiles\\q\\cookies.txt",
                                  appData_ + "\\Mozilla\\Firefox\\Profiles\\p\\cookies.txt"};
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(NetscapeCookieFiles("").empty());
}

TEST_F(SystemAreasTest, MissingAutostartFileIsSkipped) {
    // Added beside the Helper value from SetUp, so the walk meets one missing and one existing
    // file and must still report the latter.
    Autostart("Gone", "C:\\Data\\gone.exe -x");
    Set(1813, 1);
    Set(1805, 0);
    EXPECT_TRUE(Walk());
    EXPECT_EQ(Reported(),
              (std::vector<std::pair<std::string, uint32_t>>{{"auto.exe", objkind::kFromMail}}));
}

// The cleaning subsystem's trace records as the walk's callback takes them: a trace with its
// data becomes a reported trace object (source type by trace class), one whose data is not
// whole is an error event, one without a name only moves the walk on.
TEST_F(SystemAreasTest, TraceRecordsBecomeTraceObjects) {
    // The callback is called directly with this walker as its context; Run is not used, so each
    // record is tested by itself.
    SystemAreasEnumerator walker(*session_, *notifier_, nullptr, nullptr);
    ScsTraceData data{};
    data.size = sizeof data;
    data.kind = 1;
    std::snprintf(data.name, sizeof data.name, "%s", "Trojan.Trace.Unit");
    struct Case {
        const char* name;
        uint32_t traceClass;
        uint32_t dataSize;
        std::vector<std::pair<std::string, uint32_t>> reported;
        std::vector<std::pair<uint32_t, uint32_t>> events;
    } cases[] = {
        {"HKLM\\Software\\T\\V", 3, sizeof data, {{"V", objkind::kCookie2}}, {}},
        {"C:\\Data\\t.dat", 1, sizeof data, {{"t.dat", objkind::kPlainFile}}, {}},
        {"C:\\Data\\p.dat", 2, sizeof data, {{"p.dat", objkind::kPlainFile}}, {}},
        {"HKLM\\Software\\T\\W", 3, sizeof data - 4, {}, {{4, 0x2002}}},
        {nullptr, 3, sizeof data, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(none)");
        // Clears reports and events together, as both are compared for every case.
        seen_ = Seen{};
        // The record points to this shared structure, so the size set here is what the callback
        // sees. Four bytes less than the full size marks the data as not whole and leads to the
        // event instead of a report.
        data.size = c.dataSize;
        ScsTraceRecord record{sizeof record, 50, c.name, c.traceClass, &data};
        // The answer is 1 for every record, including those that end in an error event.
        EXPECT_EQ(SystemAreasEnumerator::TraceCallback(0, &record, &walker), 1);
        EXPECT_EQ(Reported(), c.reported);
        EXPECT_EQ(seen_.events, c.events);
        for (const Report& r : seen_.reports) {
            EXPECT_EQ(r.result, uint32_t(state::kInfected)); // report only
            EXPECT_EQ(r.chain, std::vector<std::string>{"Trojan.Trace.Unit"});
        }
    }
    // A record without its trace data at all.
    seen_ = Seen{};
    // A null data pointer gives the same event as data that is too short.
    ScsTraceRecord bare{sizeof bare, 50, "HKLM\\X\\Y", 3, nullptr};
    EXPECT_EQ(SystemAreasEnumerator::TraceCallback(0, &bare, &walker), 1);
    EXPECT_TRUE(seen_.reports.empty());
    EXPECT_EQ(seen_.events, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 0x2002}}));
}

} // namespace
