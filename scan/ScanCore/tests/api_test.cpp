// The exported interface over the static core: the version gate, the checks of the caller's
// blocks, last errors per thread (with their end) and per session, busy codes; and the loaded
// ScanCore.dll, whose DllMain and start-up the core alone cannot show.
#include "api/api.h"
#include "api/api_state.h"
#include "core/errors.h"
#include "items/items.h"
#include "session/session.h"

#include "library_folder.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

using namespace scancore;
using scancore::api::ApiState;
using scancore::api::RecordApiResult;
using scancore::api::State;
using scancore::api::ThreadLastErrors;

namespace {

constexpr int32_t kMarker = 0x2000abcd; // a significant code no call here produces

int32_t ThreadCode() {
    return ThreadLastErrors::Instance().ForThisThread();
}

AnalysisSystemInitData Block(const std::string& library, const std::string& signatures) {
    AnalysisSystemInitData d{};
    d.size = sizeof(d);
    std::strncpy(d.libraryFolder, library.c_str(), sizeof(d.libraryFolder) - 1);
    std::strncpy(d.signatureFolder, signatures.c_str(), sizeof(d.signatureFolder) - 1);
    d.unused = 16;
    std::strncpy(d.identity1, "first", sizeof(d.identity1) - 1);
    std::strncpy(d.identity2, "2001 second", sizeof(d.identity2) - 1);
    return d;
}

// The interface as the library's attach leaves it, made ready by an accepted version.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ApiState::Instance().Attach();
        ASSERT_EQ(ScanCore_InitializeAPI(104723), 0);
    }
    void TearDown() override { ApiState::Instance().Attach(); }
};

TEST_F(ApiTest, VersionGate) {
    struct Case {
        unsigned version;
        int result;
        State state;
    } cases[] = {
        {0, 4096, State::kLoaded},           {104710, 4096, State::kLoaded},
        {104711, 0, State::kReady},          {104723, 0, State::kReady},
        {104733, 0, State::kReady},          {104734, 4097, State::kLoaded},
        {0xFFFFFFFFu, 4097, State::kLoaded},
    };
    for (State before : {State::kLoaded, State::kReady}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "version " << c.version << " from state " << static_cast<int>(before));
            ApiState::Instance().Attach();
            if (before == State::kReady) {
                ASSERT_EQ(ScanCore_InitializeAPI(104723), 0);
            }
            RecordApiResult(kMarker);
            EXPECT_EQ(ScanCore_InitializeAPI(c.version), c.result);
            EXPECT_EQ(ApiState::Instance().Current(), c.state);
            EXPECT_EQ(ThreadCode(), 0); // 0, 4096 and 4097 are all recorded as 0
        }
    }
    EXPECT_EQ(ScanCore_GetCurrentVersion(), 104733);
}

TEST_F(ApiTest, RefusedOrUnloadedInterfaceAnswersTheThreadsLastCode) {
    ASSERT_EQ(ScanCore_InitializeAPI(104734), 4097);
    RecordApiResult(kMarker);
    int local = 0;
    const AnalysisSystemInitData block = Block("C:\\", "C:\\");
    EXPECT_EQ(ScanCore_InitializeAnalysisSystem(&block), nullptr);
    EXPECT_EQ(ScanCore_FreeAnalysisSystem(&local), kMarker);
    EXPECT_EQ(ScanCore_ConfigureAnalysis(&local, 1, 0), kMarker);
    EXPECT_EQ(ScanCore_CreateAnalizableItemsList(nullptr), nullptr);
    EXPECT_EQ(ScanCore_FreeAnalizableItemsList(&local), kMarker);
    EXPECT_EQ(ScanCore_AddAnalizableItem(&local, 7, nullptr), kMarker);
    EXPECT_EQ(ScanCore_Analyse(&local, &local), kMarker);
    EXPECT_EQ(ScanCore_GetLastError(&local), kMarker);
    EXPECT_EQ(ThreadCode(), kMarker); // none of them recorded anything
    EXPECT_EQ(ScanCore_GetCurrentVersion(), 104733);

    ApiState::Instance().Detach();
    EXPECT_EQ(ScanCore_InitializeAPI(104723), kMarker);
    EXPECT_EQ(ApiState::Instance().Current(), State::kUnloaded);
}

