// Fixture of the session and binding tests: a temporary machine root whose library folder holds
// the real EngineAccess.dll over the engine access tests' recording libraries (with the real
// utility library, which normalises paths), a valid main signature file, and the scanning
// library's recording libraries. Every call reaches the shared recorder (recorder.h).
#pragma once

#include "recorder.h"
#include "session/session.h"

#include "kernel/paths.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include "support/tree_path.h"

namespace sessiontest {

inline const char* const kFolder = "C:\\Program Files\\Test\\";
inline const char* const kSigFolder = "C:\\Program Files\\Test\\Sig";

inline std::string Host(const std::string& windows) {
    std::string host;
    winlayer::host_path(windows.c_str(), host);
    return host;
}

inline void Copy(const std::string& from, const std::string& windowsTo) {
    std::filesystem::copy_file(from, Host(windowsTo),
                               std::filesystem::copy_options::overwrite_existing);
}

// Installs a library of the scanning library's test set under its own or another name.
inline void InstallTestLib(const std::string& name, const std::string& as = "") {
    Copy(std::string(SCANCORE_TESTLIB_DIR) + "/" + name + ".dll",
         std::string(kFolder) + (as.empty() ? name + ".dll" : as));
}

inline void InstallStandIn(const std::string& file, const std::string& as) {
    Copy(testsupport::build_bin_dir() + "/" + file, std::string(kFolder) + as);
}

inline scancore::AnalysisSystemInitData InitData(const std::string& libraryFolder,
                                                 const std::string& signatureFolder,
                                                 const std::string& identity1 = "first",
                                                 const std::string& identity2 = "2001 second") {
    scancore::AnalysisSystemInitData d{};
    d.size = sizeof(d);
    strncpy(d.libraryFolder, libraryFolder.c_str(), sizeof(d.libraryFolder) - 1);
    strncpy(d.signatureFolder, signatureFolder.c_str(), sizeof(d.signatureFolder) - 1);
    d.unused = 16;
    strncpy(d.identity1, identity1.c_str(), sizeof(d.identity1) - 1);
    strncpy(d.identity2, identity2.c_str(), sizeof(d.identity2) - 1);
    return d;
}

// Position of `call` in the recorder's call list, npos when it was not called.
inline size_t CallAt(const std::string& call) {
    return std::string(";").append(ea_rec_names()).find(";" + call + ";");
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ea_rec_reset();
        namespace fs = std::filesystem;
        fs::create_directories(Host(kFolder));
        fs::create_directories(Host(kSigFolder));
        for (auto& e : fs::directory_iterator(std::string(SCANCORE_EA_TESTLIB_DIR) + "/full"))
            Copy(e.path().string(), std::string(kFolder) + e.path().filename().string());
        InstallStandIn("EngineAccess.dll", "EngineAccess.dll");
        InstallStandIn("VRXUTIL.dll", "VRXUTIL.dll");
        InstallStandIn("VRXALLOC.dll", "VRXALLOC.dll");
        InstallTestLib("QuarManager");
        std::ofstream(Host(std::string(kSigFolder) + "\\klt.sig"), std::ios::binary) << "VALID";
    }

    std::unique_ptr<scancore::AnalysisSystem> Make(const std::string& signatureFolder = kSigFolder,
                                                   const std::string& identity1 = "first",
                                                   const std::string& identity2 = "2001 x") {
        auto init = InitData(kFolder, signatureFolder, identity1, identity2);
        return std::make_unique<scancore::AnalysisSystem>(init);
    }

    testsupport::TempRoot root_;
};

} // namespace sessiontest
