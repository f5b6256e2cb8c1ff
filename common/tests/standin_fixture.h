// Installs a stand-in (or one of its builds lacking an export) into a temporary machine root,
// pins it with a load of the test's own so its test control outlives the loader's unload, and
// drives that control.
#pragma once

#include "stub_install.h"
#include "support/machine_root.h"

#include "kernel/module_table.h"
#include "platform/win32.h"
#include "standin_control.h"

#include <gtest/gtest.h>

#include <string>

namespace commontest {

class Standin {
public:
    using Control = int (*)(int, const char*, long long, char*, unsigned);

    // Copies <file> of the build (or of tests-bin/standin-lacking/<lacking>/) into folder.
    Standin(const testsupport::TempRoot& root, std::string folder, std::string file,
            const std::string& lacking = "")
        : folder_(std::move(folder)), file_(std::move(file)) {
        std::string source = lacking.empty() ? testsupport::build_bin_dir() + "/" + file_
                                             : testsupport::tests_bin_dir() + "/standin-lacking/" +
                                                   lacking + "/" + file_;
        install_file(root, source, folder_);
    }
    ~Standin() {
        if (pin_)
            FreeLibrary(pin_);
    }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    std::string path() const { return folder_ + file_; }
    const std::string& folder() const { return folder_; }
    // Loads the stand-in for the test itself; the control works from then on.
    HMODULE Pin(const char* controlName) {
        pin_ = LoadLibraryExA(path().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        EXPECT_NE(pin_, nullptr) << path();
        control_ = pin_ ? reinterpret_cast<Control>(GetProcAddress(pin_, controlName)) : nullptr;
        EXPECT_NE(control_, nullptr) << controlName;
        return pin_;
    }
    // The module's load count: 1 while only the pin holds it.
    DWORD Loads() const { return pin_ ? winlayer::module_load_count(pin_) : 0; }
    // Whether the stand-in is mapped at all (by the loader or the pin).
    bool Mapped() const { return GetModuleHandleA(path().c_str()) != nullptr; }

    int Calls(const char* name) const { return Do(STANDIN_CALL_COUNT, name, 0); }
    void FailNext(const char* name, long long n) { Do(STANDIN_FAIL_NEXT, name, n); }
    void Answer(const char* name, long long value) { Do(STANDIN_ANSWER, name, value); }
    void Set(const char* name, long long value) { Do(STANDIN_SET, name, value); }
    int Do(int command, const char* name, long long value) const {
        return control_ ? control_(command, name, value, nullptr, 0) : -1;
    }

private:
    std::string folder_;
    std::string file_;
    HMODULE pin_ = nullptr;
    Control control_ = nullptr;
};

} // namespace commontest
