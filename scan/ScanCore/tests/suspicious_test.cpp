// The resident-protection client and the suspicious-process walker over the real
// LiveGuardApi stand-in: its list seeded in the machine root's registry, its answers scripted
// through its test control, the images and modules analysed by the real analysis stand-ins.
#include "enumerators/list_enumerators.h"
#include "objects/analizable.h"
#include "objects_fixture.h"
#include "session/sentora_comm.h"

#include "LiveGuardApi.h"
#include "common/liveguard_mod.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace objtest;

// Parent of one subkey per suspicious process. EntryKey appends the 32-digit name, so seeding,
// reading back and deleting all address the same record.
constexpr const char kSuspiciousKey[] = "Software\\Qimra Software\\LiveGuard\\Suspicious";

// Fixture that drives the client and the walker from the registry. SetUp writes the values a
// client needs to be accepted, Seed adds processes, and Walk runs the enumerator. A test then
// reads two separate outcomes: ReportsOf gives what was reported during the scan, and StoredState
// gives the state written back for a process.
class SuspiciousTest : public ObjectsTest {
protected:
    void SetUp() override {
        ObjectsTest::SetUp();
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLiveGuardKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        BYTE block[kLiveGuardBlockSize];
        // The cast keeps the low eight bits, so the bytes run 1, 8, 15 and on; at i = 37 the sum
        // 260 would be stored as 4.
        for (DWORD i = 0; i < sizeof block; ++i)
            block[i] = BYTE(i * 7 + 1);
        RegSetValueExA(key, "ClientBlock", 0, REG_BINARY, block, sizeof block);
        RegCloseKey(key);
        // SetCheck opens the key without creating it, so it has to follow the RegCreateKeyExA
        // above.
        SetCheck(kCheck);
        folder_ = install_;
    }
    // With this value stored a client is accepted. RefusedOrMissingLibraryThrows deletes it to get
    // a refusal and then puts the same value back.
    static constexpr DWORD kCheck = 0x5EC0DE;
    void SetCheck(DWORD check) {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLiveGuardKey, 0, KEY_SET_VALUE, &key),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "ClientCheck", 0, REG_DWORD, reinterpret_cast<BYTE*>(&check), 4);
        RegCloseKey(key);
    }
    // The reset goes through the loaded library. If the test has already released its last client,
    // Control finds no module and returns -1 without doing anything.
    void TearDown() override {
        Control(STANDIN_RESET, "");
        ObjectsTest::TearDown();
    }

    // Adds a suspicious process with identifier byte `n`.
    void Seed(uint8_t n, const std::string& image, const std::vector<std::string>& modules,
              uint32_t processClass = 1, uint32_t state = 0) {
        // Zeroed first, so that the fields not set below are stored as zero; the whole structure
        // is written as the binary value.
        KltResSuspiciousProcess r{};
        r.size = sizeof r;
        r.value1 = processClass;
        std::snprintf(r.path, sizeof r.path, "%s", image.c_str());
        std::snprintf(r.shortText, sizeof r.shortText, "short %u", n);
        std::snprintf(r.secondText, sizeof r.secondText, "helper%u.exe", n);
        r.state = state;
        HKEY key;
        // An existing key is opened, not replaced. Seeding the same n again overwrites the record,
        // but an earlier Modules value stays if the new module list is empty.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, EntryKey(n).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "Record", 0, REG_BINARY, reinterpret_cast<BYTE*>(&r), sizeof r);
        // A REG_MULTI_SZ value ends each string with a zero and the list with one more: "a" and
        // "bc" become a, 0, b, c, 0, 0, six bytes. The size is taken from the string object
        // because the zeros are part of the data.
        std::string multi;
        for (const std::string& m : modules)
            multi += m + '\0';
        multi += '\0';
        // A process without modules gets no Modules value at all, which is a different input from
        // a value holding an empty list.
        if (!modules.empty())
            RegSetValueExA(key, "Modules", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(multi.data()), DWORD(multi.size()));
        RegCloseKey(key);
    }
    // Two hex digits of n and thirty zeros make 32 characters, and id has one more for the
    // terminator. Process 1 is "01" followed by zeros, matching Id(1), whose first byte is 1.
    static std::string EntryKey(uint8_t n) {
        char id[33];
        std::snprintf(id, sizeof id, "%02x%030x", n, 0);
        return std::string(kSuspiciousKey) + "\\" + id;
    }
    // The state the stand-in keeps for process `n`.
    uint32_t StoredState(uint8_t n) {
        KltResSuspiciousProcess r{};
        // Passed in as the room available in r. A stored record larger than the structure fails
        // the query and with it the expectation.
        DWORD size = sizeof r;
        HKEY key;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, EntryKey(n).c_str(), 0, KEY_QUERY_VALUE, &key),
                  ERROR_SUCCESS);
        EXPECT_EQ(
            RegQueryValueExA(key, "Record", nullptr, nullptr, reinterpret_cast<BYTE*>(&r), &size),
            ERROR_SUCCESS);
        RegCloseKey(key);
        return r.state;
    }
    static KltResRecordId Id(uint8_t n) {
        KltResRecordId id{};
        id.bytes[0] = n;
        return id;
    }
    // Sends a command to the library's test export. GetModuleHandleA takes no reference, so a call
    // here never keeps the library loaded and cannot disturb the IsLoaded checks. It returns -1
    // when the module or the export is absent, so answers can be scripted only while a client
    // holds the library.
    int Control(int command, const char* name, long long value = 0) {
        HMODULE m = GetModuleHandleA("LiveGuardApi.dll");
        if (!m)
            return -1;
        auto f = reinterpret_cast<int (*)(int, const char*, long long, char*, unsigned)>(
            GetProcAddress(m, "LiveGuardApi_TestControl"));
        return f ? f(command, name, value, nullptr, 0) : -1;
    }
    bool Walk() {
        SuspiciousProcessEnumerator walker(*session_, *notifier_, nullptr, 0);
        return walker.Run();
    }
    // Selects reports whose path ends in `tail`, case-sensitively. The length test comes first
    // because the subtraction is unsigned and would wrap for a shorter path. For
    // "C:\\Data\\eicar.com", 17 characters, and a tail of 9, the comparison starts at position 8.
    std::vector<Report> ReportsOf(const std::string& tail) {
        std::vector<Report> out;
        for (const Report& r : seen_.reports)
            if (r.path.size() >= tail.size() &&
                r.path.compare(r.path.size() - tail.size(), tail.size(), tail) == 0)
                out.push_back(r);
        return out;
    }

    std::string folder_;
};

