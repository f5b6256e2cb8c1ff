// Fonts over Pango: the face table, a fontconfig configuration holding only the DejaVu files
// (every machine measures alike), text of the A functions decoded in the font's code page,
// and measuring and drawing one line. Callers hold the drawing table's lock.
#pragma once

#include "gdidraw.h"

#include <string>
#include <vector>

namespace winlayer {

struct FontMetrics {
    int height = 0, ascent = 0, descent = 0, em = 0, ave_width = 0, max_width = 0;
};

// The code page of a charset (ANSI for charsets that name none).
UINT charset_code_page(int charset);

// Bytes of the A form as characters of the font's code page: UTF-8 text and, per character,
// the bytes it took (a cut-off lead byte is one default character).
struct DecodedText {
    std::string utf8;
    std::vector<int> bytes_per_char;
};
DecodedText decode_text(const LOGFONTA& font, const char* text, size_t count);

FontMetrics font_metrics(const LOGFONTA& font);
// Width in pixels of UTF-8 text on one line; `prefix_widths` (optional) gets the width after
// each character.
int text_width(const LOGFONTA& font, const std::string& utf8,
               std::vector<int>* prefix_widths = nullptr);
// Draws one line with its top-left at (x, y) (logical), `underline` a character index or -1.
void draw_line(Painter& p, const LOGFONTA& font, int x, int y, const std::string& utf8,
               COLORREF color, int underline);

// The bare Pango measure the layer's own sits on, for the benchmark: width of UTF-8 text in
// DejaVu Sans at `em` pixels.
int bare_pango_width(const std::string& utf8, int em);

} // namespace winlayer
