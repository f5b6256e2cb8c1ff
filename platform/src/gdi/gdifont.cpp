// Fonts over Pango (see gdifont.h).
#include "gdifont.h"

#include "core/codepage.h"
#include "core/root.h"
#include "core/textconv.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

namespace winlayer {
namespace {

// The families that family_of() can return have to be found here, because pango() gives fontconfig
// no other folder to scan.
constexpr const char* kFontFolder = "/usr/share/fonts/truetype/dejavu";

// Face names of the programs' fonts onto the three DejaVu families; anything else is Sans.
const char* family_of(const char* face) {
    // The keys are lower case because the lookup compares them with a lower-cased copy of the
    // face. The match covers the whole name: "Courier New" finds Mono, while "Courier New Bold"
    // falls through to Sans.
    static const struct {
        const char* face;
        const char* family;
    } kTable[] = {
        {"courier new", "DejaVu Sans Mono"},
        {"courier", "DejaVu Sans Mono"},
        {"lucida console", "DejaVu Sans Mono"},
        {"consolas", "DejaVu Sans Mono"},
        {"fixedsys", "DejaVu Sans Mono"},
        {"terminal", "DejaVu Sans Mono"},
        {"times new roman", "DejaVu Serif"},
        {"times", "DejaVu Serif"},
        {"georgia", "DejaVu Serif"},
        {"garamond", "DejaVu Serif"},
    };
    // The cast to unsigned char matters for faces with bytes above 127: passing a negative char to
    // tolower is undefined.
    std::string l = face;
    for (char& c : l)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& e : kTable)
        if (l == e.face)
            return e.family;
    return "DejaVu Sans";
}

struct Pango {
    PangoFontMap* map = nullptr;
    PangoContext* context = nullptr;
};

// The first call builds the font map and context, and later calls return the same pair. It is
// never freed, so cached descriptions and layouts can rely on it until the process ends.
Pango& pango() {
    static Pango* p = [] {
        auto* t = new Pango;
        // The layer's own configuration: the DejaVu folder alone, its cache in the root.
        const std::string cache = machine_root() + "/run/fontcache";
        make_dirs(cache);
        // The cache path goes into XML as text, so its markup characters must be escaped; a root
        // folder with & in its name would otherwise break the parse.
        std::string cache_xml;
        for (char c : cache)
            cache_xml += c == '&'   ? std::string("&amp;")
                         : c == '<' ? std::string("&lt;")
                         : c == '>' ? std::string("&gt;")
                                    : std::string(1, c);
        const std::string xml = std::string("<?xml version=\"1.0\"?><fontconfig><dir>") +
                                kFontFolder + "</dir><cachedir>" + cache_xml +
                                "</cachedir></fontconfig>";
        // The order matters here: the configuration is loaded and its fonts scanned before the map
        // receives it, and the map has it before any context or layout asks for a font.
        FcConfig* config = FcConfigCreate();
        FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()),
                                       FcFalse);
        FcConfigBuildFonts(config);
        t->map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        // The FreeType map can be null if cairo lacks that backend, so the default map takes its
        // place. The type check below then keeps the fontconfig call off a map of another kind.
        if (!t->map)
            t->map = pango_cairo_font_map_new();
        if (PANGO_IS_FC_FONT_MAP(t->map))
            pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(t->map), config);
        // Drops only this function's reference; a font map that was given the configuration holds
        // its own.
        FcConfigDestroy(config);
        t->context = pango_font_map_create_context(t->map);
        cairo_font_options_t* options = cairo_font_options_create();
        // Hinted metrics and rounded glyph positions give whole-pixel advances, which the prefix
        // widths in text_width() depend on.
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(t->context, options);
        cairo_font_options_destroy(options);
        pango_cairo_context_set_resolution(t->context, 96);
        pango_context_set_round_glyph_positions(t->context, TRUE);
        return t;
    }();
    return *p;
}

