// The companion bindings over recording libraries: load results by library, variant and
// folder; every forwarder passing its arguments and result through; the values while unbound;
// the library's own exports; the install-folder digest.
#include "mailstorescan/bindings.h"

#include "platform/win32.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::string kFolder = "C:\\Program Files\\Qimra\\";

// The loaders return no handle, so what is bound is state of the whole process; the fixture
// therefore unloads all eight libraries after a test. Windows paths are mapped by root.host into a
// temporary root, which is a member and so outlives TearDown.
class MailBindings : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root.host(kFolder)); }
    // The table test also calls this by hand after a row, and the framework then runs it once
    // more, so the unloads have to do no harm when nothing is bound.
    void TearDown() override {
        DescargarEngineAccess();
        DescargarKltCntrs();
        DescargarKltExCfg();
        DescargarKltExCom();
        // This binding counts its loads and one unload drops one reference, so a test that loaded
        // it twice needs the loop to get back to zero.
        while (KltExReferences())
            DescargarKltEx();
        DescargarPlgClin();
        DescargarVrxMbldr();
        DescargarQuarManager();
        DescargarDetector();
    }
    // Copies tests-bin/testlibs/mail/<variant>/<file> into the install folder.
    void Install(const std::string& variant, const std::string& file) {
        // The recording library is copied under the file name the loader looks for in the folder.
        // Overwriting lets a test put another variant over one already there.
        std::filesystem::copy_file(
            testsupport::tests_bin_dir() + "/testlibs/mail/" + variant + "/" + file,
            root.host(kFolder + file), std::filesystem::copy_options::overwrite_existing);
    }
    // The last call the recording library `file` saw.
    std::string LastCall(const char* file) {
        // GetModuleHandleA finds a module that is already loaded and takes no reference, so asking
        // for the last call does not keep the library in memory after its unload.
        HMODULE module = GetModuleHandleA(file);
        if (!module)
            return "(not loaded)";
        // The library must export Recording_Last, since the pointer is called without a check. The
        // 256 bytes bound the record that can be compared.
        auto last =
            reinterpret_cast<int (*)(char*, unsigned)>(GetProcAddress(module, "Recording_Last"));
        char text[256] = "";
        last(text, sizeof text);
        return text;
    }

    testsupport::TempRoot root;
};

// One row of the table: the variant to install, the load, then one call through a forwarder. A
// bound recording library answers 100 plus the sum of its arguments, so AS_VFSeek(1, 2, 3, 4)
// gives 110.
struct LoadCase {
    const char* variant; // nullptr: no library in the folder
    const char* file;
    std::function<int()> load;
    std::function<intptr_t()> probe; // one thunk, called after the load
    // The loaders answer 0 when the library is bound and 1 when it is refused.
    int loadResult;
    intptr_t probeResult;
    // Left null when the probe is expected to reach no library, which can happen after a
    // successful load too, as in the engine_no_sv row.
    const char* record; // last record after the probe when bound
};

