// The part analyser over the installed engine access layer and analysis libraries, the
// interface-manager and counters stand-ins and the quarantine manager: a part carrying a test
// pattern is found, acted on as configured, counted, described in the notice and notified.
#include "mailstorescan/analyzer.h"
#include "mailstorescan/bindings.h"

#include "common/imbridge_mod.h"
#include "quarantine/element_records.h"
#include "sigfile.h"
#include "test_patterns.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using mailscan::AnalysisSettings;
using mailscan::CAnalizador;
using mailscan::ProgressRecord;

// The analysis functions take pointers as intptr_t; this keeps the casts out of the calls.
intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

using Control = int (*)(int, const char*, long long, char*, unsigned);

// The setup passes 12 as size, which is this struct's size with 4-byte pointers: 4 + 4 + 4.
struct EngineInit {
    uint32_t size;
    const char* identity1;
    const char* identity2;
};

// Copies the bytes, as an offset into a packet need not be aligned for a 32-bit read. The caller
// makes sure that at + 4 lies within the string.
uint32_t U32(const std::string& p, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, p.data() + at, 4);
    return v;
}

// Brings up the installed libraries around each test and hands out analysers, progress records and
// files in a temporary machine root. The analysis context comes first, then its subsystems, the
// counters and the interface manager; the quarantine manager is bound only by a test that asks for
// it.
class MailAnalyzerRoad : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        Put(install_ + "klt.sig", testpatterns::test_sigfile());
        fs::create_directories(root_.host("C:\\Parts"));
        // Loading the library once by hand puts the path and the Windows error in the failure
        // message; the loader call after it yields just a code.
        HMODULE probe = LoadLibraryExA((install_ + "EngineAccess.dll").c_str(), nullptr,
                                       LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(probe, nullptr) << install_ << " " << GetLastError();
        FreeLibrary(probe);
        ASSERT_EQ(CargarEngineAccess(nullptr, install_.c_str(), 0, nullptr), 0);
        // The installation path ends in a backslash, which file names above rely on; the analysis
        // system is given the folder without it.
        std::string folder = install_.substr(0, install_.size() - 1);
        // Static, so that the structure stays valid after SetUp returns, should the library keep
        // the pointer.
        static EngineInit init{12, "mail", "road"};
        context_ =
            reinterpret_cast<void*>(AS_InitializeAnalysisSystem(W(&init), W(folder.c_str()), 0));
        ASSERT_NE(context_, nullptr);
        const intptr_t c = W(context_);
        ASSERT_EQ(AVS_InitializeAntiviralSubsystem(c, 0, 0), 0);
        ASSERT_EQ(FSS_InitializeFileScanningSubsystem(c, 0, 0), 0);
        std::string sig = install_ + "klt.sig";
        MDFS_InitializeMalwareDefinitionFileSubsystem(c, W(sig.c_str()), 1);
        ASSERT_EQ(CargarKltCntrs(0, install_.c_str()), 0);
        KLTCOUNT_Initialize();
        ASSERT_EQ(IMBRIDGE_MOD_Inicializar(nullptr, install_.c_str(), 0, nullptr), 0);
        manager_ = IMBRIDGE_MOD_ImInitializeInterfaceManager();
        ASSERT_NE(manager_, nullptr);
        mailscan::EstablecerManejadorImanager(manager_);
        im_ = reinterpret_cast<Control>(
            GetProcAddress(GetModuleHandleA("IMBRIDGE.DLL"), "IMBRIDGE_TestControl"));
        ASSERT_NE(im_, nullptr);
        im_(0, nullptr, 0, nullptr, 0);
    }
    // Also runs when an ASSERT in SetUp failed, hence the checks on the manager and the context
    // before they are released.
    void TearDown() override {
        if (quarantine_)
            mailbind::MGC_Finalize();
        DescargarQuarManager();
        // The analyser's copy of the manager handle is dropped before the manager itself is
        // terminated, so it never refers to a dead one.
        mailscan::EstablecerManejadorImanager(nullptr);
        if (manager_)
            IMBRIDGE_MOD_ImTerminateInterfaceManager(manager_);
        IMBRIDGE_MOD_Finalizar();
        KLTCOUNT_Finalize();
        DescargarKltCntrs();
        if (context_) {
            // The subsystems were created on the context, so they are freed before it.
            AVS_FreeAntiviralSubsystem(W(context_));
            FSS_FreeFileScanningSubsystem(W(context_));
            MDFS_FreeMalwareDefinitionFileSubsystem(W(context_));
            AS_FreeAnalysisSystem(W(context_));
        }
        DescargarEngineAccess();
    }

    // Binary mode keeps the pattern bytes exact. The temporary stream closes at the end of the
    // statement, so the file is complete before an analyser opens it.
    void Put(const std::string& windows, const std::string& content) {
        std::ofstream(root_.host(windows), std::ios::binary | std::ios::trunc) << content;
    }
    bool Exists(const std::string& windows) { return fs::exists(root_.host(windows)); }
    // A failing ASSERT returns from this helper only, not from the test. The flag is set last, so
    // TearDown finalises the quarantine only after a successful start.
    void BindQuarantine() {
        ASSERT_EQ(CargarQuarManager(0, install_.c_str()), 0);
        ASSERT_EQ(mailbind::MGC_Initialize(3, W("C:\\Quarantine")), 0);
        quarantine_ = true;
    }
    int Packets() { return im_(6, "ImDispatchRequest", 0, nullptr, 0); }
    // The buffer has room to spare for the 7764-byte packets expected below. A length of 0 or less
    // gives an empty string, on which U32 must not be used.
    std::string Packet(int n) {
        std::string buffer(8192, '\0');
        int length = im_(7, "ImDispatchRequest", n, buffer.data(), unsigned(buffer.size()));
        buffer.resize(size_t(length > 0 ? length : 0));
        return buffer;
    }
    uint32_t Counter(uint32_t group, uint32_t item) {
        using Get = int (*)(uint32_t, uint32_t, uint32_t, uint32_t*);
        auto get = reinterpret_cast<Get>(
            GetProcAddress(GetModuleHandleA("KltCntrs.dll"), "KLTCOUNT_GetDailyCounterValue"));
        uint32_t value = 0;
        if (get)
            get(group, item, uint32_t(time(nullptr) / 86400), &value);
        return value;
    }
    // Actions are numbers: in the cases below 2 deletes, 3 quarantines and 4 reports. The analyser
    // borrows the fixture's context, so it must be gone before TearDown; as a local of the test
    // body it is.
    std::unique_ptr<CAnalizador> Analyzer(int kind, int primary, int secondary = 2) {
        auto a = std::make_unique<CAnalizador>(context_, "Mail Shield", "", "");
        a->SetProductKind(kind);
        AnalysisSettings s;
        s.primary = primary;
        s.secondary = secondary;
        a->ConfigurarAnalisis(s);
        a->ConfigurarNotificaciones(1, 0);
        a->InicializarNotificacion();
        mailscan::MessageInfo info;
        std::strcpy(info.subject, "Invoice");
        std::strcpy(info.sender, "a@example.test");
        a->EstablecerDatosMensaje(info);
        return a;
    }
    // Starts with all counters at zero, so that the expected values come from one analysis alone.
    // Store, folder, subject and object are the four parts of the path expected in the packet.
    ProgressRecord Record(const char* object) {
        ProgressRecord r{};
        r.size = sizeof r;
        std::strcpy(r.store, "Personal");
        std::strcpy(r.folder, "Inbox");
        std::strcpy(r.subject, "Invoice");
        std::strcpy(r.object, object);
        return r;
    }

    testsupport::TempRoot root_;
    std::string install_;
    void* context_ = nullptr;
    HANDLE manager_ = nullptr;
    Control im_ = nullptr;
    // True while MGC_Finalize is still owed to the quarantine manager.
    bool quarantine_ = false;
};

