// The run environment: the process registration with the resident's communication library
// (present under either name, in the product folder, or absent), its sharing and its end with
// the creating thread; the CPU limiter client's modes and settings over the real CPU library;
// the user-token holder over the real process memory access library; the SID text.
#include "runenv/runenv.h"
#include "runenv/sid_text.h"
#include "session/session.h"

#include "advapi/accounts.h"
#include "library_folder.h"
#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace scancore;

namespace {

// This is a function type, not a pointer type, so the uses below write TestControl*. The arguments
// are command, name, value or index, output buffer and buffer size.
typedef int(TestControl)(int, const char*, long long, char*, unsigned);

// A stand-in loaded into the test by its Windows path (the same module the library loads).
class StandIn {
public:
    // The module reference taken here lasts as long as this object, so the counters and records
    // can still be read after the code under test has let go of the library.
    StandIn(const std::string& path, const char* control) {
        module_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module_)
            control_ = reinterpret_cast<TestControl*>(GetProcAddress(module_, control));
    }
    ~StandIn() {
        if (module_)
            FreeLibrary(module_);
    }
    // True needs both the module and its control export. The methods below call control_ without a
    // check, so a test asserts Loaded() before it uses them.
    bool Loaded() const { return control_ != nullptr; }
    int Calls(const char* name) const { return control_(STANDIN_CALL_COUNT, name, 0, nullptr, 0); }
    std::string Record(const char* name, int index) const {
        // The buffer starts zeroed, so a control that writes nothing yields an empty string.
        char buffer[512] = {};
        control_(STANDIN_RECORD, name, index, buffer, sizeof(buffer));
        return buffer;
    }
    std::vector<std::string> Records(const char* name) const {
        std::vector<std::string> out;
        // The count is read once, before the loop; a record added by another thread meanwhile is
        // left out.
        const int n = control_(STANDIN_RECORD_COUNT, name, 0, nullptr, 0);
        for (int i = 0; i < n; ++i)
            out.push_back(Record(name, i));
        return out;
    }
    void Set(const char* name, long long value) const {
        control_(STANDIN_SET, name, value, nullptr, 0);
    }
    void FailNext(const char* name) const { control_(STANDIN_FAIL_NEXT, name, 1, nullptr, 0); }

private:
    HMODULE module_ = nullptr;
    TestControl* control_ = nullptr;
};

// Both folders end in a backslash so that a file name can be appended directly.
constexpr char kSystem[] = "C:\\Windows\\System32\\";
constexpr char kProduct[] = "C:\\Program Files\\Qimra Software\\Qimra Shield Basic\\";
constexpr char kProductKey[] = "HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic";

// The registration belongs to the process, not to the fixture, so references, mode and system
// facts left by one test would reach the next. SetUp and TearDown clear them.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ForgetSystemFacts();
        std::filesystem::create_directories(root_.host(kSystem));
        std::filesystem::create_directories(root_.host(kProduct));
        testsupport::reg_sz("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                            "ComputerName", "SCANHOST");
    }
    void TearDown() override {
        // A failed assertion can leave a test with references still held. Draining to zero ends
        // the connection while the machine root still exists.
        while (RegistrationReferences() > 0)
            ReleaseRegistration();
        // One test sets the mode to 777, which must not carry over.
        SetRegistrationMode(10000);
        ForgetSystemFacts();
    }
    // Copies a built stand-in into a Windows folder under the given file name.
    std::string Place(const char* file, const std::string& folder) {
        // The file is copied through the machine root, but the Windows path is returned, since
        // that is what StandIn loads.
        scantest::CopyInto(root_, testsupport::build_bin_dir() + "/" + file, folder + file);
        return folder + file;
    }

    testsupport::TempRoot root_;
};

