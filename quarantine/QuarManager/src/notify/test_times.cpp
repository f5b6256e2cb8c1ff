/*
 * Parses comma-separated name=number pairs from an environment variable on the first lookup and
 * answers from the resulting map, which later changes to the variable do not reach.
 */
#include "test_times.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace qnotify {

uint64_t TestTime(const char* name, uint64_t builtin) {
    static std::once_flag once;
    static std::map<std::string, uint64_t> values;
    std::call_once(once, [] {
        const char* env = getenv("QUARMANAGER_TEST_TIMES");
        std::string s = env ? env : "";
        size_t at = 0;
        while (at < s.size()) {
            size_t end = s.find(',', at);
            if (end == std::string::npos)
                end = s.size();
            std::string item = s.substr(at, end - at);
            size_t eq = item.find('=');
            if (eq != std::string::npos) {
                char* stop = nullptr;
                unsigned long long v = strtoull(item.c_str() + eq + 1, &stop, 10);
                // The number must be present and run to the end of the item: "timer=500" is
                // stored, while "timer=5s" and "timer=" are skipped without disturbing the other
                // items.
                if (stop && *stop == 0 && eq + 1 < item.size())
                    values[item.substr(0, eq)] = v;
            }
            at = end + 1;
        }
    });
    auto it = values.find(name);
    return it != values.end() && it->second < builtin ? it->second : builtin;
}

} // namespace qnotify
