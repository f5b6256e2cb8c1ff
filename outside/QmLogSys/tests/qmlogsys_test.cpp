// The log library stand-in, loaded from a machine root the way the trace front end binds it.
#include "QmLogSys.h"
#include "standin_control.h"

#include "kernel/paths.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Loads the log library from a temporary machine root and calls it through bound function
// pointers, so the tests see the exports a caller sees. The fixture copies the DLL into this
// folder, binds each call and resets the test controls. The tests then configure sessions, dump
// lines and compare three views: the return value, the log file and the control's records. The
// folder ends with a backslash, as the configuration record expects.
const char* const kFolder = "C:\\Program Files\\Test\\";

// "YYYY-MM-DD HH:MM:SS.mmm [pid] " at the start of a line.
bool has_time_stamp(const std::string& line) {
    // Each 'd' stands for one digit and every other character must match itself.
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd [";
    if (line.size() < shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                            : line[i] != shape[i])
            return false;
    size_t close = line.find("] ", shape.size());
    // The comparison demands at least one character between the brackets, so an empty "[] " fails.
    return close != std::string::npos && close > shape.size();
}

class QmLogSysTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string host;
        ASSERT_TRUE(winlayer::host_path(kFolder, host));
        fs::create_directories(host);
        folder_host_ = host;
        // The folder must exist before this copy, and the copy before the load below.
        fs::copy_file(testsupport::build_bin_dir() + "/QmLogSys.dll", host + "/QmLogSys.dll");
        lib_ = LoadLibraryExA("C:\\Program Files\\Test\\QmLogSys.dll", nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        init_ = bind<decltype(init_)>("LogSys_InitializeLogSystem");
        fini_ = bind<decltype(fini_)>("LogSys_FinalizeLogSystem");
        configure_ = bind<decltype(configure_)>("LogSys_ConfigureLogFile");
        configure_debug_ = bind<decltype(configure_debug_)>("LogSys_ConfigureLogDebugMsg");
        dump_ = bind<decltype(dump_)>("LogSys_DumpLogFile");
        dump_debug_ = bind<decltype(dump_debug_)>("LogSys_DumpLogDebugMsg");
        control_ = bind<decltype(control_)>("QmLogSys_TestControl");
        // Clears settings, forced results and counts, so a test starts from known controls.
        control_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    void TearDown() override {
        // The handle is null when SetUp stopped before or at the load.
        if (lib_)
            FreeLibrary(lib_);
    }

    template <class F> F bind(const char* name) {
        F f = reinterpret_cast<F>(GetProcAddress(lib_, name));
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    // A record as the front end fills it: size, both folder fields and the module name.
    static LogConfig config_for(const char* module) {
        LogConfig c;
        // Zeroes the bytes behind each name too, so whole records can be compared with memcmp.
        std::memset(&c, 0, sizeof c);
        c.size = sizeof c;
        std::strcpy(c.folder, kFolder);
        std::strcpy(c.folder2, kFolder);
        std::strcpy(c.module, module);
        return c;
    }

    // The record comes back through the reference, so a test can inspect the enabled flag and
    // level the library wrote.
    void* open_session(const char* module, LogConfig& config) {
        void* h = nullptr;
        EXPECT_EQ(init_(&h), 0);
        EXPECT_NE(h, nullptr);
        config = config_for(module);
        EXPECT_EQ(configure_(h, &config), 0);
        return h;
    }

    std::vector<std::string> log_file(const std::string& module) const {
        std::string host;
        EXPECT_TRUE(winlayer::host_path(std::string(kLogFolder) + "\\" + module + ".log", host));
        std::vector<std::string> lines;
        std::ifstream in(host);
        // getline removes the '\n' but leaves the '\r', which the tests look for.
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string record(const char* name, int index) {
        char buf[256];
        // Filled with 'x' so that a leftover zero cannot pass for a terminator written by the
        // library.
        std::memset(buf, 'x', sizeof buf);
        int n = control_(STANDIN_RECORD, name, index, buf, sizeof buf);
        return n < 0 ? "<none>" : std::string(buf);
    }

    // As a fixture member it is built before SetUp and destroyed after TearDown, so the machine
    // root outlives the loaded library.
    testsupport::TempRoot root_;
    std::string folder_host_;
    HMODULE lib_ = nullptr;
    int (*init_)(void**) = nullptr;
    int (*fini_)(void*) = nullptr;
    int (*configure_)(void*, LogConfig*) = nullptr;
    int (*configure_debug_)(void*, LogConfig*) = nullptr;
    int (*dump_)(void*, unsigned, const char*, ...) = nullptr;
    int (*dump_debug_)(void*, unsigned, const char*, ...) = nullptr;
    int (*control_)(int, const char*, long long, char*, unsigned) = nullptr;
};

TEST_F(QmLogSysTest, ConfigureFillsOnlyEnabledAndLevel) {
    void* h = nullptr;
    ASSERT_EQ(init_(&h), 0);
    LogConfig c = config_for("Scanner");
    LogConfig before = c;
    ASSERT_EQ(configure_(h, &c), 0);
    EXPECT_EQ(c.enabled, kDefaultEnabled);
    EXPECT_EQ(c.max_level, kDefaultMaxLevel);
    // With the two output fields put back, memcmp shows that every other byte is unchanged.
    c.enabled = before.enabled;
    c.max_level = before.max_level;
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0); // nothing else touched

    // A record of another size is refused and left alone.
    LogConfig wrong = config_for("Scanner");
    // One byte short of the required 816. The 7 is a marker that would be lost if the library
    // wrote its answer anyway.
    wrong.size = 815;
    wrong.enabled = 7;
    EXPECT_EQ(configure_(h, &wrong), -1);
    EXPECT_EQ(wrong.enabled, 7u);
    EXPECT_EQ(configure_(h, nullptr), -1);
    // An address that was not handed out as a handle; it must be refused without being read.
    EXPECT_EQ(configure_(reinterpret_cast<void*>(0x10), &c), -1);
    EXPECT_EQ(fini_(h), 0);
    EXPECT_EQ(fini_(h), -1); // closed
}

TEST_F(QmLogSysTest, FolderIniAndTestSettingsDecideEnabledAndLevel) {
    struct Case {
        const char* ini;   // null: no file
        long long enabled; // -1: no test setting
        long long level;
        uint32_t want_enabled;
        uint32_t want_level;
    };
    // The cases cover no file, mixed-case keys, blanks around '=' with a comment line, settings
    // over a file, and one setting alone. In the third, Enabled is absent and keeps its default of
    // 1.
    const Case cases[] = {
        {nullptr, -1, -1, kDefaultEnabled, kDefaultMaxLevel},
        {"[Log]\nEnabled=0\nMaxLevel=35\n", -1, -1, 0, 35},
        {"maxlevel = 10\n; comment\n", -1, -1, 1, 10},
        {"Enabled=0\n", 1, 50, 1, 50}, // the test control wins
        {nullptr, 0, -1, 0, kDefaultMaxLevel},
    };
    for (const auto& c : cases) {
        // The cases share one folder, so the previous ini file must go before a case without one.
        fs::remove(folder_host_ + "/QmLogSys.ini");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the library reads it.
        if (c.ini)
            std::ofstream(folder_host_ + "/QmLogSys.ini") << c.ini;
        control_(STANDIN_RESET, nullptr, 0, nullptr, 0);
        // 0 is a real setting that turns tracing off, which is why -1 marks "not set".
        if (c.enabled >= 0)
            control_(STANDIN_SET, "enabled", c.enabled, nullptr, 0);
        if (c.level >= 0)
            control_(STANDIN_SET, "level", c.level, nullptr, 0);
        LogConfig config;
        void* h = open_session("Scanner", config);
        EXPECT_EQ(config.enabled, c.want_enabled) << (c.ini ? c.ini : "(no file)");
        EXPECT_EQ(config.max_level, c.want_level) << (c.ini ? c.ini : "(no file)");
        LogConfig debug = config_for("Scanner");
        EXPECT_EQ(configure_debug_(h, &debug), 0);
        EXPECT_EQ(debug.max_level, c.want_level);
        fini_(h);
    }
}

TEST_F(QmLogSysTest, DumpWritesOneTimeStampedLinePerCall) {
    LogConfig config;
    void* h = open_session("Scanner", config);
    // The text is passed as an argument, so its '%' is not taken as a format. The result counts
    // its 18 characters, without time stamp, tag or line end.
    EXPECT_EQ(dump_(h, 35, "%s", "Begin of scan 100%"), 18);
    EXPECT_EQ(dump_(h, 40, "[%s]%d items", "Scanner", 3), 16);
    EXPECT_EQ(dump_(h, 41, "%s", "above the level"), 0); // filtered, not written
    EXPECT_EQ(dump_debug_(h, 40, "debug %d", 1), 7);

    const auto lines = log_file("Scanner");
    // Four calls give three lines, because level 41 is above the maximum of 40.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_TRUE(has_time_stamp(line)) << line;
        EXPECT_EQ(line.back(), '\r') << "lines end with CR LF";
    }
    EXPECT_NE(lines[0].find("] L35 Begin of scan 100%\r"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] L40 [Scanner]3 items\r"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("] D40 debug 1\r"), std::string::npos) << lines[2];

    // Two records but three calls: the filtered call is counted and not recorded, and the debug
    // line is kept under its own export's name.
    EXPECT_EQ(control_(STANDIN_RECORD_COUNT, "LogSys_DumpLogFile", 0, nullptr, 0), 2);
    EXPECT_EQ(record("LogSys_DumpLogFile", 0), "Begin of scan 100%");
    EXPECT_EQ(record("LogSys_DumpLogFile", 1), "[Scanner]3 items");
    EXPECT_EQ(record("LogSys_DumpLogFile", 2), "<none>");
    EXPECT_EQ(control_(STANDIN_CALL_COUNT, "LogSys_DumpLogFile", 0, nullptr, 0), 3);

    // Each module name has its own file.
    LogConfig other;
    void* h2 = open_session("Updater", other);
    EXPECT_GT(dump_(h2, 1, "x"), 0);
    EXPECT_EQ(log_file("Updater").size(), 1u);
    // Still three lines, so the second session did not write into the first one's file.
    EXPECT_EQ(log_file("Scanner").size(), 3u);

    EXPECT_EQ(dump_(reinterpret_cast<void*>(0x10), 1, "x"), -1);
    EXPECT_EQ(dump_(h, 1, nullptr), -1);
    fini_(h);
    fini_(h2);
    EXPECT_EQ(dump_(h, 1, "after finalize"), -1);
}

TEST_F(QmLogSysTest, TestControlForcesFailuresAndAnswers) {
    ASSERT_EQ(control_(STANDIN_FAIL_NEXT, "LogSys_InitializeLogSystem", 1, nullptr, 0), 0);
    // A non-null start value proves that the failing call itself sets the handle to null.
    void* h = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(init_(&h), -1);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(init_(&h), 0); // only the next call failed
    ASSERT_NE(h, nullptr);

    LogConfig config = config_for("Scanner");
    ASSERT_EQ(configure_(h, &config), 0);
    control_(STANDIN_ANSWER, "LogSys_DumpLogFile", 99, nullptr, 0);
    // The forced answer returns before anything is written, so this text is missing from the file
    // counted below.
    EXPECT_EQ(dump_(h, 1, "not written"), 99);
    control_(STANDIN_CLEAR, "LogSys_DumpLogFile", 0, nullptr, 0);
    // Fails the next two calls; the third writes "c" and returns its length, 1.
    control_(STANDIN_FAIL_NEXT, "LogSys_DumpLogFile", 2, nullptr, 0);
    EXPECT_EQ(dump_(h, 1, "a"), -1);
    EXPECT_EQ(dump_(h, 1, "b"), -1);
    EXPECT_EQ(dump_(h, 1, "c"), 1);
    EXPECT_EQ(log_file("Scanner").size(), 1u);
    // The forced failure counts as a call too.
    EXPECT_EQ(control_(STANDIN_CALL_COUNT, "LogSys_InitializeLogSystem", 0, nullptr, 0), 2);
    EXPECT_EQ(control_(99, "LogSys_DumpLogFile", 0, nullptr, 0), -1);

    // A truncated record read keeps its terminator and answers the full length.
    char small[3] = {'x', 'x', 'x'};
    dump_(h, 1, "longer text");
    // Index 1, because "c" is record 0. A size of 2 holds one character and the terminator, while
    // the result is the full 11; the untouched third byte shows that the size was respected.
    EXPECT_EQ(control_(STANDIN_RECORD, "LogSys_DumpLogFile", 1, small, 2), 11);
    EXPECT_STREQ(small, "l");
    EXPECT_EQ(small[2], 'x');
    fini_(h);
}

TEST_F(QmLogSysTest, ExportsOnlyItsCalls) {
    // A C++ member linked into the library must stay hidden; only the C calls are meant to be
    // found by name.
    EXPECT_EQ(GetProcAddress(lib_, "_ZN7standin8Controls7controlEiPKcxPcj"), nullptr);
    EXPECT_EQ(GetProcAddress(lib_, "DllMain"), nullptr);
}

} // namespace
