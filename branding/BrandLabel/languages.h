// The system's language table (index 0 to 26) with its codes and fallback languages, and the
// recognition of language codes written in the string table.
#pragma once

#include <string>

namespace brandlabel {

constexpr int kLanguages = 27;

// Code of a language index ("es", "pt_BR", ...), null above 26.
const char* LanguageCode(unsigned index);
// Index of the fallback language, -1 when there is none (or the index is above 26).
int FallbackLanguage(unsigned index);
// Index of a written code: letter case ignored, the first two letters alone, except "pt" and
// "zh", recognised alone or followed by '-' or '_' and "BR" / "CN" (pt_BR, zh_CN); -1 when
// not recognised.
int RecognizeLanguage(const std::string& written);

} // namespace brandlabel
