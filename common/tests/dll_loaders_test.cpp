// Run-time binding: loading from a folder, every export or nothing, load counts after a failed
// binding, error texts, and the two string helpers.
#include "common/binding_tables.h"
#include "common/dll_loaders.h"

#include "kernel/module_table.h"
#include "stub_install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using commontest::install_stub;

// Checks that a binding either resolves every export or throws a DllException with the Windows
// error code, leaving the module's load count as it found it. The tests install stub libraries
// into a temporary root, build a binding or call a plain loading function, and then look at the
// handle, the count and the last error. Bindings give their load back when destroyed, whereas
// handles from the plain functions must be freed by the caller. This helper fetches the bare
// system text that the error text tests compare with; the last tests cover text conversion and
// bounded copying.
std::string FormatText(DWORD code) {
    char* text = nullptr;
    DWORD n = FormatWin32Error(code, &text);
    std::string out = n && text ? std::string(text) : std::string();
    if (text)
        LocalFree(text);
    return out;
}

// The text comes from the stub itself, so it must be read while the module is loaded. A library
// without the export gives a readable message in the failed comparison instead of a call through
// null.
const char* StubCalls(HMODULE module) {
    auto calls = reinterpret_cast<const char* (*)()>(GetProcAddress(module, "StubLib_Calls"));
    return calls ? calls() : "<no StubLib_Calls>";
}

class DllLoadersTest : public ::testing::Test {
protected:
    testsupport::TempRoot root;
};

TEST_F(DllLoadersTest, BindingResolvesEveryExportAndCallsThroughIt) {
    std::string folder = install_stub(root, "full", "DemandScan.dll");
    // Held by pointer so that the binding can be destroyed in the middle of the test and the
    // unload observed.
    std::unique_ptr<CLoaderDemandScanDll> binding(new CLoaderDemandScanDll(folder.c_str()));
    HMODULE module = binding->Module();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(reinterpret_cast<FARPROC>(binding->DemandScan_ProcesarAnalisis.function),
              GetProcAddress(module, "DemandScan_ProcesarAnalisis"));
    EXPECT_STREQ(binding->DemandScan_GetMonitorInfo.Name(), "DemandScan_GetMonitorInfo");

    // One call goes through the slot object and the next through its raw pointer. The stub's
    // record shows that both arrived, in order, and that binding alone called nothing it records.
    binding->DemandScan_Initialize();
    binding->DemandScan_Finalize.function();
    EXPECT_STREQ(StubCalls(module), "DemandScan_Initialize;DemandScan_Finalize;");

    EXPECT_EQ(winlayer::module_load_count(module), 1u);
    binding.reset();
    EXPECT_EQ(GetModuleHandleA((folder + "DemandScan.dll").c_str()), nullptr);
}

TEST_F(DllLoadersTest, FolderWithOrWithoutBackslashNamesTheSameLibrary) {
    std::string folder = install_stub(root, "full", "DemandScan.dll");
    std::string bare = folder.substr(0, folder.size() - 1);
    CLoaderDemandScanDll withSlash(folder.c_str());
    CLoaderDemandScanDll withoutSlash(bare.c_str());
    EXPECT_EQ(withSlash.Module(), withoutSlash.Module());
    // Two bindings of one library hold two loads.
    EXPECT_EQ(winlayer::module_load_count(withSlash.Module()), 2u);
}

TEST_F(DllLoadersTest, NullFolderLoadsBySystemSearchOrder) {
    // The library lies only in the system folder, so a binding without a folder can find it only
    // through the normal search.
    install_stub(root, "full", "DemandScan.dll", "C:\\Windows\\System32\\");
    CLoaderDemandScanDll binding(nullptr);
    char path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(binding.Module(), path, sizeof path), 0u);
    // Compared without regard to case, since Windows paths may come back in another spelling.
    EXPECT_EQ(_stricmp(path, "C:\\Windows\\System32\\DemandScan.dll"), 0) << path;
}

