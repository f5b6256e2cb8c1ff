/*
 * Looks up a named pause in an environment variable on each call, and falls back to the built-in
 * value unless a shorter one is given.
 */
#include "test_times.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace guardsvc {

DWORD TestTime(const char* name, DWORD fallback) {
    const char* spec = std::getenv("GUARDSVC_TEST_TIMES");
    if (!spec || !name)
        return fallback;
    std::string all = spec, key = std::string(name) + "=";
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(',', at);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(at, end - at);
        if (item.compare(0, key.size(), key) == 0) {
            char* stop = nullptr;
            unsigned long v = std::strtoul(item.c_str() + key.size(), &stop, 10);
            // With a fallback of 65000, "ws_period=200" gives 200, while "200x" or 70000 is passed
            // over and the search goes on.
            if (stop && *stop == '\0' && v < fallback)
                return static_cast<DWORD>(v);
        }
        at = end + 1;
    }
    return fallback;
}

} // namespace guardsvc
