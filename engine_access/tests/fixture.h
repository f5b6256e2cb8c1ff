// Fixture of the engine access tests: a machine root with EngineAccess.dll and a set of
// recording outside libraries installed in one folder, loaded the way callers bind it.
#pragma once

#include "engine_access/engine_access.h"
#include "recorder.h"

#include "kernel/paths.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include "support/tree_path.h"

namespace eatest {

inline const char* const kFolder = "C:\\Program Files\\Test\\";
inline const char* const kSigFolder = "C:\\Program Files\\Test\\Sig";
// The environment variable through which a test shortens the updater's time limits.
inline const char* const kTimes = "ENGINEACCESS_TEST_TIMES";

// Copies EngineAccess.dll (unless `layer` is false: never over a loaded copy) and the
// libraries of `set` into the root's install folder.
inline void Install(const std::string& set, const char* folder = kFolder, bool layer = true) {
    namespace fs = std::filesystem;
    std::string host;
    ASSERT_TRUE(winlayer::host_path(folder, host));
    fs::create_directories(host);
    if (layer)
        fs::copy_file(testsupport::build_bin_dir() + "/EngineAccess.dll",
                      host + "/EngineAccess.dll", fs::copy_options::overwrite_existing);
    for (auto& e : fs::directory_iterator(std::string(EA_TESTLIB_DIR) + "/" + set))
        fs::copy_file(e.path(), host + "/" + e.path().filename().string(),
                      fs::copy_options::overwrite_existing);
}

inline std::string Host(const std::string& windows) {
    std::string host;
    winlayer::host_path(windows.c_str(), host);
    return host;
}

class EngineAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The updater's pause before winding up is not what these tests look at.
        setenv(kTimes, "windup=0", 1);
        ea_rec_reset();
        Install("full");
        std::filesystem::create_directories(Host(kSigFolder));
        Load();
    }
    void TearDown() override {
        if (lib_)
            FreeLibrary(lib_);
        unsetenv(kTimes);
    }
    void Load() {
        lib_ = LoadLibraryExA((std::string(kFolder) + "EngineAccess.dll").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib_, nullptr) << GetLastError();
    }
    template <class F> F* Bind(const char* name) {
        auto p = reinterpret_cast<F*>(GetProcAddress(lib_, name));
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
#define EA_BIND(name) Bind<decltype(name)>(#name)

    testsupport::TempRoot root_;
    HMODULE lib_ = nullptr;
};

} // namespace eatest
