// Reading dialog templates: the classic head (18 bytes) or the extended one (dlgVer 1,
// signature 0xFFFF), the name-or-ordinal fields, the font block of DS_SETFONT and the items,
// each aligned on four bytes from the template's start.
#include "dlgtemplate.h"

#include "core/byteview.h"
#include "core/textconv.h"

namespace winlayer {
namespace {

// Turns the raw bytes of a dialog template into a DialogTemplate in one forward pass. A cursor
// over a bounded view hands out integers, strings and byte runs, and moves on only past what it
// could read. The parser first tells the two forms apart, then reads header, names, optional font
// and items through that one cursor, so the order of the reads is the layout itself. A failed read
// ends the parse with false, passed up through each helper.
class Reader {
public:
    explicit Reader(ByteView v) : v_(v) {}
    bool u8(uint8_t& out) { return v_.u8(pos_, out) && (pos_ += 1, true); }
    bool u16(uint16_t& out) { return v_.u16(pos_, out) && (pos_ += 2, true); }
    bool u32(uint32_t& out) { return v_.u32(pos_, out) && (pos_ += 4, true); }
    bool s16(int16_t& out) {
        uint16_t u = 0;
        if (!u16(u))
            return false;
        out = static_cast<int16_t>(u);
        return true;
    }
    // A zero-terminated UTF-16 string, made ANSI.
    bool text(std::string& out) {
        std::u16string s;
        for (;;) {
            uint16_t c = 0;
            if (!u16(c))
                return false;
            if (!c)
                break;
            s.push_back(static_cast<char16_t>(c));
        }
        out = utf8_to_acp(utf16_to_utf8(reinterpret_cast<const WCHAR*>(s.data()),
                                        static_cast<ptrdiff_t>(s.size())));
        return true;
    }
    // Looks at the first unit without consuming it, because for a string that unit is already its
    // first character and text() has to read it again. A zero unit leaves `out` untouched, so the
    // caller must pass a fresh record.
    bool name(TemplateName& out) {
        uint16_t first = 0;
        if (!v_.u16(pos_, first))
            return false;
        if (first == 0) {
            pos_ += 2;
            return true;
        }
        if (first == 0xFFFF) {
            pos_ += 2;
            out.is_ordinal = true;
            return u16(out.ordinal);
        }
        return text(out.text);
    }
    bool bytes(size_t n, std::vector<uint8_t>& out) {
        if (!v_.has(pos_, n))
            return false;
        out.assign(v_.data() + pos_, v_.data() + pos_ + n);
        pos_ += n;
        return true;
    }
    // Rounds the offset up to a multiple of four, so 30 becomes 32 and 32 stays. The offset counts
    // from the start of the view, not from a memory address.
    bool align4() {
        const size_t to = (pos_ + 3) & ~size_t{3};
        if (to > v_.size())
            return false;
        pos_ = to;
        return true;
    }

private:
    ByteView v_;
    size_t pos_ = 0;
};

bool read_rect(Reader& r, int16_t& x, int16_t& y, int16_t& cx, int16_t& cy) {
    return r.s16(x) && r.s16(y) && r.s16(cx) && r.s16(cy);
}

bool read_item(Reader& r, bool extended, DialogItemTemplate& it) {
    if (!r.align4())
        return false;
    if (extended) {
        // The help id is read only to step over it; the record does not keep it.
        uint32_t help = 0;
        if (!r.u32(help) || !r.u32(it.exstyle) || !r.u32(it.style) ||
            !read_rect(r, it.x, it.y, it.cx, it.cy) || !r.u32(it.id))
            return false;
    } else {
        // The classic form stores style before exstyle, the reverse of the extended one, and its
        // id has 16 bits, widened here.
        uint16_t id = 0;
        if (!r.u32(it.style) || !r.u32(it.exstyle) || !read_rect(r, it.x, it.y, it.cx, it.cy) ||
            !r.u16(id))
            return false;
        it.id = id;
    }
    uint16_t extra = 0;
    if (!r.name(it.cls) || !r.name(it.title) || !r.u16(extra))
        return false;
    // The count of the classic form includes its own two bytes.
    if (!extended && extra >= 2)
        extra = static_cast<uint16_t>(extra - 2);
    // With a stored count of 6, the classic form copies 4 bytes and the extended form 6.
    return r.bytes(extra, it.extra);
}

} // namespace

std::string standard_class_name(uint16_t ordinal) {
    switch (ordinal) {
    case 0x80:
        return "Button";
    case 0x81:
        return "Edit";
    case 0x82:
        return "Static";
    case 0x83:
        return "ListBox";
    case 0x84:
        return "ScrollBar";
    case 0x85:
        return "ComboBox";
    default:
        return "";
    }
}

bool parse_dialog_template(const uint8_t* data, size_t size, DialogTemplate& out) {
    // Clears results of an earlier parse; after a failure `out` may still hold the fields read so
    // far.
    out = DialogTemplate{};
    Reader r(ByteView(data, size));
    uint16_t version = 0, signature = 0;
    // Peeks apart from the cursor, since in the classic form these four bytes are the style and
    // are read again below.
    ByteView peek(data, size);
    if (!peek.u16(0, version) || !peek.u16(2, signature))
        return false;
    uint16_t count = 0;
    if (version == 1 && signature == 0xFFFF) {
        out.extended = true;
        uint32_t help = 0;
        if (!r.u16(version) || !r.u16(signature) || !r.u32(help) || !r.u32(out.exstyle) ||
            !r.u32(out.style))
            return false;
    } else if (!r.u32(out.style) || !r.u32(out.exstyle)) {
        return false;
    }
    if (!r.u16(count) || !read_rect(r, out.x, out.y, out.cx, out.cy))
        return false;
    // Checked before the resize, so a bad count cannot allocate up to 65535 records.
    if (count > kMaxDialogItems)
        return false;
    if (!r.name(out.menu) || !r.name(out.cls) || !r.text(out.title))
        return false;
    if (out.style & DS_SETFONT) {
        out.has_font = true;
        if (!r.u16(out.point_size))
            return false;
        // Only the extended form stores weight, italic and charset; for the classic one they stay
        // zero.
        if (out.extended) {
            uint8_t italic = 0;
            if (!r.u16(out.weight) || !r.u8(italic) || !r.u8(out.charset))
                return false;
            out.italic = italic != 0;
        }
        if (!r.text(out.face))
            return false;
    }
    out.items.resize(count);
    for (DialogItemTemplate& it : out.items)
        if (!read_item(r, out.extended, it))
            return false;
    return true;
}

} // namespace winlayer
