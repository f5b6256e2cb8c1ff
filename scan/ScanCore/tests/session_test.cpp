// The analysis session: construction from the initialisation block, destruction per loaded
// binding, the first use of each deferred binding and its error family, the handle check, last
// errors, the pending-results store and the session services.
#include "session_fixture.h"

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using namespace sessiontest;
using scancore::AnalysisException;
using scancore::AnalysisSystem;

namespace {

// Commands of the stand-ins' test control.
constexpr int STANDIN_RESET = 0;
constexpr int STANDIN_ANSWER = 2;
constexpr int STANDIN_CLEAR = 3;
constexpr int STANDIN_CALL_COUNT = 5;

template <class F> int32_t CodeOf(F&& f) {
    try {
        f();
    } catch (const AnalysisException& e) {
        return e.code;
    }
    return 0;
}

template <class F> DWORD Win32CodeOf(F&& f) {
    try {
        f();
    } catch (const scancore::Win32Exception& e) {
        return e.GetErrorCode();
    }
    return 0;
}

TEST_F(SessionTest, SignaturePathAndEngineAccessFolder) {
    struct {
        std::string value;
        std::string path;
    } cases[] = {
        {kSigFolder, std::string(kSigFolder) + "\\klt.sig"},
        {std::string(kSigFolder) + "\\", std::string(kSigFolder) + "\\klt.sig"},
        {std::string(kSigFolder) + "\\\\", std::string(kSigFolder) + "\\\\klt.sig"},
        // A value naming the file: a second klt.sig on the path, the file's folder for the
        // engine access layer (which finds klt.sig there, or the session would not exist).
        {std::string(kSigFolder) + "\\KLT.Sig", std::string(kSigFolder) + "\\KLT.Sig\\klt.sig"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto s = Make(c.value);
        EXPECT_EQ(s->SignatureFilePath(), c.path);
        EXPECT_NE(s->Context(), nullptr);
        EXPECT_EQ(s->LibraryFolder(), "C:\\Program Files\\Test");
    }
}

TEST_F(SessionTest, IdentitiesAndProductCode) {
    struct {
        const char* identity1;
        const char* identity2;
        int identityCalls; // identity texts handed to the engine access layer
        int32_t product;
    } cases[] = {
        {"first", "2001 second", 2, 2001},
        {"", "", 0, 0},
        {"first", "", 1, 0},
        {"", "200", 1, 0},
        {"", "0042", 1, 42},
    };
    ea_rec_reset();
    auto bare = Make(kSigFolder, "", "");
    int base = ea_rec_count("VFSSetConfigString");
    bare.reset();
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.identity1) + "/" + c.identity2);
        ea_rec_reset();
        auto s = Make(kSigFolder, c.identity1, c.identity2);
        EXPECT_EQ(ea_rec_count("VFSSetConfigString"), base + c.identityCalls);
        EXPECT_EQ(s->ProductCode(), c.product);
    }
}

TEST_F(SessionTest, ConstructionFailures) {
    // A main signature file that neither it nor its copy repairs: the engine access layer
    // refuses the context.
    std::filesystem::create_directories(Host("C:\\Broken"));
    std::ofstream(Host("C:\\Broken\\klt.sig"), std::ios::binary) << "broken";
    std::ofstream(Host("C:\\Broken\\klt.bak"), std::ios::binary) << "broken too";
    auto broken = InitData(kFolder, "C:\\Broken");
    EXPECT_THROW(AnalysisSystem s(broken), scancore::EInitialize);
    // A signature folder without the signature files of the cleaning subsystem: its first
    // use during construction fails, and the session with it.
    auto nowhere = InitData(kFolder, "C:\\Program Files\\Test\\Nowhere");
    EXPECT_EQ(CodeOf([&] { AnalysisSystem s(nowhere); }), 0x10000005);
    // No EngineAccess.dll in the library folder.
    std::filesystem::create_directories(Host("C:\\Empty"));
    auto noLayer = InitData("C:\\Empty\\", kSigFolder);
    EXPECT_EQ(Win32CodeOf([&] { AnalysisSystem s(noLayer); }), 126u);
    // The refused creation left nothing behind: the layer's libraries are unloaded again.
    EXPECT_EQ(GetModuleHandleA("vrxscs.dll"), nullptr);
}

