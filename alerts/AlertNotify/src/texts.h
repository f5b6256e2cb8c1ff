// The plug-in's own string tables (RT_STRING resources of AlertNotify.dll, UTF-16, one table
// per language id) and the per-call view of them. Table texts are data: they are filled only
// through the "%s"-only formatter, never used as printf formats.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace alertnotify {

inline constexpr uint16_t kEnglishLanguage = 1033;

// Copies text `id` of the table of `language` in `module` into `buffer` (UTF-16, terminated)
// of *capacity units. Returns its length; 0 when the id has no text; -1 when it does not fit
// in capacity - 1 units, with the needed capacity (length + 1) stored in *capacity.
int LoadResourceString(HMODULE module, unsigned id, char16_t* buffer, int* capacity,
                       uint16_t language);

// `format` with each "%s" replaced by the next argument, "%%" by "%"; any other "%" is kept.
// A "%s" without an argument gives nothing.
std::u16string FillPlaceholders(std::u16string_view format,
                                std::initializer_list<std::u16string_view> args);
// Number of "%s" in a text ("%%" does not count).
size_t CountPlaceholders(std::u16string_view format);

// The texts of one alert call: its module, language and character set. Calls made at the
// same time each have their own, so their languages never mix.
class AlertTexts {
public:
    // The module found by the name "AlertNotify.dll" (null: every text is empty).
    AlertTexts(unsigned languageNumber);
    AlertTexts(HMODULE module, unsigned languageNumber);

    uint16_t language() const { return language_; }
    const char* charset() const { return charset_; }
    // The text of `id`; empty when the table lacks it or the module was not found.
    std::u16string text(unsigned id) const;
    // The text of `id` filled with `args`. When its placeholders do not match the arguments
    // (a table edited later), the English text of the id is used instead.
    std::u16string format(unsigned id, std::initializer_list<std::u16string_view> args) const;

private:
    std::u16string load(unsigned id, uint16_t language) const;
    HMODULE module_;
    uint16_t language_;
    const char* charset_;
};

// The date of a FILETIME (two halves, low first) by a date pattern: DD day, MM month, YYYY and
// YY the four-digit year, hh hour, mm minute, ss second; any other character, and a lone
// letter, is copied. Zero: the current local time. A non-zero time is printed as stored, with
// no time-zone conversion. At most 127 units.
std::u16string FormatAlertDate(uint32_t low, uint32_t high, std::u16string_view pattern);

} // namespace alertnotify
