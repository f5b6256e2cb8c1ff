// Fixture of the SigUpdate.dll tests: the build installed, the library loaded in this process.
#pragma once

#include "agent/signature_file_info.h"
#include "agent_root.h"

#include <gtest/gtest.h>

namespace sigtest {

using namespace agenttest;

// Loads SigUpdate.dll from the installed build into the test process and resolves its five exports
// into function pointers that test bodies call directly. The AgentRoot member is built before
// SetUp runs, so the install folder is known when the library is loaded. SetUp leaves init
// uncalled, so a test chooses when to initialise and has to pair init with fini itself.
class SigUpdateLib : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ENGINEACCESS_TEST_TIMES", "windup=0", 1);
        // The altered search path makes the loader look for dependencies in the library's own
        // folder instead of the test program's.
        m = LoadLibraryExA((env.install + "SigUpdate.dll").c_str(), nullptr,
                           LOAD_WITH_ALTERED_SEARCH_PATH);
        // A failed assertion leaves SetUp at once, and gtest then skips the test body.
        ASSERT_NE(m, nullptr);
        init = reinterpret_cast<int (*)()>(GetProcAddress(m, "SigUpdate_Initialize"));
        fini = reinterpret_cast<int (*)()>(GetProcAddress(m, "SigUpdate_Finalize"));
        info = reinterpret_cast<int (*)(SignatureFileInfo*, int, int)>(
            GetProcAddress(m, "SigUpdate_GetSignatureFileInfo"));
        path = reinterpret_cast<int (*)(SignatureFileInfo*)>(
            GetProcAddress(m, "SigUpdate_GetSignatureFilePath"));
        update = reinterpret_cast<int (*)(SignatureFileInfo*, const char*, int)>(
            GetProcAddress(m, "SigUpdate_UpdateSignatureFile"));
        ASSERT_TRUE(init && fini && info && path && update);
    }
    void TearDown() override {
        FreeLibrary(m);
        unsetenv("ENGINEACCESS_TEST_TIMES");
    }
    static SignatureFileInfo Record(uint32_t type, uint32_t subtype) {
        SignatureFileInfo r{};
        r.cbSize = sizeof r;
        r.type = type;
        r.subtype = subtype;
        return r;
    }
    void Put(const std::string& windows, const std::string& content) {
        // The output stream creates no folders, so the parents must exist first.
        std::filesystem::create_directories(std::filesystem::path(env.host(windows)).parent_path());
        std::ofstream(env.host(windows), std::ios::binary | std::ios::trunc) << content;
    }

    AgentRoot env{true};
    HMODULE m = nullptr;
    int (*init)() = nullptr;
    int (*fini)() = nullptr;
    int (*info)(SignatureFileInfo*, int, int) = nullptr;
    int (*path)(SignatureFileInfo*) = nullptr;
    int (*update)(SignatureFileInfo*, const char*, int) = nullptr;
};

} // namespace sigtest