TEST_F(SessionTest, ConstructionBindsCleaningAndFileScanningAndRegistersLibraries) {
    auto s = Make();
    intptr_t args[9];
    // The texts are gone by now; their sizes tell them apart.
    const intptr_t raw = strlen("C:\\Program Files\\Test\\Rawstrm.dll") + 1;
    ASSERT_TRUE(ea_rec_last("SCSSetConfigString", args));
    EXPECT_EQ(args[1], 18);
    EXPECT_EQ(args[3], raw);
    ASSERT_TRUE(ea_rec_last("FSSSetConfigString", args));
    EXPECT_EQ(args[1], 5);
    EXPECT_EQ(args[3], raw);
    ASSERT_TRUE(ea_rec_last("VFSSetConfigString", args)); // AS_SetConfigString 1: item 0
    EXPECT_EQ(args[1], 0);
    EXPECT_EQ(args[3], static_cast<intptr_t>(strlen("C:\\Program Files\\Test\\procstrm.dll") + 1));
    EXPECT_EQ(ea_rec_count("SCSInitializePurgixSystem"), 1);
    EXPECT_EQ(ea_rec_count("FSSInitializeFileScanningSubsystem"), 1);
}

TEST_F(SessionTest, DestroyingAnUnusedSessionFreesOnlyWhatConstructionBound) {
    auto s = Make();
    ea_rec_reset();
    s.reset();
    EXPECT_STREQ(ea_rec_names(), "SCSFreePurgixSystem;FSSFreeFileScanningSubsystem;"
                                 "VFSFreeVirtualFileSystem;");
}

TEST_F(SessionTest, DestructionFinalisesEachLoadedBindingInOrder) {
    InstallTestLib("Nkltaur");
    InstallTestLib("qmspa");
    auto s = Make();
    s->Avs();
    s->Mdfs();
    s->Mgc();
    s->Notes();
    s->Spa();
    ASSERT_NE(s->Sv(), nullptr);
    s->MarkAntiviralFeature(1015);
    ea_rec_reset();
    s.reset();
    const char* order[] = {"MGC_Finalize",
                           "NOTES_CloseSession",
                           "SCSFreePurgixSystem",
                           "MDFSFreeMalwareDefinitionFileSystem",
                           "FSSFreeFileScanningSubsystem",
                           "AVSSetConfigInt",
                           "AVSFreeAntiviralSubsystem",
                           "QMSPA_FreeProcessMemoryAccessSystem",
                           "SVFinalize",
                           "VFSFreeVirtualFileSystem"};
    size_t previous = 0;
    for (const char* call : order) {
        SCOPED_TRACE(call);
        size_t at = CallAt(call);
        ASSERT_NE(at, std::string::npos) << ea_rec_names();
        EXPECT_GE(at, previous);
        previous = at;
    }
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("AVSSetConfigInt", args));
    EXPECT_EQ(args[1], 1015); // only the feature that was switched on is set back
    EXPECT_EQ(args[2], 0);
    EXPECT_EQ(ea_rec_count("AVSSetConfigInt"), 1);
    ASSERT_TRUE(ea_rec_last("NOTES_CloseSession", args));
    EXPECT_EQ(args[0], 0x5E55);
}

