// QuarManager.dll on a temporary machine root: the deliverables installed in one folder, the
// library bound, files made through the layer and quarantined through the exports.
#pragma once

#include "mgc_api.h"

#include "kernel/paths.h"
#include "advapi/token.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include "support/tree_path.h"

namespace qmtest {

inline std::string Host(const std::string& windows) {
    std::string host;
    winlayer::host_path(windows.c_str(), host);
    return host;
}

// Copies QuarManager.dll, EngineAccess.dll, QuarHandler.dll and the engine libraries.
inline void Install() {
    namespace fs = std::filesystem;
    std::string to = Host(kInstallFolder);
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(testsupport::build_bin_dir())) {
        std::string name = e.path().filename().string(), lower = name;
        for (char& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (lower == "engineaccess.dll" || lower == "quarhandler.dll" ||
            lower == "quarmanager.dll" || lower.rfind("vrx", 0) == 0 || lower == "cipherapi.dll" ||
            lower == "memstrm.dll")
            fs::copy_file(e.path(), to + "/" + name, fs::copy_options::overwrite_existing);
    }
}

inline std::string ReadBytes(const std::string& windows) {
    std::ifstream in(Host(windows), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of the laboratory test key pair, without its trailing line break.
inline std::string DataFile(const std::string& name) {
    std::ifstream in(std::string(QUARMANAGER_TEST_DATA) + "/" + name, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

inline bool MakeFile(const std::string& windows, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(Host(windows)).parent_path());
    HANDLE h = CreateFileA(windows.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
    return ok;
}

// Runs `qm_child <args> C:\child.out` on this machine root: its exit code and what it wrote.
inline DWORD RunChild(const std::string& args, std::string& out) {
    DeleteFileA("C:\\child.out");
    std::string line =
        "\"" + testsupport::tests_bin_dir() + "/qm_child\" " + args + " C:\\child.out";
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return 1000 + GetLastError();
    WaitForSingleObject(pi.hProcess, 120000);
    DWORD code = 999;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    out = ReadBytes("C:\\child.out");
    return code;
}

// The same, the child running as the account `sid` (session 1); this process goes back to
// SYSTEM afterwards.
inline DWORD RunChildAs(const std::string& sid, const std::string& args, std::string& out) {
    winlayer::set_process_token(winlayer::make_logon_token(sid, 1));
    DWORD r = RunChild(args, out);
    winlayer::set_process_token(winlayer::make_logon_token("S-1-5-18", 0));
    return r;
}

class MgcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests act as the service does, as SYSTEM (their children too); a plain user's
        // refusals are tested by switching back.
        winlayer::set_process_token(winlayer::make_logon_token("S-1-5-18", 0));
        Install();
        ASSERT_TRUE(m.Load()) << GetLastError();
    }
    void TearDown() override {
        while (initialised-- > 0)
            m.Finalize();
        winlayer::reset_process_token();
    }
    void Init() {
        ASSERT_EQ(m.Initialize(3, kStoreFolder), 0);
        ++initialised;
    }

    // Quarantines `path` (the scanner's detection by `engine`) and deletes the original: 0 and
    // the id.
    int Quarantine(const std::string& path, UUID& id, uint32_t source = 4,
                   const SYSTEMTIME* detected = nullptr, uint32_t infoSource = 5,
                   uint32_t engine = 1) {
        void* e = m.Create();
        if (!e)
            return static_cast<int>(GetLastError());
        QELEMENT_COMPONENT_INFO c{};
        c.type = QELEMENT_COMPONENT_FILE;
        c.filedata.path = path.c_str();
        c.filedata.relation = 1;
        c.filedata.engine_data.engine = engine;
        c.filedata.engine_data.engine_version = "9.9";
        void* comp = m.AddComponent(e, &c);
        if (!comp) {
            int r = static_cast<int>(GetLastError());
            m.Close(e);
            return r;
        }
        m.CommitComponent(comp);
        m.CloseComponent(comp);
        QELEMENT_INFO info{};
        info.size = sizeof(info);
        strncpy(info.location, path.c_str(), sizeof(info.location) - 1);
        info.details.location_kind = source;
        info.source = infoSource;
        if (detected)
            info.detected_at = *detected;
        int r = m.Save(e, &info, &id);
        m.Close(e);
        if (r == 0)
            DeleteFileA(path.c_str());
        return r;
    }

    testsupport::TempRoot root;
    Mgc m;
    int initialised = 0;
};

} // namespace qmtest
