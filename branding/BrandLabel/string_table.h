// The white-label string table: an XML document of company blocks (`empresa`), language blocks
// (`cadenas`) and numbered entries (`cadena`), read through libxml2's SAX interface with network
// access, DTD loading and entity substitution off. Only the first attribute of a start tag is
// read, whatever its name. The text of the last qualifying entry wins, except that the first
// non-empty entry of an exact-language block in a company block other than the base block
// ("x-b") ends the search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brandlabel {

// The entry `id` for language `language` (0..26) of the document (UTF-8, read up to its first
// NUL or its end), as UTF-8; empty when none qualifies. A document libxml2 refuses ends the
// reading where it fails.
std::string SelectEntry(const char* document, size_t size, uint32_t id, unsigned language);

// UTF-8 to UTF-16 to the ANSI code page; the unconverted text when that comes out empty.
std::string ToAnsi(const std::string& utf8);

} // namespace brandlabel