TEST_F(RegistrationTest, TwoRunsShareOneConnectionAndTheLastReleaseEndsIt) {
    StandIn com(Place("Kltcomdl.dll", kSystem), "KltComDl_TestControl");
    ASSERT_TRUE(com.Loaded());
    const std::string pid = std::to_string(GetCurrentProcessId());
    SetRegistrationMode(777);
    AcquireRegistration();
    AcquireRegistration();
    EXPECT_EQ(RegistrationReferences(), 2);
    ASSERT_EQ(com.Records("KLTCOM_IniciarConexion").size(), 1u);
    // rfind with position 0 matches only at the start, so this checks the prefix "SCANHOST 777
    // <pid> " and leaves the rest of the record open.
    EXPECT_EQ(com.Record("KLTCOM_IniciarConexion", 0).rfind("SCANHOST 777 " + pid + " ", 0), 0u)
        << com.Record("KLTCOM_IniciarConexion", 0);
    EXPECT_EQ(com.Records("KLTCOM_RegisterProcess"), std::vector<std::string>{"1 " + pid});
    EXPECT_EQ(com.Calls("registered"), 1);

    // This takes the count from 2 to 1, and the process must stay registered for the other run.
    // Only the next release, from 1 to 0, unregisters and disconnects.
    ReleaseRegistration();
    EXPECT_EQ(com.Calls("KLTCOM_UnRegisterProcess"), 0);
    EXPECT_EQ(com.Calls("registered"), 1);
    ReleaseRegistration();
    EXPECT_EQ(RegistrationReferences(), 0);
    EXPECT_EQ(com.Records("KLTCOM_UnRegisterProcess"), std::vector<std::string>{"1 " + pid});
    EXPECT_EQ(com.Calls("KLTCOM_TerminarConexion"), 1);
    EXPECT_EQ(com.Calls("registered"), 0);
    ReleaseRegistration(); // one release too many changes nothing
    EXPECT_EQ(RegistrationReferences(), 0);
}