// Runs one infected part through five configurations. The cases share a fixture, so each pass sets
// the registry, the recorded packets and the part afresh.
TEST_F(MailAnalyzerRoad, InfectedAttachmentByConfiguredActionAndProductKind) {
    // A result of 1 goes with an action carried out and -10 with one that could not be; done is
    // the action number left in the record, 0 when nothing was done.
    struct Case {
        const char* label;
        int kind, primary;
        bool quarantineKey, bindQuarantine;
        int result;
        uint32_t done;
        bool partLeft;
        const char* notice; // a piece of the notice text, or "" for none
    } cases[] = {
        {"delete", 1, 2, false, false, 1, 2, false, "y ha sido borrado"},
        {"report", 1, 4, false, false, 1, 4, true, ""},
        {"local quarantine", 1, 3, true, false, 1, 3, false, "movido al área de cuarentena"},
        {"local quarantine without its folder", 1, 3, false, false, -10, 0, true, ""},
        {"quarantine manager unbound", 2, 3, false, false, -10, 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.quarantineKey) {
            fs::create_directories(root_.host("C:\\Clinic"));
            testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Qimra Virus Clinic", "Quarantine",
                                "C:\\Clinic");
        } else {
            // The key outlives the case that wrote it, and "local quarantine without its folder"
            // runs right after such a case, so it has to be removed here. If the parent key does
            // not open, there is nothing to delete.
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software", 0, KEY_ALL_ACCESS,
                              &key) == ERROR_SUCCESS) {
                RegDeleteKeyA(key, "Qimra Virus Clinic");
                RegCloseKey(key);
            }
        }
        im_(0, nullptr, 0, nullptr, 0);
        Put("C:\\Parts\\bill.com", testpatterns::test_file());
        auto a = Analyzer(c.kind, c.primary);
        ProgressRecord r = Record("bill.com");
        // Starts as true, so that the check after the call proves the analyser wrote it.
        bool cancelled = true;
        EXPECT_EQ(a->AnalizarFichero("C:\\Parts\\bill.com", 0, &r, 1, &cancelled), c.result);
        EXPECT_FALSE(cancelled);
        // The unary plus turns the field into a plain value: the test macro then binds no
        // reference to the record's field, and narrow integers print as numbers.
        EXPECT_EQ(+r.actionDone, c.done);
        EXPECT_EQ(+r.infected, 1);
        EXPECT_EQ(+r.analysed, 1u);
        EXPECT_EQ(+r.detections, 1u);
        EXPECT_EQ(+r.deleted, c.done == 2 ? 1u : 0u);
        EXPECT_EQ(+r.quarantined, c.done == 3 ? 1u : 0u);
        EXPECT_STREQ(r.malwareName, testpatterns::kNameTestFile);
        EXPECT_EQ(+r.malwareType, 0u);
        EXPECT_EQ(Exists("C:\\Parts\\bill.com"), c.partLeft);
        // One packet for the part itself.
        ASSERT_EQ(Packets(), 1);
        std::string p = Packet(0);
        EXPECT_EQ(p.size(), 7764u);
        // A case whose action failed expects the code for 0, not the one for the configured
        // action, so the packet must tell what really happened.
        EXPECT_EQ(U32(p, 388), mailscan::CodigoAccion(int(c.done), 0));
        EXPECT_EQ(std::string(p.c_str() + 116), testpatterns::kNameTestFile);
        // The four names set by Record, joined with backslashes.
        EXPECT_EQ(std::string(p.c_str() + 1232), "Personal\\Inbox\\Invoice\\bill.com");
        if (c.quarantineKey) {
            int containers = 0;
            for (const auto& e : fs::directory_iterator(root_.host("C:\\Clinic"))) {
                ++containers;
                std::ifstream in(e.path(), std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)), {});
                // A container is 869 bytes of header followed by the part unchanged. This has to
                // be an ASSERT, as the reads below would otherwise run past a short file; the
                // furthest number ends at 558 + 4 = 562.
                ASSERT_EQ(bytes.size(), 869u + testpatterns::test_file().size());
                EXPECT_EQ(U32(bytes, 0), 0xBB01u);
                EXPECT_EQ(U32(bytes, 558), 0x80000000u);
                // The header holds the same text in two places, 298 - 38 = 260 bytes apart.
                EXPECT_EQ(std::string(bytes.c_str() + 38), std::string(bytes.c_str() + 298));
                EXPECT_EQ(bytes.substr(869), testpatterns::test_file());
            }
            EXPECT_EQ(containers, 1);
            // Cleared away so that a later case cannot succeed with this folder.
            fs::remove_all(root_.host("C:\\Clinic"));
        }
    }
}

