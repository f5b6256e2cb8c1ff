// A library folder in which a session can be made: the real EngineAccess.dll over the engine
// access tests' recording analysis libraries (with the real utility library), a main signature
// file they accept, and the real stand-ins of the outside libraries the run environment binds.
#pragma once

#include "session/session.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace scantest {

inline const char* const kLibraryFolder = "C:\\Program Files\\Test\\";
inline const char* const kSignatureFolder = "C:\\Program Files\\Test\\Sig";

inline void CopyInto(const testsupport::TempRoot& root, const std::string& from,
                     const std::string& windowsTo) {
    std::filesystem::copy_file(from, root.host(windowsTo),
                               std::filesystem::copy_options::overwrite_existing);
}

// Fills kLibraryFolder; `standIns` are file names of build/bin copied in as they are.
inline void InstallLibraryFolder(const testsupport::TempRoot& root,
                                 std::initializer_list<const char*> standIns) {
    namespace fs = std::filesystem;
    fs::create_directories(root.host(kLibraryFolder));
    fs::create_directories(root.host(kSignatureFolder));
    const std::string bin = testsupport::build_bin_dir() + "/";
    for (auto& e :
         fs::directory_iterator(testsupport::tests_bin_dir() + "/testlibs/engineaccess/full"))
        CopyInto(root, e.path().string(), kLibraryFolder + e.path().filename().string());
    CopyInto(root, bin + "EngineAccess.dll", std::string(kLibraryFolder) + "EngineAccess.dll");
    CopyInto(root, bin + "VRXUTIL.dll", std::string(kLibraryFolder) + "VRXUTIL.dll");
    for (const char* file : standIns)
        CopyInto(root, bin + file, std::string(kLibraryFolder) + file);
    std::ofstream(root.host(std::string(kSignatureFolder) + "\\klt.sig"), std::ios::binary)
        << "VALID";
}

inline scancore::AnalysisSystemInitData
InitBlock(const std::string& library = kLibraryFolder,
          const std::string& signatures = kSignatureFolder) {
    scancore::AnalysisSystemInitData d{};
    d.size = sizeof(d);
    std::strncpy(d.libraryFolder, library.c_str(), sizeof(d.libraryFolder) - 1);
    std::strncpy(d.signatureFolder, signatures.c_str(), sizeof(d.signatureFolder) - 1);
    d.unused = 16;
    std::strncpy(d.identity1, "first", sizeof(d.identity1) - 1);
    std::strncpy(d.identity2, "2001 second", sizeof(d.identity2) - 1);
    return d;
}

} // namespace scantest
