// Fonts and text on DCs (see gdi.h): TextOutA, ExtTextOutA, DrawTextA and the measures.
#include "gdifont.h"

#include <cstring>
#include <glib.h>

using namespace winlayer;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// Creates fonts, reports their measures and draws text on DCs. The bytes a caller passes are
// decoded to UTF-8 through the DC's selected font, and measuring and drawing then work on that
// UTF-8, with results mapped back to bytes where the interface counts bytes. DrawTextA adds a
// layout stage of tabs, line splitting, prefix marks, wrapping and ellipses before it places the
// lines. Where a call narrows the clip to a rectangle, it saves the DC's clip first and puts it
// back after drawing.
const LOGFONTA& dc_font(GdiObject& d) {
    return d.state.font->font.log;
}

// A negative count means the text ends at its null byte. Null text counts as empty whatever the
// count says.
size_t text_count(LPCSTR text, int count) {
    if (!text)
        return 0;
    return count < 0 ? std::strlen(text) : static_cast<size_t>(count);
}

// One laid-out line of DrawTextA.
struct Line {
    std::string utf8;
    int underline = -1; // character index of the prefix mark
    // Filled in by DrawTextA once the text is final, after any ellipsis.
    int width = 0;
};

// "&x" underlines x, "&&" is one "&", a last "&" vanishes.
Line strip_prefix(const std::string& utf8, bool noprefix) {
    Line l;
    if (noprefix) {
        l.utf8 = utf8;
        return l;
    }
    // Counts characters written out, not bytes read, so the underline index fits the stripped
    // text: "A&&B &C" becomes "A&B C" with index 4.
    int chars = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c == '&') {
            if (i + 1 < utf8.size() && utf8[i + 1] == '&') {
                l.utf8 += '&';
                ++i;
                ++chars;
                continue;
            }
            // The first mark wins; later ones are removed without moving the underline. A mark at
            // the very end has no character to underline.
            if (i + 1 < utf8.size() && l.underline < 0)
                l.underline = chars;
            continue;
        }
        l.utf8 += c;
        // UTF-8 continuation bytes have the form 10xxxxxx and don't start a character, so they are
        // copied but not counted.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++chars;
    }
    return l;
}

std::string expand_tabs(const std::string& s) {
    std::string out;
    int col = 0;
    for (char c : s) {
        if (c == '\t') {
            // Writes at least one blank and stops at the next multiple of 8: from column 3 it adds
            // 5, from column 8 it adds 8. Columns are characters, not pixels.
            do {
                out += ' ';
                ++col;
            } while (col % 8);
            continue;
        }
        out += c;
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++col;
    }
    return out;
}

// Cuts characters (from the end, or before the last path separator) until the text and "..."
// fit `width`.
std::string ellipsize(const LOGFONTA& f, const std::string& s, int width, bool path) {
    if (text_width(f, s) <= width)
        return s;
    // Split into whole UTF-8 characters, so that a cut can't leave part of a multibyte sequence.
    std::vector<std::string> chars;
    for (size_t i = 0; i < s.size();) {
        size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80)
            ++n;
        chars.push_back(s.substr(i, n));
        i += n;
    }
    size_t tail = chars.size(); // path: the part kept after the ellipsis starts here
    if (path)
        for (size_t i = chars.size(); i-- > 0;)
            if (chars[i] == "\\" || chars[i] == "/") {
                // The separator itself belongs to the kept part, so "C:\dir\a.txt" shortens to
                // forms such as "C:\d...\a.txt".
                tail = i;
                break;
            }
    // A path without a separator keeps no tail and is cut from its end like other text.
    if (!path || tail == chars.size())
        tail = chars.size();
    std::string end;
    for (size_t i = tail; i < chars.size(); ++i)
        end += chars[i];
    // Starts with one character removed and drops one more per round, measuring the whole
    // candidate each time. With no character left in the head, the candidate is returned even if
    // it is still too wide, so the result can exceed the width.
    for (size_t keep = tail; keep-- > 0;) {
        std::string head;
        for (size_t i = 0; i < keep; ++i)
            head += chars[i];
        const std::string candidate = head + "..." + end;
        if (text_width(f, candidate) <= width || keep == 0)
            return candidate;
    }
    // Reached when tail is 0 and the loop has nothing to remove, as with a path whose last
    // separator is its first character.
    return "..." + end;
}