// Two engine rows show the difference between required and optional functions. With engine_no_seek
// the load answers 1 and AS_VFOpen gives 0 instead of 110, so a refused load leaves the other
// functions unbound as well. With engine_no_sv the load answers 0 and SV_SaveFile gives its fixed
// 1, not the 111 of a bound call.
TEST_F(MailBindings, LoadResultsAndThunkValuesByLibraryAndVariant) {
    const char* f = "C:\\Program Files\\Qimra\\";
    // Some forwarders add an argument of their own: KLTCOUNT_GetStatus(9) is recorded as "9 4" and
    // so answers 113. The folder is given with a final backslash, without one, and for two
    // libraries as the full path of the file; the rows expect these forms to load alike.
    const std::vector<LoadCase> cases = {
        {nullptr, "EngineAccess.dll", [&] { return CargarEngineAccess(nullptr, f, 0, nullptr); },
         [] { return AS_VFSeek(1, 2, 3, 4); }, 1, 1, nullptr},
        {"engine", "EngineAccess.dll", [&] { return CargarEngineAccess(nullptr, f, 0, nullptr); },
         [] { return AS_VFSeek(1, 2, 3, 4); }, 0, 110, "AS_VFSeek 1 2 3 4"},
        {"engine_no_seek", "EngineAccess.dll",
         [&] { return CargarEngineAccess(nullptr, f, 0, nullptr); },
         [] { return AS_VFOpen(1, 2, 3, 4); }, 1, 0, nullptr},
        {"engine_no_sv", "EngineAccess.dll",
         [&] { return CargarEngineAccess(nullptr, f, 0, nullptr); },
         [] { return SV_SaveFile(5, 6); }, 0, 1, nullptr},
        {nullptr, "KltCntrs.dll", [&] { return CargarKltCntrs(0, f); },
         [] { return KLTCOUNT_IncrCounter(2, 3); }, 1, 1, nullptr},
        {"counters", "KltCntrs.dll", [&] { return CargarKltCntrs(0, f); },
         [] { return KLTCOUNT_GetStatus(9); }, 0, 113, "KLTCOUNT_GetStatus 9 4"},
        {"counters_no_incr", "KltCntrs.dll", [&] { return CargarKltCntrs(0, f); },
         [] { return KLTCOUNT_Initialize(); }, 1, 1, nullptr},
        {"counters", "KltCntrs.dll", [] { return CargarKltCntrs(0, nullptr); },
         [] { return KLTCOUNT_Finalize(); }, 1, 1, nullptr},
        {"mailapi", "Kltexcom.dll", [&] { return CargarKltExCom(0, f, 0); },
         [] { return _Ex_EnviarMensaje(1, 2, 3, 4, 5, 6); }, 0, 121,
         "_Ex_EnviarMensaje 1 2 3 4 5 6"},
        {"mailapi_no_free", "Kltexcom.dll", [&] { return CargarKltExCom(0, f, 0); },
         [] { return _Ex_Alloc(64); }, 1, 0, nullptr},
        {"plug", "MailStorePlug.DLL", [&] { return CargarKltEx(0, f, true); },
         [] { return mailbind::KLTEX_AddToWhiteList(7, 8); }, 0, 115, "KLTEX_AddToWhiteList 7 8"},
        {"plug_no_splash", "MailStorePlug.DLL", [&] { return CargarKltEx(0, f, true); },
         [] { return mailbind::KLTEX_IniciarAnalisis(1); }, 1, 0, nullptr},
        {"aurexch", "AUREXCH.DLL", [&] { return CargarKltEx(0, f, false); },
         [] { return mailbind::KLTEX_MostrarSplash(3); }, 0, 103, "KLTEX_MostrarSplash 3"},
        {"plug", "MailStorePlug.DLL", [&] { return CargarKltEx(0, f, false); },
         [] { return mailbind::KLTEX_MostrarSplash(3); }, 1, 0, nullptr},
        {"excfg", "KLTEXCFG.DLL", [&] { return CargarKltExCfg(0, f, 0); },
         [] { return mailbind::KLTEXCFG_Initialize(1, 0); }, 0, 101, "KLTEXCFG_Initialize 1 0"},
        {nullptr, "vrxmbldr.dll", [&] { return CargarVrxMbldr(0, f); },
         [] { return mailbind::MBLDR_CreateMessage(1, 2); }, 1, 0, nullptr},
        {"mbldr", "vrxmbldr.dll", [&] { return CargarVrxMbldr(0, f); },
         [] { return mailbind::MBLDR_GetConfigString(1, 2, 3, 4); }, 0, 110,
         "MBLDR_GetConfigString 1 2 3 4"},
        {"quar", "QUARMANAGER.dll",
         [&] { return CargarQuarManager(0, "C:\\Program Files\\Qimra"); },
         [] { return mailbind::MGC_QE_Save(1, 2, 3); }, 0, 106, "MGC_QE_Save 1 2 3"},
        {"quar_no_save", "QUARMANAGER.dll", [&] { return CargarQuarManager(0, f); },
         [] { return mailbind::MGC_QE_CommitComponent(1); }, 1, -1, nullptr},
        {"quar_no_save", "QUARMANAGER.dll", [&] { return CargarQuarManager(0, f); },
         [] { return mailbind::MGC_QE_Save(1, 2, 3); }, 1, 1, nullptr},
        {"plgclin", "PLGCLIN.DLL", [&] { return CargarPlgClin(nullptr, f, 0); },
         [] { return mailbind::plgClin_FreeObjClin(5); }, 0, 105, "plgClin_FreeObjClin 5"},
        {"plgclin", "PLGCLIN.DLL",
         [&] { return CargarPlgClin(nullptr, "C:\\Program Files\\Qimra\\PLGCLIN.DLL", 0); },
         [] { return mailbind::plgClin_DeleteObjClin(5); }, 0, 105, "plgClin_DeleteObjClin 5"},
        {nullptr, "DetectSend.dll", [&] { return CargarDetector(nullptr, f, 0, nullptr); },
         [] { return DETECTOR_CreateDetector(); }, 1, 0, nullptr},
        {"detector", "DetectSend.dll",
         [&] { return CargarDetector(nullptr, "C:\\Program Files\\Qimra", 0, nullptr); },
         [] { return DETECTOR_SetDestinationSettings(1, 2, 3, 4); }, 0, 110,
         "DETECTOR_SetDestinationSettings 1 2 3 4"},
        {"detector", "DetectSend.dll",
         [&] {
             // The two results are added so that one number covers both loads: the sum is 0 only
             // if the full file path binds and the second load, with a folder that does not exist,
             // answers 0 because the library is already bound.
             return CargarDetector(nullptr, "C:\\Program Files\\Qimra\\DetectSend.dll", 0,
                                   nullptr) +
                    CargarDetector(nullptr, "C:\\Nowhere", 0, nullptr);
         },
         [] { return DETECTOR_GetElementFromFile(1, 2); }, 0, 103,
         "DETECTOR_GetElementFromFile 1 2"},
        {"detector_no_count", "DetectSend.dll",
         [&] { return CargarDetector(nullptr, f, 0, nullptr); },
         [] { return DETECTOR_DestroyDetector(1); }, 1, -1, nullptr},
        {"plgclin_old", "PLGCLIN.DLL", [&] { return CargarPlgClin(nullptr, f, 0); },
         [] { return mailbind::plgClin_FreeObjClin(5); }, 1, 0, nullptr},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(std::string(c.variant ? c.variant : "(missing)") + " " + c.file);
        // The folder is emptied first, or a row with no variant would find the library that an
        // earlier row installed.
        std::filesystem::remove_all(root.host(kFolder));
        std::filesystem::create_directories(root.host(kFolder));
        if (c.variant)
            Install(c.variant, c.file);
        // The load has to come before the probe: the same forwarder answers a fixed value while
        // unbound and the library's value once bound.
        EXPECT_EQ(c.load(), c.loadResult);
        EXPECT_EQ(c.probe(), c.probeResult);
        if (c.record) {
            EXPECT_EQ(LastCall(c.file), c.record);
        }
        // Unloading here, inside the loop, gives the next row an unbound start and frees the file
        // for the next variant.
        TearDown();
        // This holds for refused rows too: a library that was opened but lacked a required
        // function must not stay loaded.
        EXPECT_EQ(GetModuleHandleA(c.file), nullptr) << "unloaded";
    }
}

