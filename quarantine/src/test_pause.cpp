/*
 * Matches a point's name against a comma-delimited list, taken from the environment once, and
 * signals the event before sleeping.
 */
#include "quarantine/test_pause.h"

#include "platform/win32.h"

#include <cstdlib>
#include <string>

namespace quarantine {

namespace {

const std::string& points() {
    static const std::string list = [] {
        const char* v = std::getenv("QUARANTINE_TEST_PAUSE");
        return v ? "," + std::string(v) + "," : std::string();
    }();
    return list;
}

} // namespace

void test_pause(const char* point) {
    // The added commas allow whole names only: with ",ab,c," stored, point "a" finds no ",a,".
    if (points().empty() || points().find("," + std::string(point) + ",") == std::string::npos)
        return;
    std::string name = std::string("Global\\QUARANTINE_TEST_") + point;
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (e) {
        SetEvent(e);
        Sleep(60000);
        CloseHandle(e);
    }
}

} // namespace quarantine