// A buffer whose last `readable` bytes end at an unreadable page.
class PageEdge {
public:
    explicit PageEdge(size_t readable) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* map =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = static_cast<char*>(map);
        mprotect(base_ + page_, page_, PROT_NONE);
        at_ = base_ + page_ - readable;
    }
    ~PageEdge() { munmap(base_, 2 * page_); }
    char* at() const { return at_; }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
    char* at_ = nullptr;
};

TEST_F(ApiTest, InitialisationBlockIsCheckedBeforeAnySessionIsMade) {
    struct Case {
        const char* name;
        void (*spoil)(AnalysisSystemInitData&);
        int32_t recorded;
    } cases[] = {
        {"size 613", [](AnalysisSystemInitData& d) { d.size = 613; }, code::kInvalidHandle},
        {"size 0", [](AnalysisSystemInitData& d) { d.size = 0; }, code::kInvalidHandle},
        {"library folder of 270 without NUL",
         [](AnalysisSystemInitData& d) { std::memset(d.libraryFolder, 'a', 270); }, 0},
        {"signature folder of 270 without NUL",
         [](AnalysisSystemInitData& d) { std::memset(d.signatureFolder, 'b', 270); }, 0},
        {"first identity of 33 without NUL",
         [](AnalysisSystemInitData& d) { std::memset(d.identity1, 'c', 33); }, 0},
        {"second identity of 33 without NUL",
         [](AnalysisSystemInitData& d) { std::memset(d.identity2, 'd', 33); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisSystemInitData block = Block("C:\\NoSuchFolder", "C:\\NoSuchFolder");
        c.spoil(block);
        RecordApiResult(kMarker);
        EXPECT_EQ(ScanCore_InitializeAnalysisSystem(&block), nullptr);
        EXPECT_EQ(ScanCore_GetLastError(nullptr), c.recorded);
    }
    RecordApiResult(kMarker);
    EXPECT_EQ(ScanCore_InitializeAnalysisSystem(nullptr), nullptr);
    EXPECT_EQ(ScanCore_GetLastError(nullptr), code::kInvalidHandle);
    // A block of 614 bytes whose last byte is unreadable.
    PageEdge edge(sizeof(AnalysisSystemInitData) - 1);
    const AnalysisSystemInitData block = Block("C:\\", "C:\\");
    std::memcpy(edge.at(), &block, sizeof(block) - 1);
    RecordApiResult(kMarker);
    EXPECT_EQ(ScanCore_InitializeAnalysisSystem(edge.at()), nullptr);
    EXPECT_EQ(ScanCore_GetLastError(nullptr), code::kInvalidHandle);
}

TEST_F(ApiTest, ListParameterBlockIsCheckedEvenBeforeTheInterfaceIsReady) {
    ApiState::Instance().Attach(); // loaded, not ready
    const unsigned small[2] = {2, 0};
    RecordApiResult(0);
    EXPECT_EQ(ScanCore_CreateAnalizableItemsList(small), nullptr);
    EXPECT_EQ(ScanCore_GetLastError(nullptr), code::kInvalidHandle);

    ASSERT_EQ(ScanCore_InitializeAPI(104723), 0);
    PageEdge edge(4);
    const unsigned eight = 8; // claims 8 bytes, only 4 are readable
    std::memcpy(edge.at(), &eight, 4);
    RecordApiResult(0);
    EXPECT_EQ(ScanCore_CreateAnalizableItemsList(reinterpret_cast<unsigned*>(edge.at())), nullptr);
    EXPECT_EQ(ScanCore_GetLastError(nullptr), code::kInvalidHandle);
    RecordApiResult(0);
    EXPECT_EQ(ScanCore_CreateAnalizableItemsList(reinterpret_cast<unsigned*>(edge.at() + 4)),
              nullptr);
    EXPECT_EQ(ScanCore_GetLastError(nullptr), code::kInvalidHandle);
}

TEST_F(ApiTest, LastErrorsAreKeptPerThreadAndForgottenWhenTheThreadEnds) {
    const size_t before = ThreadLastErrors::Instance().EntryCount();
    RecordApiResult(0x20000005);
    DWORD otherId = 0;
    int32_t otherOwn = -1, otherBeforeRecording = -1, otherFiltered = -1;
    std::thread other([&] {
        otherId = GetCurrentThreadId();
        otherBeforeRecording = ScanCore_GetLastError(nullptr); // no entry: the last of any
        RecordApiResult(0x10000007);
        otherOwn = ScanCore_GetLastError(nullptr);
        RecordApiResult(code::kBusy); // below 0x10000000: recorded as 0
        otherFiltered = ScanCore_GetLastError(nullptr);
    });
    other.join();
    EXPECT_EQ(otherBeforeRecording, 0x20000005);
    EXPECT_EQ(otherOwn, 0x10000007);
    EXPECT_EQ(otherFiltered, 0);
    EXPECT_EQ(ScanCore_GetLastError(nullptr), 0x20000005); // this thread's own entry
    // The ended thread's entry is gone; only this thread's is left of the two.
    EXPECT_FALSE(ThreadLastErrors::Instance().HasEntry(otherId));
    EXPECT_TRUE(ThreadLastErrors::Instance().HasEntry(GetCurrentThreadId()));
    EXPECT_LE(ThreadLastErrors::Instance().EntryCount(), before + 1);

    // Many short threads leave no entries behind.
    for (int i = 0; i < 32; ++i)
        std::thread([] { RecordApiResult(0x20000001); }).join();
    EXPECT_LE(ThreadLastErrors::Instance().EntryCount(), before + 1);
    int32_t fresh = -1;
    std::thread([&] { fresh = ScanCore_GetLastError(nullptr); }).join();
    EXPECT_EQ(fresh, 0x20000001); // the last of any thread outlives the threads
}

// Sessions over the real engine access layer (library_folder.h).
class ApiSessionTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        scantest::InstallLibraryFolder(root_, {});
    }
    void* Make() {
        const AnalysisSystemInitData block = scantest::InitBlock();
        return ScanCore_InitializeAnalysisSystem(&block);
    }

    testsupport::TempRoot root_;
};

