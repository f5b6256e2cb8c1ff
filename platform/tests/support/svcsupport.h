// Helpers of the control manager's tests: svc_child installed as a service, its log, the
// winroot tool, waits on a service's state.
#pragma once

#include "kernel/paths.h"

#include "platform/win32.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace svctest {

inline std::string child_program() {
    return winlayer::windows_path(testsupport::tests_bin_dir() + "/svc_child");
}

inline std::string winroot_program() {
    return testsupport::tests_bin_dir() + "/../tools/winroot";
}

// Runs winroot in the current root: exit status, output in `out`.
inline int winroot(const std::string& args, std::string& out) {
    out.clear();
    FILE* p = popen((winroot_program() + " " + args + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

inline bool has_line(const std::string& path, const std::string& line) {
    for (const std::string& l : read_lines(path))
        if (l == line)
            return true;
    return false;
}

// Waits until `path` holds `line` (bounded).
inline bool wait_line(const std::string& path, const std::string& line, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (has_line(path, line))
            return true;
        Sleep(10);
    }
    return false;
}

inline DWORD state_of(SC_HANDLE h, SERVICE_STATUS* out = nullptr) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h, &st))
        return 0;
    if (out)
        *out = st;
    return st.dwCurrentState;
}

// Waits until the service reads `state` (bounded).
inline bool wait_state(SC_HANDLE h, DWORD state, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (state_of(h) == state)
            return true;
        Sleep(10);
    }
    return false;
}

// A service of svc_child with `options`, logging to `log`.
inline SC_HANDLE install(SC_HANDLE scm, const std::string& name, const std::string& log,
                         const std::string& options = "", DWORD start = SERVICE_DEMAND_START,
                         const char* deps = nullptr, DWORD type = SERVICE_WIN32_OWN_PROCESS) {
    std::string path = "\"" + child_program() + "\" --log " + log + " " + options;
    return CreateServiceA(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, type, start,
                          SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, deps, nullptr,
                          nullptr);
}

} // namespace svctest