// Gives at least one line, even for empty text. In single-line mode each CR or LF turns into a
// blank, so a CR LF pair leaves two.
std::vector<std::string> split_lines(const std::string& s, bool single) {
    std::vector<std::string> out;
    if (single) {
        std::string one;
        for (char c : s)
            one += (c == '\r' || c == '\n') ? ' ' : c;
        out.push_back(one);
        return out;
    }
    std::string cur;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' || s[i] == '\n') {
            out.push_back(cur);
            cur.clear();
            // CR LF is one break, while a lone CR or LF is a break of its own.
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
            continue;
        }
        cur += s[i];
    }
    // Added even when empty, so "a\n" gives "a" and an empty second line.
    out.push_back(cur);
    return out;
}

// Greedy breaks at blanks; a word wider than the width stays whole on its line.
std::vector<std::string> wrap(const LOGFONTA& f, const std::string& line, int width) {
    std::vector<std::string> out;
    std::string cur;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        const std::string word = line.substr(i, j - i);
        const std::string candidate = cur.empty() ? word : cur + " " + word;
        // With nothing on the line yet, the word is taken without a width check, so an overlong
        // word can't produce an empty line before it.
        if (!cur.empty() && text_width(f, candidate) > width) {
            out.push_back(cur);
            cur = word;
        } else {
            cur = candidate;
        }
        // Steps over the blank. At a break that blank appears in neither line, which DrawTextA
        // allows for when it maps the underline.
        i = j + 1;
    }
    out.push_back(cur);
    return out;
}

void opaque_box(Painter& p, GdiObject& d, int x, int y, int w, int h) {
    // Passes R2_COPYPEN instead of the DC's own rop2, so the background is plain bk_color. In
    // TRANSPARENT mode nothing is painted.
    if (d.state.bk_mode == OPAQUE)
        p.fill(Region::rect(x, y, x + w, y + h), d.state.bk_color, R2_COPYPEN);
}

} // namespace

WL_API HFONT WINAPI CreateFontIndirectA(const LOGFONTA* font) {
    return gdi_run<HFONT>(nullptr, [&] {
        if (!font)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        auto o = std::make_unique<GdiObject>();
        o->kind = GdiKind::Font;
        o->font.log = *font;
        // The caller's name may fill the whole array without a terminator, so the last byte of the
        // copy is forced to zero.
        o->font.log.lfFaceName[LF_FACESIZE - 1] = '\0';
        return static_cast<HFONT>(gdi_add(std::move(o)));
    });
}

WL_API HFONT WINAPI CreateFontA(int height, int width, int escapement, int orientation, int weight,
                                DWORD italic, DWORD underline, DWORD strikeOut, DWORD charset,
                                DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                                DWORD pitchAndFamily, LPCSTR face) {
    // Zeroed first, so a null face leaves an empty name and a long one, cut at LF_FACESIZE - 1,
    // stays terminated.
    LOGFONTA f{};
    f.lfHeight = height;
    f.lfWidth = width;
    f.lfEscapement = escapement;
    f.lfOrientation = orientation;
    f.lfWeight = weight;
    f.lfItalic = static_cast<BYTE>(italic);
    f.lfUnderline = static_cast<BYTE>(underline);
    f.lfStrikeOut = static_cast<BYTE>(strikeOut);
    f.lfCharSet = static_cast<BYTE>(charset);
    f.lfOutPrecision = static_cast<BYTE>(outPrecision);
    f.lfClipPrecision = static_cast<BYTE>(clipPrecision);
    f.lfQuality = static_cast<BYTE>(quality);
    f.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
    if (face)
        std::strncpy(f.lfFaceName, face, LF_FACESIZE - 1);
    return CreateFontIndirectA(&f);
}