// A failed binding leaves the library exactly as loaded as before: not at all, or with the
// caller's own load.
TEST_F(DllLoadersTest, FailedBindingThrowsAndLeavesLoadCountAsItWas) {
    // Each set fails at a different stage: the library loads but lacks an export, its start-up
    // refuses the load, or there is no file at all.
    struct Case {
        const char* set;
        DWORD code;
    } cases[] = {
        {"lacking-DemandScan", ERROR_PROC_NOT_FOUND},
        {"refuse", ERROR_DLL_INIT_FAILED},
        {"missing", ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        std::string folder = commontest::stub_folder(c.set);
        if (std::strcmp(c.set, "missing") != 0)
            install_stub(root, c.set, "DemandScan.dll");
        std::string path = folder + "DemandScan.dll";
        for (bool preloaded : {false, true}) {
            // Only the set with the lacking export can be loaded beforehand. For the other two
            // this load fails as well, held stays null, and the second round repeats the first.
            HMODULE held = preloaded ? LoadLibraryA(path.c_str()) : nullptr;
            DWORD before = held ? winlayer::module_load_count(held) : 0;
            try {
                CLoaderDemandScanDll binding(folder.c_str());
                ADD_FAILURE() << "binding built";
            } catch (const DllException& e) {
                // The code must be that of the original failure, even though unloading the library
                // comes in between and could change the last error.
                EXPECT_EQ(e.GetErrorCode(), c.code);
                EXPECT_EQ(std::string(e.what()), GetWin32ErrorText(c.code));
            }
            if (held) {
                EXPECT_EQ(winlayer::module_load_count(held), before);
                FreeLibrary(held);
            }
            // The test's own load has been given back by now, so a module still found here would
            // be one the failed binding left behind.
            EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr);
        }
    }
}