TEST_F(SuspiciousTest, ClientsShareOneLoadAndOpenOnlyTheirServices) {
    {
        SentoraComm first(SentoraComm::kSuspiciousService, folder_.c_str());
        EXPECT_NE(first.SuspiciousHandle(), 0u);
        EXPECT_EQ(first.AttackHandle(), 0u);
        EXPECT_EQ(SentoraComm::ClientCount(), 1);
        // Held by pointer so that it can be destroyed while `first` is still alive; the inner
        // scope then ends `first` before the final checks.
        auto* second = new SentoraComm(SentoraComm::kAttackService, folder_.c_str());
        EXPECT_EQ(second->SuspiciousHandle(), 0u);
        EXPECT_NE(second->AttackHandle(), 0u);
        // Two clients but one initialise call: the second joins the load made by the first.
        EXPECT_EQ(Control(STANDIN_CALL_COUNT, "KltRes_Initialize"), 1);
        delete second;
        EXPECT_TRUE(liveguard::IsLoaded());
        // Only the attack service of `second` has been closed by now; the handle of `first` is
        // still open.
        EXPECT_EQ(Control(STANDIN_CALL_COUNT, "KltRes_Close"), 1);
    }
    EXPECT_FALSE(liveguard::IsLoaded());
    EXPECT_EQ(SentoraComm::ClientCount(), 0);
    // Not loaded: every thunk answers -10.
    DWORD count = 0;
    EXPECT_EQ(liveguard::GetSuspiciousProcessList(1, nullptr, &count), liveguard::kNotLoaded);
}

