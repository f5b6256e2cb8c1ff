// One item of the confidential-data list: what the detector library gave for it, numbered from 1
// by the configuration holder, and handed to the engine by the analyser.
#pragma once

#include <cstdint>
#include <string>

namespace mailscan {

struct ConfidentialPattern {
    uint16_t id = 0;     // 1, 2, ... in list order
    std::string text;    // the pattern (at most 255 bytes)
    uint16_t word = 0;   // the detector's trailing word
    uint8_t block[16]{}; // the detector's 16-byte block
};

} // namespace mailscan