WL_API BOOL WINAPI TranslateCharsetInfo(DWORD* src, LPCHARSETINFO out, DWORD flags) {
    static const struct {
        UINT charset, cp;
    } kPairs[] = {{ANSI_CHARSET, 1252},
                  {EASTEUROPE_CHARSET, 1250},
                  {RUSSIAN_CHARSET, 1251},
                  {GREEK_CHARSET, 1253},
                  {TURKISH_CHARSET, 1254},
                  {HEBREW_CHARSET, 1255},
                  {ARABIC_CHARSET, 1256},
                  {BALTIC_CHARSET, 1257},
                  {163, 1258},
                  {222, 874},
                  {SHIFTJIS_CHARSET, 932},
                  {GB2312_CHARSET, 936},
                  {HANGUL_CHARSET, 949},
                  {CHINESEBIG5_CHARSET, 950}};
    if (!out)
        return FALSE;
    // The value travels in the pointer itself and src is not dereferenced: RUSSIAN_CHARSET cast to
    // a pointer, with TCI_SRCCHARSET, finds code page 1251. Flags other than the two tested match
    // no row and give FALSE.
    const UINT value = static_cast<UINT>(reinterpret_cast<uintptr_t>(src));
    for (size_t i = 0; i < sizeof kPairs / sizeof kPairs[0]; ++i) {
        const bool hit = flags == TCI_SRCCHARSET    ? kPairs[i].charset == value
                         : flags == TCI_SRCCODEPAGE ? kPairs[i].cp == value
                                                    : false;
        if (hit) {
            std::memset(out, 0, sizeof *out);
            out->ciCharset = kPairs[i].charset;
            out->ciACP = kPairs[i].cp;
            out->fs.fsCsb[0] = 1u << i;
            return TRUE;
        }
    }
    return FALSE;
}

WL_API BOOL WINAPI GetTextMetricsA(HDC dc, LPTEXTMETRICA out) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        if (!out)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        const LOGFONTA& f = dc_font(d);
        const FontMetrics m = font_metrics(f);
        // Cleared first, so members not assigned below, such as tmExternalLeading, read as 0.
        std::memset(out, 0, sizeof *out);
        out->tmHeight = m.height;
        out->tmAscent = m.ascent;
        out->tmDescent = m.descent;
        // The part of the height beyond the em size: height 19 with em 16 gives 3. It is held at 0
        // when the em is the larger.
        out->tmInternalLeading = std::max(0, m.height - m.em);
        out->tmAveCharWidth = m.ave_width;
        out->tmMaxCharWidth = m.max_width;
        // A weight of 0 in a LOGFONT means no preference and is reported as FW_NORMAL, 400.
        out->tmWeight = f.lfWeight ? f.lfWeight : FW_NORMAL;
        out->tmOverhang = 0;
        out->tmDigitizedAspectX = out->tmDigitizedAspectY = 96;
        out->tmFirstChar = 0x20;
        out->tmLastChar = 0xFF;
        out->tmDefaultChar = '?';
        out->tmBreakChar = ' ';
        out->tmItalic = f.lfItalic;
        out->tmUnderlined = f.lfUnderline;
        out->tmStruckOut = f.lfStrikeOut;
        out->tmCharSet = f.lfCharSet;
        return TRUE;
    });
}

WL_API BOOL WINAPI GetTextExtentPoint32A(HDC dc, LPCSTR text, int count, LPSIZE size) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        // Null text is accepted with a count of 0. The width is then 0, but the height is still
        // that of the font.
        if (!size || count < 0 || (!text && count > 0))
            throw GdiFail{ERROR_INVALID_PARAMETER};
        const LOGFONTA& f = dc_font(d);
        const DecodedText t = decode_text(f, text, static_cast<size_t>(count));
        size->cx = t.utf8.empty() ? 0 : text_width(f, t.utf8);
        size->cy = font_metrics(f).height;
        return TRUE;
    });
}

