// Loader of the cipher library over its stand-in installed into a temporary machine root, and
// the folder helpers of the loaders.
#include "common/cipherkit_mod.h"
#include "common/module_paths.h"

#include "kernel/module_table.h"
#include "stub_install.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks that the cipher loader keeps one load of its library however many users it has, and that
// its forwarders fall back to fixed answers whenever nothing is bound. The fixture puts complete
// or incomplete libraries into a temporary root, and each test then goes through Inicializar,
// calls and Finalizar, comparing the loader's own use count with the module layer's load count.
// Each successful Inicializar needs its own Finalizar, and the last one unloads. Two further
// tests, which need no cipher library, cover the registry, folder and name helpers.
const char kFolder[] = "C:\\Program Files\\Cipher\\";
// The literal has 18 characters and the array one more for the terminator, which is why the calls
// pass 18 and not sizeof.
const BYTE kKey[] = "eighteen-byte-key!";

class CipherKitLoaderTest : public ::testing::Test {
protected:
    // Releases whatever uses a stopped test left behind. The use count belongs to the loader and
    // not to the fixture, so it would otherwise carry over into the next test.
    void TearDown() override {
        while (CIPHERKIT_MOD_Usos() != 0)
            CIPHERKIT_MOD_Finalizar();
    }
    // Installs the stand-in into the folder (or a lacking library: a companion stub renamed).
    void Install(const std::string& folder, bool complete = true) {
        Install(root, folder, complete);
    }
    // Takes the root as a parameter so that the candidate test can fill a new root for each of its
    // cases.
    static void Install(const testsupport::TempRoot& r, const std::string& folder, bool complete) {
        if (complete) {
            commontest::install_file(r, testsupport::build_bin_dir() + "/CipherKit.dll", folder);
            return;
        }
        // Another library's stub under the cipher library's name loads without trouble but has
        // none of the needed exports. Inicializar then fails while binding, after the load, which
        // is the path that has to undo a load.
        commontest::install_stub(r, "full", "DemandScan.dll", folder);
        std::filesystem::rename(r.host(folder + "DemandScan.dll"),
                                r.host(folder + "CipherKit.dll"));
    }
    // Asks by full path, so copies in different folders are told apart. GetModuleHandleA adds no
    // load, so the check does not disturb the counts.
    HMODULE Loaded(const std::string& folder) {
        return GetModuleHandleA((folder + "CipherKit.dll").c_str());
    }

    testsupport::TempRoot root;
};

TEST_F(CipherKitLoaderTest, ForwardersAnswerFixedValuesWhileUnbound) {
    BYTE buffer[16] = {1, 2, 3};
    // An address that must not be followed or freed. Finding it unchanged afterwards shows that
    // neither the read nor the release did anything with it.
    char* xml = reinterpret_cast<char*>(0x1);
    DWORD length = 7;
    // Unbound, the answer is 8 whatever size is asked for; with the library bound, 12 bytes give
    // 16. The tests below use this difference to tell whether a binding is in place.
    EXPECT_EQ(CIPHERKIT_MOD_TamagnoNecesarioBuffer(100), 8u);
    EXPECT_EQ(CIPHERKIT_MOD_CifrarDescifrarMemoria(buffer, 16, kKey, 18, 1), 0);
    EXPECT_EQ(buffer[0], 1); // untouched
    EXPECT_EQ(CIPHERKIT_MOD_GenerarClaveAleatoria(buffer, 16), 0);
    EXPECT_EQ(CIPHERKIT_MOD_CifrarMemoriaArchivoXML("<a/>", 4, "C:\\x.xml", kKey, 18), 0);
    EXPECT_EQ(CIPHERKIT_MOD_DescrifrarArchivoXMLMemoria("C:\\x.xml", &xml, &length, kKey, 18), 0);
    CIPHERKIT_MOD_LiberarBufferDeArchivoXMLMemoria(&xml);
    EXPECT_EQ(xml, reinterpret_cast<char*>(0x1)); // nothing happened
    EXPECT_EQ(length, 7u);
}