TEST_F(ApiSessionTest, SessionIsMadeFreedAndThenRefused) {
    RecordApiResult(kMarker);
    void* session = Make();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(ThreadCode(), 0);
    EXPECT_TRUE(AnalysisSystem::IsValidHandle(session));
    EXPECT_EQ(ScanCore_FreeAnalysisSystem(session), 0);
    EXPECT_EQ(ScanCore_FreeAnalysisSystem(session), code::kInvalidHandle);
    EXPECT_EQ(ScanCore_ConfigureAnalysis(session, 1, 1), code::kInvalidHandle);
    EXPECT_EQ(ScanCore_GetLastError(nullptr), code::kInvalidHandle);

    // A library folder without the engine access layer: a Win32 error at creation (0x3000,
    // which is not kept as the thread's last error).
    const AnalysisSystemInitData empty = scantest::InitBlock("C:\\Empty\\");
    std::filesystem::create_directories(root_.host("C:\\Empty"));
    RecordApiResult(kMarker);
    EXPECT_EQ(ScanCore_InitializeAnalysisSystem(&empty), nullptr);
    EXPECT_EQ(ThreadCode(), 0);
}

TEST_F(ApiSessionTest, OptionResultsAreTheSessionsLastErrorsPerThread) {
    void* session = Make();
    ASSERT_NE(session, nullptr);
    const unsigned unknownOption = 0x7fff0001;
    EXPECT_EQ(ScanCore_ConfigureAnalysis(session, unknownOption, 0), code::kUnknown);
    EXPECT_EQ(ScanCore_GetLastError(session), code::kUnknown); // unfiltered in the session
    EXPECT_EQ(ScanCore_GetLastError(nullptr), 0);              // filtered for the thread
    int32_t otherFirst = -1, otherAfter = -1;
    std::thread([&] {
        otherFirst = ScanCore_GetLastError(session); // no entry: the session's last
        ScanCore_ConfigureAnalysis(session, 3841, 1);
        otherAfter = ScanCore_GetLastError(session);
    }).join();
    EXPECT_EQ(otherFirst, code::kUnknown);
    EXPECT_EQ(otherAfter, 0);
    EXPECT_EQ(ScanCore_GetLastError(session), code::kUnknown);
    int local = 0;
    RecordApiResult(kMarker);
    EXPECT_EQ(ScanCore_GetLastError(&local), kMarker); // not a session: the thread's code
    EXPECT_EQ(ScanCore_FreeAnalysisSystem(session), 0);
}

