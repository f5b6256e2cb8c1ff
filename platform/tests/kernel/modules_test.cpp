// Run-time modules: loading by Windows path and bare name, exports (plain, decorated, ordinal),
// load counts and DllMain, module handles and file names, data files, dependency search.
#include "platform/win32.h"

#include "kernel/module_table.h"
#include "kernel/paths.h"
#include "core/root.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <dlfcn.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Loads small test libraries through the Windows module calls and checks handles, load counts,
// last errors and the order of DllMain calls. The fixture copies libraries from the test build
// into a temporary machine root, and a log file named by an environment variable brings back what
// their DllMain saw. Tests compare the public calls with the layer's own module_load_count and
// module_host_path. Loaded modules belong to the whole process, so tests free what they load and
// leave nothing for later ones. The marker below is set as last error before a call to show
// whether the call changed it.
constexpr DWORD kMarker = 0xdeadbeef;
const char* const kTestDir = "C:\\Program Files\\Test";
// Has to name modlib.dll inside kTestDir, where SetUp installs it.
const char* const kModLib = "C:\\Program Files\\Test\\modlib.dll";

class ModulesTest : public ::testing::Test {
protected:
    // The log variable is set before a test loads anything, since the libraries write their attach
    // and detach lines where it points.
    void SetUp() override {
        winlayer::set_process_bitness_for_tests(64); // no System32 redirection in these cases
        log_ = root_.path() + "/dllmain.log";
        setenv("MODTEST_LOG", log_.c_str(), 1);
        install("modlib", kTestDir);
    }
    // Copies put beside the test program lie outside the temporary root, so they are removed here
    // by hand. The variable and the bitness are process-wide and are reset for the next test.
    void TearDown() override {
        unsetenv("MODTEST_LOG");
        winlayer::set_process_bitness_for_tests(0);
        for (const auto& p : program_folder_copies_)
            fs::remove(p);
    }

    // Copies tests-bin/testlibs/<lib>.dll into a Windows folder of the root, as <as_name>.
    void install(const std::string& lib, const std::string& windows_folder,
                 std::string as_name = "") {
        if (as_name.empty())
            as_name = lib + ".dll";
        std::string host;
        // A failed assertion here ends only this helper, not the calling test, which then goes on
        // without the file.
        ASSERT_TRUE(winlayer::host_path(windows_folder, host)) << windows_folder;
        fs::create_directories(host);
        fs::copy_file(testsupport::tests_bin_dir() + "/testlibs/" + lib + ".dll",
                      host + "/" + as_name, fs::copy_options::overwrite_existing);
    }

    // Reads the log afresh on each call. No file yet gives no lines, which is how a test can tell
    // that no DllMain ran.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // A failed call returns length 0 and so an empty string here; a null handle asks for the
    // program's own file name.
    static std::string file_name(HMODULE m) {
        char buf[MAX_PATH + 1] = {};
        DWORD n = GetModuleFileNameA(m, buf, sizeof buf);
        return std::string(buf, n);
    }

    testsupport::TempRoot root_;
    std::string log_;
    std::vector<std::string> program_folder_copies_;
};

// Casts without a check: F must match the export's real signature, and the result may be null, so
// test it before calling. The name may also be an ordinal made with MAKEINTRESOURCEA.
template <class F> F proc(HMODULE m, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(m, name));
}