// Same settings as the passing "local quarantine" case; the one difference is a copy that fails,
// so the result of -10 and the empty folder come from that failure.
TEST_F(MailAnalyzerRoad, LocalContainerThatFailsLeavesThePart) {
    fs::create_directories(root_.host("C:\\Clinic"));
    testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Qimra Virus Clinic", "Quarantine",
                        "C:\\Clinic");
    // GetModuleHandleA finds only modules already loaded, so this relies on SetUp having brought
    // the library in.
    auto vfs = reinterpret_cast<Control>(
        GetProcAddress(GetModuleHandleA("vrxvfs.dll"), "vrxvfs_TestControl"));
    ASSERT_NE(vfs, nullptr);
    vfs(1, "VFSCopy", 1, nullptr, 0); // the copy into the container fails
    Put("C:\\Parts\\bill.com", testpatterns::test_file());
    auto a = Analyzer(1, 3);
    ProgressRecord r = Record("bill.com");
    bool cancelled = false;
    EXPECT_EQ(a->AnalizarFichero("C:\\Parts\\bill.com", 0, &r, 1, &cancelled), -10);
    EXPECT_EQ(+r.actionDone, 0u);
    EXPECT_TRUE(Exists("C:\\Parts\\bill.com")) << "the part stays";
    EXPECT_TRUE(fs::is_empty(root_.host("C:\\Clinic"))) << "no partial container is kept";
}

