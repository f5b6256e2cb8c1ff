// Time limits of a signature update. A test may shorten them through the environment, so that
// the paths behind a time-out run in a fraction of a second; they are never lengthened.
#include "engine.h"

#include <cstdlib>
#include <cstring>

namespace engineaccess {

namespace {

// Longest value of the test variable that is read.
constexpr DWORD kTimesTextMax = 256;

// Lowers `field` to the number after "<key>=" in `text`, when that names a shorter time.
void Shorten(const char* text, const char* key, DWORD& field) {
    size_t n = strlen(key);
    for (const char* p = text; (p = strstr(p, key)) != nullptr; p += n) {
        bool start = p == text || p[-1] == ',' || p[-1] == ';' || p[-1] == ' ';
        if (!start || p[n] != '=')
            continue;
        char* end = nullptr;
        unsigned long v = strtoul(p + n + 1, &end, 10);
        if (end != p + n + 1 && v < field)
            field = static_cast<DWORD>(v);
        return;
    }
}

} // namespace

UpdateTimes CurrentUpdateTimes() {
    UpdateTimes t;
    char text[kTimesTextMax] = {};
    DWORD n = GetEnvironmentVariableA(kUpdateTimesVariable, text, sizeof(text));
    if (n == 0 || n >= sizeof(text))
        return t;
    Shorten(text, "users", t.usersWaitMs);
    Shorten(text, "mutex", t.mutexWaitMs);
    Shorten(text, "windup", t.windUpMs);
    return t;
}

} // namespace engineaccess