// The same rows are called twice, first with nothing loaded against the fixed values, then bound
// against the recording library. The order matters, because the first pass needs the unbound
// state.
TEST_F(MailBindings, EngineForwardersPassArgumentsAndResultsAndAnswerFixedValuesUnbound) {
    // The values differ so that a swapped or dropped argument shows in the record; the sum alone
    // would not reveal a swap. The row macro picks them by name, and the casts to void quiet
    // warnings about unused ones.
    const intptr_t a1 = 11, a2 = 12, a3 = 13, a4 = 14, a5 = 15;
    (void)a1, (void)a2, (void)a3, (void)a4, (void)a5;
    struct Row {
        const char* name;
        // The number of arguments, from which the expected record and sum are built.
        int words;
        intptr_t unbound;
        std::function<intptr_t()> call;
    };
    // The rows come from the same macro list that names the forwarders, so the test needs no list
    // of its own. The lambdas capture the argument constants by reference and must not outlive
    // this test.
    const std::vector<Row> rows = {
#define ROW(name, n, unbound, required) {#name, n, unbound, [&] { return name(MAIL_ARGS_##n); }},
        MAIL_ENGINE_ROWS(ROW)
#undef ROW
    };
    // Pins the size of the list, so a forwarder added to or dropped from it has to be acknowledged
    // here.
    ASSERT_EQ(rows.size(), 70u);
    for (const Row& row : rows)
        EXPECT_EQ(row.call(), row.unbound) << row.name << " unbound";

    Install("engine", "EngineAccess.dll");
    // Folder without its trailing backslash: the separator is added.
    ASSERT_EQ(CargarEngineAccess(nullptr, "C:\\Program Files\\Qimra", 0, nullptr), 0);
    // A second load answers 0 without needing the folder it is given, since the first binding
    // stays in place.
    EXPECT_EQ(CargarEngineAccess(nullptr, "C:\\Nowhere\\", 0, nullptr), 0) << "already bound";
    // For a row of three arguments the record must read as the name followed by " 11 12 13", and
    // the result must be 100 + 11 + 12 + 13 = 136.
    for (const Row& row : rows) {
        std::string expected = row.name;
        intptr_t sum = 100;
        for (int i = 0; i < row.words; ++i) {
            expected += " " + std::to_string(11 + i);
            sum += 11 + i;
        }
        EXPECT_EQ(row.call(), sum) << row.name;
        EXPECT_EQ(LastCall("EngineAccess.dll"), expected);
    }
}

