// The folder-backed Notes databases of the stand-in: a database is a folder, a document a
// file "<identity>.note" of items (README.md). Reading and writing of one document.
#pragma once

#include <string>
#include <vector>

namespace nnotes {

enum class Kind { Text, TextList, Time, RichText, File };

struct Item {
    std::string name;
    Kind kind = Kind::Text;
    // Text: one value; TextList: the entries; Time: "YYYY-MM-DD HH:MM:SS"; RichText: the
    // paragraphs; File: the attached name and the content.
    std::vector<std::string> values;
};

struct Document {
    std::vector<Item> items;
    Item* find(const std::string& name); // the first item of that name (ignoring case)
    void remove(const std::string& name);
};

// The text of a document file and back (false for a file that is not one).
std::string Format(const Document& d);
bool Parse(const std::string& text, Document& d);

// Escaping of one value on its line: backslash, tab, CR, LF and zero bytes.
std::string Escape(const std::string& value);
std::string Unescape(const std::string& value);

} // namespace nnotes
