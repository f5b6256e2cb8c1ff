/*
 * Holds a document as a list of named items and converts it to text and back. Format writes a
 * header line and then tab-separated lines, and Parse rebuilds the items, joining neighbouring
 * lines that belong to one item. Escape and Unescape keep tabs and line ends inside names and
 * values from being taken for separators. Lookup and removal by name ignore case, whereas Parse
 * joins lines only when their names are identical.
 */
#include "documents.h"
#include "hex_text.h"

#include <cctype>
#include <cstring>

namespace nnotes {

namespace {

constexpr char kMagic[] = "NOTESDOC 1";

// These words are part of the stored format, and KindOf searches them in reverse. A new kind needs
// a case here and a place in KindOf's array, or its lines will not read back as that kind.
const char* KindName(Kind k) {
    switch (k) {
    case Kind::Text:
        return "TEXT";
    case Kind::TextList:
        return "TEXTLIST";
    case Kind::Time:
        return "TIME";
    case Kind::RichText:
        return "RICHTEXT";
    case Kind::File:
        return "FILE";
    }
    return "TEXT";
}

// Leaves k untouched when the name is unknown.
bool KindOf(const std::string& name, Kind& k) {
    static const Kind all[] = {Kind::Text, Kind::TextList, Kind::Time, Kind::RichText, Kind::File};
    for (Kind c : all)
        if (name == KindName(c)) {
            k = c;
            return true;
        }
    return false;
}

// The size check must come first, because std::equal takes no end for b. The casts are needed
// since tolower is undefined for negative char values.
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// Gives the first match. The pointer leads into items, so do not keep it while items are added or
// removed.
Item* Document::find(const std::string& name) {
    for (Item& i : items)
        if (SameName(i.name, name))
            return &i;
    return nullptr;
}

// Removes every item of that name. The index advances only when nothing was erased, because
// erasing moves the next item into the current place.
void Document::remove(const std::string& name) {
    for (size_t i = 0; i < items.size();)
        if (SameName(items[i].name, name))
            items.erase(items.begin() + long(i));
        else
            ++i;
}

std::string Escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A backslash at the very end stays, and an unknown escape yields the character after it, which is
// also how a doubled backslash becomes one.
std::string Unescape(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char c = value[++i];
        out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c == '0' ? '\0' : c;
    }
    return out;
}

// One line per value: "<name> TAB <kind> TAB <value>"; a file's value is its name, a tab and
// its content in hexadecimal.
std::string Format(const Document& d) {
    std::string out = std::string(kMagic) + "\n";
    for (const Item& i : d.items) {
        if (i.kind == Kind::File) {
            out += Escape(i.name) + "\tFILE\t" + Escape(i.values.empty() ? "" : i.values[0]) +
                   "\t" + standin::hex_text(i.values.size() > 1 ? i.values[1] : "") + "\n";
            continue;
        }
        // A list without values still gets a line, so that it survives the round trip; other kinds
        // without values, files aside, leave no line.
        if (i.values.empty() && i.kind == Kind::TextList)
            out += Escape(i.name) + "\tTEXTLIST\t\n";
        for (const std::string& v : i.values)
            out += Escape(i.name) + "\t" + KindName(i.kind) + "\t" + Escape(v) + "\n";
    }
    return out;
}

// Clears d first, so after a failure it holds the items read up to the bad line.
bool Parse(const std::string& text, Document& d) {
    d.items.clear();
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (line != kMagic)
                return false;
            first = false;
            continue;
        }
        const size_t a = line.find('\t');
        // For "To TAB TEXTLIST TAB Ann" a is 2 and b is 11, so the kind is the 8 characters from
        // 3. Later tabs stay in the value, as file lines need.
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos)
            return false;
        Kind k;
        if (!KindOf(line.substr(a + 1, b - a - 1), k))
            return false;
        const std::string name = Unescape(line.substr(0, a));
        std::string value = line.substr(b + 1);
        Item* last = d.items.empty() ? nullptr : &d.items.back();
        if (k == Kind::File) {
            // Split before unescaping: a tab within the file name is still written as an escape
            // here, so the first real tab ends the name.
            const size_t c = value.find('\t');
            std::string content;
            if (c == std::string::npos || !standin::bytes_of_hex(value.substr(c + 1), content))
                return false;
            d.items.push_back({name, k, {Unescape(value.substr(0, c)), content}});
        } else if (last && last->kind == k && last->name == name && k != Kind::Text &&
                   k != Kind::Time) {
            // Two neighbouring TEXTLIST lines "To" with Ann and Bo become one item with two
            // values; repeated TEXT or TIME lines stay separate items.
            last->values.push_back(Unescape(value));
        } else {
            Item item{name, k, {}};
            // An empty TEXTLIST value means a list of no entries, but an empty TEXT value is kept
            // as one empty string.
            if (!(k == Kind::TextList && value.empty()))
                item.values.push_back(Unescape(value));
            d.items.push_back(std::move(item));
        }
    }
    // Empty text fails for want of the header, while a header alone is a valid document without
    // items.
    return !first;
}

} // namespace nnotes
