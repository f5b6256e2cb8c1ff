// The scanning library's binding, the cloud library's communications object, the product
// identity, Base64 decoding, the mail stores of the mail-client libraries, and the exports'
// answers before initialisation and to bad arguments.
#include "common/demandscan_api.h"
#include "companions.h"
#include "ds_fixture.h"
#include "mail_stores.h"
#include "scancore_binding.h"
#include "trust_store.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include "support/tree_path.h"

using namespace demandscan;

namespace {

// Binary mode keeps the bytes as they are; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `folder` is a Windows path that must end in a backslash, because `name` is appended to it
// directly. An existing file is overwritten.
void Copy(const dstest::Root& root, const std::string& from, const std::string& folder,
          const std::string& name) {
    std::filesystem::create_directories(root.host(folder));
    std::filesystem::copy_file(from, root.host(folder + name),
                               std::filesystem::copy_options::overwrite_existing);
}

// Libraries built for the tests. A name can also exist in build_bin_dir() with other behaviour:
// the ScanCore.dll from here refuses with 7, the one from there binds.
const std::string kLibs = DS_TESTLIB_DIR;

} // namespace

// The failing cases run first on purpose: once a library is bound, a further call answers 0
// whatever path it is given, so a refusal could no longer be seen.
TEST(DsCompanions, ScanCoreBinding) {
    dstest::Root root;
    const std::string dir = "C:\\Libs\\";
    EXPECT_EQ(SCANCORE_MOD_Inicializar(nullptr, "C:\\Libs\\"), 1); // missing
    // A folder without trailing backslash is the file's own path.
    std::filesystem::create_directories(root.host("C:\\Libs\\Real"));
    Copy(root, testsupport::build_bin_dir() + "/ScanCore.dll", "C:\\Libs\\Real\\", "ScanCore.dll");
    // The library does lie in this folder, but without the backslash the folder itself is taken
    // for the file, and a folder does not load.
    EXPECT_EQ(SCANCORE_MOD_Inicializar(nullptr, "C:\\Libs\\Real"), 1);
    // A present file that does not load is not replaced through the search order.
    std::ofstream(root.host("C:\\Libs\\ScanCore.dll")) << "not a library";
    EXPECT_EQ(SCANCORE_MOD_Inicializar(nullptr, "C:\\Libs\\"), 1);
    EXPECT_EQ(ScanCoreModule(), nullptr);
    // A library refusing the version is unbound and its answer returned.
    Copy(root, kLibs + "/ScanCore.dll", "C:\\Libs\\Refuse\\", "ScanCore.dll");
    EXPECT_EQ(SCANCORE_MOD_Inicializar(nullptr, "C:\\Libs\\Refuse\\"), 7);
    EXPECT_EQ(ScanCoreModule(), nullptr);
    EXPECT_EQ(ScanCoreExport(0), nullptr);
    // The real library binds all ten names, by folder and by full path.
    ASSERT_EQ(SCANCORE_MOD_Inicializar(nullptr, "C:\\Libs\\Real\\"), 0);
    for (int i = 0; i < kScanCoreExportCount; ++i)
        EXPECT_NE(ScanCoreExport(i), nullptr) << kScanCoreExports[i];
    // The folder does not exist, so 0 can only come from the binding that is still held.
    EXPECT_EQ(SCANCORE_MOD_Inicializar(nullptr, "C:\\nowhere\\"), 0); // already bound
    // Without this unbinding, the call with the full path below would answer 0 for being bound
    // already and prove nothing about the path.
    SCANCORE_MOD_Descargar();
    EXPECT_EQ(ScanCoreModule(), nullptr);
    ASSERT_EQ(SCANCORE_MOD_Inicializar(nullptr, "C:\\Libs\\Real\\ScanCore.dll"), 0);
    // The binding belongs to the process, so it is dropped here to keep it out of later tests.
    SCANCORE_MOD_Descargar();
}

