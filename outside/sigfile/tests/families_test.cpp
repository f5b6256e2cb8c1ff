// Every analysis stand-in loads by its file name and offers every name the engine access
// layer resolves; the families that find nothing answer as their callers expect and record
// their calls.
#include "test_patterns.h"
#include "standin_fixture.h"
#include "vfile.h"

#include <sstream>

namespace {

// Checks the exports of the libraries in kLibraries and the way some of them answer calls. The
// first test loads every library by name and resolves each listed export; the others bind a few
// exports to typed function pointers, call them, and compare the return codes and the recorded
// calls with what is expected. Pointers got from a library are usable only while it is loaded, so
// a test that covers several libraries finishes with one and frees it before it opens the next.
struct Library {
    const char* file; // without ".dll"
    size_t count;
    const char* names; // separated by spaces
};

// Adjacent literals are joined without a separator, so each line of names but the last needs its
// trailing space. A lost one would merge two names into one that does not resolve, and the count
// would come out one short.
const Library kLibraries[] = {
    {"vrxads", 8,
     "ADSInitializeAnomalyDetectionSystem ADSFreeAnomalyDetectionSystem ADSUpdateSystem "
     "ADSSetConfigInt ADSSetConfigString ADSGetConfigPtr ADSDetectAnomaly ADSURLCheck"},
    {"vrxavs", 12,
     "AVSInitializeAntiviralSubsystem AVSFreeAntiviralSubsystem AVSSetConfigInt AVSGetConfigInt "
     "AVSSetConfigString AVSGetConfigString AVSUpdateSystem AVSDetectVirus AVSDisinfectVirus "
     "AVSDetectAndDisinfectAll AVSDetectVirusMemory AVSGetLastError"},
    {"vrxmdfs", 10,
     "MDFSInitializeMalwareDefinitionFileSystem MDFSFreeMalwareDefinitionFileSystem MDFSGetInfoInt "
     "MDFSGetInfoString MDFSSetInfoInt MDFSSetInfoString MDFSSetConfigInt MDFSSetConfigString "
     "MDFSGetLastError MDFSUpdateSignatureFile"},
    {"vrxmfs", 15,
     "MFSInitializeMsgFilteringSystem MFSFreeMsgFilteringSystem MFSUpdateSubsystem MFSSetConfigInt "
     "MFSSetConfigString MFSGetConfigInt MFSGetInfoInt MFSGetLastError MFSClassifyMsgAs "
     "MFSDetectMaliciousMsg MFSDetectSuspiciousMsg MFSFilterMsgContentFirst "
     "MFSFilterMsgContentNext MFSFilterMsgContentClose MFSFilterMsgContentFull"},
    {"vrxfss", 43,
     "FSSArchiveAddFile FSSArchiveClose FSSArchiveCreate FSSArchiveOptions FSSFindCloseADS "
     "FSSFindCloseDir FSSFindCloseHTML FSSFindCloseMIME FSSFindCloseMM7 FSSFindCloseMMS "
     "FSSFindClosePacked FSSFindCloseScan FSSFindFirstADS FSSFindFirstDir FSSFindFirstHTML "
     "FSSFindFirstMIME FSSFindFirstMM7 FSSFindFirstMMS FSSFindFirstPacked FSSFindFirstScan "
     "FSSFindNextADS FSSFindNextDir FSSFindNextHTML FSSFindNextMIME FSSFindNextMM7 FSSFindNextMMS "
     "FSSFindNextPacked FSSFindNextScan FSSFreeFileScanningSubsystem FSSGetInfoInt "
     "FSSGetInfoString FSSGetLastError FSSInitializeFileScanningSubsystem FSSMIMEContentReplace "
     "FSSMIMEInsertAlert FSSMIMEInsertAlertEx FSSMIMERead FSSMIMEReplace FSSMMSContentReplace "
     "FSSMMSInsertAlertEx FSSMMSRead FSSSetConfigInt FSSSetConfigString"},
    {"vrxudna", 6,
     "UDNAInitializeUdnaSystem UDNAFreeUdnaSystem UDNAUpdateSystem UDNASetConfigInt "
     "UDNASetConfigString UDNAVerifyGoodwareFamilies"},
    {"vrxscs", 25,
     "SCSInitializePurgixSystem SCSFreePurgixSystem SCSUpdateSystem SCSSetConfigInt "
     "SCSSetConfigString SCSGetLastError SCSDetectMalwareTrace SCSCompleteMalwareClean "
     "SCSDetectProcessAndRegistryPaths SCSDetectSystemMalwareTraces SCSSetOperationOnReboot "
     "SCSGetRegistryInfo SCSGetSecurityDescriptor SCSStoreRegistryInfo SCSRestoreRegistryInfo "
     "SCSRestoreInit SCSRestore SCSRestoreEnd SCSHiveInitialize SCSHiveFinalize SCSHiveFindFirst "
     "SCSHiveFindNext SCSHiveFindClose SCSHiveGetInfoInt SCSHiveGetInfoString"},
    {"vrxmas", 8,
     "MASInitializeMalwareAdministrationSystem MASFreeMalwareAdministrationSystem MASGetLastError "
     "MASOpenReport MASCloseReport MASAddToReport MASGetNextReportElementInfo "
     "MASGetNextReportElement"},
    {"vrxsv", 5, "SVInitialize SVFinalize SVSaveFile SVSetConfig SVGetLastError"},
    {"vrxvfs", 23,
     "VFSInitializeVirtualFileSystem VFSFreeVirtualFileSystem VFSUpdateSystem VFSOpen VFSClose "
     "VFSCopy VFSMove VFSDelete VFSRename VFSFilelength VFSSeek VFSTell VFSRead VFSWrite VFSChsize "
     "VFSGetInfoInt VFSSetInfoInt VFSGetInfoString VFSSetInfoString VFSSetConfigInt "
     "VFSSetConfigString VFSGetLastError VFSStripConfidentialInformation"},
};

class FamiliesTest : public testpatterns::StandinTest {
protected:
    // One stem gives both names: "vrxscs" becomes "vrxscs.dll" and "vrxscs_TestControl".
    void open(const std::string& lib) { load(lib + ".dll", lib + "_TestControl"); }
};

TEST_F(FamiliesTest, EveryLibraryOffersEveryNameTheLayerResolves) {
    for (const Library& l : kLibraries) {
        // Adds the library's name to failures below, which otherwise would show only the export,
        // or for the count nothing but two numbers.
        SCOPED_TRACE(l.file);
        open(l.file);
        std::istringstream in(l.names);
        std::string name;
        size_t n = 0;
        while (in >> name) {
            EXPECT_NE(GetProcAddress(lib_, name.c_str()), nullptr) << name;
            ++n;
        }
        EXPECT_EQ(n, l.count);
        // An unknown name has to give null, or the non-null results above would prove nothing.
        EXPECT_EQ(GetProcAddress(lib_, "NoSuchExport"), nullptr);
        FreeLibrary(lib_);
        // Cleared so that the fixture's member does not keep a handle that was just released.
        lib_ = nullptr;
    }
}

TEST_F(FamiliesTest, RecordingFamiliesAnswerAndRecord) {
    open("vrxscs");
    // The function types are written out by hand, and nothing here compares them with the
    // library's own declarations. A change to an export's parameters has to be repeated in its
    // bind call.
    auto init = bind<void* (*)(void*, int)>("SCSInitializePurgixSystem");
    auto free_h = bind<int (*)(void*)>("SCSFreePurgixSystem");
    auto update = bind<int (*)(void*, void*, int)>("SCSUpdateSystem");
    auto set_text = bind<int (*)(void*, int, const char*, int)>("SCSSetConfigString");
    auto trace = bind<int (*)(void*, void*, void*)>("SCSDetectMalwareTrace");
    auto restore = bind<void* (*)(void*, void*, void*)>("SCSRestoreInit");
    auto descriptor =
        bind<int (*)(void*, int, void*, void*, void*, int, int)>("SCSGetSecurityDescriptor");
    auto last_error = bind<int (*)(void*)>("SCSGetLastError");
    void* h = init(nullptr, 3);
    ASSERT_NE(h, nullptr);
    // The record holds the arguments as text: the null first argument, then the 3.
    EXPECT_EQ(record("SCSInitializePurgixSystem", 0), "(nil) 3");
    EXPECT_EQ(set_text(h, 20, "C:\\Sig\\", 7), 0);
    // Neither the handle nor the trailing length is in the record. The 7 passed above is the
    // length of the path without its terminator.
    EXPECT_EQ(record("SCSSetConfigString", 0), "20 C:\\Sig\\");
    std::string sig = testpatterns::test_sigfile();
    auto f = vrx::open_memory(sig.data(), sig.size());
    EXPECT_EQ(update(h, f.get(), 0), 0);
    // The last argument comes first, then the length of the virtual file, which shows that the
    // library reached the file behind the pointer.
    EXPECT_EQ(record("SCSUpdateSystem", 0), "0 " + std::to_string(sig.size()));
    // The handle is still good here, so the 3 comes from the null file alone.
    EXPECT_EQ(update(h, nullptr, 0), 3);
    int result = 7;
    EXPECT_EQ(trace(h, f.get(), &result), 148);
    EXPECT_NE(restore(h, nullptr, nullptr), nullptr);
    EXPECT_EQ(descriptor(h, 1, nullptr, nullptr, nullptr, 0, 0), 50);
    // Read directly after the descriptor call, with no call between, so it has to repeat that
    // call's 50.
    EXPECT_EQ(last_error(h), 50);
    // The address of a plain int is not null but was never returned by init. Exports that return a
    // code answer it with 3, and restore, which returns a pointer, answers with null.
    int fake = 0;
    EXPECT_EQ(trace(&fake, f.get(), &result), 3);
    EXPECT_EQ(restore(&fake, nullptr, nullptr), nullptr);
    control(STANDIN_FAIL_NEXT, "SCSUpdateSystem", 1);
    // The arguments are those that gave 0 before; only the failure armed on the line above turns
    // the answer into 1, the value passed with it.
    EXPECT_EQ(update(h, f.get(), 0), 1);
    // The good call, the one with a null file and the one made to fail are all counted.
    EXPECT_EQ(control(STANDIN_CALL_COUNT, "SCSUpdateSystem"), 3);
    EXPECT_EQ(free_h(h), 0);
    // A handle that has been freed is refused like one that never existed.
    EXPECT_EQ(free_h(h), 3);
}

TEST_F(FamiliesTest, ReportsGoodwareAndMessagesFindNothing) {
    open("vrxmas");
    auto init = bind<void* (*)(int)>("MASInitializeMalwareAdministrationSystem");
    auto open_report = bind<int (*)(void*, const char*, int, void**)>("MASOpenReport");
    auto next = bind<int (*)(void*, void*, void*)>("MASGetNextReportElement");
    void* h = init(0);
    void* report = nullptr;
    ASSERT_EQ(open_report(h, "C:\\Reports\\r1", 1, &report), 0);
    EXPECT_NE(report, nullptr);
    // report still holds the pointer from the call above, so only the return code is checked for
    // the null path.
    EXPECT_EQ(open_report(h, nullptr, 1, &report), 3);
    EXPECT_EQ(next(h, report, nullptr), 3);
    FreeLibrary(lib_);

    // The names bound below come from the new library; init, open_report and next point into the
    // freed one and must not be called again.
    open("vrxmfs");
    auto minit = bind<void* (*)(int)>("MFSInitializeMsgFilteringSystem");
    auto detect = bind<int (*)(void*, void*, void*)>("MFSDetectMaliciousMsg");
    auto set_int = bind<int (*)(void*, int, int)>("MFSSetConfigInt");
    auto get_int = bind<int (*)(void*, int, int*)>("MFSGetConfigInt");
    void* m = minit(5);
    // Starts at 9 so that the 0 checked below must have been written by detect. The return code
    // alone would not show that.
    int verdict = 9;
    EXPECT_EQ(detect(m, nullptr, &verdict), 0);
    EXPECT_EQ(verdict, 0);
    EXPECT_EQ(set_int(m, 5, 1), 0);
    int v = 0;
    // v starts at 0, so the 1 can only be the setting stored just before.
    EXPECT_EQ(get_int(m, 5, &v), 0);
    EXPECT_EQ(v, 1);
    FreeLibrary(lib_);

    open("vrxudna");
    auto uinit = bind<void* (*)(int)>("UDNAInitializeUdnaSystem");
    auto uupdate = bind<int (*)(void*, void*, int)>("UDNAUpdateSystem");
    void* u = uinit(1);
    std::string sig = testpatterns::test_sigfile();
    auto f = vrx::open_memory(sig.data(), sig.size());
    EXPECT_EQ(uupdate(u, f.get(), 1), 0);
    // Same form as the SCSUpdateSystem record: the last argument, here 1, then the file's length.
    EXPECT_EQ(record("UDNAUpdateSystem", 0), "1 " + std::to_string(sig.size()));
    FreeLibrary(lib_);
    lib_ = nullptr;
}

TEST_F(FamiliesTest, SampleSaverKeepsACopy) {
    open("vrxsv");
    auto init = bind<int (*)(void**)>("SVInitialize");
    auto save = bind<int (*)(void*, void*)>("SVSaveFile");
    auto config = bind<int (*)(void*, int, const char*)>("SVSetConfig");
    auto fin = bind<int (*)(void*)>("SVFinalize");
    void* h = nullptr;
    // Here the handle comes back through a pointer and the return value is a status, unlike the
    // init functions bound in the tests above.
    ASSERT_EQ(init(&h), 0);
    ASSERT_EQ(config(h, 1, "C:\\Samples\\Kept"), 0);
    auto f = vrx::open_memory("sample bytes", 12);
    ASSERT_EQ(save(h, f.get()), 0);
    std::string rec = record("SVSaveFile", 0);
    // The record ends with the place of the copy after an arrow; the 3 skips the characters of "->
    // ".
    std::string path = rec.substr(rec.find("-> ") + 3);
    std::string host;
    // The recorded path is a Windows one, so it is turned into a host path before the standard
    // stream can open it.
    ASSERT_TRUE(winlayer::host_path(path, host));
    std::ifstream in(host, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "sample bytes");
    EXPECT_EQ(save(h, nullptr), 3);
    EXPECT_EQ(fin(h), 0);
    // f is still open and was accepted before, so the 3 is due to the finalized handle.
    EXPECT_EQ(save(h, f.get()), 3);
}

} // namespace
