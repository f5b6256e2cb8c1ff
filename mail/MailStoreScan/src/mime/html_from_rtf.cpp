// The HTML that an RTF body encapsulates ("\fromhtml"), recovered in place.
#include "mailstorescan/rtf_text.h"

#include <cstring>
#include <strings.h>

namespace mailscan {

namespace {

// Recovers the HTML carried inside RTF text in a single forward pass that writes its result over
// the same buffer. A small view of the text does the word matching, digit parsing and searching
// within a fixed length. One function tells whether the text qualifies and another reads its code
// page. The extraction checks neither and destroys the RTF, so callers ask both questions first.
// The extracted bytes are not converted, so they still need that code page.
class Cursor {
public:
    Cursor(const char* text, size_t length) : t_(text), n_(length) {}
    bool At(size_t i, const char* word) const {
        size_t k = std::strlen(word);
        // i is compared with n_ before the subtraction, so n_ - i cannot wrap around for an index
        // past the end.
        return i <= n_ && k <= n_ - i && std::memcmp(t_ + i, word, k) == 0;
    }
    bool Digit(size_t i) const { return i < n_ && t_[i] >= '0' && t_[i] <= '9'; }
    // Digits from i: their value (capped) and the index after them; false when there are none.
    bool Number(size_t* i, long* value) const {
        if (!Digit(*i))
            return false;
        long v = 0;
        while (Digit(*i)) {
            // Digits past the cap are still consumed but no longer counted, so the value stays
            // within 999999999 and fits a 32-bit long: "12345678901" gives 123456789.
            if (v < 100000000)
                v = v * 10 + (t_[*i] - '0');
            ++*i;
        }
        *value = v;
        return true;
    }
    size_t SkipSpace(size_t i) const { return i < n_ && t_[i] == ' ' ? i + 1 : i; }
    // Returns the text length when the word is absent, so assigning the result to the read index
    // ends the extraction loop.
    size_t Find(size_t from, const char* word) const {
        for (size_t i = from; i < n_; ++i)
            if (At(i, word))
                return i;
        return n_;
    }
    size_t Size() const { return n_; }
    char operator[](size_t i) const { return t_[i]; }

private:
    const char* t_;
    size_t n_;
};

int Hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool EsRtfConHtml(const char* text, size_t length) {
    if (!text)
        return false;
    Cursor c(text, length);
    size_t at = c.Find(0, "\\from");
    // The first "\from" in the text decides: if it begins another word, a later "\fromhtml" is not
    // considered.
    return at < length && c.At(at, "\\fromhtml");
}

// Needs zero-terminated text, unlike its neighbours that take a length. True means the keyword was
// found; without digits after it the code page stays 0.
bool ObtenerPaginaCodigosRtf(const char* text, uint32_t* codePage) {
    if (codePage)
        *codePage = 0;
    if (!text)
        return false;
    size_t length = std::strlen(text);
    Cursor c(text, length);
    size_t at = c.Find(0, "\\ansicpg");
    if (at >= length)
        return false;
    size_t i = at + 8;
    long value = 0;
    if (c.Number(&i, &value) && codePage)
        *codePage = uint32_t(value);
    return true;
}

// On entry length excludes a terminator; on success it includes the one written. Malformed input
// leaves an empty string of length 1 and returns false, while text with no htmltag group gives the
// same empty string and true.
bool ExtraerHtmlDeRtf(char* text, size_t* length) {
    if (!text || !length)
        return false;
    const size_t n = *length;
    Cursor c(text, n);
    size_t o = 0;
    auto fail = [&] {
        text[0] = '\0';
        *length = 1;
        return false;
    };
    size_t i = c.Find(0, "{\\*\\htmltag");
    long pending = -1;
    while (i < n) {
        // Every rule reads at least what it writes, so o never passes i.
        if (c.At(i, "\\htmlrtf")) {
            // Everything between the two switches is RTF-only formatting and is dropped; with no
            // closing switch the rest of the text goes.
            size_t end = c.Find(i + 8, "\\htmlrtf0");
            i = end >= n ? n : c.SkipSpace(end + 9);
        } else if (c[i] == '{' || c[i] == '}') {
            ++i;
        } else if (c.At(i, "\\*\\htmltag")) {
            size_t j = i + 10;
            long number = 0;
            if (!c.Number(&j, &number))
                return fail();
            j = c.SkipSpace(j);
            // This tag repeats the number of the preceding mhtmltag, whose text was already
            // copied, so its own is skipped up to the brace: "{\*\mhtmltag64 A}{\*\htmltag64 B}"
            // gives "A".
            if (number == pending) {
                size_t close = c.Find(j, "}");
                j = close >= n ? n : close + 1;
            }
            // Number never yields a negative value, so -1 matches no tag.
            pending = -1;
            i = j;
        } else if (c.At(i, "\\*\\mhtmltag")) {
            size_t j = i + 11;
            long number = 0;
            if (!c.Number(&j, &number))
                return fail();
            pending = number;
            i = c.SkipSpace(j);
        } else if (c.At(i, "\\par")) {
            text[o++] = '\r';
            text[o++] = '\n';
            i = c.SkipSpace(i + 4);
        } else if (c.At(i, "\\tab")) {
            text[o++] = ' ';
            text[o++] = ' ';
            text[o++] = ' ';
            i = c.SkipSpace(i + 4);
        } else if (c.At(i, "\\line")) {
            text[o++] = '\n';
            i = c.SkipSpace(i + 5);
        } else if ((c.At(i, "\\li") && c.Digit(i + 3)) || (c.At(i, "\\fi-") && c.Digit(i + 4))) {
            size_t j = i + (c[i + 2] == 'l' ? 3 : 4);
            long ignored = 0;
            c.Number(&j, &ignored);
            i = c.SkipSpace(j);
        } else if (c.At(i, "\\'")) {
            if (i + 3 >= n || Hex(c[i + 2]) < 0 || Hex(c[i + 3]) < 0)
                return fail();
            // "\'e9" becomes the single byte 14 * 16 + 9 = 233, still in the RTF's code page.
            text[o++] = char(Hex(c[i + 2]) * 16 + Hex(c[i + 3]));
            i += 4;
        } else if (c.At(i, "\\pntext")) {
            size_t close = c.Find(i, "}");
            // Stops on the brace itself, which the brace rule drops on the next turn.
            i = close;
        } else if (c[i] == '\r' || c[i] == '\n') {
            ++i;
        } else if (c.At(i, "\\{") || c.At(i, "\\}")) {
            text[o++] = c[i + 1];
            i += 2;
        } else if ((c.At(i, "\\fs") && c.Digit(i + 3)) || (c.At(i, "\\f") && c.Digit(i + 2))) {
            size_t j = i + (c[i + 2] == 's' ? 3 : 2);
            long ignored = 0;
            c.Number(&j, &ignored);
            i = c.SkipSpace(j);
        } else {
            text[o++] = c[i++];
        }
    }
    text[o] = '\0';
    *length = o + 1;
    return true;
}

} // namespace mailscan