WL_API BOOL WINAPI GetTextExtentExPointA(HDC dc, LPCSTR text, int count, int maxExtent, LPINT fit,
                                         LPINT dx, LPSIZE size) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        if (!size || count < 0 || (!text && count > 0))
            throw GdiFail{ERROR_INVALID_PARAMETER};
        const LOGFONTA& f = dc_font(d);
        const DecodedText t = decode_text(f, text, static_cast<size_t>(count));
        std::vector<int> prefix;
        size->cx = t.utf8.empty() ? 0 : text_width(f, t.utf8, &prefix);
        size->cy = font_metrics(f).height;
        int bytes = 0, fitted = 0;
        // Turns widths per character into widths per byte, since the caller's arrays are indexed
        // by byte. Both bytes of a double-byte character get the width after the whole character.
        // The dx array needs room for as many entries as there are decoded bytes.
        for (size_t c = 0; c < t.bytes_per_char.size(); ++c) {
            const int w = c < prefix.size() ? prefix[c] : size->cx;
            for (int b = 0; b < t.bytes_per_char[c]; ++b, ++bytes)
                if (dx)
                    dx[bytes] = w;
            // Updated after a character's last byte, so the fit doesn't split a double-byte
            // character. With single-byte widths 7, 14, 21 and a limit of 15, it is 2.
            if (w <= maxExtent)
                fitted = bytes;
        }
        if (fit)
            *fit = fitted;
        return TRUE;
    });
}

// The last parameter, the caller's spacing array, is unnamed and has no effect; the text follows
// the font's own widths.
WL_API BOOL WINAPI ExtTextOutA(HDC dc, int x, int y, UINT options, const RECT* rect, LPCSTR text,
                               UINT count, const INT*) {
    return with_dc<BOOL>(dc, FALSE, [&](GdiObject& d) {
        const LOGFONTA& f = dc_font(d);
        const DecodedText t = decode_text(f, text, text ? count : 0);
        Painter p(d);
        const bool saved_has = d.state.has_clip;
        const Region saved = d.state.clip;
        if (rect && (options & ETO_OPAQUE))
            p.fill(Region::rect(rect->left, rect->top, rect->right, rect->bottom), d.state.bk_color,
                   R2_COPYPEN);
        const int w = t.utf8.empty() ? 0 : text_width(f, t.utf8);
        const int h = font_metrics(f).height;
        // Skipped when the opaque rectangle was filled above, so the background is painted by one
        // of the two and not both.
        if (!(rect && (options & ETO_OPAQUE)))
            opaque_box(p, d, x, y, w, h);
        if (rect && (options & ETO_CLIPPED)) {
            Region r = Region::rect(rect->left, rect->top, rect->right, rect->bottom);
            // The rectangle is logical and the clip is in device coordinates, so the viewport is
            // added before they are intersected.
            r.offset(d.state.viewport.x, d.state.viewport.y);
            d.state.clip = saved_has ? Region::combine(saved, r, RGN_AND) : r;
            d.state.has_clip = true;
            Painter inner(d);
            draw_line(inner, f, x, y, t.utf8, d.state.text_color, -1);
            d.state.clip = saved;
            d.state.has_clip = saved_has;
            return TRUE;
        }
        draw_line(p, f, x, y, t.utf8, d.state.text_color, -1);
        return TRUE;
    });
}