// Kind 2 with action 3 gives -10 in the case table, where no quarantine manager is bound. Here it
// is bound first, and the same settings succeed.
TEST_F(MailAnalyzerRoad, QuarantineManagerKeepsThePartBeforeItGoes) {
    BindQuarantine();
    Put("C:\\Parts\\bill.com", testpatterns::test_file());
    auto a = Analyzer(2, 3);
    ProgressRecord r = Record("bill.com");
    bool cancelled = false;
    ASSERT_EQ(a->AnalizarFichero("C:\\Parts\\bill.com", 0, &r, 1, &cancelled), 1);
    EXPECT_EQ(+r.actionDone, 3u);
    EXPECT_EQ(+r.quarantined, 1u);
    EXPECT_FALSE(Exists("C:\\Parts\\bill.com"));
    std::string p = Packet(0);
    // The 1 at 6900 is followed by the 16-byte identifier of the element at 6904, which is used
    // below to open that very element.
    EXPECT_EQ(U32(p, 6900), 1u);
    UUID id{};
    std::memcpy(&id, p.data() + 6904, 16);
    // The element the notification names holds the part and its detection.
    HMODULE q = GetModuleHandleA("QUARMANAGER.dll");
    ASSERT_NE(q, nullptr);
    auto open = reinterpret_cast<void* (*)(const UUID*)>(GetProcAddress(q, "MGC_QE_Open"));
    auto summary = reinterpret_cast<int (*)(void*, QELEMENT_SUMMARY_INFO*)>(
        GetProcAddress(q, "MGC_QE_GetSummaryInfo"));
    ASSERT_TRUE(open && summary);
    void* element = open(&id);
    ASSERT_NE(element, nullptr);
    static QELEMENT_SUMMARY_INFO info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    ASSERT_EQ(summary(element, &info), 0);
    // Larger than the part alone, because the element stores more than the raw bytes.
    EXPECT_GT(info.element_size, testpatterns::test_file().size());
    EXPECT_NE(std::string(info.file_name).find("bill.com"), std::string::npos) << info.file_name;
    // Closed here, while the manager is still running; it is finalised further down.
    mailbind::MGC_QE_Close(W(element));

    // With the quarantine refusing the element the part stays and nothing counts as done.
    Put("C:\\Parts\\bill.com", testpatterns::test_file());
    im_(0, nullptr, 0, nullptr, 0);
    mailbind::MGC_Finalize(); // no manager: no element can be created
    // Tells TearDown that the manager has already been finalised, so it does not do it a second
    // time.
    quarantine_ = false;
    // A new record, since the first one already carries a quarantined count of 1. The analyser is
    // reused as it is.
    ProgressRecord f = Record("bill.com");
    EXPECT_EQ(a->AnalizarFichero("C:\\Parts\\bill.com", 0, &f, 1, &cancelled), -10);
    EXPECT_EQ(+f.actionDone, 0u);
    EXPECT_EQ(+f.deleted, 0u);
    EXPECT_TRUE(Exists("C:\\Parts\\bill.com"));
}

