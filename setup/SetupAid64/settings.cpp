// Settings of SetupAid64 (see settings.h).
#include "settings.h"

#include "NXWSet64.h"
#include "build_signing.h"

#include <cstring>

namespace setupaid {
namespace {

// Callers may use `out` only after true: a failed query or a wrong type leaves the 1024-byte
// scratch content in it. A value longer than 1023 bytes fails the query and so counts as absent.
bool ReadValue(const char* name, DWORD wanted, std::vector<BYTE>& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    out.assign(1024, 0);
    DWORD type = 0, size = DWORD(out.size() - 1);
    LONG r = RegQueryValueExA(key, name, nullptr, &type, out.data(), &size);
    RegCloseKey(key);
    // Text stored as REG_EXPAND_SZ passes for REG_SZ, with its variables left unexpanded.
    if (r != ERROR_SUCCESS || (type != wanted && !(wanted == REG_SZ && type == REG_EXPAND_SZ)))
        return false;
    out.resize(size);
    return true;
}

// The fallback stands in only for an unreadable value; one that is present but empty comes back
// empty.
std::string ReadText(const char* name, const char* fallback) {
    std::vector<BYTE> bytes;
    if (!ReadValue(name, REG_SZ, bytes))
        return fallback;
    std::string text(bytes.begin(), bytes.end());
    // Registry text may or may not carry its terminating zero; without one, find yields npos and
    // the whole text is kept.
    return text.substr(0, text.find('\0'));
}

int Hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ParseEntry(const std::string& text, TrustedPublisher& out) {
    // The last bar separates the fields, so a display name may itself contain bars.
    size_t bar = text.rfind('|');
    if (bar == std::string::npos || bar == 0 || text.size() - bar - 1 != 64)
        return false;
    out.name = text.substr(0, bar);
    for (size_t i = 0; i < 32; ++i) {
        // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
        int hi = Hex(text[bar + 1 + 2 * i]), lo = Hex(text[bar + 2 + 2 * i]);
        if (hi < 0 || lo < 0)
            return false;
        out.hash[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

} // namespace

GUID CallerKey() {
    std::vector<BYTE> bytes;
    GUID key = nxwset::kDefaultCallerKey;
    // Any size other than the 16 bytes of a GUID leaves the default key in place.
    if (ReadValue("CallerKey", REG_BINARY, bytes) && bytes.size() == sizeof key)
        std::memcpy(&key, bytes.data(), sizeof key);
    return key;
}

std::vector<TrustedPublisher> TrustedPublishers() {
    static const char* const defaults[3] = {
        SETUPAID_DEFAULT_PUBLISHER0, SETUPAID_DEFAULT_PUBLISHER1, SETUPAID_DEFAULT_PUBLISHER2};
    std::vector<TrustedPublisher> out;
    for (int i = 0; i < 3; ++i) {
        std::string name = "TrustedPublisher" + std::to_string(i);
        TrustedPublisher entry;
        // A malformed or empty registry value drops its slot; the built-in default is not tried
        // again.
        if (ParseEntry(ReadText(name.c_str(), defaults[i]), entry))
            out.push_back(entry);
    }
    return out;
}

std::string RevocationListPath() {
    return ReadText("RevocationList", "");
}

} // namespace setupaid