// Turns lfHeight into an em size in pixels, from 1 to 1000. A negative height is the em itself, so
// -13 gives 13; zero gives 12; a positive 16 gives 16 / 1.164 = 13.7, rounded to 14.
int em_pixels(const LOGFONTA& f) {
    if (f.lfHeight < 0)
        return std::clamp<int>(-f.lfHeight, 1, 1000);
    if (f.lfHeight == 0)
        return 12;
    // A cell height: the em is the height less DejaVu's internal leading.
    return std::clamp<int>(static_cast<int>(std::lround(f.lfHeight / 1.164)), 1, 1000);
}

using FontKey = std::tuple<std::string, int, int, int>;

// Builds the cache key from what the font resolves to, so different faces that map to one family
// share an entry. Weight collapses to two values: 500 becomes 400 and 600 becomes 700. Underline
// is left out because layout_for() applies it per layout.
FontKey key_of(const LOGFONTA& f) {
    // The extra zero byte ends the string even when the face fills all of lfFaceName.
    char face[LF_FACESIZE + 1] = {};
    std::memcpy(face, f.lfFaceName, LF_FACESIZE);
    return FontKey(family_of(face), em_pixels(f), f.lfWeight >= 600 ? 700 : 400,
                   f.lfItalic ? 1 : 0);
}

// Returns a description owned by the cache: callers must neither free nor change it, since every
// font with the same key shares it.
PangoFontDescription* description(const LOGFONTA& f) {
    static auto* cache = new std::map<FontKey, PangoFontDescription*>;
    const FontKey k = key_of(f);
    auto it = cache->find(k);
    if (it != cache->end())
        return it->second;
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, std::get<0>(k).c_str());
    // Absolute sizes are in device units times PANGO_SCALE (1024), so an em of 14 is passed as
    // 14336 and the context's resolution does not affect it.
    pango_font_description_set_absolute_size(d, std::get<1>(k) * PANGO_SCALE);
    pango_font_description_set_weight(d, std::get<2>(k) == 700 ? PANGO_WEIGHT_BOLD
                                                               : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(d, std::get<3>(k) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    cache->emplace(k, d);
    return d;
}

// A layout of one line without kerning or ligatures.
PangoLayout* layout_for(PangoFontDescription* d, const std::string& utf8, int underline = -1,
                        bool underline_all = false) {
    // The caller owns the returned layout and must unref it. The text must already be valid UTF-8,
    // because the underline code walks it character by character.
    PangoLayout* l = pango_layout_new(pango().context);
    pango_layout_set_font_description(l, d);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_font_features_new("kern 0, liga 0, clig 0, calt 0"));
    if (underline_all) {
        pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    } else if (underline >= 0) {
        // The underline index counts characters, but Pango wants byte offsets. In "éa" with index
        // 1, the é takes two bytes, so the range is 2 to 3.
        const char* start = g_utf8_offset_to_pointer(utf8.c_str(), underline);
        PangoAttribute* u = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
        u->start_index = static_cast<guint>(start - utf8.c_str());
        u->end_index = static_cast<guint>(g_utf8_next_char(start) - utf8.c_str());
        pango_attr_list_insert(attrs, u);
    }
    pango_layout_set_attributes(l, attrs);
    // The layout keeps its own reference to the list, and the list owns the attributes inserted
    // into it.
    pango_attr_list_unref(attrs);
    pango_layout_set_text(l, utf8.c_str(), static_cast<int>(utf8.size()));
    return l;
}

// Returns valid text unchanged; otherwise GLib replaces the bad bytes with U+FFFD, so a damaged
// string still draws and measures.
std::string valid_utf8(const std::string& s) {
    if (g_utf8_validate(s.c_str(), static_cast<gssize>(s.size()), nullptr))
        return s;
    gchar* fixed = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
    std::string out = fixed;
    g_free(fixed);
    return out;
}

} // namespace

