// The one rule for a scan's identifier, shared by the requester, the task program and the
// manager service: it names the scan map and travels on command lines ("/IDScan:<id>"), so it
// is 1 to 128 letters, digits and the marks '_', '-', '.', '{', '}' (a GUID in braces fits).
#pragma once

#include <cctype>
#include <cstddef>

inline constexpr size_t kMaxScanIdLength = 128;

inline bool IsValidScanId(const char* id) {
    if (!id || !*id)
        return false;
    size_t n = 0;
    for (const char* p = id; *p; ++p, ++n) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (n >= kMaxScanIdLength ||
            !(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '{' || c == '}'))
            return false;
    }
    return true;
}
