// The machine-root tool end to end: lay out a root, install the build, report, registry edits.
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

// The tool is found relative to the test programs, so setting WINLAYER_TESTS_BIN moves this path
// too.
std::string winroot() {
    return testsupport::tests_bin_dir() + "/../tools/winroot";
}

// Runs the tool in the current root and returns its exit status and output.
int run(const std::string& args, std::string& out) {
    out.clear();
    // The shell parses args, so callers put single quotes round Windows paths to keep the
    // backslashes. Error output is joined in, which lets a test match messages as well as results.
    FILE* p = popen((winroot() + " " + args + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    // This is the wait status rather than the bare exit code (exit code 2 reads as 512), so the
    // tests compare it only with 0.
    return pclose(p);
}

TEST(Winroot, CreateInstallReport) {
    testsupport::TempRoot root;
    std::string out;
    ASSERT_EQ(run("create", out), 0) << out;
    ASSERT_EQ(run("install '" + testsupport::build_bin_dir() + "'", out), 0) << out;
    EXPECT_NE(out.find("Qimra Shield Basic\\"), std::string::npos) << out;
    ASSERT_EQ(run("report", out), 0) << out;
    EXPECT_NE(out.find("Dir = C:\\Program Files\\Qimra Software\\Qimra Shield Basic\\"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("QmLogSys.dll"), std::string::npos) << out;
    EXPECT_NE(out.find("library, loads"), std::string::npos) << out;
}

TEST(Winroot, RegistryValuesRoundTrip) {
    testsupport::TempRoot root;
    std::string out;
    ASSERT_EQ(run("create", out), 0) << out;
    // The text shown can differ from the data given: 0x10 comes back as decimal 16. 5000000000
    // needs more than 32 bits, so a qword cut to a dword would fail.
    struct Case {
        const char* type;
        const char* data;
        const char* shown;
    } cases[] = {
        {"sz", "hello world", "hello world"},  {"dword", "0x10", "16"},
        {"qword", "5000000000", "5000000000"}, {"multi", "a|b", "a|b"},
        {"binary", "00ff10", "00ff10"},
    };
    for (const Case& c : cases) {
        // Naming each value after its type lets the cases share one key without overwriting each
        // other.
        ASSERT_EQ(run(std::string("reg set 'HKLM\\SOFTWARE\\T' v_") + c.type + " " + c.type + " '" +
                          c.data + "'",
                      out),
                  0)
            << out;
        ASSERT_EQ(run(std::string("reg get 'HKLM\\SOFTWARE\\T' v_") + c.type, out), 0) << out;
        EXPECT_EQ(out, std::string(c.shown) + "\n") << c.type;
    }
    EXPECT_NE(run("reg get 'HKLM\\SOFTWARE\\T' missing", out), 0);
    // 2 is ERROR_FILE_NOT_FOUND, the Windows code for a value that does not exist.
    EXPECT_NE(out.find("error 2"), std::string::npos) << out;
    EXPECT_NE(run("reg get 'HKXX\\SOFTWARE' v", out), 0);
}

} // namespace
