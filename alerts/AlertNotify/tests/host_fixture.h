// A machine root with a folder C:\Host\ holding the plug-in's host program, AlertNotify.dll
// and the chosen recording AlertSend.dll ("full", "lacking" or none). A case is a list of
// steps (see helpers/alertnotify_host.cpp); run() answers the lines the host wrote.
#pragma once

#include "an_records.h"

#include "support/install.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace antest {

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override { setenv("ALERTNOTIFY_TEST_TIMES", "net=5000,finalize=5000", 1); }
    void TearDown() override { unsetenv("ALERTNOTIFY_TEST_TIMES"); }

    // Lays out C:\Host\ with the AlertSend variant `sender` ("" for none).
    void layout(const std::string& sender = "full") {
        namespace fs = std::filesystem;
        host_ = root_.host("C:\\Host");
        fs::create_directories(host_);
        const auto copy = fs::copy_options::overwrite_existing;
        fs::copy_file(testsupport::tests_bin_dir() + "/alertnotify_host", host_ + "/anhost.exe",
                      copy);
        fs::copy_file(testsupport::build_bin_dir() + "/AlertNotify.dll", host_ + "/AlertNotify.dll",
                      copy);
        if (!sender.empty())
            fs::copy_file(testsupport::tests_bin_dir() + "/testlibs/AlertSend/" + sender +
                              "/AlertSend.dll",
                          host_ + "/AlertSend.dll", copy);
    }
    // A file of the case folder with these bytes; answers its host path.
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = host_ + "/" + name;
        WriteFile(path, bytes);
        return path;
    }
    // Runs the host over `steps`; the lines it wrote (the last one "end" when it finished).
    std::vector<std::string> run(const std::vector<std::string>& steps) {
        const std::string cases = host_ + "/case.txt";
        const std::string output = host_ + "/out.txt";
        {
            std::ofstream c(cases);
            for (const std::string& s : steps)
                c << s << "\n";
        }
        std::string line = "C:\\Host\\anhost.exe \"" + cases + "\" \"" + output + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        if (!pi.hProcess)
            return {};
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 90000), WAIT_OBJECT_0);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        std::vector<std::string> lines;
        std::ifstream in(output);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // The recorded sends of the output, fields split at "|".
    static std::vector<std::vector<std::string>> sends(const std::vector<std::string>& lines) {
        std::vector<std::vector<std::string>> out;
        for (const std::string& l : lines) {
            if (l.rfind("send ", 0) != 0)
                continue;
            std::vector<std::string> fields;
            size_t start = 5;
            for (;;) {
                const size_t bar = l.find('|', start);
                fields.push_back(l.substr(start, bar == std::string::npos ? bar : bar - start));
                if (bar == std::string::npos)
                    break;
                start = bar + 1;
            }
            out.push_back(fields);
        }
        return out;
    }
    static std::string computer() {
        char name[128] = {};
        DWORD size = sizeof name;
        GetComputerNameA(name, &size);
        return name;
    }

    testsupport::TempRoot root_;
    std::string host_;
};

} // namespace antest
