/*
 * Reads the shortened waits from an environment variable; each accessor parses its own entry on
 * its first call and keeps that value until the process ends.
 */
#include "test_times.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace demandscan {
namespace {

uint32_t Shortened(const char* name, uint32_t standard) {
    const char* text = std::getenv("DEMANDSCAN_TEST_TIMES");
    if (!text)
        return standard;
    std::string all = text, key = std::string(name) + "=";
    size_t at = all.find(key);
    // Only the first match counts, and it must open the text or follow a comma.
    if (at == std::string::npos || (at > 0 && all[at - 1] != ','))
        return standard;
    unsigned long v = std::strtoul(all.c_str() + at + key.size(), nullptr, 10);
    // Caps the wait: "open=5000" still gives 1000.
    return v < standard ? uint32_t(v) : standard;
}

} // namespace

uint32_t OpenRetryPauseMs() {
    static const uint32_t value = Shortened("open", 1000);
    return value;
}

uint32_t JoinRetryPauseMs() {
    static const uint32_t value = Shortened("join", 250);
    return value;
}

uint32_t FollowerWaitMs() {
    static const uint32_t value = Shortened("follow", 150000);
    return value;
}

} // namespace demandscan
