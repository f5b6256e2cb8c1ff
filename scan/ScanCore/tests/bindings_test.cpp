// The binding holders: deferred load and unload, the over-long path, missing exports, lazily
// resolved functions, the eager bindings and the shared library of several bindings.
#include "session_fixture.h"

using namespace sessiontest;
using namespace scancore;

namespace {

class BindingTest : public SessionTest {};

template <class F> DWORD Win32CodeOf(F&& f) {
    try {
        f();
    } catch (const scancore::Win32Exception& e) {
        return e.GetErrorCode();
    }
    return 0;
}

TEST_F(BindingTest, DeferredBindingLoadsOnlyWhenAsked) {
    MgcBinding mgc(kFolder);
    EXPECT_FALSE(mgc.IsLoaded());
    EXPECT_FALSE(mgc.MGC_Initialize.IsResolved());
    // A call through a function that is not bound fails instead of jumping to null.
    EXPECT_EQ(Win32CodeOf([&] { mgc.MGC_Finalize(); }), 127u);
    EXPECT_EQ(mgc.Unload(), FALSE); // never loaded: nothing changes
    // "QuarManager" has no extension: the system appends ".dll".
    mgc.Load();
    ASSERT_TRUE(mgc.IsLoaded());
    EXPECT_EQ(mgc.Module(), GetModuleHandleA((std::string(kFolder) + "QuarManager.dll").c_str()));
    EXPECT_TRUE(mgc.MGC_Initialize.IsResolved());
    EXPECT_TRUE(mgc.MGC_RegisterNotificationCallback.IsResolved());
    ea_rec_reset();
    EXPECT_EQ(mgc.MGC_SetConfigInt(4, 9), 0);
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("MGC_SetConfigInt", args));
    EXPECT_EQ(args[0], 4);
    EXPECT_EQ(args[1], 9);
    EXPECT_NE(mgc.Unload(), FALSE);
    EXPECT_FALSE(mgc.MGC_SetConfigInt.IsResolved());
}

TEST_F(BindingTest, OverLongFolderIsRefusedWithoutALoadAttempt) {
    // 255 + "qmscpu.dll" + 1 > 260.
    std::string folder = "C:\\" + std::string(251, 'f') + "\\";
    ASSERT_EQ(folder.size(), 255u);
    CpuBinding cpu(folder.c_str());
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(Win32CodeOf([&] { cpu.Load(); }), 87u);
    EXPECT_FALSE(cpu.IsLoaded());
    EXPECT_EQ(Win32CodeOf([&] { AsBinding as(folder.c_str()); }), 87u);
}

TEST_F(BindingTest, MissingExportUnloadsTheWholeBindingAndTheNextLoadTriesAgain) {
    // The quarantine manager's file under the counters' name lacks every KLTCOUNT_ name.
    InstallTestLib("QuarManager", "kltcntrs.dll");
    CountersBinding counters(kFolder);
    EXPECT_EQ(Win32CodeOf([&] { counters.Load(); }), 127u);
    EXPECT_FALSE(counters.IsLoaded());
    EXPECT_FALSE(counters.KLTCOUNT_IsDLLVersionCompatible.IsResolved());
    EXPECT_EQ(GetModuleHandleA("kltcntrs.dll"), nullptr);
    InstallStandIn("KLTCNTRS.DLL", "kltcntrs.dll");
    counters.Load();
    EXPECT_TRUE(counters.KLTCOUNT_GetMonthlyCountersInterval.IsResolved());
    EXPECT_EQ(counters.KLTCOUNT_IsDLLVersionCompatible(1, 0, 0, 2), 0);
    counters.Unload();
}

TEST_F(BindingTest, LazyFunctionsResolveOnFirstCall) {
    // The process-memory test library offers only two of the 25 names: loading succeeds.
    InstallTestLib("qmspa");
    SpaBinding spa(kFolder);
    spa.Load();
    EXPECT_FALSE(spa.QMSPA_InitializeProcessMemoryAccessSystem.IsResolved());
    ea_rec_reset();
    EXPECT_EQ(spa.QMSPA_InitializeProcessMemoryAccessSystem(0), 0);
    EXPECT_TRUE(spa.QMSPA_InitializeProcessMemoryAccessSystem.IsResolved());
    EXPECT_EQ(ea_rec_count("QMSPA_InitializeProcessMemoryAccessSystem"), 1);
    // A name the library lacks fails on its call with the lookup error.
    EXPECT_EQ(Win32CodeOf([&] { spa.QMSPA_RevertToSelf(); }), 127u);
    spa.Unload();
    EXPECT_FALSE(spa.QMSPA_InitializeProcessMemoryAccessSystem.IsResolved());
}

TEST_F(BindingTest, BindingsOfOneLibraryShareItsLoad) {
    AvsBinding avs(kFolder);
    FssBinding fss(kFolder);
    avs.Load();
    fss.Load();
    EXPECT_EQ(avs.Module(), fss.Module());
    avs.Unload();
    ASSERT_NE(GetModuleHandleA((std::string(kFolder) + "EngineAccess.dll").c_str()), nullptr);
    EXPECT_EQ(fss.FSS_GetLastError(nullptr), 3); // still callable: the layer's null-context code
    fss.Unload();
}

TEST_F(BindingTest, EagerBindings) {
    {
        AsBinding as(kFolder);
        EXPECT_TRUE(as.AS_VFSetConfigInt.IsResolved());
        EXPECT_NE(as.Module(), nullptr);
    }
    // An empty folder loads the layer by bare name from the system folder.
    Copy(testsupport::build_bin_dir() + "/EngineAccess.dll",
         "C:\\Windows\\System32\\EngineAccess.dll");
    Copy(testsupport::build_bin_dir() + "/VRXUTIL.dll", "C:\\Windows\\System32\\VRXUTIL.dll");
    Copy(testsupport::build_bin_dir() + "/VRXALLOC.dll", "C:\\Windows\\System32\\VRXALLOC.dll");
    {
        AsBinding bare("");
        char path[MAX_PATH] = {};
        GetModuleFileNameA(bare.Module(), path, sizeof(path));
        EXPECT_STRCASEEQ(path, "C:\\Windows\\System32\\EngineAccess.dll");
    }
    // The communication loader takes its path whole; its functions resolve on first call.
    EXPECT_EQ(Win32CodeOf([] { ComLoaderBinding none("C:\\Nowhere\\Kltcomdl.dll"); }), 126u);
    ComLoaderBinding loader((std::string(kFolder) + "QuarManager.dll").c_str());
    EXPECT_FALSE(loader.KLTCOM_IniciarConexion.IsResolved());
    EXPECT_EQ(Win32CodeOf([&] { loader.KLTCOM_IniciarConexion(nullptr, "pc", 0); }), 127u);
}

} // namespace