TEST_F(RegistrationTest, LibraryIsFoundByItsFallbackNameOrInTheProductFolder) {
    struct Case {
        const char* name;
        const char* file; // the one library present
        bool inProduct;   // in the product folder (named by the key) instead of System32
    } cases[] = {
        {"fallback name", "kltsrvdl.dll", false},
        {"product folder, fallback name", "kltsrvdl.dll", true},
        {"product folder, first name", "Kltcomdl.dll", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a root of its own, so a library placed for an earlier case can't be the
        // one found.
        testsupport::TempRoot root;
        ForgetSystemFacts();
        std::filesystem::create_directories(root.host(kSystem));
        std::filesystem::create_directories(root.host(kProduct));
        const std::string folder = c.inProduct ? kProduct : kSystem;
        scantest::CopyInto(root, testsupport::build_bin_dir() + "/" + c.file, folder + c.file);
        // "Dir" is written without its final backslash, so the lookup has to supply the separator
        // itself.
        testsupport::reg_sz(kProductKey, "Dir",
                            std::string(kProduct).substr(0, strlen(kProduct) - 1));
        StandIn com(folder + c.file, "KltComDl_TestControl");
        ASSERT_TRUE(com.Loaded());
        AcquireRegistration();
        EXPECT_EQ(com.Calls("KLTCOM_RegisterProcess"), 1);
        ReleaseRegistration();
        EXPECT_EQ(com.Calls("KLTCOM_TerminarConexion"), 1);
    }
}

TEST_F(RegistrationTest, WithoutLibraryOrKeyTheRegistrationHoldsNothing) {
    AcquireRegistration(); // neither library, no product key
    // The reference is counted even though nothing could be bound, so each acquire still needs its
    // release.
    EXPECT_EQ(RegistrationReferences(), 1);
    ReleaseRegistration();
    testsupport::reg_sz(kProductKey, "Other", "x"); // a key without "Dir"
    AcquireRegistration();
    ReleaseRegistration();
    testsupport::reg_sz(kProductKey, "Dir", "C:\\Nowhere"); // "Dir" naming no library
    AcquireRegistration();
    ReleaseRegistration();
    EXPECT_EQ(RegistrationReferences(), 0);
}

TEST_F(RegistrationTest, ConnectionEndsWithTheThreadThatMadeIt) {
    StandIn com(Place("Kltcomdl.dll", kSystem), "KltComDl_TestControl");
    ASSERT_TRUE(com.Loaded());
    // After join the creating thread has ended without releasing. The unregistering then happens
    // on another thread, so the loop below polls for up to 500 × 10 ms, 5 seconds, instead of
    // checking at once.
    std::thread([] { AcquireRegistration(); }).join();
    // The registration's thread notices the end of its creator and unregisters.
    for (int i = 0; i < 500 && com.Calls("KLTCOM_TerminarConexion") == 0; ++i)
        Sleep(10);
    EXPECT_EQ(com.Calls("KLTCOM_UnRegisterProcess"), 1);
    EXPECT_EQ(com.Calls("KLTCOM_TerminarConexion"), 1);
    EXPECT_EQ(RegistrationReferences(), 1); // the reference itself stays until released
    // The connection is already gone, so this release just drops the reference. The termination
    // count must stay at 1.
    ReleaseRegistration();
    EXPECT_EQ(com.Calls("KLTCOM_TerminarConexion"), 1);
}

TEST_F(RegistrationTest, RefusedConnectionLeavesTheProcessUnregistered) {
    StandIn com(Place("Kltcomdl.dll", kSystem), "KltComDl_TestControl");
    ASSERT_TRUE(com.Loaded());
    // The failure is armed before the acquire. As no connection is made, the release further down
    // must neither unregister nor terminate.
    com.FailNext("KLTCOM_IniciarConexion");
    AcquireRegistration();
    EXPECT_EQ(com.Calls("KLTCOM_RegisterProcess"), 0);
    ReleaseRegistration();
    EXPECT_EQ(com.Calls("KLTCOM_UnRegisterProcess"), 0);
    EXPECT_EQ(com.Calls("KLTCOM_TerminarConexion"), 0);
}

TEST_F(RegistrationTest, SystemsOutsideTheNtFamilyUseNoLibrary) {
    StandIn com(Place("Kltcomdl.dll", kSystem), "KltComDl_TestControl");
    ASSERT_TRUE(com.Loaded());
    testsupport::reg_dword("HKLM\\SYSTEM\\WinLayer", "PlatformId", 1);
    // SetUp has already forgotten the facts once, but the platform was changed after that, so they
    // must be dropped again before the acquire.
    ForgetSystemFacts();
    AcquireRegistration(); // the driver cannot be opened here: no command, no failure
    ReleaseRegistration();
    EXPECT_EQ(com.Calls("KLTCOM_IniciarConexion"), 0);
}

// A session over the real CPU and process memory access stand-ins.
class SessionEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        ForgetSystemFacts();
        scantest::InstallLibraryFolder(root_, {"qmscpu.dll", "qmspa.dll"});
        const AnalysisSystemInitData init = scantest::InitBlock();
        session_ = std::make_unique<AnalysisSystem>(init);
        cpu_ = std::make_unique<StandIn>(std::string(scantest::kLibraryFolder) + "qmscpu.dll",
                                         "qmscpu_TestControl");
        spa_ = std::make_unique<StandIn>(std::string(scantest::kLibraryFolder) + "qmspa.dll",
                                         "qmspa_TestControl");
        ASSERT_TRUE(cpu_->Loaded() && spa_->Loaded());
    }
    void TearDown() override {
        // Ends an impersonation that a failed test may have left on this thread, so that the next
        // test runs as the process itself.
        RevertToSelf();
        session_.reset();
        ForgetSystemFacts();
    }
    // The cast sign-extends, so -1, which means "not set" for the settings, reaches the session as
    // a value with all bits set.
    int Option(uint32_t id, int32_t value) {
        return session_->LockConfiguration()->SetAnalysisOption(id, static_cast<uintptr_t>(value));
    }

    testsupport::TempRoot root_;
    std::unique_ptr<AnalysisSystem> session_;
    std::unique_ptr<StandIn> cpu_;
    std::unique_ptr<StandIn> spa_;
};

