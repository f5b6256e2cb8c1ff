// The self-protection stand-in installed into a temporary machine root for the client tests.
#pragma once

#include "common/self_protection.h"

#include "standin_fixture.h"
#include "support/install.h"

#include <fstream>
#include <string>
#include <vector>

namespace commontest {

inline const char kShieldFolder[] = "C:\\Program Files\\KltShld\\";

class SelfProtectionTest : public ::testing::Test {
protected:
    void TearDown() override { UnloadSelfProtection(); }
    std::string Path() const { return std::string(kShieldFolder) + "KLTSHLD.DLL"; }
    std::vector<std::string> Records(Standin& s, const char* name) {
        std::vector<std::string> out;
        int n = s.Do(STANDIN_RECORD_COUNT, name, 0);
        for (int i = 0; i < n; ++i)
            out.push_back(Record(s, name, i));
        return out;
    }
    static std::string Record(Standin& s, const char* name, int i) {
        char buffer[512] = {};
        auto control = reinterpret_cast<Standin::Control>(
            GetProcAddress(GetModuleHandleA(kSelfProtectionFile), "KLTSHLD_TestControl"));
        (void)s;
        // Without the control export the buffer stays zeroed and the record reads as an empty
        // string.
        if (control)
            control(STANDIN_RECORD, name, i, buffer, sizeof buffer);
        return buffer;
    }
    testsupport::TempRoot root;
};

} // namespace commontest
