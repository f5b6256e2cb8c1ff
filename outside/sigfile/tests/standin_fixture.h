// Loads a stand-in the way its callers do: copied from the build into a folder of a fresh
// machine root and loaded by full path; binds exports by name and reaches its test control.
#pragma once

#include "kernel/paths.h"
#include "platform/win32.h"
#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testpatterns {

inline const char* const kInstall = "C:\\Program Files\\Test\\";

class StandinTest : public ::testing::Test {
protected:
    // Copies `file` from the build and loads it; `control` names its test control export.
    void load(const std::string& file, const std::string& control) {
        std::string host;
        ASSERT_TRUE(winlayer::host_path(kInstall, host));
        std::filesystem::create_directories(host);
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/" + file, host + "/" + file,
                                   std::filesystem::copy_options::overwrite_existing);
        lib_ = LoadLibraryExA((std::string(kInstall) + file).c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib_, nullptr) << file << " " << GetLastError();
        control_ = bind<int (*)(int, const char*, long long, char*, unsigned)>(control.c_str());
        ASSERT_NE(control_, nullptr);
        control_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    void TearDown() override {
        if (lib_)
            FreeLibrary(lib_);
    }
    template <class F> F bind(const char* name) {
        F f = reinterpret_cast<F>(GetProcAddress(lib_, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    int control(int command, const char* name, long long value = 0) {
        return control_(command, name, value, nullptr, 0);
    }
    std::string record(const char* name, long long n) {
        char buf[4096];
        int len = control_(STANDIN_RECORD, name, n, buf, sizeof buf);
        return len < 0 ? std::string("<none>") : std::string(buf);
    }
    // Writes a file of the machine root by Windows path.
    void put(const std::string& windows_path, const std::string& content) {
        std::string host;
        ASSERT_TRUE(winlayer::host_path(windows_path, host));
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    }

    testsupport::TempRoot root_;
    HMODULE lib_ = nullptr;
    int (*control_)(int, const char*, long long, char*, unsigned) = nullptr;
};

} // namespace testpatterns