TEST_F(SessionTest, FirstUseStepsAndTheirErrorFamilies) {
    InstallTestLib("Nkltaur");
    InstallTestLib("qmspa");
    auto s = Make();
    struct {
        const char* name;
        const char* call; // the first-use call made to fail
        intptr_t answer;  // what it answers
        int32_t code;     // what the accessor raises
        std::function<void()> use;
    } cases[] = {
        {"antiviral", "AVSInitializeAntiviralSubsystem", 0, 0x1000000B, [&] { s->Avs(); }},
        {"definition file", "MDFSGetInfoInt", 6, 0x10000006, [&] { s->Mdfs(); }},
        {"Notes", "NOTES_OpenSession", 7, 0x30000007, [&] { s->Notes(); }},
        {"quarantine", "MGC_Initialize", 0x20000001, 0x40000001, [&] { s->Mgc(); }},
        {"process memory", "QMSPA_InitializeProcessMemoryAccessSystem", 5, 0x70000005,
         [&] { s->Spa(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ea_rec_reset();
        ea_rec_answer(c.call, c.answer);
        EXPECT_EQ(CodeOf(c.use), c.code);
        // The flag stays clear: the next use loads and initialises again.
        ea_rec_reset();
        EXPECT_EQ(CodeOf(c.use), 0);
        EXPECT_EQ(CodeOf(c.use), 0);
    }
    EXPECT_EQ(s->NotesHandle(), reinterpret_cast<void*>(0x5E55));
    EXPECT_TRUE(s->IsMgcLoaded());
    GUID zero{};
    EXPECT_NE(memcmp(&s->SessionGuid(), &zero, sizeof(GUID)), 0);
}

TEST_F(SessionTest, FirstUseCallsAndOnce) {
    auto s = Make();
    ea_rec_reset();
    s->Avs();
    s->Avs();
    EXPECT_EQ(ea_rec_count("AVSInitializeAntiviralSubsystem"), 1);
    ea_rec_reset();
    EXPECT_EQ(s->SignatureFileNumber(), 0);
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("MDFSInitializeMalwareDefinitionFileSystem", args));
    ASSERT_TRUE(ea_rec_last("MDFSGetInfoInt", args));
    EXPECT_EQ(args[1], 2);
    ea_rec_reset();
    s->Mgc();
    ASSERT_TRUE(ea_rec_last("MGC_Initialize", args));
    EXPECT_EQ(args[0], 3);
    ASSERT_NE(s->Sv(), nullptr);
    EXPECT_TRUE(s->IsSvLoaded());
    EXPECT_EQ(ea_rec_count("SVInitialize"), 1);
}

TEST_F(SessionTest, LibrariesThatAreNotThere) {
    auto s = Make();
    // The side roads and a missing library answer "not available" every time.
    EXPECT_EQ(Win32CodeOf([&] { s->Notes(); }), 126u);
    EXPECT_EQ(Win32CodeOf([&] { s->ExCom(); }), 126u);
    EXPECT_EQ(Win32CodeOf([&] { s->Oe(); }), 126u);
    EXPECT_EQ(Win32CodeOf([&] { s->GetMailSession(""); }), 126u);
    EXPECT_EQ(Win32CodeOf([&] { s->Counters(); }), 126u);
    EXPECT_EQ(Win32CodeOf([&] { s->Counters(); }), 126u);
    EXPECT_EQ(Win32CodeOf([&] { s->Trust(); }), 126u);
    // A counters library lacking its names: 127, and the next use loads again.
    InstallTestLib("QuarManager", "kltcntrs.dll");
    EXPECT_EQ(Win32CodeOf([&] { s->Counters(); }), 127u);
    EXPECT_EQ(GetModuleHandleA("kltcntrs.dll"), nullptr);
    InstallStandIn("KLTCNTRS.DLL", "kltcntrs.dll");
    EXPECT_EQ(Win32CodeOf([&] { s->Counters(); }), 0u);
}

TEST_F(SessionTest, MailSessionsAreCachedPerProfileAndClosedWithTheSession) {
    InstallTestLib("KLtExCom");
    auto s = Make();
    ea_rec_reset();
    void* standard = s->GetMailSession("");
    EXPECT_NE(standard, nullptr);
    EXPECT_EQ(s->GetMailSession("DEFAULT"), standard);
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("_Ex_AbrirSesion", args));
    EXPECT_EQ(args[1], 0); // the default profile: no name, mode 3
    EXPECT_EQ(args[3], 3);
    void* named = s->GetMailSession("Work");
    EXPECT_NE(named, standard);
    ASSERT_TRUE(ea_rec_last("_Ex_AbrirSesion", args));
    EXPECT_EQ(args[3], 1);
    // A session that does not open is cached as null too.
    ea_rec_answer("_Ex_AbrirSesion", 5);
    EXPECT_EQ(s->GetMailSession("Broken"), nullptr);
    EXPECT_EQ(s->GetMailSession("Broken"), nullptr);
    EXPECT_EQ(ea_rec_count("_Ex_AbrirSesion"), 3);
    ea_rec_reset();
    s.reset();
    // Each open session is closed once; the null one is not.
    EXPECT_EQ(ea_rec_count("_Ex_CerrarSesion"), 2);
}

TEST_F(SessionTest, CountersInitialisationFailure) {
    InstallStandIn("KLTCNTRS.DLL", "kltcntrs.dll");
    HMODULE counters = LoadLibraryExA((std::string(kFolder) + "kltcntrs.dll").c_str(), nullptr,
                                      LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(counters, nullptr);
    auto control = reinterpret_cast<int (*)(int, const char*, long long, char*, unsigned)>(
        GetProcAddress(counters, "KLTCNTRS_TestControl"));
    ASSERT_NE(control, nullptr);
    {
        auto s = Make();
        control(STANDIN_ANSWER, "KLTCOUNT_IsDLLVersionCompatible", 1, nullptr, 0);
        EXPECT_EQ(CodeOf([&] { s->Counters(); }), 0x50000001);
        control(STANDIN_CLEAR, "KLTCOUNT_IsDLLVersionCompatible", 0, nullptr, 0);
        control(STANDIN_ANSWER, "KLTCOUNT_Initialize", 0x20000015, nullptr, 0);
        EXPECT_EQ(CodeOf([&] { s->Counters(); }), 0x50000015);
        control(STANDIN_RESET, nullptr, 0, nullptr, 0);
        EXPECT_EQ(CodeOf([&] { s->Counters(); }), 0);
        EXPECT_EQ(control(STANDIN_CALL_COUNT, "KLTCOUNT_Initialize", 0, nullptr, 0), 1);
    }
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "KLTCOUNT_Finalize", 0, nullptr, 0), 1);
    FreeLibrary(counters);
}