TEST_F(SuspiciousTest, RefusedOrMissingLibraryThrows) {
    // A client the library does not accept, a library file that is not there, a folder
    // argument naming the file itself.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLiveGuardKey, 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    // Only the check goes; the block written by SetUp stays, so the refusal comes from the missing
    // check alone.
    RegDeleteValueA(key, "ClientCheck");
    RegCloseKey(key);
    // No destructor runs for an object whose constructor throws. The load and the client count
    // therefore have to be undone before the exception leaves, which the IsLoaded and ClientCount
    // expectations verify.
    EXPECT_THROW(SentoraComm(SentoraComm::kSuspiciousService, folder_.c_str()),
                 SentoraComm::Exception);
    EXPECT_FALSE(liveguard::IsLoaded());
    EXPECT_THROW(SentoraComm(SentoraComm::kSuspiciousService, "C:\\Nowhere\\"),
                 SentoraComm::Exception);
    EXPECT_EQ(SentoraComm::ClientCount(), 0);
    SetCheck(kCheck);
    // No separator is added, so folder_ has to end in one.
    std::string file = folder_ + "LiveGuardApi.dll";
    SentoraComm byFile(SentoraComm::kSuspiciousService, file.c_str());
    EXPECT_TRUE(liveguard::IsLoaded());
}

TEST_F(SuspiciousTest, ListReadsEntriesWithModulesBounded) {
    // The second module name has 300 characters, more than an entry can hold; it is expected back
    // cut to 255.
    Seed(1, "C:\\Data\\eicar.com", {"C:\\Data\\clean.txt", std::string(300, 'm')}, 2);
    Seed(2, "C:\\Data\\clean.txt", {});
    SentoraComm client(SentoraComm::kSuspiciousService, folder_.c_str());
    EXPECT_EQ(client.GetSuspiciousProcessCount(), 2u);
    std::vector<ProcessEntry> list;
    // Fatal on failure, like the size checks, because the lines below index into the result.
    ASSERT_EQ(client.GetSuspiciousProcessList(list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, "C:\\Data\\eicar.com");
    EXPECT_EQ(list[0].ProcessClass(), 2);
    EXPECT_EQ(list[0].shortText, "short 1");
    EXPECT_EQ(list[0].secondText, "helper1.exe");
    ASSERT_EQ(list[0].modules.size(), 2u);
    EXPECT_EQ(list[0].modules[0], "C:\\Data\\clean.txt");
    EXPECT_EQ(list[0].modules[1].size(), 255u); // ends inside its field
    EXPECT_TRUE(list[1].modules.empty());
    // An entry that vanished is left out.
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, EntryKey(2).c_str()), ERROR_SUCCESS);
    ProcessEntry gone;
    EXPECT_NE(client.GetSuspiciousProcessInfo(Id(2), gone), 0);
    // States written back under their identifiers.
    list[0].state = 5;
    EXPECT_EQ(client.ReportScanStates(list), 0);
    EXPECT_EQ(StoredState(1), 5u);
}

// The list call's answer through the test control: the result the list operation gives, the
// calls it makes, and the entries it keeps.
struct ListCase {
    // Becomes part of the test name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* label;
    // The value the library call is scripted to return; even a scripted 0 delivers no entries.
    int answer;
    int result;
    // Library calls made by one list operation, measured as a difference of the call counter.
    int calls;
};

class SuspiciousListResult : public SuspiciousTest,
                             public ::testing::WithParamInterface<ListCase> {};

TEST_P(SuspiciousListResult, ListOperationPassesTheLibraryResult) {
    const ListCase& c = GetParam();
    // One process is present, so the empty list expected below comes from the scripted answer and
    // not from an empty registry.
    Seed(1, "C:\\Data\\clean.txt", {});
    SentoraComm client(SentoraComm::kSuspiciousService, folder_.c_str());
    // Has to follow the construction of the client, since Control works only on a loaded library.
    Control(STANDIN_ANSWER, "KltRes_GetSuspiciousProcessList", c.answer);
    int before = Control(STANDIN_CALL_COUNT, "KltRes_GetSuspiciousProcessList");
    // Starts with one element to show that the operation empties the caller's vector even when it
    // fails.
    std::vector<ProcessEntry> list(1);
    EXPECT_EQ(client.GetSuspiciousProcessList(list), c.result);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "KltRes_GetSuspiciousProcessList") - before, c.calls);
}