// Charsets without a case, ANSI and default among them, use the layer's current ANSI code page.
UINT charset_code_page(int charset) {
    switch (charset) {
    case SHIFTJIS_CHARSET:
        return 932;
    case HANGUL_CHARSET:
        return 949;
    case GB2312_CHARSET:
        return 936;
    case CHINESEBIG5_CHARSET:
        return 950;
    case GREEK_CHARSET:
        return 1253;
    case TURKISH_CHARSET:
        return 1254;
    case HEBREW_CHARSET:
        return 1255;
    case ARABIC_CHARSET:
        return 1256;
    case BALTIC_CHARSET:
        return 1257;
    case RUSSIAN_CHARSET:
        return 1251;
    case EASTEUROPE_CHARSET:
        return 1250;
    case 163: // Vietnamese
        return 1258;
    case 222: // Thai
        return 874;
    default:
        return ansi_code_page();
    }
}

// Decodes bytes in the font's charset to UTF-8 and records how many bytes each character took. The
// entries add up to count, so a character index can be turned back into a byte offset. In
// Shift-JIS, 41 82 A0 gives two characters with the sizes 1 and 2.
DecodedText decode_text(const LOGFONTA& font, const char* text, size_t count) {
    DecodedText out;
    const CodePage* cp = code_page(charset_code_page(font.lfCharSet));
    if (!cp)
        cp = code_page(1252);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < count;) {
        const unsigned char b = p[i];
        if (cp->dbcs && cp->lead[b]) {
            if (i + 1 >= count || p[i + 1] == 0) { // a cut-off lead byte
                // Only the lead byte is consumed, so a zero after it is decoded as a character of
                // its own on the next pass.
                out.utf8 += '?';
                out.bytes_per_char.push_back(1);
                ++i;
                continue;
            }
            WCHAR w[2] = {};
            int n = MultiByteToWideChar(cp->id, 0, reinterpret_cast<const char*>(p + i), 2, w, 2);
            // A pair that does not convert to exactly one unit becomes a single '?' that still
            // accounts for both bytes.
            append_utf8(out.utf8, n == 1 ? w[0] : u'?');
            out.bytes_per_char.push_back(2);
            i += 2;
            continue;
        }
        const char16_t wc = cp->defined[b] ? cp->to_wide[b] : u'?';
        append_utf8(out.utf8, wc);
        out.bytes_per_char.push_back(1);
        ++i;
    }
    return out;
}

// Measures a font once per key. The letter widths come from text_width(), which needs only
// description(), so the two do not recurse.
FontMetrics font_metrics(const LOGFONTA& font) {
    static auto* cache = new std::map<FontKey, FontMetrics>;
    const FontKey k = key_of(font);
    auto it = cache->find(k);
    if (it != cache->end())
        return it->second;
    PangoFontDescription* d = description(font);
    PangoFontMetrics* m = pango_context_get_metrics(pango().context, d, nullptr);
    FontMetrics out;
    out.em = em_pixels(font);
    // Rounding both parts up keeps the line box from being smaller than the font's ascent and
    // descent.
    out.ascent = PANGO_PIXELS_CEIL(pango_font_metrics_get_ascent(m));
    out.descent = PANGO_PIXELS_CEIL(pango_font_metrics_get_descent(m));
    out.height = out.ascent + out.descent;
    pango_font_metrics_unref(m);
    // Adding 13, half of 26, rounds the mean to the nearest pixel: an alphabet 200 wide gives 213
    // / 26 = 8. The floor of 1 keeps the result usable as a divisor.
    out.ave_width = std::max(1, (text_width(font, "abcdefghijklmnopqrstuvwxyz") + 13) / 26);
    out.max_width = text_width(font, "W");
    cache->emplace(k, out);
    return out;
}