TEST_F(SessionTest, ConcurrentFirstUsesBindOnceAndSeeResolvedFunctions) {
    auto s = Make();
    ea_rec_reset();
    setenv("EA_REC_DELAY_AVSInitializeAntiviralSubsystem", "30", 1);
    std::atomic<int> resolved{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            scancore::AvsBinding& avs = s->Avs();
            resolved += avs.AVS_DetectVirus.IsResolved() && avs.AVS_GetConfigString.IsResolved();
        });
    for (auto& t : threads)
        t.join();
    unsetenv("EA_REC_DELAY_AVSInitializeAntiviralSubsystem");
    EXPECT_EQ(resolved, 8);
    EXPECT_EQ(ea_rec_count("AVSInitializeAntiviralSubsystem"), 1);
}

TEST_F(SessionTest, HandleCheckUsesTheLiveSessions) {
    auto s = Make();
    void* handle = s.get();
    EXPECT_TRUE(AnalysisSystem::IsValidHandle(handle));
    EXPECT_FALSE(AnalysisSystem::IsValidHandle(nullptr));
    alignas(AnalysisSystem) unsigned char lookalike[sizeof(AnalysisSystem)] = {};
    EXPECT_FALSE(AnalysisSystem::IsValidHandle(lookalike));
    EXPECT_FALSE(AnalysisSystem::IsValidHandle(reinterpret_cast<void*>(0x10)));
    s.reset();
    // A freed session is not looked at, only looked up.
    EXPECT_FALSE(AnalysisSystem::IsValidHandle(handle));
}

TEST_F(SessionTest, LastErrorsPerThreadAndRaisedCodes) {
    auto s = Make();
    EXPECT_EQ(s->GetSessionLastError(), 0);
    s->SetSessionLastError(0x10000005);
    std::thread([&] {
        EXPECT_EQ(s->GetSessionLastError(), 0x10000005); // the session's last code
        s->SetSessionLastError(0x20000002);
        EXPECT_EQ(s->GetSessionLastError(), 0x20000002);
    }).join();
    EXPECT_EQ(s->GetSessionLastError(), 0x10000005); // this thread's own code
    EXPECT_EQ(CodeOf([&] { s->RaiseAccessError(0); }), 0);
    EXPECT_EQ(CodeOf([&] { s->RaiseAccessError(7); }), 0x10000007);
    // 1 takes the session's last code; a subsystem result 1 the calling thread's.
    EXPECT_EQ(CodeOf([&] { s->RaiseAccessError(1); }), 0x30000002);
    EXPECT_EQ(CodeOf([&] { s->RaiseSubsystemResult(1); }), 0x10000005);
}