WL_API BOOL WINAPI TextOutA(HDC dc, int x, int y, LPCSTR text, int count) {
    // Refused before the cast, which would turn -1 into 4294967295 bytes.
    if (count < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ExtTextOutA(dc, x, y, 0, nullptr, text, static_cast<UINT>(count), nullptr);
}

WL_API int WINAPI DrawTextA(HDC dc, LPCSTR text, int count, LPRECT rect, UINT format) {
    return with_dc<int>(dc, 0, [&](GdiObject& d) -> int {
        if (!rect)
            throw GdiFail{ERROR_INVALID_PARAMETER};
        const LOGFONTA& f = dc_font(d);
        const DecodedText t = decode_text(f, text, text_count(text, count));
        std::string s = t.utf8;
        // Tabs are expanded while the prefix marks are still in the text, so a mark takes up a
        // column here.
        if (format & DT_EXPANDTABS)
            s = expand_tabs(s);
        const int box_w = rect->right - rect->left;
        const bool single = format & DT_SINGLELINE;
        std::vector<Line> lines;
        for (const std::string& raw : split_lines(s, single)) {
            std::vector<std::string> parts{raw};
            if ((format & DT_WORDBREAK) && !single) {
                // Break on the text as shown (prefix marks gone), then mark again.
                parts = wrap(f, strip_prefix(raw, format & DT_NOPREFIX).utf8, box_w);
                for (const std::string& part : parts)
                    lines.push_back(Line{part, -1, 0});
                if (!(format & DT_NOPREFIX)) {
                    Line first = strip_prefix(raw, false);
                    // The underline index refers to the whole stripped text and is carried from
                    // line to line. "Save &all files" has index 5; wrapped into "Save" and "all
                    // files", the first line uses up 4 characters and the blank lost at the break,
                    // which leaves 0 on the second.
                    int left = first.underline;
                    for (size_t i = lines.size() - parts.size(); i < lines.size() && left >= 0;
                         ++i) {
                        const int n = static_cast<int>(g_utf8_strlen(lines[i].utf8.c_str(), -1));
                        if (left < n) {
                            lines[i].underline = left;
                            break;
                        }
                        left -= n + 1;
                    }
                }
                continue;
            }
            lines.push_back(strip_prefix(raw, format & DT_NOPREFIX));
        }
        const bool ellipsis = format & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS);
        int widest = 0;
        for (Line& l : lines) {
            if (ellipsis) {
                // DT_PATH_ELLIPSIS decides how to cut when both flags are given.
                std::string cut = ellipsize(f, l.utf8, box_w, format & DT_PATH_ELLIPSIS);
                if (cut != l.utf8) {
                    l.utf8 = cut;
                    // The index may point into the part cut away, so a shortened line loses its
                    // underline.
                    l.underline = -1;
                }
            }
            l.width = l.utf8.empty() ? 0 : text_width(f, l.utf8);
            widest = std::max(widest, l.width);
        }
        const int line_h = font_metrics(f).height;
        const int total = line_h * static_cast<int>(lines.size());
        // Measures without drawing: right and bottom are moved to fit the widest line and the
        // total height, while left and top stay.
        if (format & DT_CALCRECT) {
            rect->right = rect->left + widest;
            rect->bottom = rect->top + total;
            return total;
        }
        int y = rect->top;
        if (single && (format & DT_VCENTER))
            y = rect->top + (rect->bottom - rect->top - line_h) / 2;
        else if (single && (format & DT_BOTTOM))
            y = rect->bottom - line_h;
        const bool saved_has = d.state.has_clip;
        const Region saved = d.state.clip;
        if (!(format & DT_NOCLIP)) {
            Region r = Region::rect(rect->left, rect->top, rect->right, rect->bottom);
            r.offset(d.state.viewport.x, d.state.viewport.y);
            d.state.clip = saved_has ? Region::combine(saved, r, RGN_AND) : r;
            d.state.has_clip = true;
        }
        {
            // The Painter is made after the clip is set and goes out of scope before the clip is
            // put back.
            Painter p(d);
            int ly = y;
            for (const Line& l : lines) {
                int x = rect->left;
                if (format & DT_CENTER)
                    x = rect->left + (box_w - l.width) / 2;
                else if (format & DT_RIGHT)
                    x = rect->right - l.width;
                // Covers the line's own width, not the full width of the rectangle.
                opaque_box(p, d, x, ly, l.width, line_h);
                draw_line(p, f, x, ly, l.utf8, d.state.text_color, l.underline);
                ly += line_h;
            }
        }
        d.state.clip = saved;
        d.state.has_clip = saved_has;
        // The distance from the rectangle's top to the bottom of the text, so it includes the
        // alignment offset: 12 + 16 = 28 for the centered line.
        return y - rect->top + total;
    });
}