// The same QMComm.dll is tried before and after the trust store lists it, then removed while still
// listed, so both the listing and the file prove necessary for an object.
TEST(DsCompanions, CloudObjectSlotOrder) {
    dstest::Root root;
    Copy(root, kLibs + "/QMComm.dll", dstest::kInstall, "QMComm.dll");
    Copy(root, testsupport::build_bin_dir() + "/KltVT.Dll", dstest::kInstall, "KltVT.Dll");
    // Untrusted: never loaded.
    {
        CObjetoComunicaciones untrusted;
        EXPECT_EQ(untrusted.Objeto(), nullptr);
    }
    // The entry is made from the bytes of the very file copied above; from here on the library in
    // the install folder is accepted.
    commontest::write_store(root.root, dstest::kInstall,
                            {{"QMComm.dll", ReadAll(kLibs + "/QMComm.dll")}});
    {
        CObjetoComunicaciones c;
        c.SetConnectionKind(3);
        c.SetServer("proxy.local");
        c.SetPort(8080);
        c.SetUser("alice");
        c.SetPassword("secret");
        IUnknown* object = c.Objeto();
        ASSERT_NE(object, nullptr);
        // GetModuleHandleA loads nothing, so a handle shows that Objeto() itself loaded the
        // library, and from the install folder.
        HMODULE lib = GetModuleHandleA((dstest::kInstall + "QMComm.dll").c_str());
        ASSERT_NE(lib, nullptr);
        auto calls = reinterpret_cast<const char* (*)()>(GetProcAddress(lib, "QMCommTest_Calls"));
        // The test library logs each call as "slot:value;". The connection kind goes first,
        // through slot 16, before the server, port, user and password in slots 12 to 15.
        EXPECT_STREQ(calls(), "16:3;12:proxy.local;13:8080;14:alice;15:secret;");
    }
    {
        CObjetoComunicaciones direct; // no server: only the connection kind
        ASSERT_NE(direct.Objeto(), nullptr);
        HMODULE lib = GetModuleHandleA((dstest::kInstall + "QMComm.dll").c_str());
        auto calls = reinterpret_cast<const char* (*)()>(GetProcAddress(lib, "QMCommTest_Calls"));
        std::string all = calls();
        // Compares only the last five characters, the length of "16:1;", so entries logged for the
        // earlier object do not matter. Kind 1 is what an object sends when SetConnectionKind was
        // not called.
        EXPECT_EQ(all.substr(all.size() - 5), "16:1;");
    }
    std::filesystem::remove(root.host(dstest::kInstall + "QMComm.dll"));
    CObjetoComunicaciones missing;
    EXPECT_EQ(missing.Objeto(), nullptr);
}

TEST(DsCompanions, ProductIdentity) {
    dstest::Root root;
    testsupport::reg_sz(std::string("HKLM\\") + kSetupKeyPath, "Path", "C:\\Setup", 32);
    testsupport::reg_dword(std::string("HKLM\\") + kSetupKeyPath, "PRODUCTID", 6, 32);
    ProductIdentityRecord r{};
    GetProductIdentity("0001", &r);
    ASSERT_NE(r.identity, nullptr);
    EXPECT_EQ(r.size, 12u);
    EXPECT_STREQ(r.identity, "000600.00.00.0000000100.00.00.00");
    EXPECT_EQ(std::strlen(r.identity), 32u);
    EXPECT_EQ(std::strlen(r.installationHash), 32u);
    FreeProductIdentity(&r);
    // The registry is read again on each call: the new value takes the place of the 13 zero
    // characters in the second field and the rest stays the same.
    testsupport::reg_sz(std::string("HKLM\\") + kSetupKeyPath, "Normal", "01.02.03.0004", 32);
    GetProductIdentity("0001", &r);
    EXPECT_STREQ(r.identity, "000601.02.03.0004000100.00.00.00");
    FreeProductIdentity(&r);
}

TEST(DsCompanions, Base64AgainstCoreutils) {
    // The fixed seed repeats the same data in each run, so a failing round can be reproduced.
    std::mt19937 random(1234);
    char folder[] = "/tmp/ds-b64-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    for (int round = 0; round < 20; ++round) {
        // Lengths run from 0 to 199, which covers empty input and the endings with no, one and two
        // "=".
        std::string data(random() % 200, '\0');
        for (char& c : data)
            c = char(random());
        std::string in = std::string(folder) + "/in", out = std::string(folder) + "/out";
        std::ofstream(in, std::ios::binary) << data;
        // "-w 0" turns off the line breaks that base64 otherwise inserts after 76 characters.
        std::string command = "base64 -w 0 " + in + " > " + out;
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::string text = ReadAll(out);
        // Decoded data is never longer than its text, and the 3 extra bytes keep the buffer
        // pointer non-null when the text is empty.
        std::vector<uint8_t> decoded(text.size() + 3);
        int n = Base64Decode(text.c_str(), decoded.data());
        ASSERT_EQ(size_t(n), data.size()) << text;
        EXPECT_EQ(std::memcmp(decoded.data(), data.data(), data.size()), 0) << text;
    }
    std::filesystem::remove_all(folder);
    uint8_t out[8];
    // The text holds three bytes, yet without an output buffer the answer is 0, not the size
    // needed.
    EXPECT_EQ(Base64Decode("QUJD", nullptr), 0);
    // "QQ==" is the single byte 0x41; the "QUJD" behind it would add "ABC" but is not reached.
    EXPECT_EQ(Base64Decode("QQ==QUJD", out), 1); // stops at the first "="
    EXPECT_EQ(out[0], 'A');
}

