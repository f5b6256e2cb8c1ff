// The items of the list controls ("ListBox", "ComboBox"): texts with a value each, kept in
// the owning process; ordering and search ignore case, as those classes do.
#pragma once

#include "platform/win32.h"

#include <string>
#include <vector>

namespace winlayer {

struct TextItem {
    std::string text;
    LPARAM data = 0;
};

// Inserts `text` at `at` (-1: at the end; `sorted`: at its place by text); the index it got,
// or -1 when `at` lies past the end. `selected` follows its item.
int insert_text_item(std::vector<TextItem>& items, int at, std::string text, bool sorted,
                     int& selected);
// The first item after `start` (out of range: from the first), round to the beginning, whose
// text begins with `prefix` (`whole`: is it); -1 when none.
int find_text_item(const std::vector<TextItem>& items, int start, const std::string& prefix,
                   bool whole);
// Removes item `index`; `selected` follows its item (-1 when it was the one). False out of range.
bool erase_text_item(std::vector<TextItem>& items, size_t index, int& selected);

// LB_GETTEXT / CB_GETLBTEXT (`copy`: the text into `out`, which must be given) and their
// _GETTEXTLEN: the text's length, or -1 for a bad index.
LRESULT text_item_text(const std::vector<TextItem>& items, WPARAM index, LPARAM out, bool copy);
// The _GETITEMDATA / _SETITEMDATA messages: the value, TRUE once set, -1 for a bad index.
LRESULT text_item_data(std::vector<TextItem>& items, WPARAM index, bool set, LPARAM value);

} // namespace winlayer
