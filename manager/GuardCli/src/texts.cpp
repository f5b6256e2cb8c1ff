// Texts of the tray icon.
#include "texts.h"

#include "common/languages.h"

namespace guardcli {

std::string LoadText(UINT id, LANGID language) {
    char buffer[512] = {};
    HMODULE self = GetModuleHandleA(nullptr);
    if (LoadStringLang(self, id, buffer, sizeof buffer, language) > 0)
        return buffer;
    // 1033 is US English; the second try is skipped when that was the language already asked for.
    if (language != 1033 && LoadStringLang(self, id, buffer, sizeof buffer, 1033) > 0)
        return buffer;
    return {};
}

// A single pass in which the inserted value is not scanned again, so a percent sign inside it
// stays literal. For example "100%% %s %s" with "x" gives "100% x %s".
std::string FormatOne(const std::string& format, const std::string& value) {
    std::string out;
    bool filled = false;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (format[i + 1] == 's' && !filled) {
                out += value;
                filled = true;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

std::string ComposeTooltip(const std::string& line1, const std::string& line2) {
    if (!line2.empty() && line1.size() + line2.size() + 1 <= kTooltipMax)
        return line1 + "\n" + line2;
    if (line1.size() <= kTooltipMax)
        return line1;
    return {};
}

std::string FormatSignatureDate(const SYSTEMTIME& utc) {
    FILETIME ft{}, local{};
    SYSTEMTIME lt{};
    // The shift to local time works on FILETIME, hence the detour; the first conversion also
    // rejects impossible dates such as month 13.
    if (!SystemTimeToFileTime(&utc, &ft) || !FileTimeToLocalFileTime(&ft, &local) ||
        !FileTimeToSystemTime(&local, &lt))
        return {};
    char date[64] = {}, time[64] = {};
    // The formats follow the user's regional settings, not the product language.
    if (!GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &lt, nullptr, date, sizeof date) ||
        !GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &lt, nullptr, time, sizeof time))
        return {};
    return std::string(date) + " " + time;
}

} // namespace guardcli
