// Texts of the catalogue: source literals (UTF-8 Spanish) translated through the catalogue's
// handle, our own "%s"-only formatter, and escaping of values inserted into the markup.
#pragma once

#include <initializer_list>
#include <string>

namespace alertdesc {

// The translation of a Spanish source literal (ANSI in, ANSI out).
std::string T(const char* utf8Source);
// Same through the rules dictionary ("CoreRules.mld"); the text unchanged without it.
std::string TRules(const std::string& ansiKey);

// Number of "%s" in a text ("%%" is a literal percent sign and counts for nothing).
int CountPlaceholders(const std::string& text);
// Fills each "%s" of `format` with the next argument; every other '%' is copied as it is.
// False (and `format` unchanged in *out) when the counts differ.
bool FormatS(const std::string& format, std::initializer_list<std::string> args, std::string* out);
// The translation of a source format with its "%s" filled. A translation whose placeholder
// count differs from the source's is not used: the source text is formatted instead.
std::string TF(const char* utf8Source, std::initializer_list<std::string> args);

// `&`, `<`, `>` and `"` as entities, for any value inserted into a body or an attribute.
std::string Escape(const std::string& value);

} // namespace alertdesc