TEST_F(CipherKitLoaderTest, CountsUsesAndUnloadsAtTheLastRelease) {
    Install(kFolder);
    ASSERT_TRUE(CIPHERKIT_MOD_CrearMutex());
    ASSERT_TRUE(CIPHERKIT_MOD_Inicializar(kFolder));
    HMODULE module = Loaded(kFolder);
    ASSERT_NE(module, nullptr);
    // This folder does not exist, yet the call succeeds: a library is already bound, so the folder
    // is not looked at and only the use count rises.
    ASSERT_TRUE(CIPHERKIT_MOD_Inicializar("C:\\Elsewhere\\")); // only counted
    // One load for two uses shows that the loader counts its users itself instead of loading the
    // module again for each.
    EXPECT_EQ(winlayer::module_load_count(module), 1u);
    EXPECT_EQ(CIPHERKIT_MOD_Usos(), 2u);

    // Bound: the stand-in's cipher round-trips in place.
    DWORD size = CIPHERKIT_MOD_TamagnoNecesarioBuffer(12);
    ASSERT_EQ(size, 16u);
    std::vector<BYTE> buffer(size, 0);
    std::memcpy(buffer.data(), "hello world", 12);
    ASSERT_NE(CIPHERKIT_MOD_CifrarDescifrarMemoria(buffer.data(), size, kKey, 18, 1), 0);
    // Makes sure the first pass really changed the buffer; a cipher that did nothing would
    // otherwise pass the round trip too.
    EXPECT_NE(std::memcmp(buffer.data(), "hello world", 12), 0);
    ASSERT_NE(CIPHERKIT_MOD_CifrarDescifrarMemoria(buffer.data(), size, kKey, 18, 0), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), "hello world");

    CIPHERKIT_MOD_Finalizar();
    // One use is left after the first release, so the module has to stay where it is. Only the
    // next release takes it away and brings the fixed answers back.
    EXPECT_EQ(Loaded(kFolder), module);
    CIPHERKIT_MOD_Finalizar();
    EXPECT_EQ(Loaded(kFolder), nullptr);
    EXPECT_EQ(CIPHERKIT_MOD_TamagnoNecesarioBuffer(12), 8u);
    CIPHERKIT_MOD_Finalizar(); // a third release does nothing
    EXPECT_EQ(CIPHERKIT_MOD_Usos(), 0u);

    // Loaded again after the teardown, with the same lock.
    ASSERT_TRUE(CIPHERKIT_MOD_Inicializar(kFolder));
    EXPECT_NE(Loaded(kFolder), nullptr);
    // Unloads through Descargar instead of Finalizar, with one use still open.
    CIPHERKIT_MOD_Descargar(true);
    EXPECT_EQ(Loaded(kFolder), nullptr);
}

TEST_F(CipherKitLoaderTest, FailedBindingLeavesNothingLoaded) {
    const std::string lacking = "C:\\Lacking\\";
    Install(lacking, false);
    // The test's own load shows the layer's count going back to where it was.
    HMODULE held = LoadLibraryA((lacking + "CipherKit.dll").c_str());
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(CIPHERKIT_MOD_Inicializar(lacking.c_str()));
    EXPECT_EQ(winlayer::module_load_count(held), 1u);
    EXPECT_EQ(CIPHERKIT_MOD_Usos(), 0u);
    EXPECT_EQ(CIPHERKIT_MOD_TamagnoNecesarioBuffer(1), 8u);
    FreeLibrary(held);

    EXPECT_FALSE(CIPHERKIT_MOD_Inicializar("C:\\Absent\\"));
    // The folder has 253 characters and would fit in MAX_PATH by itself. With a backslash and the
    // 13 characters of CipherKit.dll it comes to 267 and no longer does.
    std::string tooLong = "C:\\" + std::string(250, 'd');
    EXPECT_FALSE(CIPHERKIT_MOD_Inicializar(tooLong.c_str()));
    EXPECT_EQ(CIPHERKIT_MOD_Usos(), 0u);
}

TEST_F(CipherKitLoaderTest, FolderWithoutBackslashGetsOne) {
    Install(kFolder);
    // Subtracting 2 from the array size leaves out the terminator and the final backslash.
    std::string folder(kFolder, sizeof kFolder - 2);
    ASSERT_TRUE(CIPHERKIT_MOD_Inicializar(folder.c_str()));
    EXPECT_NE(Loaded(kFolder), nullptr);
    CIPHERKIT_MOD_Finalizar();
}

