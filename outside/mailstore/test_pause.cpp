// The test pauses of the stores' writes (test_pause.h).
#include "test_pause.h"

#include "platform/win32.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace mailstore {

namespace {

// Checks a named point, first alone and then with the path's lowercased extension, against a list
// that is read from the environment once and cached. A match signals the point's event and holds
// the calling thread.
const std::string& PausePoints() {
    static const std::string list = [] {
        const char* v = std::getenv("MAILSTORE_TEST_PAUSE");
        // The framing commas make the search match whole names only: ",temp-half," does not occur
        // in ",temp-half.pst,".
        return v && *v ? "," + std::string(v) + "," : std::string();
    }();
    return list;
}

void PauseAt(const std::string& point) {
    if (PausePoints().find("," + point + ",") == std::string::npos)
        return;
    std::string name = "Global\\MAILSTORE_TEST_" + point;
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (e) {
        SetEvent(e);
        Sleep(60000);
        CloseHandle(e);
    }
}

} // namespace

void TestPause(const char* point, const char* path) {
    if (PausePoints().empty() || !point)
        return;
    PauseAt(point);
    const char* dot = path ? std::strrchr(path, '.') : nullptr;
    const char* slash = path ? std::strrchr(path, '\\') : nullptr;
    // A dot before the last backslash belongs to a folder, so "C:\a.b\box" has no extension.
    if (dot && (!slash || dot > slash)) {
        std::string extension(dot);
        for (char& c : extension)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        PauseAt(std::string(point) + extension);
    }
}

} // namespace mailstore