TEST_F(ApiSessionTest, BusySessionAndListAreRefusedAndLeftAlive) {
    RegisterAllFactories(); // what the library's start-up does
    void* handle = Make();
    ASSERT_NE(handle, nullptr);
    auto* session = static_cast<AnalysisSystem*>(handle);
    session->SetAnalysing(true);
    EXPECT_EQ(ScanCore_FreeAnalysisSystem(handle), code::kBusy);
    EXPECT_TRUE(AnalysisSystem::IsValidHandle(handle));
    EXPECT_EQ(ScanCore_ConfigureAnalysis(handle, 3841, 1), 0); // options have no busy check
    session->SetAnalysing(false);

    const unsigned params[1] = {4};
    void* listHandle = ScanCore_CreateAnalizableItemsList(params);
    ASSERT_NE(listHandle, nullptr);
    auto* list = static_cast<AnalizableItemsList*>(listHandle);
    list->BeginUse();
    EXPECT_EQ(ScanCore_FreeAnalizableItemsList(listHandle), code::kBusy);
    EXPECT_EQ(ScanCore_AddAnalizableItem(listHandle, 0x7777, nullptr), code::kBusy);
    list->EndUse();
    EXPECT_EQ(ScanCore_AddAnalizableItem(listHandle, 0x7777, nullptr), code::kUnknown);
    EXPECT_EQ(ScanCore_AddAnalizableItem(listHandle, 11, nullptr), code::kUnknown);
    // A descriptor its creator refuses is an invalid value, not an unknown type.
    EXPECT_EQ(ScanCore_AddAnalizableItem(listHandle, 0x50001, nullptr), code::kInvalidValue);
    int local = 0;
    EXPECT_EQ(ScanCore_AddAnalizableItem(&local, 7, nullptr), code::kInvalidHandle);
    EXPECT_EQ(ScanCore_Analyse(handle, &local), code::kInvalidHandle);
    EXPECT_EQ(ScanCore_Analyse(&local, listHandle), code::kInvalidHandle);

    // A run leaves neither busy: both can be freed afterwards.
    const int result = ScanCore_Analyse(handle, listHandle);
    EXPECT_FALSE(session->IsAnalysing());
    EXPECT_FALSE(list->IsBusy());
    EXPECT_EQ(ScanCore_GetLastError(handle), api::KeepSignificantCode(result));
    EXPECT_EQ(ScanCore_FreeAnalizableItemsList(listHandle), 0);
    EXPECT_EQ(ScanCore_FreeAnalysisSystem(handle), 0);
}

// The library itself: its attach leaves the interface loaded, the start-up registrations are
// in place, and a thread that records a code and ends leaves no trouble behind.
TEST(ScanCoreDll, AttachStartUpAndVersionGate) {
    testsupport::TempRoot root;
    const std::string folder = testsupport::install_build();
    HMODULE dll =
        LoadLibraryExA((folder + "ScanCore.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(dll, nullptr) << GetLastError();
    auto get = [&](const char* name) { return GetProcAddress(dll, name); };
    auto version =
        reinterpret_cast<decltype(&ScanCore_GetCurrentVersion)>(get("ScanCore_GetCurrentVersion"));
    auto gate = reinterpret_cast<decltype(&ScanCore_InitializeAPI)>(get("ScanCore_InitializeAPI"));
    auto create = reinterpret_cast<decltype(&ScanCore_CreateAnalizableItemsList)>(
        get("ScanCore_CreateAnalizableItemsList"));
    auto add =
        reinterpret_cast<decltype(&ScanCore_AddAnalizableItem)>(get("ScanCore_AddAnalizableItem"));
    auto release = reinterpret_cast<decltype(&ScanCore_FreeAnalizableItemsList)>(
        get("ScanCore_FreeAnalizableItemsList"));
    auto last = reinterpret_cast<decltype(&ScanCore_GetLastError)>(get("ScanCore_GetLastError"));
    ASSERT_TRUE(version && gate && create && add && release && last);
    EXPECT_EQ(get("RegisterAllFactories"), nullptr); // nothing but the interface is exported

    EXPECT_EQ(version(), 104733);
    EXPECT_EQ(create(nullptr), nullptr); // loaded, not ready: no list
    EXPECT_EQ(last(nullptr), 0);
    ASSERT_EQ(gate(104723), 0);
    void* list = create(nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(add(list, 7, nullptr), 0);  // registered at load: fixed drives
    EXPECT_EQ(add(list, 11, nullptr), 5); // never registered
    EXPECT_EQ(release(list), 0);

    const unsigned small[1] = {2};
    int32_t seen = -1;
    std::thread([&] {
        create(small);
        seen = last(nullptr);
    }).join();
    EXPECT_EQ(seen, code::kInvalidHandle);
    EXPECT_EQ(last(nullptr), 0); // this thread's own entry

    EXPECT_EQ(gate(104734), 4097);
    EXPECT_EQ(create(nullptr), nullptr);
    FreeLibrary(dll);
}

} // namespace