TEST_F(ModulesTest, LoadsByWindowsPathAndResolvesEveryExportForm) {
    SetLastError(kMarker);
    HMODULE m = LoadLibraryExA(kModLib, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(m, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), kMarker);

    auto add = proc<int (*)(int, int)>(m, "ModLib_Add");
    // The number after the last @ in a decorated name is the argument size in bytes: two ints make
    // 8 here, and one int makes 4 in the next line.
    auto mul = proc<int (*)(int, int)>(m, "_ModLib_Mul@8");
    auto fast = proc<int (*)(int)>(m, "@ModLib_Fast@4");
    auto seven = proc<int (*)()>(m, MAKEINTRESOURCEA(7));
    ASSERT_TRUE(add && mul && fast && seven);
    EXPECT_EQ(add(2, 3), 5);
    EXPECT_EQ(mul(4, 5), 20);
    EXPECT_EQ(fast(9), -9);
    EXPECT_EQ(seven(), 7);
    EXPECT_EQ(GetLastError(), kMarker);
    // DllMain got the same handle the load returned.
    EXPECT_EQ(proc<HINSTANCE (*)()>(m, "ModLib_Instance")(), reinterpret_cast<HINSTANCE>(m));

    struct Missing {
        // Printed instead of the name, because an ordinal is a small number cast to a pointer and
        // cannot be streamed as text.
        const char* what;
        LPCSTR name;
    };
    const Missing missing[] = {
        {"unknown name", "ModLib_Nothing"},
        {"decorated name not exported", "_ModLib_Add@8"},
        {"undecorated form of a decorated export", "_ModLib_Mul"},
        {"unknown ordinal", MAKEINTRESOURCEA(8)},
        {"ordinal zero", MAKEINTRESOURCEA(0)},
        {"a dependency's symbol", "GetLastError"},
        {"empty name", ""},
    };
    for (const auto& c : missing) {
        SetLastError(kMarker);
        EXPECT_EQ(GetProcAddress(m, c.name), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND)) << c.what;
    }
    EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(ModulesTest, NameFormsOfOneFileGiveOneModule) {
    install("modlib", kTestDir, "noext");
    HMODULE m = LoadLibraryA(kModLib);
    ASSERT_NE(m, nullptr);
    const char* const same[] = {
        "C:\\Program Files\\Test\\modlib",     // ".dll" implied
        "c:\\PROGRAM FILES\\test\\MODLIB.DLL", // names compare ignoring case
        "C:/Program Files/Test/modlib.dll",
        "C:\\Program Files\\Test\\..\\Test\\modlib.dll",
    };
    for (const char* name : same) {
        SetLastError(kMarker);
        EXPECT_EQ(LoadLibraryA(name), m) << name;
        EXPECT_EQ(GetLastError(), kMarker) << name;
    }
    // One load above and four in the loop make 5. After as many frees the count reads 0, so asking
    // about a handle that is gone is allowed.
    EXPECT_EQ(winlayer::module_load_count(m), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(winlayer::module_load_count(m), 0u);

    // A trailing dot means "no extension"; without it ".dll" is looked for.
    HMODULE bare = LoadLibraryA("C:\\Program Files\\Test\\noext.");
    ASSERT_NE(bare, nullptr) << GetLastError();
    EXPECT_TRUE(FreeLibrary(bare));
    SetLastError(kMarker);
    // Here the call looks for noext.dll, which does not exist, and does not fall back to the bare
    // file.
    EXPECT_EQ(LoadLibraryA("C:\\Program Files\\Test\\noext"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModulesTest, LoadFailuresAnswerWindowsCodes) {
    std::string notes_host;
    ASSERT_TRUE(winlayer::host_path("C:\\Program Files\\Test\\notes.dll", notes_host));
    std::ofstream(notes_host) << "not a library\n";
    struct Case {
        LPCSTR name;
        DWORD error;
    };
    // 3 + 40000 + 4 gives 40007 characters, over the Windows limit of 32767. The string has a name
    // because the table below keeps only its pointer.
    const std::string too_long = "C:\\" + std::string(40000, 'a') + ".dll";
    const Case cases[] = {
        {"C:\\Program Files\\Test\\absent.dll", ERROR_MOD_NOT_FOUND},
        {"C:\\No Such Folder\\modlib.dll", ERROR_MOD_NOT_FOUND},
        {"Q:\\modlib.dll", ERROR_MOD_NOT_FOUND},
        {"absent_everywhere.dll", ERROR_MOD_NOT_FOUND},
        {"C:\\Program Files\\Test", ERROR_MOD_NOT_FOUND}, // a folder (".dll" is added)
        {"C:\\Program Files\\Test\\notes.dll", ERROR_BAD_EXE_FORMAT},
        {"", ERROR_MOD_NOT_FOUND},
        {nullptr, ERROR_INVALID_PARAMETER},
        {too_long.c_str(), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        SetLastError(kMarker);
        EXPECT_EQ(LoadLibraryA(c.name), nullptr) << (c.name ? c.name : "(null)");
        EXPECT_EQ(GetLastError(), c.error) << (c.name ? std::string(c.name).substr(0, 60) : "");
    }
    // A file handle argument is reserved.
    SetLastError(kMarker);
    EXPECT_EQ(LoadLibraryExA(kModLib, reinterpret_cast<HANDLE>(4), 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ModulesTest, LoadCountsAndDllMainFollowTheOs) {
    HMODULE a = LoadLibraryA(kModLib);
    HMODULE b = LoadLibraryA(kModLib);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(winlayer::module_load_count(a), 2u);
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_EQ(GetModuleHandleA("modlib"), a); // still loaded
    SetLastError(kMarker);
    EXPECT_TRUE(FreeLibrary(b));
    EXPECT_EQ(GetLastError(), kMarker);
    EXPECT_EQ(GetModuleHandleA("modlib"), nullptr);

    // Two loads still give one attach and one detach, both with the handle that the loads
    // returned; the pointer is formatted through a stream to match the text in the log.
    std::ostringstream handle;
    handle << static_cast<void*>(a);
    const std::vector<std::string> expected = {"modlib attach " + handle.str(),
                                               "modlib detach " + handle.str()};
    EXPECT_EQ(log_lines(), expected);

    SetLastError(kMarker);
    // Stale, null and made-up handles must all be refused with FALSE rather than followed as
    // pointers.
    EXPECT_FALSE(FreeLibrary(a)); // gone
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x1234)));
}

TEST_F(ModulesTest, RefusedAttachFailsTheLoadAndReleasesTheModule) {
    install("failattach", kTestDir);
    SetLastError(kMarker);
    EXPECT_EQ(LoadLibraryA("C:\\Program Files\\Test\\failattach.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(GetModuleHandleA("failattach.dll"), nullptr);
    const auto lines = log_lines();
    // A refused attach is followed by a detach for the same library, so one try writes two lines.
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 tests for a prefix; the handle that follows is not known here, as the
    // failed load returned null.
    EXPECT_EQ(lines[0].rfind("failattach attach ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("failattach detach ", 0), 0u);
    // A second try runs the attach again: nothing was kept.
    EXPECT_EQ(LoadLibraryA("C:\\Program Files\\Test\\failattach.dll"), nullptr);
    EXPECT_EQ(log_lines().size(), 4u);
}

TEST_F(ModulesTest, BareNamesSearchProgramFolderThenSystem32) {
    install("modlib", "C:\\Windows\\System32", "modsys.dll");
    HMODULE sys = LoadLibraryA("MODSYS");
    ASSERT_NE(sys, nullptr) << GetLastError();
    // The load asked for MODSYS, but the answer carries the file's own spelling and extension.
    EXPECT_EQ(file_name(sys), "C:\\Windows\\System32\\modsys.dll");
    // A loaded module of the same name serves a bare-name load, wherever it came from.
    EXPECT_EQ(LoadLibraryA("modsys.dll"), sys);
    EXPECT_EQ(winlayer::module_load_count(sys), 2u);
    FreeLibrary(sys);
    FreeLibrary(sys);

    // The program's folder comes first.
    const std::string unique = "modprog_" + std::to_string(getpid()) + ".dll";
    // The same name also goes into System32, so the load has two candidates and the result shows
    // which folder wins. The process id keeps test programs that run at the same time from
    // removing each other's copy in the program's folder.
    install("modlib", "C:\\Windows\\System32", unique);
    const std::string prog_copy = fs::path(winlayer::program_host_path()).parent_path() / unique;
    fs::copy_file(testsupport::tests_bin_dir() + "/testlibs/modlib.dll", prog_copy,
                  fs::copy_options::overwrite_existing);
    program_folder_copies_.push_back(prog_copy);
    HMODULE prog = LoadLibraryA(unique.c_str());
    ASSERT_NE(prog, nullptr) << GetLastError();
    EXPECT_EQ(winlayer::module_host_path(prog).substr(0, 1), "/");
    // Both sides are made canonical so that a symbolic link in either path does not spoil the
    // comparison.
    EXPECT_EQ(fs::canonical(winlayer::module_host_path(prog)), fs::canonical(prog_copy));
    EXPECT_EQ(file_name(prog), winlayer::windows_path(winlayer::module_host_path(prog)));
    FreeLibrary(prog);
}

TEST_F(ModulesTest, ModuleHandlesByNameAndForTheProgram) {
    HMODULE m = LoadLibraryA(kModLib);
    ASSERT_NE(m, nullptr);
    const char* const names[] = {"modlib", "modlib.dll", "MODLIB.DLL",
                                 "ModLib", kModLib,      "c:\\program files\\test\\MODLIB"};
    for (const char* name : names) {
        SetLastError(kMarker);
        EXPECT_EQ(GetModuleHandleA(name), m) << name;
        EXPECT_EQ(GetLastError(), kMarker) << name;
    }
    EXPECT_EQ(GetModuleHandleW(u"MODLIB"), m);
    EXPECT_EQ(winlayer::module_load_count(m), 1u); // lookups take no load

    SetLastError(kMarker);
    EXPECT_EQ(GetModuleHandleA("modlib2"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    HMODULE program = GetModuleHandleA(nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(GetModuleHandleA(winlayer::program_file_name().c_str()), program);
    EXPECT_EQ(file_name(nullptr), file_name(program));
    EXPECT_EQ(file_name(nullptr), winlayer::windows_path(winlayer::program_host_path()));
    EXPECT_TRUE(FreeLibrary(program)); // the program stays
    EXPECT_EQ(GetModuleHandleA(nullptr), program);

    // GetModuleHandleEx: from an address, and with a load taken.
    HMODULE from = nullptr;
    // With this flag the name argument is read as an address, here one inside modlib's code. The
    // call adds a load, taking the count from 1 to 2.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCSTR>(GetProcAddress(m, "ModLib_Add")),
                                   &from));
    EXPECT_EQ(from, m);
    EXPECT_EQ(winlayer::module_load_count(m), 2u);
    // This flag looks up without counting, so the two frees at the end match LoadLibraryA and the
    // first GetModuleHandleExA.
    EXPECT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, "modlib", &from));
    EXPECT_EQ(winlayer::module_load_count(m), 2u);
    SetLastError(kMarker);
    EXPECT_FALSE(GetModuleHandleExA(0, "absent", &from));
    // A failed look-up clears the output, which still held m from the call before.
    EXPECT_EQ(from, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    FreeLibrary(m);
    FreeLibrary(m);
}

TEST_F(ModulesTest, ModuleFileNameCopiesAndTruncatesTheWindowsWay) {
    HMODULE m = LoadLibraryA(kModLib);
    ASSERT_NE(m, nullptr);
    const std::string full = kModLib;
    const DWORD len = static_cast<DWORD>(full.size());
    struct Case {
        DWORD size;
        DWORD result;
        DWORD error; // kMarker: left alone
        std::string text;
    };
    // For the 32-character path a size of 33 fits it all. A size of 32 cuts it to 31 characters
    // and a null, and the result is then the buffer size, not the number of characters copied.
    const Case cases[] = {
        {len + 1, len, kMarker, full},
        {len, len, ERROR_INSUFFICIENT_BUFFER, full.substr(0, len - 1)},
        {5, 5, ERROR_INSUFFICIENT_BUFFER, full.substr(0, 4)},
        {1, 1, ERROR_INSUFFICIENT_BUFFER, ""},
        {0, 0, ERROR_INSUFFICIENT_BUFFER, ""},
    };
    for (const auto& c : cases) {
        char buf[MAX_PATH + 2];
        std::memset(buf, 'x', sizeof buf);
        SetLastError(kMarker);
        EXPECT_EQ(GetModuleFileNameA(m, buf, c.size), c.result) << c.size;
        EXPECT_EQ(GetLastError(), c.error) << c.size;
        // With size 0 the call may write nothing, not even a null, so buf holds no string to
        // compare.
        if (c.size > 0) {
            EXPECT_EQ(std::string(buf), c.text) << c.size;
        }
        // The first byte past the given size has to keep its filler.
        EXPECT_EQ(buf[c.size], 'x') << "overrun at size " << c.size;
    }
    WCHAR wbuf[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(m, wbuf, MAX_PATH), len);
    EXPECT_EQ(std::u16string(wbuf), u"C:\\Program Files\\Test\\modlib.dll");
    EXPECT_TRUE(FreeLibrary(m));

    char buf[MAX_PATH];
    SetLastError(kMarker);
    EXPECT_EQ(GetModuleFileNameA(m, buf, MAX_PATH), 0u); // unloaded
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModulesTest, DataFileIsMappedNotRun) {
    std::string notes_host;
    ASSERT_TRUE(winlayer::host_path("C:\\Program Files\\Test\\notes.txt", notes_host));
    // These bytes are no library, yet the load as a data file succeeds because the content is not
    // interpreted.
    std::ofstream(notes_host) << "MZ plain bytes";
    for (const char* name : {kModLib, "C:\\Program Files\\Test\\notes.txt"}) {
        SetLastError(kMarker);
        HMODULE d = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(d, nullptr) << name << " " << GetLastError();
        EXPECT_EQ(GetLastError(), kMarker);
        // Data-file handles carry a set low bit, which tells them apart from image handles.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(d) & 1, 1u) << name;
        SetLastError(kMarker);
        EXPECT_EQ(GetProcAddress(d, "ModLib_Add"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        EXPECT_EQ(GetModuleHandleA(name), nullptr) << name; // not a loaded image
        EXPECT_TRUE(FreeLibrary(d));
        EXPECT_FALSE(FreeLibrary(d));
    }
    EXPECT_TRUE(log_lines().empty()); // DllMain never ran

    // A file loaded as an image already serves the data-file load.
    HMODULE image = LoadLibraryA(kModLib);
    // The same handle comes back and takes a load of its own, so two frees are needed.
    EXPECT_EQ(LoadLibraryExA(kModLib, nullptr, LOAD_LIBRARY_AS_DATAFILE), image);
    EXPECT_EQ(winlayer::module_load_count(image), 2u);
    FreeLibrary(image);
    FreeLibrary(image);
}

TEST_F(ModulesTest, AlteredSearchPathFindsDependenciesBesideTheFile) {
    install("altdep_user", "C:\\Program Files\\Alt");
    install("altdep_base", "C:\\Program Files\\Alt");
    const char* user_path = "C:\\Program Files\\Alt\\altdep_user.dll";

    SetLastError(kMarker);
    EXPECT_EQ(LoadLibraryA(user_path), nullptr); // dependencies come from the program's folder
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetModuleHandleA("altdep_base"), nullptr);

    // The flag makes the search for dependencies start in the folder of the file being loaded,
    // where altdep_base lies.
    HMODULE user = LoadLibraryExA(user_path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(user, nullptr) << GetLastError();
    EXPECT_EQ(proc<int (*)()>(user, "AltDep_User")(), 43);
    HMODULE base = GetModuleHandleA("altdep_base");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(file_name(base), "C:\\Program Files\\Alt\\altdep_base.dll");
    EXPECT_EQ(GetProcAddress(user, "AltDep_Base"), nullptr); // the dependency's, not the user's

    EXPECT_TRUE(FreeLibrary(user));
    EXPECT_EQ(GetModuleHandleA("altdep_base"), nullptr); // released with its dependent
    const auto lines = log_lines();
    // Four lines in all: the failed load at the top ran no DllMain.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("altdep_base attach", 0), 0u); // dependency first, as Windows does
    EXPECT_EQ(lines[1].rfind("altdep_user attach", 0), 0u);
    EXPECT_EQ(lines[2].rfind("altdep_user detach", 0), 0u);
    EXPECT_EQ(lines[3].rfind("altdep_base detach", 0), 0u);
}

TEST_F(ModulesTest, LibraryBoundByTheDynamicLinkerIsSeenAsAnImport) {
    install("altdep_user", "C:\\Program Files\\Alt");
    install("altdep_base", "C:\\Program Files\\Alt");
    std::string base_host;
    ASSERT_TRUE(winlayer::host_path("C:\\Program Files\\Alt\\altdep_base.dll", base_host));
    // The process holds the dependency outside the layer (as a run path would bind it), so the
    // plain search finds what the importer needs already in memory.
    void* held = dlopen(base_host.c_str(), RTLD_NOW | RTLD_GLOBAL);
    // This reference keeps altdep_base in memory on the dynamic linker's side until dlclose at the
    // end, whatever the layer's calls below release.
    ASSERT_NE(held, nullptr) << dlerror();
    EXPECT_EQ(GetModuleHandleA("altdep_base"), nullptr); // no loaded image imports it yet

    HMODULE user = LoadLibraryA("C:\\Program Files\\Alt\\altdep_user.dll");
    ASSERT_NE(user, nullptr) << GetLastError();
    HMODULE base = GetModuleHandleA("ALTDEP_BASE.DLL");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(file_name(base), "C:\\Program Files\\Alt\\altdep_base.dll");
    EXPECT_NE(GetProcAddress(base, "AltDep_Base"), nullptr);
    EXPECT_EQ(LoadLibraryA("altdep_base.dll"), base); // the loaded one serves a bare name
    // The importer accounts for one load and the bare-name call for the other, so one FreeLibrary
    // here leaves the library in place for its importer.
    EXPECT_EQ(winlayer::module_load_count(base), 2u);
    EXPECT_TRUE(FreeLibrary(base));

    EXPECT_TRUE(FreeLibrary(user));
    EXPECT_EQ(GetModuleHandleA("altdep_base"), nullptr); // released with its importer
    const auto lines = log_lines(); // the dynamic linker bound it: no DllMain calls of ours
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("altdep_user attach", 0), 0u);
    EXPECT_EQ(lines[1].rfind("altdep_user detach", 0), 0u);
    dlclose(held);
}

TEST_F(ModulesTest, WideFormsMatchNarrowOnes) {
    HMODULE m = LoadLibraryW(u"C:\\Program Files\\Test\\modlib.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(LoadLibraryExW(u"c:\\program files\\test\\modlib", nullptr, 0), m);
    EXPECT_EQ(GetModuleHandleW(u"C:\\Program Files\\Test\\modlib.dll"), m);
    SetLastError(kMarker);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    FreeLibrary(m);
    FreeLibrary(m);
}

TEST_F(ModulesTest, SystemLibrariesAreServedByTheLayer) {
    HMODULE k = LoadLibraryA("Kernel32.dll");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(GetModuleHandleA("KERNEL32"), k);
    // The export is the very function this program links to, so both routes reach the same code.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "GetLastError")),
              reinterpret_cast<void*>(&GetLastError));
    EXPECT_EQ(file_name(k), "C:\\Windows\\System32\\kernel32.dll");
    EXPECT_NE(GetModuleHandleA("advapi32.dll"), nullptr);
    EXPECT_EQ(GetProcAddress(k, "NoSuchFunctionAnywhere"), nullptr);
    EXPECT_TRUE(FreeLibrary(k));
    // There was one load, so this second free is one too many, and it still succeeds.
    EXPECT_TRUE(FreeLibrary(k));
    EXPECT_EQ(GetModuleHandleA("kernel32"), k); // never unloaded
}

// The first look-ups hold only while nothing else in this process has loaded comctl32, so the test
// frees it again at its end.
TEST_F(ModulesTest, SystemLibraryIsThereOnlyOnceLoaded) {
    // Callers ask GetModuleHandle whether a library such as the common controls is in yet.
    EXPECT_EQ(GetModuleHandleA("ComCtl32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetModuleHandleA("C:\\Windows\\System32\\comctl32.dll"), nullptr);
    HMODULE loaded = LoadLibraryA("comctl32");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(GetModuleHandleA("ComCtl32.dll"), loaded);
    EXPECT_EQ(GetModuleHandleA("C:\\Windows\\System32\\COMCTL32.DLL"), loaded);
    EXPECT_NE(GetModuleHandleA("user32"), nullptr); // held by every process
    FreeLibrary(loaded);
}

TEST_F(ModulesTest, ErrorModeAnswersThePreviousMode) {
    // The error mode belongs to the whole process, so the old value is kept and restored. A set
    // replaces the flags rather than adding to them: the second mode alone is read back.
    const UINT original = SetErrorMode(SEM_FAILCRITICALERRORS);
    EXPECT_EQ(SetErrorMode(SEM_NOOPENFILEERRORBOX), static_cast<UINT>(SEM_FAILCRITICALERRORS));
    EXPECT_EQ(GetErrorMode(), static_cast<UINT>(SEM_NOOPENFILEERRORBOX));
    SetErrorMode(original);

    HMODULE m = LoadLibraryA(kModLib);
    EXPECT_TRUE(DisableThreadLibraryCalls(m));
    FreeLibrary(m);
    EXPECT_FALSE(DisableThreadLibraryCalls(m));
}

TEST_F(ModulesTest, FreeLibraryAndExitThreadReleasesThenEndsTheThread) {
    struct Args {
        HMODULE module = nullptr;
    } args;
    // A lambda without captures converts to the plain function pointer CreateThread takes, so the
    // module travels back through args. That struct lives on this stack, so the wait has to finish
    // before it is read or goes away.
    auto body = [](LPVOID p) -> DWORD {
        auto* a = static_cast<Args*>(p);
        a->module = LoadLibraryA(kModLib);
        // Gives back the load from the line above and ends the thread with code 7, which
        // GetExitCodeThread reads below.
        FreeLibraryAndExitThread(a->module, 7);
        return 1; // not reached
    };
    HANDLE t = CreateThread(nullptr, 0, body, &args, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_NE(args.module, nullptr);
    EXPECT_EQ(winlayer::module_load_count(args.module), 0u);
    CloseHandle(t);
}

// The thread's own routine lies in the library it frees with its last reference: the library
// goes only once the thread's frames are unwound (the unwinder read a freed module before).
TEST_F(ModulesTest, FreeLibraryAndExitThreadFromInsideTheFreedLibrary) {
    // The thread frees the round's only load, so the next LoadLibraryA has to bring the library in
    // again.
    for (int round = 0; round < 3; ++round) {
        HMODULE m = LoadLibraryA(kModLib);
        ASSERT_NE(m, nullptr);
        auto routine =
            reinterpret_cast<LPTHREAD_START_ROUTINE>(GetProcAddress(m, "ModLib_FreeSelfAndExit"));
        ASSERT_NE(routine, nullptr);
        // The handle goes in as the thread's parameter, and the routine releases that load, so
        // this test does not call FreeLibrary.
        HANDLE t = CreateThread(nullptr, 0, routine, m, 0, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 7u);
        CloseHandle(t);
        EXPECT_EQ(winlayer::module_load_count(m), 0u); // freed before the thread reads as ended
    }
}

TEST_F(ModulesTest, ConcurrentLoadsKeepOneCountedModule) {
    // Holding this load throughout keeps the count from reaching 0 between the threads' pairs, so
    // the handle stays the same and DllMain does not run again.
    HMODULE first = LoadLibraryA(kModLib);
    ASSERT_NE(first, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                HMODULE m = LoadLibraryA(kModLib);
                // A failure at one step skips the later ones, so a missing export also leaves a
                // load behind and shows in the count below.
                if (m != first || !GetProcAddress(m, "ModLib_Add") || !FreeLibrary(m))
                    wrong++;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The 8 times 100 pairs of load and free cancel out and leave the load held in first.
    EXPECT_EQ(winlayer::module_load_count(first), 1u);
    FreeLibrary(first);
    EXPECT_EQ(log_lines().size(), 2u); // one attach, one detach
}

} // namespace