TEST_F(DllLoadersTest, PathLimitCountsFolderAndNameTogether) {
    // "C:\" + 'd' * n + "\" is a folder of n + 4 characters; DemandScan.dll has 14.
    auto folderOf = [](size_t length) { return "C:\\" + std::string(length - 4, 'd') + "\\"; };
    // A folder of 245 characters and a name of 14 make 259, which with the terminator fills
    // MAX_PATH exactly. One more character leaves no room for the terminator.
    std::string fits = folderOf(259 - 14);
    std::string over = folderOf(260 - 14);
    install_stub(root, "full", "DemandScan.dll", fits);
    // The library is installed in the longer folder too, so the refusal can come only from the
    // length and not from a missing file.
    install_stub(root, "full", "DemandScan.dll", over);

    HMODULE module = reinterpret_cast<HMODULE>(1);
    EXPECT_EQ(LoadLibraryFromDir(&module, fits.c_str(), "DemandScan.dll"), 0);
    ASSERT_NE(module, nullptr);
    FreeLibrary(module);

    // A recognisable value that any attempted load would be likely to replace. Finding it
    // unchanged shows that the length is checked first.
    SetLastError(0xdeadbeef);
    EXPECT_EQ(LoadLibraryFromDir(&module, over.c_str(), "DemandScan.dll"), ERROR_INVALID_PARAMETER);
    // The variable still held the old handle from the first load, so null here means the failing
    // call cleared it.
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu); // nothing was tried
    EXPECT_EQ(LoadLibraryFromDirNoFallback(&module, over.c_str(), "DemandScan.dll"),
              ERROR_INVALID_PARAMETER);

    try {
        CLoaderDemandScanDll binding(over.c_str());
        ADD_FAILURE() << "binding built";
    } catch (const DllException& e) {
        EXPECT_EQ(e.GetErrorCode(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST_F(DllLoadersTest, WideFormsComposeTheSamePath) {
    install_stub(root, "full", "DemandScan.dll");
    const WCHAR* withSlash = u"C:\\Program Files\\Test\\full\\";
    const WCHAR* withoutSlash = u"C:\\Program Files\\Test\\full";
    HMODULE a = nullptr, b = nullptr;
    ASSERT_EQ(LoadLibraryFromDirW(&a, withSlash, u"DemandScan.dll"), 0);
    ASSERT_EQ(LoadLibraryFromDirNoFallbackW(&b, withoutSlash, u"DemandScan.dll"), 0);
    // Equal handles mean both spellings led to the same file. It was still loaded twice, so it has
    // to be freed twice.
    EXPECT_EQ(a, b);
    FreeLibrary(a);
    FreeLibrary(b);

    // Three characters, 242 letters and a backslash make 246, and the name brings the path to 260,
    // one more than fits.
    std::u16string over = u"C:\\" + std::u16string(260 - 14 - 4, u'd') + u"\\";
    SetLastError(0xdeadbeef);
    EXPECT_EQ(LoadLibraryFromDirW(&a, over.c_str(), u"DemandScan.dll"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_EQ(LoadLibraryFromDirW(&a, u"C:\\Program Files\\Test\\none\\", u"DemandScan.dll"),
              ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(a, nullptr);
}

TEST_F(DllLoadersTest, PlainLoadingFormsAnswerHandleOrError) {
    std::string folder = install_stub(root, "full", "DemandScan.dll");
    std::string path = folder + "DemandScan.dll";
    HMODULE module = nullptr;
    ASSERT_EQ(LoadLibraryWithFallbackA(&module, path.c_str()), 0);
    // This form returns the handle itself, while the form with an output pointer returns an error
    // code. Both add a load, hence the two FreeLibrary calls below.
    EXPECT_EQ(DllLoadLibraryA(path.c_str()), module);
    EXPECT_EQ(winlayer::module_load_count(module), 2u);
    FreeLibrary(module);
    FreeLibrary(module);

    EXPECT_EQ(DllLoadLibraryA(&module, (folder + "Absent.dll").c_str()), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(LoadLibraryWithFallbackW(&module, u"C:\\Program Files\\Test\\full\\Absent.dll"),
              ERROR_MOD_NOT_FOUND);
}

TEST(Win32ErrorText, StartsWithCodeAndAppendsSystemText) {
    std::string known = FormatText(ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(known.empty());
    ASSERT_GE(known.size(), 2u);
    // The system text ends in a line break, and the combined message keeps it.
    EXPECT_EQ(known.substr(known.size() - 2), "\r\n");
    EXPECT_EQ(GetWin32ErrorText(ERROR_FILE_NOT_FOUND), "Error: 2: " + known);
    EXPECT_EQ(GetWin32ErrorText(ERROR_MOD_NOT_FOUND), "Error: 126: " + FormatText(126));

    // No system text: the number alone; the top bit set prints as a negative number.
    EXPECT_EQ(FormatText(0x1234567u), "");
    EXPECT_EQ(GetWin32ErrorText(0x1234567u), "Error: 19088743");
    // The code is printed as a signed number: 0xE0001234 is 3758101044, and less 4294967296 that
    // is -536866252.
    EXPECT_EQ(GetWin32ErrorText(0xE0001234u), "Error: -536866252");
}

TEST(Win32ErrorText, ExceptionKeepsCodeAndMessageWhenCopied) {
    DllException original(ERROR_PROC_NOT_FOUND);
    DllException copy = original;
    EXPECT_EQ(copy.GetErrorCode(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_STREQ(copy.what(), original.what());
    const std::string& message = copy.GetMessage();
    EXPECT_EQ(message, GetWin32ErrorText(ERROR_PROC_NOT_FOUND));
    const std::runtime_error& base = original;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // It goes through the base class because callers may catch the exception as a runtime_error.
    EXPECT_EQ(std::string(base.what()).rfind("Error: 127", 0), 0u);
}

TEST(ConvertAnsiUtf8, ConvertsBothWaysWithSizeQueries) {
    const char* ansi = "caf\xe9";     // 1252
    const char* utf8 = "caf\xc3\xa9"; // the same text in UTF-8
    char buffer[16];
    DWORD size = 0;

    // Sizes count the terminator: the text is 5 bytes in 1252 and 6 in UTF-8, where the last
    // letter takes two. The final argument picks the direction, false being towards UTF-8.
    EXPECT_TRUE(ConvertAnsiUtf8(ansi, nullptr, &size, false)); // pure size query
    EXPECT_EQ(size, 6u);
    size = 1;
    EXPECT_FALSE(ConvertAnsiUtf8(ansi, buffer, &size, false)); // too small
    EXPECT_EQ(size, 6u);
    // Every call overwrites size with the length needed, so it has to be set to the buffer's size
    // again before the next one.
    size = sizeof buffer;
    // A null target counts as a size query only when the given size is 0; with any room claimed it
    // is an error.
    EXPECT_FALSE(ConvertAnsiUtf8(ansi, nullptr, &size, false)); // no target
    size = sizeof buffer;
    ASSERT_TRUE(ConvertAnsiUtf8(ansi, buffer, &size, false));
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(buffer, utf8);

    size = sizeof buffer;
    ASSERT_TRUE(ConvertAnsiUtf8(utf8, buffer, &size, true));
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(buffer, ansi);

    EXPECT_FALSE(ConvertAnsiUtf8(nullptr, buffer, &size, true));
    EXPECT_FALSE(ConvertAnsiUtf8(ansi, buffer, nullptr, true));
}

TEST(CopyStringMax, AlwaysTerminatesInsideTheSize) {
    char target[8];
    // The filler makes every written byte visible, including one beyond the allowed size.
    std::memset(target, 'x', sizeof target);
    // The size includes the terminator, so 4 leaves room for three letters.
    EXPECT_EQ(CopyStringMax(target, "abcdef", 4), target);
    EXPECT_STREQ(target, "abc");
    EXPECT_EQ(target[4], 'x'); // nothing written past the size

    std::memset(target, 'x', sizeof target);
    CopyStringMax(target, nullptr, 4);
    EXPECT_EQ(target[0], '\0');
    std::memset(target, 'x', sizeof target);
    // Even a size of 0 writes the terminator, so the target must have at least one byte whatever
    // size is passed.
    CopyStringMax(target, "abc", 0);
    EXPECT_EQ(target[0], '\0');
    EXPECT_EQ(CopyStringMax(nullptr, "abc", 4), nullptr);
}

} // namespace
