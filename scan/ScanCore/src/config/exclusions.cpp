// The exclusion test of the files that the cleaning subsystem reports, the detection sets and
// quarantine availability.
#include "config/config.h"

#include "config/config_targets.h"
#include "config/option_values.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace scancore {

namespace {

// Information text 2 of a virtual file (its path) starts in a buffer of 1,040 characters of up
// to 4 bytes and doubles while the layer answers "too small" (last error 1), up to this size.
constexpr size_t kPathInfoStart = 4160;
constexpr size_t kPathInfoLimit = 1 << 20;
constexpr int kInfoPath = 2;
constexpr int kBufferTooSmall = 1;

// Extensions longer than this never match an excluded extension.
constexpr size_t kMaxExtensionChars = 8;

bool HasLongPrefix(std::string_view path) {
    return path.size() > 4 && (path.substr(0, 4) == "\\\\?\\" || path.substr(0, 4) == "\\??\\");
}

} // namespace

bool AnalysisConfig::IsExcluded(const Text& objectName) const {
    std::vector<char> buffer(kPathInfoStart);
    Text raw;
    for (;;) {
        buffer.assign(buffer.size(), '\0');
        if (targets_->VfGetInfoString(objectName, kInfoPath, buffer.data(), buffer.size()) == 0) {
            raw.assign(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
            break;
        }
        if (targets_->VfLastError() != kBufferTooSmall || buffer.size() >= kPathInfoLimit)
            return false;
        buffer.resize(buffer.size() * 2);
    }
    Text path;
    if (!targets_->Normalise(raw, path))
        return false;
    return PathExcluded(path) || ExtensionExcluded(path);
}

// An excluded path covers itself and everything below it: the path equals the entry, or
// continues after it with a separator (or the entry ends with one). Paths of the "\\?\" and
// "\??\" forms are compared without that prefix.
bool AnalysisConfig::PathExcluded(const Text& path) const {
    std::string_view p = path;
    if (HasLongPrefix(p))
        p.remove_prefix(4);
    for (const Text& entry : excludedPaths_) {
        if (entry.empty() || p.size() < entry.size() || p.compare(0, entry.size(), entry) != 0)
            continue;
        if (p.size() == entry.size() || entry.back() == '\\' || p[entry.size()] == '\\')
            return true;
    }
    return false;
}

// The extension of the file name (after its last dot) against the excluded extensions of
// option 2052, without regard to case in the ANSI code page.
bool AnalysisConfig::ExtensionExcluded(const Text& path) const {
    std::vector<Text> extensions = SplitList(GetOptionText(2052));
    if (extensions.empty())
        return false;
    Text ansi = FromUtf8(path);
    auto* text = reinterpret_cast<const unsigned char*>(ansi.c_str());
    const unsigned char* name = _mbsrchr(text, '\\');
    name = name ? name + 1 : text;
    const unsigned char* dot = _mbsrchr(name, '.');
    if (!dot)
        return false;
    const unsigned char* extension = dot + 1;
    if (_mbslen(extension) > kMaxExtensionChars)
        return false;
    for (const Text& e : extensions) {
        Text member = FromUtf8(e);
        if (_mbsicmp(extension, reinterpret_cast<const unsigned char*>(member.c_str())) == 0)
            return true;
    }
    return false;
}

bool AnalysisConfig::InDetectionSet(const Text& text, int which) const {
    if (which == 0)
        return detectionPaths_.count(text) != 0;
    if (which == 1)
        return detectionTexts_.count(text) != 0;
    return false;
}

bool AnalysisConfig::DetectionSetEmpty(int which) const {
    if (which == 0)
        return detectionPaths_.empty();
    if (which == 1)
        return detectionTexts_.empty();
    return true;
}

bool AnalysisConfig::IsMalwareNameExcluded(const Text& canonicalName) const {
    return detectionPaths_.count(canonicalName) != 0;
}

// Method 0 quarantines through the engine access layer into the folder of action text 7;
// method 2 through the quarantine manager, available while cleaning is allowed.
bool AnalysisConfig::IsQuarantineAvailable() const {
    switch (quarantineMethod_) {
    case 0:
        return !GetActionText(7).empty();
    case 2:
        return cleaningAllowed_;
    default:
        return false;
    }
}

} // namespace scancore