TEST_F(SessionEnvTest, CpuLimiterRegistersTheAskingThreadWithModeAndSettings) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, int32_t>> options;
        const char* mode;
        // Options 12291 to 12294 map to indexes 0 to 3. In the last row 12291 = 30 gives "0 30",
        // 12292 = -1 sends nothing, and 12294 = 0 gives "3 0", because zero is a real value and
        // not "not set".
        std::vector<std::string> settings; // "<index> <value>" after the thread id
    } cases[] = {
        {"defaults", {}, "1000", {}},
        {"mode 0", {{12290, 0}}, "1000", {}},
        {"mode 1", {{12290, 1}}, "1001", {}},
        {"settings", {{12291, 30}, {12292, -1}, {12294, 0}}, "1000", {"0 30", "3 0"}},
    };
    const std::string self = std::to_string(GetCurrentThreadId());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpu_->Set("wall_ms", 0);
        cpu_->Set("cpu_ms", 0);
        for (const auto& [id, value] : c.options)
            ASSERT_EQ(Option(id, value), 0) << id;
        // Records pile up over the cases, so the count taken here marks where this case's own
        // records start.
        const int before = cpu_->Calls("QMCPU_SetThreadConfigInt");
        {
            // The inner scope destroys the client before the options are put back and before the
            // free calls are counted.
            CpuLimiterClient client(*session_);
            EXPECT_TRUE(client.IsExecutionAllowed());
            EXPECT_TRUE(client.IsExecutionAllowed()); // registered once
            const auto modes = cpu_->Records("QMCPU_SetThreadMode");
            ASSERT_FALSE(modes.empty());
            EXPECT_EQ(modes.back(), self + " " + c.mode);
            const auto all = cpu_->Records("QMCPU_SetThreadConfigInt");
            std::vector<std::string> settings;
            for (size_t i = static_cast<size_t>(before); i < all.size(); ++i)
                settings.push_back(all[i]);
            std::vector<std::string> expected;
            for (const std::string& s : c.settings)
                expected.push_back(self + " " + s);
            EXPECT_EQ(settings, expected);
        }
        // All cases share one session, so what one sets would otherwise show up in the next. The
        // mode is put back to 0 separately, which the "mode 0" row shows to act like the default.
        for (const auto& [id, value] : c.options)
            Option(id, -1); // back to "not set" for the settings
        Option(12290, 0);
    }
    // Four cases make four clients. Each asks twice but initialises the CPU system once.
    EXPECT_EQ(cpu_->Calls("QMCPU_InitializeCPUSystem"), 4);
    EXPECT_EQ(cpu_->Calls("QMCPU_FreeCPUSystem"), 4); // each client closed its handle
}

TEST_F(SessionEnvTest, CpuLimiterAnswersTheLibrarysVerdict) {
    cpu_->Set("wall_ms", 0);
    cpu_->Set("cpu_ms", 0);
    CpuLimiterClient client(*session_);
    EXPECT_TRUE(client.IsExecutionAllowed()); // opens the measuring window
    cpu_->Set("wall_ms", 100);
    cpu_->Set("cpu_ms", 90); // 90 % of one CPU against the default 50 %
    EXPECT_FALSE(client.IsExecutionAllowed());
    // CPU time stays at 90 ms while the clock moves on: 90 of 200 ms is 45 %, under the 50 %
    // limit, so work is allowed again.
    cpu_->Set("wall_ms", 200);
    EXPECT_TRUE(client.IsExecutionAllowed());
    client.Close();
    // A second Close must not free the handle again. The count is read before the destructor runs,
    // so it covers the explicit calls alone.
    client.Close();
    EXPECT_EQ(cpu_->Calls("QMCPU_FreeCPUSystem"), 1);
}