TEST(DsCompanions, MailStoresOfTheLibraries) {
    dstest::Root root;
    std::vector<DEMANDSCAN_ITEM> items;
    EXPECT_FALSE(ObtenerListaCorreo(&items)); // neither library
    Copy(root, kLibs + "/KLTOE.dll", dstest::kInstall, "KLTOE.dll");
    Copy(root, kLibs + "/MailStoreCfg.dll", dstest::kInstall, "MailStoreCfg.dll");
    // `flags` and `outlook` go into the environment; `kindDetail` lists the expected mailKind and
    // mailDetail pairs in the order of the items. Flags 34 is 0x20 + 0x02: the 0x02 gives {1, 4},
    // the 0x20 gives {3, 8}, and Outlook's {2, 0} comes last.
    struct Case {
        const char* flags;
        bool outlook;
        std::vector<std::pair<uint32_t, uint32_t>> kindDetail;
    } cases[] = {
        {"0", false, {}},
        {"1", false, {{1, 1}}},
        {"34", true, {{1, 4}, {3, 8}, {2, 0}}}, // 0x22: platform 4, plus the 0x20 store
        {"32", false, {{3, 8}}},
        {"0", true, {{2, 0}}},
    };
    // All cases run in one process, so the flags have to be looked up anew on each call and not
    // kept from the first one.
    for (const auto& c : cases) {
        setenv("DS_KLTOE_FLAGS", c.flags, 1);
        if (c.outlook)
            setenv("DS_OUTLOOK", "1", 1);
        else
            unsetenv("DS_OUTLOOK");
        // The result is true only when at least one store was found. `items` is reused between
        // rounds and must be replaced, not extended: the case with three stores is followed by one
        // with a single store.
        EXPECT_EQ(ObtenerListaCorreo(&items), !c.kindDetail.empty()) << c.flags;
        // This has to stop the test, as the loop below indexes kindDetail by the number of items.
        ASSERT_EQ(items.size(), c.kindDetail.size()) << c.flags;
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].type, uint32_t(kItemMailStore));
            EXPECT_EQ(items[i].path, nullptr);
            EXPECT_EQ(items[i].mailKind, c.kindDetail[i].first) << c.flags << " " << i;
            EXPECT_EQ(items[i].mailDetail, c.kindDetail[i].second) << c.flags << " " << i;
        }
    }
    // The environment outlives the test, so both variables are cleared for those that follow.
    unsetenv("DS_KLTOE_FLAGS");
    unsetenv("DS_OUTLOOK");
}

TEST(DsCompanions, ExportsBeforeInitialiseAndBadArguments) {
    dstest::Root root;
    HMODULE m = LoadLibraryA((testsupport::build_bin_dir() + "/DemandScan.dll").c_str());
    ASSERT_NE(m, nullptr);
    // Ordinals in alphabetical order of the names.
    const char* names[] = {"DemandScan_AnadirConfiguracionProceso",
                           "DemandScan_AnadirItem",
                           "DemandScan_AnadirItemCompuesto",
                           "DemandScan_AnalizarScanCore",
                           "DemandScan_CambiaEstado",
                           "DemandScan_FinalizarScanCore",
                           "DemandScan_Finalize",
                           "DemandScan_GetMonitorInfo",
                           "DemandScan_IniciarScanCore",
                           "DemandScan_Initialize",
                           "DemandScan_ProcesarAnalisis"};
    // Ordinals start at 1, so names[i] has ordinal i + 1; both lookups must give the same address.
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(i + 1)), GetProcAddress(m, names[i]))
            << names[i];
    // These lookups use positions in `names`, for example 9 for DemandScan_Initialize, so a change
    // to the array's order has to be carried over here.
    auto init = reinterpret_cast<DemandScan_Initialize_t*>(GetProcAddress(m, names[9]));
    auto config =
        reinterpret_cast<DemandScan_AnadirConfiguracionProceso_t*>(GetProcAddress(m, names[0]));
    auto add = reinterpret_cast<DemandScan_AnadirItem_t*>(GetProcAddress(m, names[1]));
    auto start = reinterpret_cast<DemandScan_IniciarScanCore_t*>(GetProcAddress(m, names[8]));
    auto process = reinterpret_cast<DemandScan_ProcesarAnalisis_t*>(GetProcAddress(m, names[10]));
    auto finish = reinterpret_cast<DemandScan_Finalize_t*>(GetProcAddress(m, names[6]));
    auto compound =
        reinterpret_cast<DemandScan_AnadirItemCompuesto_t*>(GetProcAddress(m, names[2]));
    DEMANDSCAN_ITEM item = dstest::Item(3, "C:\\x");
    auto request = dstest::Request("r1");
    // The arguments are valid here, so the refusals come from the missing initialisation alone.
    EXPECT_FALSE(add(&item));
    EXPECT_FALSE(config(&request));
    EXPECT_FALSE(start("C:\\x"));
    EXPECT_FALSE(process());
    // There is no result to check; the call only has to return without harm before initialisation.
    compound(kCompoundComputer);
    init();
    // Now initialised, the calls fail because of the null pointers.
    EXPECT_FALSE(config(nullptr));
    EXPECT_FALSE(add(nullptr));
    EXPECT_FALSE(start(nullptr));
    // A request is accepted before the items are tried, so the refusals below are due to the item
    // types 7 and 11.
    EXPECT_TRUE(config(&request));
    item.type = 7;
    EXPECT_FALSE(add(&item));
    item.type = 11;
    EXPECT_FALSE(add(&item));
    compound(ETipoItemAnalisisCompuesto(54));
    // A visible request without items starts nothing.
    EXPECT_FALSE(process());
    // Tracing was never bound in this root (no log library): false.
    EXPECT_FALSE(finish());
    EXPECT_FALSE(add(&item));
    FreeLibrary(m);
}