// Without a folder the candidates are tried in order; unreadable, empty or incomplete ones are
// passed over.
TEST_F(CipherKitLoaderTest, CandidateFoldersInOrder) {
    struct Case {
        const char* what;
        std::string setupPath; // "" leaves the value unwritten
        std::string shieldDir;
        std::string aurumPath;
        std::string expected; // folder the library is loaded from; "" none
    } cases[] = {
        {"setup key wins", "C:\\A\\", "C:\\B\\", "C:\\C\\", "C:\\A\\"},
        {"unreadable setup key, product Dir", "", "C:\\B\\", "C:\\C\\", "C:\\B\\"},
        {"quoted setup path", "\"C:\\A\\\"", "", "", "C:\\A\\"},
        {"setup folder lacks an export", "C:\\Lacking\\", "C:\\B\\", "", "C:\\B\\"},
        {"older product key", "C:\\Nothing\\", "\"\"", "C:\\C", "C:\\C\\"},
        {"no candidate holds it", "C:\\Nothing\\", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Registry values and files of one case must not reach the next, or an earlier candidate
        // could win by accident.
        testsupport::TempRoot fresh; // a fresh registry for each case
        // A, B and C hold a complete library in every case, so the registry values alone decide
        // which copy is loaded. C:\Nothing is never created.
        for (const char* f : {"C:\\A\\", "C:\\B\\", "C:\\C\\"})
            Install(fresh, f, true);
        Install(fresh, "C:\\Lacking\\", false);
        if (!c.setupPath.empty())
            testsupport::reg_sz(std::string("HKLM\\") + kSetupKey, "Path", c.setupPath);
        // A Dir of two quotes is not empty here, so it is written; it reads back as an empty
        // folder, and the search goes on to the older key.
        if (!c.shieldDir.empty())
            testsupport::reg_sz(std::string("HKLM\\") + kShieldBasicKey, "Dir", c.shieldDir);
        if (!c.aurumPath.empty())
            testsupport::reg_sz(std::string("HKLM\\") + kAurumKey, "Path", c.aurumPath);
        // A null folder is what starts the search through the candidates.
        bool ok = CIPHERKIT_MOD_Inicializar(nullptr);
        EXPECT_EQ(ok, !c.expected.empty());
        if (!c.expected.empty()) {
            EXPECT_NE(Loaded(c.expected), nullptr);
        }
        // The incomplete copy may have been loaded on the way to a later candidate, and must have
        // been released again by now.
        EXPECT_EQ(Loaded("C:\\Lacking\\"), nullptr);
        if (ok)
            CIPHERKIT_MOD_Finalizar();
        EXPECT_EQ(CIPHERKIT_MOD_Usos(), 0u);
    }
}

TEST_F(CipherKitLoaderTest, ReferenceCountsAcrossThreads) {
    Install(kFolder);
    // This use keeps the count above zero, so the 1600 pairs of calls below only move it up and
    // down and the module is never unloaded under them.
    ASSERT_TRUE(CIPHERKIT_MOD_Inicializar(kFolder)); // keeps it loaded while the threads run
    HMODULE module = Loaded(kFolder);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                // Finalizar is called only after a successful Inicializar, since a release without
                // its own use would take away another thread's.
                if (CIPHERKIT_MOD_Inicializar(kFolder)) {
                    BYTE block[16] = {};
                    CIPHERKIT_MOD_CifrarDescifrarMemoria(block, 16, kKey, 18, 1);
                    CIPHERKIT_MOD_Finalizar();
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(CIPHERKIT_MOD_Usos(), 1u);
    EXPECT_EQ(winlayer::module_load_count(module), 1u);
    CIPHERKIT_MOD_Finalizar();
    EXPECT_EQ(Loaded(kFolder), nullptr);

    // Loads and unloads racing from nothing end with nothing loaded.
    threads.clear();
    // Nobody holds a use this time, so the count can fall to zero again and again, and real loads
    // and unloads meet across the threads.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i)
                if (CIPHERKIT_MOD_Inicializar(kFolder))
                    CIPHERKIT_MOD_Finalizar();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(CIPHERKIT_MOD_Usos(), 0u);
    EXPECT_EQ(Loaded(kFolder), nullptr);
}

TEST(ModulePaths, RegReadStringUnquoted) {
    testsupport::TempRoot root;
    const std::string key = "HKLM\\SOFTWARE\\Test\\Quotes";
    // A leading quote is what makes the reader strip quotes: it goes even when no closing one
    // follows, while a quote found only at the end stays. Two quotes read as an empty string,
    // which still counts as a successful read.
    struct Case {
        const char* stored;
        const char* read;
    } cases[] = {
        {"C:\\Plain\\", "C:\\Plain\\"}, {"\"C:\\Quoted\\\"", "C:\\Quoted\\"}, {"\"\"", ""},
        {"\"C:\\Open", "C:\\Open"},     {"C:\\Tail\"", "C:\\Tail\""},         {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        testsupport::reg_sz(key, "V", c.stored);
        char buffer[MAX_PATH];
        ASSERT_TRUE(RegReadStringUnquoted("SOFTWARE\\Test\\Quotes", buffer, "V"));
        EXPECT_STREQ(buffer, c.read);
    }
    char buffer[MAX_PATH];
    EXPECT_FALSE(RegReadStringUnquoted("SOFTWARE\\Test\\Quotes", buffer, "Missing"));
    EXPECT_FALSE(RegReadStringUnquoted("SOFTWARE\\Test\\Absent", buffer, "V"));
    // A value of another type is refused, as is a text of 300 characters, which does not fit a
    // MAX_PATH buffer.
    testsupport::reg_dword(key, "D", 5);
    EXPECT_FALSE(RegReadStringUnquoted("SOFTWARE\\Test\\Quotes", buffer, "D"));
    testsupport::reg_sz(key, "Long", std::string(300, 'x'));
    EXPECT_FALSE(RegReadStringUnquoted("SOFTWARE\\Test\\Quotes", buffer, "Long"));
    EXPECT_FALSE(RegReadStringUnquoted(nullptr, buffer, "V"));
    EXPECT_FALSE(RegReadStringUnquoted("SOFTWARE\\Test\\Quotes", nullptr, "V"));
}

TEST(ModulePaths, FoldersAndNames) {
    testsupport::TempRoot root;
    char exe[MAX_PATH];
    ASSERT_TRUE(GetExeDir(exe));
    EXPECT_EQ(exe[std::strlen(exe) - 1], '\\');
    char candidate[MAX_PATH];
    // Candidate 3 is the folder of the running program, so it is available even in a fresh root
    // without registry values.
    ASSERT_TRUE(GetCandidateInstallDir(candidate, 3));
    EXPECT_STREQ(candidate, exe);
    EXPECT_FALSE(GetCandidateInstallDir(candidate, 0)); // no Setup key in a fresh root
    EXPECT_FALSE(GetCandidateInstallDir(candidate, 4));
    EXPECT_FALSE(GetCandidateInstallDir(nullptr, 3));

    char dir[MAX_PATH];
    // The answer is the caller's own buffer. With neither a module nor a name given, the folder is
    // that of the program.
    ASSERT_EQ(GetModuleDir(nullptr, dir, nullptr), dir);
    EXPECT_STREQ(dir, exe);
    EXPECT_EQ(GetModuleDir(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetModuleDir(nullptr, dir, "NotLoaded.dll"), nullptr);

    char text[16] = "C:\\A";
    EXPECT_STREQ(AppendBackslash(text), "C:\\A\\");
    // A second call adds nothing, so callers need not check for a backslash first. The buffer must
    // have room for one more character.
    EXPECT_STREQ(AppendBackslash(text), "C:\\A\\");
    char empty[4] = "";
    EXPECT_STREQ(AppendBackslash(empty), "\\");

    // Base 36, lower case, and the base cut so that every digit fits.
    DWORD pid = GetCurrentProcessId();
    // Works the digits out independently of the function, last digit first. For example, 40000
    // gives "uv4".
    std::string digits;
    for (DWORD p = pid; p; p /= 36)
        digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[p % 36]);
    char name[32];
    ASSERT_NE(AppendProcessIdToName("imbridge_mod.mutex", name, sizeof name), nullptr);
    EXPECT_EQ(std::string(name), "imbridge_mod.mutex" + digits);
    // Seven characters fit beside the terminator. With a process id of 40000 its three digits stay
    // whole and the base is cut to four, giving "imbruv4".
    char small[8];
    ASSERT_NE(AppendProcessIdToName("imbridge_mod.mutex", small, sizeof small), nullptr);
    EXPECT_EQ(std::string(small),
              std::string("imbridge_mod.mutex").substr(0, 7 - digits.size()) + digits);
    // Room for the digits but not for the terminator is refused, because the digits are never cut.
    EXPECT_EQ(AppendProcessIdToName("x", small, digits.size()), nullptr);
}

} // namespace