// Follows the state value through its three stages: 0 before a load, -1 after a failed one, and
// something else once bound. A failure must not block a later attempt.
TEST_F(MailBindings, MailApiForwardersAndARetryAfterAFailedLoad) {
    const intptr_t a1 = 21, a2 = 22, a3 = 23, a4 = 24, a5 = 25, a6 = 26;
    (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6;
    // When another test ran earlier in this process, its unload must have put the state back to 0
    // for this to hold.
    EXPECT_EQ(KltExComState(), 0);
    EXPECT_EQ(CargarKltExCom(0, kFolder.c_str(), 0), 1);
    EXPECT_EQ(KltExComState(), -1) << "failed attempt remembered";
    EXPECT_EQ(_Ex_AbrirSesion(1, 2, 3, 4, 5), 0) << "unbound: nothing called";

    Install("mailapi", "Kltexcom.dll");
    ASSERT_EQ(CargarKltExCom(0, kFolder.c_str(), 0), 0) << "a later load tries again";
    // The bound state has no fixed value; it is checked by being neither of the two special ones.
    EXPECT_NE(KltExComState(), 0);
    EXPECT_NE(KltExComState(), -1);
    struct Row {
        const char* name;
        int words;
        std::function<intptr_t()> call;
    };
    // These rows carry the argument size in bytes, four to a word, as in the decorated export
    // names: 24 bytes make six arguments, so such a call is expected to answer 100 + 21 + 22 + 23
    // + 24 + 25 + 26 = 241.
    const std::vector<Row> rows = {
#define ROW(name, bytes, exported)                                                                 \
    {#name, bytes / 4, [&] { return name(MAIL_CAT(MAIL_ARGS_, MAIL_WORDS_##bytes)); }},
        MAIL_API_ROWS(ROW)
#undef ROW
    };
    // One more than the 40 names the export test finds, because the list also holds a forwarder
    // that the library does not export.
    ASSERT_EQ(rows.size(), 41u);
    for (const Row& row : rows) {
        std::string expected = row.name;
        intptr_t sum = 100;
        for (int i = 0; i < row.words; ++i) {
            expected += " " + std::to_string(21 + i);
            sum += 21 + i;
        }
        EXPECT_EQ(row.call(), sum) << row.name;
        EXPECT_EQ(LastCall("Kltexcom.dll"), expected);
    }
}

// Two loads need two unloads. After the first, a call must still reach the library, 100 + 4 = 104;
// after the second, the module must be gone.
TEST_F(MailBindings, ProgressBindingIsCountedAndFreedByTheLastUnload) {
    Install("plug", "MailStorePlug.DLL");
    ASSERT_EQ(CargarKltEx(0, kFolder.c_str(), true), 0);
    ASSERT_EQ(CargarKltEx(0, kFolder.c_str(), true), 0);
    EXPECT_EQ(KltExReferences(), 2u);
    DescargarKltEx();
    EXPECT_EQ(mailbind::KLTEX_CerrarVentanaAnalisis(4), 104) << "still bound after one unload";
    DescargarKltEx();
    EXPECT_EQ(KltExReferences(), 0u);
    EXPECT_EQ(GetModuleHandleA("MailStorePlug.DLL"), nullptr);
    DescargarKltEx(); // with no reference: nothing
    EXPECT_EQ(KltExReferences(), 0u);
}

TEST_F(MailBindings, FolderTextsOverTheBufferAreRefused) {
    // With the drive and the final backslash the first text has 284 characters, more than the 260
    // of MAX_PATH. The second has 244, so it is the added file name that takes it over.
    const std::string longFolder = "C:\\" + std::string(280, 'a') + "\\";
    const std::string edge = "C:\\" + std::string(240, 'b') + "\\"; // fits, the file name not
    // All nine loaders must end in the ordinary failure value for both lengths, with no library
    // bound.
    for (const std::string& folder : {longFolder, edge}) {
        const char* f = folder.c_str();
        EXPECT_EQ(CargarEngineAccess(nullptr, f, 0, nullptr), 1);
        EXPECT_EQ(CargarKltCntrs(0, f), 1);
        EXPECT_EQ(CargarKltExCfg(0, f, 0), 1);
        EXPECT_EQ(CargarKltExCom(0, f, 0), 1);
        EXPECT_EQ(CargarKltEx(0, f, true), 1);
        EXPECT_EQ(CargarPlgClin(nullptr, f, 0), 1);
        EXPECT_EQ(CargarVrxMbldr(0, f), 1);
        EXPECT_EQ(CargarQuarManager(0, f), 1);
        EXPECT_EQ(CargarDetector(nullptr, f, 0, nullptr), 1);
    }
}

// Loads the built library as a host program would and looks its exports up by name. Its bindings
// are its own, separate from those linked into this test, which is why its forwarders can be
// called unbound at the end.
TEST_F(MailBindings, LibraryExportsEveryForwarderUnderBothSpellings) {
    const std::string dll = kFolder + "MailStoreScan.dll";
    std::filesystem::copy_file(testsupport::build_bin_dir() + "/MailStoreScan.dll", root.host(dll));
    // This flag makes Windows look for the library's dependencies in the folder it is loaded from,
    // and it needs a full path.
    HMODULE module = LoadLibraryExA(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr);
    // Adds one for each name found: the 70 engine rows plus 10 from the counters and detector
    // lists make 80.
    int found = 0;
#define ENGINE(name, n, unbound, required) found += GetProcAddress(module, #name) != nullptr;
    MAIL_ENGINE_ROWS(ENGINE)
#undef ENGINE
#define COUNTERS(name, n, passed) found += GetProcAddress(module, #name) != nullptr;
    MAIL_COUNTERS_ROWS(COUNTERS)
#undef COUNTERS
#define DETECTOR(name, n, unbound) found += GetProcAddress(module, #name) != nullptr;
    MAIL_DETECTOR_ROWS(DETECTOR)
#undef DETECTOR
    EXPECT_EQ(found, 80);
    // The mail API names are looked up both with the "@bytes" suffix of the stdcall convention and
    // without it, so callers linked either way find them.
    int decorated = 0, plain = 0;
#define API(name, bytes, exported)                                                                 \
    decorated += GetProcAddress(module, #name "@" #bytes) != nullptr;                              \
    plain += GetProcAddress(module, #name) != nullptr;
    MAIL_API_ROWS(API)
#undef API
    EXPECT_EQ(decorated, 40);
    EXPECT_EQ(plain, 40);
    // This name belongs to the mail API family but must stay absent, so adding it to the exports
    // would fail here.
    EXPECT_EQ(GetProcAddress(module, "_Ex_InsertarTextoEnMensajeHTML@12"), nullptr);

    // Unbound inside that library: fixed values, nothing called.
    auto seek = reinterpret_cast<intptr_t (*)(intptr_t, intptr_t, intptr_t, intptr_t)>(
        GetProcAddress(module, "AS_VFSeek"));
    auto open = reinterpret_cast<intptr_t (*)(intptr_t, intptr_t, intptr_t, intptr_t)>(
        GetProcAddress(module, "AS_VFOpen"));
    // The decorated name is used for the call: "@4" stands for one argument of four bytes.
    auto alloc = reinterpret_cast<intptr_t (*)(intptr_t)>(GetProcAddress(module, "_Ex_Alloc@4"));
    EXPECT_EQ(seek(1, 2, 3, 4), 1);
    EXPECT_EQ(open(1, 2, 3, 4), 0);
    EXPECT_EQ(alloc(16), 0);
    // The fixture's unloads act on the bindings linked into the test, not on this handle, so it is
    // released here.
    FreeLibrary(module);
}

// The digest must depend on the folder and not on how its path is spelled, or one install would
// get several digests.
TEST_F(MailBindings, InstallFolderDigest) {
    // A folder that does not exist keeps its text: md5sum of "C:\QIMRA\MAIL" with each byte's
    // nibbles swapped.
    char digest[33];
    // The input has lower-case letters and a final backslash, while the expected digest is that of
    // the upper-case text without it: both are normalised even when the folder does not exist. The
    // buffer holds 32 hex digits and the terminator.
    InstallFolderDigest("c:\\Qimra\\Mail\\", digest);
    EXPECT_STREQ(digest, "e5d757fec6289e42212f731cc8f83f42");

    char reference[33];
    InstallFolderDigest(kFolder.c_str(), reference);
    char shortForm[MAX_PATH] = "";
    // GetShortPathNameA fails for a path that does not exist, so this relies on the folder made in
    // SetUp.
    ASSERT_NE(GetShortPathNameA(kFolder.c_str(), shortForm, MAX_PATH), 0u);
    std::string lower = kFolder;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // No final backslash, the short 8.3 form, lower case and upper case must all give the digest
    // of the reference spelling.
    for (const std::string& form : {kFolder.substr(0, kFolder.size() - 1), std::string(shortForm),
                                    lower, std::string("C:\\PROGRAM FILES\\QIMRA")}) {
        InstallFolderDigest(form.c_str(), digest);
        EXPECT_STREQ(digest, reference) << form;
    }
}

} // namespace