int text_width(const LOGFONTA& font, const std::string& utf8_in, std::vector<int>* prefix) {
    const std::string utf8 = valid_utf8(utf8_in);
    PangoLayout* l = layout_for(description(font), utf8);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(l, nullptr, &logical);
    if (prefix) {
        prefix->clear();
        // Each character's right edge: whole-pixel advances, so no prefix is wider than the text.
        PangoLayoutIter* it = pango_layout_get_iter(l);
        int x_end = 0;
        do {
            PangoRectangle cell;
            pango_layout_iter_get_char_extents(it, &cell);
            // Taking the maximum keeps the edges from ever decreasing, even if a cell ends left of
            // an earlier one.
            x_end = std::max(x_end, PANGO_PIXELS(cell.x + cell.width));
            prefix->push_back(x_end);
        } while (pango_layout_iter_next_char(it));
        pango_layout_iter_free(it);
        const size_t chars = static_cast<size_t>(g_utf8_strlen(utf8.c_str(), -1));
        // The loop body runs once even for empty text, and this cuts that entry away. If the
        // iterator yields fewer cells than there are characters, the rest get the full width.
        prefix->resize(chars, logical.width);
    }
    g_object_unref(l);
    return logical.width;
}

void draw_line(Painter& p, const LOGFONTA& font, int x, int y, const std::string& utf8_in,
               COLORREF color, int underline) {
    // Draws the line into an 8-bit coverage mask and lets the Painter blend it in the text colour,
    // so clipping happens there. The point (x, y) is the top left of the layout's box, not the
    // baseline.
    const std::string utf8 = valid_utf8(utf8_in);
    PangoLayout* l = layout_for(description(font), utf8, underline, font.lfUnderline != 0);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(l, &ink, &logical);
    // Ink can reach outside the logical box, as italics do, so the mask grows to hold both. With
    // ink.x = -2 and a logical width of 50, left is -2 and w is at least 54; the text starts 2
    // pixels into the mask, which is blended at x - 2, so the origin still lands on x.
    const int left = std::min(0, ink.x), top = std::min(0, ink.y);
    const int w = std::max(logical.width, ink.x + ink.width) - left + 2;
    const int h = std::max(logical.height, ink.y + ink.height) - top + 2;
    // A mask beyond these limits is not allocated, and the line is skipped without an error.
    if (w <= 0 || h <= 0 || w > 16384 || h > 4096) {
        g_object_unref(l);
        return;
    }
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* cr = cairo_create(mask);
    cairo_move_to(cr, -left, -top);
    pango_cairo_show_layout(cr, l);
    cairo_destroy(cr);
    // Cairo must finish its pending drawing before the pixels are read directly. The surface owns
    // them, so it is destroyed only after the blend.
    cairo_surface_flush(mask);
    p.blend(x + left, y + top, w, h, cairo_image_surface_get_data(mask),
            cairo_image_surface_get_stride(mask), color);
    cairo_surface_destroy(mask);
    g_object_unref(l);
}

// Measures with Pango's default shaping: no attributes are set, so kerning and ligatures stay on
// and the result can differ from text_width(). One description is reused, its size overwritten on
// each call.
int bare_pango_width(const std::string& utf8, int em) {
    static PangoFontDescription* d = [] {
        PangoFontDescription* f = pango_font_description_from_string("DejaVu Sans");
        return f;
    }();
    pango_font_description_set_absolute_size(d, em * PANGO_SCALE);
    PangoLayout* l = pango_layout_new(pango().context);
    pango_layout_set_font_description(l, d);
    pango_layout_set_text(l, utf8.c_str(), static_cast<int>(utf8.size()));
    int w = 0, h = 0;
    pango_layout_get_pixel_size(l, &w, &h);
    g_object_unref(l);
    return w;
}

} // namespace winlayer

// Sanitizer trees: Pango's and fontconfig's process-lifetime caches (filled on a thread of
// their own, unreachable from the caches' roots) are the libraries', not leaks of ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its unmangled name and reads one suppression per
    // line, matching each pattern against the frames of a leak's allocation stack.
    return "leak:libfontconfig.so\nleak:libpangoft2-1.0.so\nleak:libpango-1.0.so\n";
}