TEST(PendingResultsStore, ContainersAndTheReadyQueue) {
    scancore::PendingResultsStore store;
    auto job = [](uintptr_t n) { return reinterpret_cast<scancore::EngineJob*>(n); };
    scancore::EngineJob* out = nullptr;
    EXPECT_EQ(store.CloseContainer("b"), 36880);
    EXPECT_EQ(store.QueueUnderContainer("b", job(1)), 36880);
    EXPECT_EQ(store.TakeNextQueued(&out), 36880);
    EXPECT_EQ(store.OpenContainer("b"), 0);
    EXPECT_EQ(store.OpenContainer("b"), 36881);
    EXPECT_EQ(store.QueueUnderContainer("b", job(1)), 0);
    EXPECT_EQ(store.QueueUnderContainer("b", job(2)), 0);
    EXPECT_EQ(store.TakeNextQueued(&out), 36880); // nothing is ready while open
    EXPECT_EQ(store.CloseContainer("b"), 0);
    EXPECT_EQ(store.OpenContainer("a"), 0);
    EXPECT_EQ(store.QueueUnderContainer("a", job(3)), 0);
    EXPECT_EQ(store.CloseContainer("a"), 0);
    EXPECT_EQ(store.OpenContainer("e"), 0);
    EXPECT_EQ(store.CloseContainer("e"), 0); // empty: nothing becomes ready
    // First ready entry in path order, its last job first.
    uintptr_t expected[] = {3, 2, 1};
    for (uintptr_t n : expected) {
        ASSERT_EQ(store.TakeNextQueued(&out), 0);
        EXPECT_EQ(out, job(n));
    }
    EXPECT_EQ(store.TakeNextQueued(&out), 36880);

    // Reopening a container takes its ready jobs back.
    EXPECT_EQ(store.OpenContainer("c"), 0);
    EXPECT_EQ(store.QueueUnderContainer("c", job(4)), 0);
    EXPECT_EQ(store.CloseContainer("c"), 0);
    EXPECT_EQ(store.OpenContainer("c"), 0);
    EXPECT_EQ(store.TakeNextQueued(&out), 36880);
    EXPECT_EQ(store.QueueUnderContainer("c", job(5)), 0);
    EXPECT_EQ(store.CloseContainer("c"), 0);
    ASSERT_EQ(store.TakeNextQueued(&out), 0);
    EXPECT_EQ(out, job(5));
    ASSERT_EQ(store.TakeNextQueued(&out), 0);
    EXPECT_EQ(out, job(4));
}

TEST_F(SessionTest, PendingCountAndRunReset) {
    auto s = Make();
    s->WaitPending(); // created signalled
    s->BeginPending();
    s->BeginPending();
    auto waiter = std::async(std::launch::async, [&] { s->WaitPending(); });
    s->EndPending();
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    s->EndPending();
    waiter.get();
    s->BeginPending();
    s->SetEnumerationEnded(true);
    s->ResetForRun();
    EXPECT_FALSE(s->IsEnumerationEnded());
    s->WaitPending(); // the reset count lets the run's wait pass
    s->BeginPending();
    s->EndPending();
    s->WaitPending();
}

TEST_F(SessionTest, OpenContainersFlagsAndFileKinds) {
    auto s = Make();
    EXPECT_FALSE(s->IsContainerOpen("m"));
    s->AddOpenContainer("m");
    EXPECT_TRUE(s->IsContainerOpen("m"));
    s->ClearOpenContainers();
    EXPECT_FALSE(s->IsContainerOpen("m"));
    EXPECT_FALSE(s->IsAccepting());
    s->SetAccepting(true);
    EXPECT_TRUE(s->IsAccepting());
    struct {
        int32_t code;
        int kind;
    } kinds[] = {{1, 1},  {2, 1},  {4, 1},  {5, 1},  {3, 0},  {12, 3}, {13, 3}, {20, 3}, {21, 0},
                 {22, 3}, {25, 3}, {26, 0}, {47, 2}, {66, 2}, {86, 2}, {0, 0},  {-1, 0}};
    for (auto& k : kinds)
        EXPECT_EQ(AnalysisSystem::ClassifyFileCode(k.code), k.kind) << k.code;
}