// An answer other than "too small" costs two calls. The constant "too small" answer adds
// kMaxRefetches to that, and using the constant itself keeps the expectation right if the limit is
// changed.
INSTANTIATE_TEST_SUITE_P(
    Answers, SuspiciousListResult,
    ::testing::Values(ListCase{"Done", 0, 0, 2},
                      // always "too small": fetched again a bounded number of times
                      ListCase{"GrowsForever", 6, 6, 2 + liveguard::kMaxRefetches},
                      ListCase{"NotLoaded", -10, -10, 2}, ListCase{"Missing", 1, 1, 2}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SuspiciousTest, VerdictFlagsByOutcome) {
    // The same status can give different flags: kInfected gives kNotCleaned when not held and
    // kHeld when held. For kClean the held mark changes nothing, and the result stays 0.
    struct Case {
        int32_t status;
        bool held;
        uint32_t flags;
    } cases[] = {
        {state::kClean, true, 0},
        {state::kNotAnalysed, false, verdict::kNotCleaned},
        {state::kInfected, false, verdict::kNotCleaned},
        {state::kSuspicious, false, verdict::kNotCleaned},
        {state::kInfected, true, verdict::kHeld},
        {state::kDeleted, false, verdict::kActedOn},
        {state::kQuarantined, false, verdict::kActedOn},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SuspiciousProcessEnumerator::VerdictOf(uint32_t(c.status), c.held), c.flags)
            << c.status;
    // Pairs of given class and expected object class. The single bits 1, 2 and 4 become 1, 2 and
    // 3; the combined value 3, zero and the next bit 8 all give 0.
    const uint32_t classes[][2] = {{1, 1}, {2, 2}, {4, 3}, {3, 0}, {0, 0}, {8, 0}};
    for (auto [given, handed] : classes)
        EXPECT_EQ(SuspiciousProcessEnumerator::ObjectClassOf(uint16_t(given)), handed) << given;
}

TEST_F(SuspiciousTest, WalkAnalysesImagesAndModulesAndHandsVerdictsBack) {
    Put("C:\\Data\\module.dll", std::string("lib ") + testpatterns::kHarmlessOne);
    // The initial state 0x10 shows that a verdict is merged into the bits already stored. Neither
    // gone.dll nor vanished.exe is created, which covers a missing module and a missing image.
    Seed(1, "C:\\Data\\eicar.com", {"C:\\Data\\clean.txt", "C:\\Data\\gone.dll"}, 4, 0x10);
    Seed(2, "C:\\Data\\clean.txt", {});
    Seed(3, "C:\\Data\\vanished.exe", {"C:\\Data\\module.dll"});
    Set(1, 1); // report only
    EXPECT_TRUE(Walk());
    auto image = ReportsOf("eicar.com");
    ASSERT_EQ(image.size(), 1u);
    // The image is reported as kProcessModule and the module further down as kPlainFile, whatever
    // the names suggest.
    EXPECT_EQ(image[0].kind, objkind::kProcessModule);
    EXPECT_EQ(image[0].result, uint32_t(state::kInfected));
    // The module of a process whose image went away is still analysed.
    auto module = ReportsOf("module.dll");
    ASSERT_EQ(module.size(), 1u);
    EXPECT_EQ(module[0].kind, objkind::kPlainFile);
    EXPECT_FALSE(module[0].chain.empty());
    EXPECT_TRUE(ReportsOf("gone.dll").empty());
    // Flags are only added; a clean image and an image not opened change nothing.
    EXPECT_EQ(StoredState(1), 0x10u | verdict::kNotCleaned);
    EXPECT_EQ(StoredState(2), 0u);
    // Process 3 keeps its state although its module was reported: the verdict handed back follows
    // the image, not the modules.
    EXPECT_EQ(StoredState(3), 0u);
    // Other events are allowed here; only the one for an unavailable library must not occur.
    EXPECT_TRUE(seen_.events.empty() ||
                std::none_of(seen_.events.begin(), seen_.events.end(),
                             [](auto& e) { return e.second == kResidentUnavailable; }));
}

TEST_F(SuspiciousTest, DeletedImageIsActedOn) {
    Put("C:\\Data\\bad.exe", testpatterns::test_file());
    Seed(1, "C:\\Data\\bad.exe", {});
    Set(2, 0);
    Set(1, 4); // delete
    EXPECT_TRUE(Walk());
    auto image = ReportsOf("bad.exe");
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].result, uint32_t(state::kDeleted)) << image[0].error;
    EXPECT_FALSE(std::filesystem::exists(root_.host("C:\\Data\\bad.exe")));
    // The seeded state was 0, so the stored value is exactly the added flag.
    EXPECT_EQ(StoredState(1), verdict::kActedOn);
}

