// Key of the machine this process sees. Facts of the machine (the product code, the detected
// OS) are cached per process; in this build a process can be pointed at another machine root
// (tests switch roots), so those caches remember the root they were filled for and refill
// when it changes.
#pragma once

#include <cstdlib>
#include <string>

namespace common_detail {

inline std::string MachineKey() {
    const char* root = std::getenv("WINLAYER_ROOT");
    return root ? root : "";
}

} // namespace common_detail