TEST_F(SessionTest, NormalisedNamesAndSystemFiles) {
    auto s = Make();
    scancore::Text out = "unchanged";
    ASSERT_TRUE(s->CanonicalMalwareName(" C:/Dir//File.EXE ", out));
    EXPECT_EQ(out, "c:\\dir\\file.exe");
    // Paging files of every drive are system files; the set compares normalised names.
    ASSERT_FALSE(s->DriveMap().empty());
    EXPECT_TRUE(s->IsUnanalysable("C:\\PAGEFILE.SYS"));
    EXPECT_FALSE(s->IsUnanalysable("C:\\other.sys"));
    EXPECT_FALSE(s->IsUnanalysable("C:\\hiberfil.sys")); // no hibernation file here
    s->AddSystemFile("C:\\Data\\Locked.DAT");
    EXPECT_TRUE(s->IsUnanalysable("c:/data/locked.dat"));
}

TEST_F(SessionTest, InformationTextsGrowTheirBufferAndRaiseTheFinalError) {
    auto s = Make();
    const EA_WORD vf = 0x1234;
    // Buffer too small each time: doubled until the limit, then raised.
    ea_rec_reset();
    ea_rec_answer("VFSGetInfoString", 1);
    ea_rec_answer("VFSGetLastError", 1);
    s->SetSessionLastError(0x42);
    EXPECT_EQ(CodeOf([&] { s->GetInfoText(vf, 2, 260); }), 0x10000042);
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("VFSGetInfoString", args));
    EXPECT_EQ(args[1], vf);
    EXPECT_EQ(args[2], 2);
    EXPECT_EQ(args[4], intptr_t(260 * 4) << (ea_rec_count("VFSGetInfoString") - 1));
    EXPECT_GT(ea_rec_count("VFSGetInfoString"), 2);
    // Another error ends the asking at once.
    ea_rec_reset();
    ea_rec_answer("VFSGetInfoString", 3);
    ea_rec_answer("VFSGetLastError", 3);
    EXPECT_EQ(CodeOf([&] { s->GetInfoText(vf, 2, 260); }), 0x10000003);
    EXPECT_EQ(ea_rec_count("VFSGetInfoString"), 1);
    EXPECT_FALSE(s->IsUnanalysable(vf)); // a failure answers false
    EXPECT_EQ(CodeOf([&] { s->GetInfoTextPointer(vf, 5); }), 0x10000003);
    ASSERT_TRUE(ea_rec_last("VFSGetInfoString", args));
    EXPECT_EQ(args[4], intptr_t(sizeof(void*)));
    ea_rec_reset();
    EXPECT_EQ(s->GetInfoText(vf, 2, 260), ""); // the recorder answers 0 with no text
}

TEST_F(SessionTest, RegistryHivesAreSystemFiles) {
    auto s0 = Make();
    scancore::Text device;
    for (auto& e : s0->DriveMap())
        if (e.second == "C:")
            device = e.first;
    ASSERT_FALSE(device.empty());
    s0.reset();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::string hive = device + "\\WINDOWS\\system32\\config\\software";
    std::string unknown = "\\Device\\Nowhere\\config\\sam";
    RegSetValueExA(key, "\\REGISTRY\\MACHINE\\SOFTWARE", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(hive.c_str()), DWORD(hive.size() + 1));
    RegSetValueExA(key, "\\REGISTRY\\MACHINE\\SAM", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(unknown.c_str()), DWORD(unknown.size() + 1));
    RegSetValueExA(key, "\\REGISTRY\\MACHINE\\EMPTY", 0, REG_SZ, reinterpret_cast<const BYTE*>(""),
                   1);
    RegCloseKey(key);
    auto s = Make();
    EXPECT_TRUE(s->IsUnanalysable("C:\\WINDOWS\\system32\\config\\software"));
    EXPECT_TRUE(s->IsUnanalysable("C:\\WINDOWS\\system32\\config\\software.LOG"));
    // Two paging files (C: and Z:), the hive and its log: nothing for the other values.
    size_t pagingFiles = s->DriveMap().size();
    EXPECT_EQ(s->SystemFiles().size(), pagingFiles + 2);
}

} // namespace
