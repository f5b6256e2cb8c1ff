// Fixtures of the on-demand scan tests: a temporary machine root with the install folder named
// in the product key, and small builders of requests and items.
#pragma once

#include "common/demandscan_api.h"
#include "common/registry_helpers.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <cstring>
#include <filesystem>
#include <string>

namespace dstest {

inline const std::string kInstall = "C:\\Program Files\\Qimra\\";

class Root {
public:
    Root() {
        std::filesystem::create_directories(root.host(kInstall));
        testsupport::reg_sz(std::string("HKLM\\") + kProductKeyPath, "Dir", kInstall, 32);
    }
    std::string host(const std::string& path) const { return root.host(path); }
    testsupport::TempRoot root;
};

inline DEMANDSCAN_DATOS_ANALISIS Request(const char* id, bool hidden = false,
                                         const char* config = "") {
    DEMANDSCAN_DATOS_ANALISIS r{};
    std::strcpy(r.scanId, id);
    std::strcpy(r.configFile, config);
    r.hidden = hidden;
    return r;
}

inline DEMANDSCAN_ITEM Item(uint32_t type, const char* path, uint32_t kind = 0,
                            uint32_t detail = 0) {
    return DEMANDSCAN_ITEM{type, const_cast<char*>(path), kind, detail};
}

} // namespace dstest
