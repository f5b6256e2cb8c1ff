// TStringList and its comma text.
#include "vcl/Classes.h"

#include <algorithm>
#include <cctype>

namespace vcl {

namespace {

// Keeps an ordered list of strings in items_ and turns it into and out of two texts: one parted by
// commas with quotes where needed, and one with a line per item. Each edit changes items_ first
// and then calls changed(), so OnChange sees the new state. The two setters fill items_ directly
// instead of through Add, and so a whole text gives one notice. The comma writer and reader share
// this test for blanks; its cast to unsigned keeps bytes above 127 from counting as blanks.
bool blank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

} // namespace

// An index out of range gives a reference to one static empty string, which outlives the call.
const std::string& TStringList::Strings(int index) const {
    static const std::string none;
    return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)] : none;
}

void TStringList::changed() const {
    if (OnChange)
        OnChange(const_cast<TStringList*>(this));
}

int TStringList::Add(const std::string& s) {
    items_.push_back(s);
    changed();
    return Count() - 1;
}

void TStringList::Insert(int index, const std::string& s) {
    // Index -3 inserts at the front, and 99 in a list of two appends.
    index = std::clamp(index, 0, Count());
    items_.insert(items_.begin() + index, s);
    changed();
}

void TStringList::Delete(int index) {
    if (index < 0 || index >= Count())
        return;
    items_.erase(items_.begin() + index);
    changed();
}

void TStringList::Clear() {
    items_.clear();
    changed();
}

void TStringList::Assign(const TStringList& other) {
    if (&other == this)
        return;
    items_ = other.items_;
    changed();
}

// Returns the first match regardless of case. The four-iterator std::equal also compares lengths,
// so "ab" does not match "abc".
int TStringList::IndexOf(const std::string& s) const {
    for (int i = 0; i < Count(); ++i) {
        const std::string& t = items_[static_cast<size_t>(i)];
        if (std::equal(t.begin(), t.end(), s.begin(), s.end(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return i;
    }
    return -1;
}

std::string TStringList::CommaText() const {
    std::string out;
    for (size_t i = 0; i < items_.size(); ++i) {
        const std::string& s = items_[i];
        if (i)
            out += ',';
        // Blanks, commas and quotes would be read back as syntax, so such an item is quoted and
        // its quotes doubled: a"b becomes "a""b".
        const bool quote = std::any_of(s.begin(), s.end(),
                                       [](char c) { return blank(c) || c == ',' || c == '"'; });
        if (!quote) {
            out += s;
            continue;
        }
        out += '"';
        for (char c : s) {
            if (c == '"')
                out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

void TStringList::SetCommaText(const std::string& text) {
    items_.clear();
    const size_t n = text.size();
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < n && blank(text[i]))
            ++i;
    };
    skip_blanks();
    while (i < n) {
        std::string item;
        if (text[i] == '"') {
            for (++i; i < n; ++i) {
                if (text[i] != '"') {
                    item += text[i];
                    continue;
                }
                if (i + 1 < n && text[i + 1] == '"') { // a doubled quote is one
                    item += '"';
                    ++i;
                    continue;
                }
                ++i; // the closing quote
                break;
            }
        } else {
            // A blank ends an unquoted item as a comma does: a b,c gives three items.
            while (i < n && !blank(text[i]) && text[i] != ',')
                item += text[i++];
        }
        items_.push_back(item);
        skip_blanks();
        if (i < n && text[i] == ',') {
            ++i;
            // The loop will not run again at the end of the text, so "a," gets its second item
            // here.
            if (i >= n)
                items_.emplace_back(); // a last comma leaves an empty item
            skip_blanks();
        }
    }
    changed();
}

std::string TStringList::Text() const {
    std::string out;
    for (const std::string& s : items_)
        out += s + "\r\n";
    return out;
}

void TStringList::SetText(const std::string& text) {
    items_.clear();
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            line += c;
            continue;
        }
        // CR LF counts as one break; a lone CR or LF is one too.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        items_.push_back(line);
        line.clear();
    }
    // Only an unfinished last line is added here, so "a\r\n" gives one item, not two.
    if (!line.empty())
        items_.push_back(line);
    changed();
}

} // namespace vcl