TEST_F(SuspiciousTest, WithoutTheLibraryTheWalkReportsAndGoesOn) {
    // Removed before Walk creates its client, so the load fails inside the walk. Run still returns
    // true, and the failure shows only as a single event.
    std::filesystem::remove(root_.host(install_ + "LiveGuardApi.dll"));
    Seed(1, "C:\\Data\\eicar.com", {});
    EXPECT_TRUE(Walk());
    ASSERT_EQ(seen_.events.size(), 1u);
    EXPECT_EQ(seen_.events[0].second, kResidentUnavailable);
    EXPECT_TRUE(seen_.reports.empty());
}

} // namespace

namespace {

// Two sessions scanning on two threads: the library is loaded and freed under the loader's
// lock, never freed while a client holds it.
TEST_F(SuspiciousTest, ClientsOnTwoThreadsShareTheLoad) {
    Seed(1, "C:\\Data\\clean.txt", {});
    // Both threads count here instead of asserting; the value is checked once they have been
    // joined.
    std::atomic<int> failures{0};
    auto work = [&] {
        // Each round builds and destroys a client, so the client count can fall to zero and rise
        // again many times while the other thread does the same.
        for (int i = 0; i < 40; ++i) {
            try {
                SentoraComm client(SentoraComm::kSuspiciousService, folder_.c_str());
                std::vector<ProcessEntry> list;
                if (client.GetSuspiciousProcessList(list) != 0 || list.size() != 1)
                    ++failures;
            } catch (const SentoraComm::Exception&) {
                ++failures;
            }
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(SentoraComm::ClientCount(), 0);
    EXPECT_FALSE(liveguard::IsLoaded());
}

TEST_F(SuspiciousTest, EntryUnreadableWhileListedLeavesTheOthers) {
    Seed(1, "C:\\Data\\eicar.com", {});
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, EntryKey(2).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Four bytes are far too short for a record. Seed cannot produce this, as it writes the
    // complete structure.
    RegSetValueExA(key, "Record", 0, REG_BINARY, reinterpret_cast<const BYTE*>("torn"), 4);
    RegCloseKey(key);
    {
        SentoraComm client(SentoraComm::kSuspiciousService, folder_.c_str());
        std::vector<ProcessEntry> list;
        EXPECT_NE(client.GetSuspiciousProcessList(list), 0); // the last entry's result
        EXPECT_EQ(list.size(), 1u);
    }
    Set(1, 1);
    // The walk must not give up on the non-zero list result: the readable process is still
    // analysed and gets its verdict.
    EXPECT_TRUE(Walk());
    EXPECT_EQ(ReportsOf("eicar.com").size(), 1u);
    EXPECT_EQ(StoredState(1), verdict::kNotCleaned);
}

TEST_F(SuspiciousTest, AttackListStopsAtItsMaximum) {
    for (uint8_t n = 1; n <= 3; ++n) {
        KltResAttack r{};
        r.size = sizeof r;
        std::snprintf(r.text1, sizeof r.text1, "attack %u", n);
        // Comes back as values[0] of the entry, which lets the test tell which record it received.
        r.value1 = n;
        char id[33];
        // Same identifier form as in EntryKey, but placed under the Attacks key.
        std::snprintf(id, sizeof id, "%02x%030x", n, 0);
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(
                      HKEY_LOCAL_MACHINE,
                      (std::string("Software\\Qimra Software\\LiveGuard\\Attacks\\") + id).c_str(),
                      0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "Record", 0, REG_BINARY, reinterpret_cast<BYTE*>(&r), sizeof r);
        RegCloseKey(key);
    }
    SentoraComm client(SentoraComm::kAttackService, folder_.c_str());
    EXPECT_EQ(client.GetAttackCount(), 3u);
    std::vector<AttackEntry> list;
    // The maximum limits the list, not the count: three attacks are stored, two are returned, and
    // the result is still 0.
    ASSERT_EQ(client.GetAttackList(list, 2), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].text1, "attack 1");
    EXPECT_EQ(list[1].values[0], 2u);
}

} // namespace
