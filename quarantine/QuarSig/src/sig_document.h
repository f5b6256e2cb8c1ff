// Edits of the signature file's document: the writing side of the XML document wrapper (root
// element, serialisation, element texts, appended children) and the addition of exclusion
// entries. Texts handed in are ISO-8859-1 and enter the document as UTF-8, escaped by the
// serialiser.
#pragma once

#include "xml_document.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quarsig {

// in converted from encoding to UTF-8 through libxml2's handler of that encoding; false, with
// one "ConvertInput: ..." line on standard output, when there is no handler or it fails.
bool ConvertInput(const char* in, const char* encoding, std::string& utf8);

// Appends an element named name (no namespace) after parent's last child, with the text when
// one is given; false, leaving parent unchanged, when the text cannot be converted.
bool AppendChild(const policyxml::XmlNode& parent, const char* name, const char* text,
                 policyxml::XmlNode* added = nullptr, const char* encoding = "ISO-8859-1");
// Replaces the element's first text child (or appends one); false when the text cannot be
// converted, the element then unchanged.
bool SetText(const policyxml::XmlNode& element, const char* text,
             const char* encoding = "ISO-8859-1");
// The whole document with its XML declaration, through libxml2's serialiser.
bool Serialise(const policyxml::XmlDocument& doc, std::string& out);

// The element names of a list kind (1 to 3): the list and the entry; null for another kind.
const char* ListElement(int kind);
const char* EntryElement(int kind);

// text with one Exclusion per entry appended, in order, to the kind's list
// (QuarantineProductsConfig / Common / ExclusionsList / <list>, element children matched
// without case, first match) and DateFile set to date. 0, or 41010 with out empty.
uint32_t AddExclusionsToText(const std::string& text, int kind,
                             const std::vector<std::string>& entries, const char* date,
                             std::string& out);

} // namespace quarsig