TEST_F(MailAnalyzerRoad, ZipWithAnInfectedMemberGetsTheContainerAction) {
    // The engine stand-in also finds a stored member when it judges the archive whole; that
    // judgement fails here, so that it is the member walk that finds the member.
    Put("C:\\Parts\\docs.zip", testpatterns::zip_store("inner/a.com", testpatterns::test_file()));
    auto avs = reinterpret_cast<Control>(
        GetProcAddress(GetModuleHandleA("vrxavs.dll"), "vrxavs_TestControl"));
    ASSERT_NE(avs, nullptr);
    // Arms a single failure. Judging the archive as a whole uses it up, and the detection on the
    // member then works as usual.
    avs(1, "AVSDetectVirus", 1, nullptr, 0);
    auto a = Analyzer(1, 2);
    ProgressRecord r = Record("docs.zip");
    bool cancelled = false;
    // Here -10 does not mean that the archive stayed: the member could not be changed, yet the
    // container is deleted and actionDone is 2.
    EXPECT_EQ(a->AnalizarFichero("C:\\Parts\\docs.zip", 0, &r, 1, &cancelled), -10)
        << r.malwareName << " " << r.object;
    EXPECT_FALSE(Exists("C:\\Parts\\docs.zip")) << "the container goes";
    EXPECT_EQ(+r.actionDone, 2u);
    EXPECT_EQ(+r.analysed, 1u) << "the member; the archive's failed judgement does not count";
    EXPECT_EQ(+r.deleted, 1u);
    // The member could not be changed: one packet (not processable, 7 -> 6) for it and one
    // for the container's deletion.
    ASSERT_EQ(Packets(), 2);
    // The order counts: the member's packet comes first with code 6, the container's second with
    // code 3.
    EXPECT_EQ(U32(Packet(0), 388), 6u);
    EXPECT_EQ(U32(Packet(0), 6624), 1u);
    EXPECT_EQ(U32(Packet(1), 388), 3u);
    EXPECT_EQ(U32(Packet(1), 972), 2u);
    EXPECT_NE(a->Notice().find("y ha sido borrado"), std::string::npos) << a->Notice();
}

// The records one analysis library kept for an export, oldest first.
std::vector<std::string> Records(const char* library, const char* name) {
    std::string base(library);
    // The control export is named after the library: "vrxavs.dll" is cut at the dot and becomes
    // "vrxavs_TestControl".
    auto control = reinterpret_cast<Control>(GetProcAddress(
        GetModuleHandleA(library), (base.substr(0, base.find('.')) + "_TestControl").c_str()));
    std::vector<std::string> out;
    // A library that is not loaded, or has no such export, gives an empty list, which then fails
    // the caller's comparison.
    if (!control)
        return out;
    int n = control(6, name, 0, nullptr, 0);
    for (int i = 0; i < n; ++i) {
        char text[256] = {};
        control(7, name, i, text, sizeof text);
        out.push_back(text);
    }
    return out;
}