// The throttle before an object: refused once, it waits and asks again. Setting 3 of the CPU
// library (option 12294) lets the second ask through.
TEST_F(SessionEnvTest, WaitUntilAllowedAsksAgainAfterARefusal) {
    // The option is set before the client exists because the settings are sent when the thread is
    // registered, at the first ask.
    ASSERT_EQ(Option(12294, 1), 0);
    cpu_->Set("wall_ms", 0);
    cpu_->Set("cpu_ms", 0);
    CpuLimiterClient client(*session_);
    ASSERT_TRUE(client.IsExecutionAllowed());
    // 1000 ms of CPU time within 10 ms of wall time is far over the limit, so the next ask is
    // refused.
    cpu_->Set("cpu_ms", 1000);
    cpu_->Set("wall_ms", 10);
    client.WaitUntilAllowed();
    const auto answers = cpu_->Records("QMCPU_IsExecutionAllowed");
    // The first "0" is the ask that opened the window, "9" the refusal inside WaitUntilAllowed,
    // and the last "0" the repeated ask that lets it return.
    EXPECT_EQ(answers, (std::vector<std::string>{"0", "9", "0"}));
}

TEST_F(SessionEnvTest, CpuLimiterThatCannotStartAllowsAndRetries) {
    cpu_->FailNext("QMCPU_InitializeCPUSystem");
    CpuLimiterClient client(*session_);
    EXPECT_TRUE(client.IsExecutionAllowed()); // no CPU system: allowed
    EXPECT_EQ(cpu_->Calls("QMCPU_AddThread"), 0);
    EXPECT_TRUE(client.IsExecutionAllowed()); // tried again
    // The failed call counts too: one failure and one success make 2. A thread is added only after
    // the success, hence 1 below.
    EXPECT_EQ(cpu_->Calls("QMCPU_InitializeCPUSystem"), 2);
    EXPECT_EQ(cpu_->Calls("QMCPU_AddThread"), 1);
}

TEST_F(SessionEnvTest, CpuLimiterWithoutItsLibraryAllows) {
    testsupport::TempRoot other;
    scantest::InstallLibraryFolder(other, {}); // no qmscpu.dll
    // The fixture's root was in use until now, so what was learned from it must be dropped before
    // a session is made over the new one.
    ForgetSystemFacts();
    AnalysisSystem session(scantest::InitBlock());
    CpuLimiterClient client(session);
    EXPECT_TRUE(client.IsExecutionAllowed());
    // The second ask checks that a library which can't be loaded goes on meaning "allowed" and
    // doesn't turn into a refusal.
    EXPECT_TRUE(client.IsExecutionAllowed());
}

