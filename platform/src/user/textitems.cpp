// The list controls' items: ordered insertion and search without case.
#include "textitems.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace winlayer {
namespace {

// Works on a plain vector of items that the caller owns, together with the caller's selected
// index, which insertion and removal shift so that it stays on the same item. Sorted insertion and
// prefix search fold case byte by byte with tolower, so they follow the C locale and not the
// language of the text. Bad indexes are answered with -1 or false and change nothing.
bool less_nocase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool starts_nocase(const std::string& text, const std::string& prefix, bool whole) {
    if (text.size() < prefix.size() || (whole && text.size() != prefix.size()))
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

} // namespace

int insert_text_item(std::vector<TextItem>& items, int at, std::string text, bool sorted,
                     int& selected) {
    const int count = static_cast<int>(items.size());
    if (at > count)
        return -1;
    TextItem item{std::move(text), 0};
    if (at < 0)
        at = count;
    // A sorted insert ignores `at` and needs items that are already in order. upper_bound places
    // the new text after its equals: "b" put into "a", "B", "c" gets index 2.
    if (sorted)
        at = static_cast<int>(std::upper_bound(items.begin(), items.end(), item,
                                               [](const TextItem& a, const TextItem& b) {
                                                   return less_nocase(a.text, b.text);
                                               }) -
                              items.begin());
    items.insert(items.begin() + at, std::move(item));
    // With nothing selected (-1) this never holds, because `at` is 0 or more here.
    if (selected >= at)
        ++selected;
    return at;
}

int find_text_item(const std::vector<TextItem>& items, int start, const std::string& prefix,
                   bool whole) {
    const int count = static_cast<int>(items.size());
    // The item at `start` is tried last: with 3 items and start 0 the order is 1, 2, 0. A start of
    // 2 gives first = 3, which the remainder below turns into 0.
    const int first = start < 0 || start >= count ? 0 : start + 1;
    for (int k = 0; k < count; ++k) {
        const int i = (first + k) % count;
        if (starts_nocase(items[static_cast<size_t>(i)].text, prefix, whole))
            return i;
    }
    return -1;
}

bool erase_text_item(std::vector<TextItem>& items, size_t index, int& selected) {
    if (index >= items.size())
        return false;
    items.erase(items.begin() + static_cast<long>(index));
    const int at = static_cast<int>(index);
    if (selected == at)
        selected = -1;
    else if (selected > at)
        --selected;
    return true;
}

LRESULT text_item_text(const std::vector<TextItem>& items, WPARAM index, LPARAM out, bool copy) {
    if (index >= items.size())
        return -1;
    const std::string& t = items[index].text;
    if (copy) {
        if (!out)
            return -1;
        // The terminator is copied too, so `out` needs room for the length returned plus one byte.
        std::memcpy(reinterpret_cast<char*>(out), t.c_str(), t.size() + 1);
    }
    return static_cast<LRESULT>(t.size());
}

LRESULT text_item_data(std::vector<TextItem>& items, WPARAM index, bool set, LPARAM value) {
    if (index >= items.size())
        return -1;
    if (!set)
        return items[index].data;
    items[index].data = value;
    return TRUE;
}

} // namespace winlayer
