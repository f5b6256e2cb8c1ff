// Restore folder checks.
#include "restore_folder.h"

#include "platform/win32.h"

#include <cctype>
#include <strings.h>

namespace policyconf {

namespace {

// Turns a folder text from a policy into an absolute local path, or refuses it.
// ResolveRestoreFolder replaces the install marker, expands environment variables and only then
// lets CanonicalLocal judge the result, so the check sees the final text. out is assigned last and
// stays untouched on refusal.
constexpr char kInstallMarker[] = "%InstallPath%";
constexpr size_t kMarkerLength = sizeof kInstallMarker - 1;

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension.
bool DeviceName(const std::string& part) {
    std::string base = part.substr(0, part.find('.'));
    for (char& c : base)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL")
        return true;
    // "com1.txt" is cut to "COM1" and matches, while "COM10" has five characters and does not.
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

bool CanonicalLocal(const std::string& p) {
    if (p.size() < 3 || !std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':' ||
        p[2] != '\\')
        return false;
    if (p.find('/') != std::string::npos || p.find(':', 2) != std::string::npos)
        return false;
    size_t start = 3;
    // Checks one component at a time: "C:\a\\b" fails on the empty part, while "C:\" and a single
    // trailing backslash pass because the loop ends before another part is taken.
    while (start < p.size()) {
        size_t end = p.find('\\', start);
        if (end == std::string::npos)
            end = p.size();
        const std::string part = p.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." ||
            part.find_first_of("*?\"<>|") != std::string::npos)
            return false;
        if (part.back() == '.' || part.back() == ' ' || DeviceName(part))
            return false; // Windows would drop them and name another folder
        start = end + 1;
    }
    return true;
}

} // namespace

bool ResolveRestoreFolder(const std::string& text, const std::string& installDir,
                          std::string& out) {
    std::string s = text;
    if (s.size() >= kMarkerLength && strncasecmp(s.c_str(), kInstallMarker, kMarkerLength) == 0) {
        std::string dir = installDir;
        // Avoids a doubled separator: "C:\App\" with "%InstallPath%\Q" gives "C:\App\Q".
        if (!dir.empty() && dir.back() == '\\')
            dir.pop_back();
        s = dir + s.substr(kMarkerLength);
    }
    char expanded[MAX_PATH] = {};
    const DWORD n = ExpandEnvironmentStringsA(s.c_str(), expanded, sizeof expanded);
    // The returned size counts the terminating zero, so exactly 260 still fits.
    if (n == 0 || n > sizeof expanded)
        return false;
    s = expanded;
    // Windows leaves unknown variables as written, so a remaining percent sign means an unresolved
    // name.
    if (s.find('%') != std::string::npos || !CanonicalLocal(s))
        return false;
    out = s;
    return true;
}

} // namespace policyconf
