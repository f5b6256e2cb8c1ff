/*
 * Turns a raw command line into the record that selects and feeds an action. ParametersOf first
 * drops the program path; ParseCommandLine then collects strings through SwitchValue and single
 * digits through Digit. Both locate their switch with FindSwitch, so one quoting rule governs them
 * all. No state is kept between calls, and unknown switches are ignored.
 */
#include "command_line.h"

#include <cstring>

namespace scantasks {

// The key is tested before the quote state changes. In `/A:"C:\x /Reiniciar\y"` the quote at index
// 3 opens a quoted stretch, so the blank inside it starts no switch. Matching is case-sensitive
// and the first match wins.
size_t FindSwitch(const std::string& p, const char* key) {
    const size_t n = std::strlen(key);
    bool quoted = false;
    for (size_t i = 0; i < p.size(); ++i) {
        const bool boundary = i == 0 || (!quoted && (p[i - 1] == ' ' || p[i - 1] == '\t'));
        if (boundary && p.compare(i, n, key) == 0)
            return i;
        if (p[i] == '"')
            quoted = !quoted;
    }
    return std::string::npos;
}

bool SwitchValue(const std::string& p, const char* key, char* out, size_t size, bool skipSpaces) {
    // Emptied before the search, so an absent switch leaves an empty string instead of old buffer
    // contents.
    if (out && size)
        out[0] = '\0';
    size_t at = FindSwitch(p, key);
    if (at == std::string::npos)
        return false;
    at += std::strlen(key);
    if (skipSpaces)
        while (at < p.size() && p[at] == ' ')
            ++at;
    std::string value;
    if (at < p.size() && p[at] == '"') {
        size_t end = p.find('"', at + 1);
        value = p.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    } else if (at < p.size() && p[at] != ' ') {
        size_t end = p.find_first_of(" \t", at);
        value = p.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    if (out && size) {
        // One byte is kept for the terminator: a 520-byte field holds at most 519 characters.
        size_t n = value.size() < size - 1 ? value.size() : size - 1;
        std::memcpy(out, value.data(), n);
        out[n] = '\0';
    }
    return true;
}

std::string ParametersOf(const char* line) {
    if (!line)
        return std::string();
    std::string s = line;
    size_t at = 0;
    while (at < s.size() && s[at] == ' ')
        ++at;
    if (at < s.size() && s[at] == '"') {
        size_t end = s.find('"', at + 1);
        at = end == std::string::npos ? s.size() : end + 1;
    } else {
        size_t end = s.find_first_of(" \t", at);
        at = end == std::string::npos ? s.size() : end;
    }
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t'))
        ++at;
    return s.substr(at);
}

namespace {

// The one character after a switch as a decimal digit; -1 when absent or not a digit.
int Digit(const std::string& p, const char* key) {
    size_t at = FindSwitch(p, key);
    if (at == std::string::npos)
        return -1;
    at += std::strlen(key);
    // A switch that is present without a digit gives 0, so "/IM:x" still selects the messaging
    // action, with no flags set.
    if (at >= p.size() || p[at] < '0' || p[at] > '9')
        return 0;
    return p[at] - '0';
}

} // namespace

CommandRecord ParseCommandLine(const std::string& p) {
    CommandRecord r{};
    const bool a = SwitchValue(p, "/A:", r.path, sizeof r.path, false);
    const bool f = SwitchValue(p, "/F:", r.itemsFile, sizeof r.itemsFile, false);
    const int im = Digit(p, "/IM:");
    if (!a)
        SwitchValue(p, "/IMFile:", r.path, sizeof r.path, true);
    const int app = Digit(p, "/IMApp:");
    // Only the first digit is read: "/IMApp:47" gives 4.
    r.imApp = app >= 1 && app <= 9 ? uint32_t(app) : 0;
    r.imFlags = im > 0 ? uint32_t(im) : 0;
    SwitchValue(p, "/IDScan:", r.scanId, sizeof r.scanId, false);
    // "/A:" with "/IM:" is a messaging scan of that path. Without "/A:", "/F:" outranks "/IM:",
    // although the flags are still stored.
    if (a)
        r.action = im >= 0 ? kActionScanImFile : kActionScanPath;
    else if (f)
        r.action = kActionScanItemsFile;
    else if (im >= 0)
        r.action = kActionScanImFile;
    else if (FindSwitch(p, "/Reiniciar") != std::string::npos)
        r.action = kActionRestart;
    else if (FindSwitch(p, "/ShowMsg") != std::string::npos)
        r.action = kActionShowMessage;
    else
        r.action = kActionNone;
    return r;
}

const char* ActionName(uint32_t action) {
    switch (action) {
    case kActionScanPath:
        return "  ACCION_ANALIZAR_RUTA";
    case kActionScanItemsFile:
        return "  ACCION_ANALIZAR_FICHERO_ITEMS";
    case kActionScanImFile:
        return "  ACCION_ANALIZAR_MENSAJERIA_INST";
    case kActionRestart:
        return "  ACCION_REINICIAR_MAQUINA";
    case kActionShowMessage:
        return "ACCION_SHOW_MSG";
    default:
        return "  ACCION_NINGUNA";
    }
}

} // namespace scantasks