TEST_F(SessionEnvTest, UserTokenIsTheConsoleUsersAndImpersonationEnds) {
    // The account's SID is kept as the expected value for both the holder's own text and the one
    // formatted from its token.
    const std::string alice = winlayer::add_account("alice", false);
    ASSERT_TRUE(winlayer::add_session(1, "alice"));
    UserTokenHolder holder(*session_);
    ASSERT_NE(holder.Token(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(holder.Sid(), alice);
    HANDLE thread = nullptr;
    // A thread that isn't impersonating has no token of its own, so the failed open shows that the
    // holder reverted after fetching the user's token.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
    EXPECT_EQ(spa_->Calls("QMSPA_RevertToSelf"), 1);
    Text sid;
    EXPECT_TRUE(FormatTokenSid(holder.Token(), sid));
    EXPECT_EQ(sid, alice);
}

TEST_F(SessionEnvTest, UserTokenHolderStaysEmptyWhenNoTokenCanBeHad) {
    // No user session: the library refuses.
    {
        UserTokenHolder holder(*session_);
        EXPECT_EQ(holder.Token(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(holder.Sid(), "");
        // Without a token there was no impersonation, so there is nothing to revert.
        EXPECT_EQ(spa_->Calls("QMSPA_RevertToSelf"), 0);
    }
    // The library's initialisation fails: no exception, no token.
    testsupport::TempRoot other;
    scantest::InstallLibraryFolder(other, {"qmspa.dll"});
    winlayer::add_account("bob", false);
    winlayer::add_session(1, "bob");
    AnalysisSystem session(scantest::InitBlock());
    StandIn spa(std::string(scantest::kLibraryFolder) + "qmspa.dll", "qmspa_TestControl");
    ASSERT_TRUE(spa.Loaded());
    spa.FailNext("QMSPA_InitializeProcessMemoryAccessSystem");
    {
        UserTokenHolder holder(session);
        EXPECT_EQ(holder.Token(), INVALID_HANDLE_VALUE);
    }
    {
        UserTokenHolder holder(session); // the next use binds and succeeds
        EXPECT_NE(holder.Token(), INVALID_HANDLE_VALUE);
    }
    // Systems outside the NT family hold nothing.
    testsupport::reg_dword("HKLM\\SYSTEM\\WinLayer", "PlatformId", 1);
    // The session above was used on an NT platform, so the facts must be forgotten for the new
    // platform to count.
    ForgetSystemFacts();
    UserTokenHolder none(session);
    EXPECT_EQ(none.Token(), INVALID_HANDLE_VALUE);
}

// A SID as the security functions lay it out: revision, count, authority, sub-authorities.
struct TestSid {
    BYTE revision = 1;
    BYTE count;
    // The authority is one 48-bit number with its most significant byte first, unlike the
    // sub-authorities, which are DWORDs in native order.
    BYTE authority[6];
    // The fields before it fill 8 bytes, so this starts at offset 8 without padding, as in a real
    // SID. Four entries are enough for the longest case.
    DWORD sub[4];
};

TEST(SidText, AuthorityFormsAndBufferSize) {
    HMODULE advapi = LoadLibraryA("Advapi32.dll");
    ASSERT_NE(advapi, nullptr);
    SidFunctions f;
    f.authority = reinterpret_cast<decltype(f.authority)>(
        GetProcAddress(advapi, "GetSidIdentifierAuthority"));
    f.count =
        reinterpret_cast<decltype(f.count)>(GetProcAddress(advapi, "GetSidSubAuthorityCount"));
    f.subAuthority =
        reinterpret_cast<decltype(f.subAuthority)>(GetProcAddress(advapi, "GetSidSubAuthority"));
    ASSERT_TRUE(f.authority && f.count && f.subAuthority);
    struct Case {
        // The rows cover both authority forms. With the top two bytes zero it is decimal: 01 02 03
        // 04 is 0x01020304, or 16909060, and a count of 0 adds no suffix. With a top byte set it
        // is written as twelve hex digits.
        TestSid sid;
        const char* text;
    } cases[] = {
        {{1, 1, {0, 0, 0, 0, 0, 5}, {18}}, "S-1-5-18"},
        {{1, 4, {0, 0, 0, 0, 0, 5}, {21, 1, 2, 1001}}, "S-1-5-21-1-2-1001"},
        {{1, 0, {0, 0, 0x01, 0x02, 0x03, 0x04}, {}}, "S-1-16909060"},
        {{1, 1, {0x01, 0, 0, 0, 0, 0x0a}, {7}}, "S-1-0x01000000000a-7"},
    };
    for (Case& c : cases) {
        char buffer[128] = {};
        DWORD size = sizeof(buffer);
        ASSERT_TRUE(TextualSid(f, &c.sid, buffer, size)) << c.text;
        // On success the size comes back as the text's length without the NUL, 8 for "S-1-5-18",
        // so a wrong length fails here as well as wrong text.
        EXPECT_EQ(std::string(buffer, size), c.text);
    }
    char small[39] = {};
    DWORD size = sizeof(small); // one sub-authority needs 40
    // The last error is cleared first so that a value left by an earlier call can't pass for the
    // one expected.
    SetLastError(0);
    EXPECT_FALSE(TextualSid(f, &cases[0].sid, small, size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // On failure the size is replaced by the one needed, so a caller can allocate that much and
    // try again.
    EXPECT_EQ(size, SidTextSize(1));
    FreeLibrary(advapi);
}

} // namespace
