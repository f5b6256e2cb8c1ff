// The engine access layer over the real analysis libraries, installed as the product installs
// them: a context loads the main signature file, the definition-file family reports it valid,
// the antiviral family finds the test patterns in real files, a signature update made by
// another process replaces the file while this process reads, and the last context unloads
// the families again.
#include "engine_access/engine_access.h"
#include "sigfile.h"
#include "test_patterns.h"
#include "vrxavs.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

// One ndb line of a pattern.
std::string Line(const std::string& name, const std::string& bytes) {
    return name + ":0:*:" + vrx::to_hex(bytes.data(), bytes.size()) + "\n";
}

// A signature file of `number` detecting the standard test file and the first harmless
// pattern, and with `second` also the second one.
std::string SignatureFile(uint32_t number, bool second) {
    std::string ndb = Line(testpatterns::kNameTestFile, testpatterns::test_file()) +
                      Line(testpatterns::kNameOne, testpatterns::kHarmlessOne);
    if (second)
        ndb += Line(testpatterns::kNameTwo, testpatterns::kHarmlessTwo);
    return vrx::build_sigfile(vrx::standard_sigfile(number, 20261216, ndb));
}

struct ChannelBlock {
    volatile LONG users;
    volatile LONG updateFlag;
    LONG reserved[2];
};

class EngineAccessRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The updater's pause before winding up is not what these tests look at.
        setenv("ENGINEACCESS_TEST_TIMES", "windup=0", 1);
        install_ = testsupport::install_build();
        folder_ = install_.substr(0, install_.size() - 1); // no last backslash
        main_ = install_ + "klt.sig";
        fs::create_directories(root_.host("C:\\Data"));
        Put("C:\\Data\\test.com", testpatterns::test_file());
        Put("C:\\Data\\one.txt", std::string("before ") + testpatterns::kHarmlessOne + " after");
        Put("C:\\Data\\two.txt", testpatterns::kHarmlessTwo);
        Put("C:\\Data\\clean.txt", "nothing to see here");
        lib_ = LoadLibraryExA((install_ + "EngineAccess.dll").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (lib_)
            FreeLibrary(lib_);
        unsetenv("ENGINEACCESS_TEST_TIMES");
    }
    template <class F> F* Bind(const char* name) {
        auto p = reinterpret_cast<F*>(GetProcAddress(lib_, name));
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
#define EA(name) Bind<decltype(name)>(#name)

    void Put(const std::string& windows, const std::string& content) {
        std::ofstream(root_.host(windows), std::ios::binary | std::ios::trunc) << content;
    }
    std::string Get(const std::string& host) {
        std::ifstream in(host, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Detection names of a file, through the layer's virtual files and antiviral family.
    Names Detect(void* ctx, const std::string& windows) {
        void* f = EA(AS_VFOpen)(ctx, W("DIS"), W(windows.c_str()), W("rb"));
        EXPECT_NE(f, nullptr) << windows;
        AvsDetectionEntry found[8] = {};
        AvsDetectionRecord record{1, 0, 8, 0, found};
        EXPECT_EQ(EA(AVS_DetectVirus)(ctx, W(f), W(&record), 0), 0) << windows;
        EA(AS_VFClose)(ctx, W(f));
        Names names;
        for (uint32_t i = 0; i < record.found && i < 8; ++i)
            names.push_back(found[i].name);
        return names;
    }
    PROCESS_INFORMATION Start(const std::string& args) {
        std::string line = "\"" + testsupport::tests_bin_dir() + "/ea_child\" " + args;
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        return pi;
    }
    DWORD Exit(PROCESS_INFORMATION& pi) {
        WaitForSingleObject(pi.hProcess, 60000);
        DWORD code = 999;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
    }
    std::string Quoted(const std::string& s) {
        return "\"" + s + "\"";
    }

    testsupport::TempRoot root_;
    std::string install_, folder_, main_;
    HMODULE lib_ = nullptr;
};

TEST_F(EngineAccessRoad, LoadDetectUpdateAcrossProcessesAndUnload) {
    Put(main_, SignatureFile(7, false));
    AnalysisSystemInit init{12, "road", "e2e"};
    void* ctx = EA(AS_InitializeAnalysisSystem)(&init, folder_.c_str(), 0);
    ASSERT_NE(ctx, nullptr);

    // The definition-file family reads the main file inside channel 1 and finds it valid.
    ASSERT_EQ(EA(MDFS_InitializeMalwareDefinitionFileSubsystem)(ctx, W(main_.c_str()), 1), 0);
    int valid = 0, number = 0;
    EXPECT_EQ(EA(MDFS_GetInfoInt)(ctx, 3, W(&valid)), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(EA(MDFS_GetInfoInt)(ctx, 1, W(&number)), 0);
    EXPECT_EQ(number, 7);
    char date[16];
    EXPECT_EQ(EA(MDFS_GetInfoString)(ctx, 1, date, sizeof(date)), 0);
    EXPECT_STREQ(date, "2026-12-16");
    EA(MDFS_FreeMalwareDefinitionFileSubsystem)(ctx);

    // The antiviral family loads the main file at its initialisation.
    ASSERT_EQ(EA(AVS_InitializeAntiviralSubsystem)(ctx, 0, 0), 0);
    EXPECT_EQ(Detect(ctx, "C:\\Data\\test.com"), Names{testpatterns::kNameTestFile});
    EXPECT_EQ(Detect(ctx, "C:\\Data\\one.txt"), Names{testpatterns::kNameOne});
    EXPECT_EQ(Detect(ctx, "C:\\Data\\two.txt"), Names{});
    EXPECT_EQ(Detect(ctx, "C:\\Data\\clean.txt"), Names{});

    // Another process installs a file that also knows the second pattern, with the
    // installer's request for the main file; its copies are slowed so that this process
    // reads while the update runs.
    std::string fresh = SignatureFile(8, true);
    Put(install_ + "new.sig", fresh);
    std::string out = root_.path() + "/update.txt";
    PROCESS_INFORMATION updater =
        Start("update " + Quoted(folder_) + " " + Quoted(folder_) + " " +
              Quoted(install_ + "new.sig") + " 1 1,2,4,5,3 " + out + " 300");
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\ENGINEACCESS_USH_MEM1");
    ASSERT_NE(mapping, nullptr);
    auto* block = static_cast<ChannelBlock*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(block, nullptr);
    while (block->updateFlag == 0 && WaitForSingleObject(updater.hProcess, 1) == WAIT_TIMEOUT) {
    }
    // A reader of this process: it waits for the update and then loads the new file.
    EXPECT_EQ(EA(AVS_UpdateSubsystem)(ctx, main_.c_str(), 1), 0);
    EXPECT_EQ(Detect(ctx, "C:\\Data\\two.txt"), Names{testpatterns::kNameTwo});
    EXPECT_EQ(Exit(updater), 0u);
    EXPECT_EQ(Get(out), "0 1 1 1 1 1");
    EXPECT_EQ(Get(root_.host(main_)), fresh);
    EXPECT_FALSE(fs::exists(root_.host(install_ + "klt.bak")));
    EXPECT_EQ(block->updateFlag, 0);
    UnmapViewOfFile(block);
    CloseHandle(mapping);

    // A process started afterwards finds the second pattern too.
    std::string found = root_.path() + "/scan.txt";
    PROCESS_INFORMATION scanner =
        Start("scan " + Quoted(folder_) + " " + Quoted(folder_) + " C:\\Data\\two.txt " + found);
    EXPECT_EQ(Exit(scanner), 0u);
    EXPECT_EQ(Get(found), std::string(testpatterns::kNameTwo) + "\n");

    // The last context takes the families' libraries with it.
    EXPECT_NE(GetModuleHandleA("vrxavs.dll"), nullptr);
    EA(AS_FreeAnalysisSystem)(ctx);
    for (const char* file : {"vrxavs.dll", "vrxmdfs.dll", "vrxvfs.dll"})
        EXPECT_EQ(GetModuleHandleA(file), nullptr) << file;
}

} // namespace