// Compares whole lists of "option value" records, so an option that is missing, added or sent in
// another order fails the test.
TEST_F(MailAnalyzerRoad, EngineOptionsInTheirOrder) {
    auto avs = reinterpret_cast<Control>(
        GetProcAddress(GetModuleHandleA("vrxavs.dll"), "vrxavs_TestControl"));
    auto fss = reinterpret_cast<Control>(
        GetProcAddress(GetModuleHandleA("vrxfss.dll"), "vrxfss_TestControl"));
    ASSERT_TRUE(avs && fss);
    // Both libraries are cleared, so that calls made during SetUp do not appear in the lists.
    avs(0, nullptr, 0, nullptr, 0);
    fss(0, nullptr, 0, nullptr, 0);
    // Built directly, as the helper would configure other settings and start notifications that
    // this test does not need.
    CAnalizador a(context_, "Mail Shield", "", "");
    a.SetProductKind(2);
    AnalysisSettings s;
    s.detect.jokes = true;
    s.detect.spyware = true;
    s.heuristics = true;
    s.heuristicLevel = 2;
    s.officeCompressed = true;
    a.ConfigurarAnalisis(s);
    mailscan::EngineSetup e;
    // The list stays filled for both runs; "9 1" and "1003 1" still vanish from the second,
    // because heuristics are off there.
    e.heuristicExceptions = {"Heur.Allowed"};
    a.ConfigureASSystem(e);
    // Malware classes, heuristics on and level 2, then the exception list of kind 2.
    EXPECT_EQ(
        Records("vrxavs.dll", "AVSSetConfigInt"),
        (std::vector<std::string>{"37 1", "39 0", "38 0", "40 1", "41 0", "42 1", "1015 1", "14 1",
                                  "1016 1", "18 1", "17 1", "20 1", "9 1", "1003 1"}));
    EXPECT_EQ(Records("vrxfss.dll", "FSSSetConfigInt"),
              (std::vector<std::string>{"1 1", "9 1", "6 1"}));

    // Cleared again, so the second list holds only the calls made with heuristics off. The first
    // six records stay the same, six options go from 1 to 0, and "14" now precedes "1015", and
    // "18" precedes "1016".
    avs(0, nullptr, 0, nullptr, 0);
    s.heuristics = false;
    a.ConfigurarAnalisis(s);
    a.ConfigureASSystem(e);
    EXPECT_EQ(Records("vrxavs.dll", "AVSSetConfigInt"),
              (std::vector<std::string>{"37 1", "39 0", "38 0", "40 1", "41 0", "42 1", "14 0",
                                        "1015 0", "18 0", "1016 0", "17 0", "20 0"}));
}

// A clean part, a failed detection and a part that cannot be opened must be told apart: the first
// two return 0, the third throws.
TEST_F(MailAnalyzerRoad, CleanPartAndEngineFailure) {
    Put("C:\\Parts\\note.txt", "nothing to see here");
    auto a = Analyzer(1, 2);
    ProgressRecord r = Record("note.txt");
    bool cancelled = false;
    EXPECT_EQ(a->AnalizarFichero("C:\\Parts\\note.txt", 0, &r, 1, &cancelled), 0);
    EXPECT_EQ(+r.analysed, 1u);
    EXPECT_EQ(+r.infected, 0);
    EXPECT_FALSE(a->EngineFailed());
    EXPECT_EQ(Packets(), 0);

    // The antiviral library fails the next detection: the object is not taken for clean.
    auto avs = reinterpret_cast<Control>(
        GetProcAddress(GetModuleHandleA("vrxavs.dll"), "vrxavs_TestControl"));
    ASSERT_NE(avs, nullptr);
    // Fails one detection, the one for the infected part analysed next.
    avs(1, "AVSDetectVirus", 1, nullptr, 0);
    Put("C:\\Parts\\bill.com", testpatterns::test_file());
    ProgressRecord f = Record("bill.com");
    // The return value is 0 just as for the clean part above, even though the file carries the
    // pattern. Only EngineFailed() and the analysed count of 0 show that no verdict was reached,
    // so callers must look beyond the result.
    EXPECT_EQ(a->AnalizarFichero("C:\\Parts\\bill.com", 0, &f, 1, &cancelled), 0);
    EXPECT_TRUE(a->EngineFailed());
    EXPECT_EQ(+f.analysed, 0u) << "the failed object is not counted as analysed";
    EXPECT_TRUE(Exists("C:\\Parts\\bill.com"));

    // A part that cannot be opened raises the analyser error.
    EXPECT_THROW(a->AnalizarFichero("C:\\Parts\\missing.bin", 0, &f, 1, &cancelled),
                 mailscan::AnalyzerError);
}

} // namespace
