// A machine root with the build installed and AlertSend.dll loaded from the install folder;
// the SMTP port reaches the library through the root's services file.
#pragma once

#include "AlertSend.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace alerttest {

constexpr const char* kSettingsKey = "HKLM\\SOFTWARE\\Qimra Software\\AlertSend";

class AlertSendFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ALERTSEND_TEST_TIMES", "recv=3000,wait=2000", 1);
        install_ = testsupport::install_build();
    }
    void TearDown() override {
        if (lib_)
            FreeLibrary(lib_);
        lib_ = nullptr;
        unsetenv("ALERTSEND_TEST_TIMES");
    }
    void services(int smtp_port) {
        const std::string etc = root_.host("C:\\Windows\\System32\\drivers\\etc");
        std::filesystem::create_directories(etc);
        std::ofstream(etc + "/services") << "smtp " << smtp_port << "/tcp mail\n";
    }
    void load() {
        lib_ = LoadLibraryExA((install_ + "AlertSend.dll").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib_, nullptr) << GetLastError();
    }
    template <class F> F* bind(const char* name) {
        auto p = reinterpret_cast<F*>(GetProcAddress(lib_, name));
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
#define ALERT_BIND(name) bind<decltype(name)>(#name)
    // A file of the root (Windows path) with `content`.
    void put(const std::string& windows_path, const std::string& content) {
        const std::string host = root_.host(windows_path);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::ofstream(host, std::ios::binary) << content;
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE lib_ = nullptr;
};

} // namespace alerttest
