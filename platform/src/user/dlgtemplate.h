// Dialog templates read from their bytes (DIALOG and DIALOGEX forms): the dialog's own fields
// and one record per item, texts turned into the ANSI code page. Every read is bounds-checked;
// a template that ends early or names more items than it holds does not parse.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winlayer {

// A name or an ordinal of a template (menu, class, item class, item title).
struct TemplateName {
    bool is_ordinal = false;
    uint16_t ordinal = 0;
    std::string text;
    bool empty() const { return !is_ordinal && text.empty(); }
};

struct DialogItemTemplate {
    uint32_t style = 0, exstyle = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    uint32_t id = 0;
    TemplateName cls, title;
    std::vector<uint8_t> extra; // creation data (WM_CREATE's lpCreateParams)
};

struct DialogTemplate {
    bool extended = false;
    uint32_t style = 0, exstyle = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    TemplateName menu, cls;
    std::string title;
    bool has_font = false;
    uint16_t point_size = 0, weight = 0;
    bool italic = false;
    uint8_t charset = 0;
    std::string face;
    std::vector<DialogItemTemplate> items;
};

// At most this many items: more is a broken template.
inline constexpr size_t kMaxDialogItems = 1024;

// Parses `size` bytes at `data`; false when they do not hold a whole template.
bool parse_dialog_template(const uint8_t* data, size_t size, DialogTemplate& out);

// The class name an item's ordinal stands for (0x80 "Button" .. 0x85 "ComboBox"), or "".
std::string standard_class_name(uint16_t ordinal);

} // namespace winlayer
