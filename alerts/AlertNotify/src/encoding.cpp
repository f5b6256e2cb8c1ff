/*
 * Converts text between the ANSI code page, UTF-16 and the character set of a mail. FromAnsi uses
 * the Windows conversion, ToCharset uses iconv through Converter. When iconv stops at a character,
 * ToCharset puts a "?" in its place and carries on behind it, so one odd character does not cost
 * the rest of the text. If iconv cannot open the set, the text is reduced to ASCII.
 */
#include "encoding.h"

#include "platform/win32.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>

namespace alertnotify {

std::u16string FromAnsi(std::string_view text) {
    if (text.empty())
        return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // or written.
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::u16string out(size_t(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()),
                        reinterpret_cast<LPWSTR>(out.data()), n);
    return out;
}

namespace {

// Low surrogates are dropped, so a surrogate pair leaves one "?", the one from its high half.
std::string Ascii(std::u16string_view text) {
    std::string out;
    for (char16_t c : text)
        if (c < 0xDC00 || c > 0xDFFF)
            out += c < 0x80 ? char(c) : '?';
    return out;
}

class Converter {
public:
    explicit Converter(const char* charset) : cd_(iconv_open(charset, "UTF-16LE")) {}
    ~Converter() {
        if (ok())
            iconv_close(cd_);
    }
    bool ok() const { return cd_ != iconv_t(-1); }
    // Converts units; false on a character the set lacks (the input then stays before it).
    bool put(const char16_t*& in, size_t& units, std::string& out) {
        char* src = const_cast<char*>(reinterpret_cast<const char*>(in));
        size_t left = units * 2;
        while (left > 0) {
            char buffer[256];
            char* dst = buffer;
            size_t room = sizeof buffer;
            const size_t rc = iconv(cd_, &src, &left, &dst, &room);
            out.append(buffer, size_t(dst - buffer));
            // E2BIG only means that the 256 bytes are full, and the loop goes on with an empty
            // buffer. Other errors end it with the input standing at the character that failed.
            if (rc == size_t(-1) && errno != E2BIG) {
                in = reinterpret_cast<const char16_t*>(src);
                units = left / 2;
                return false;
            }
        }
        in += units;
        units = 0;
        return true;
    }
    // Writes what a stateful set such as ISO-2022-JP needs to return to its initial state, so it
    // has to come after the last put.
    void finish(std::string& out) {
        char buffer[64];
        char* dst = buffer;
        size_t room = sizeof buffer;
        iconv(cd_, nullptr, nullptr, &dst, &room);
        out.append(buffer, size_t(dst - buffer));
    }

private:
    iconv_t cd_;
};

} // namespace

std::string ToCharset(std::u16string_view text, const char* charset) {
    Converter c(charset ? charset : "");
    if (!c.ok())
        return Ascii(text);
    // Little-endian units for iconv, whatever the host order of char16_t.
    std::u16string le;
    le.reserve(text.size());
    for (char16_t u : text) {
        const unsigned char b[2] = {uint8_t(u), uint8_t(u >> 8)};
        char16_t v;
        std::memcpy(&v, b, 2);
        le += v;
    }
    std::string out;
    const char16_t* in = le.data();
    size_t left = le.size();
    const std::u16string question = [] {
        const unsigned char b[2] = {'?', 0};
        char16_t v;
        std::memcpy(&v, b, 2);
        return std::u16string(1, v);
    }();
    while (left > 0) {
        if (c.put(in, left, out))
            break;
        // One character the set lacks (or a broken surrogate): a "?" in its place.
        const size_t at = size_t(in - le.data());
        // le has one unit for each unit of text, so the position fits both. The test reads text
        // because the units in le may be byte-swapped. For "a", a surrogate pair and "b" the stop
        // is at 1 with 3 units left; 2 are skipped and the result is "a?b".
        const bool pair = left >= 2 && text[at] >= 0xD800 && text[at] <= 0xDBFF &&
                          text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF;
        const size_t skip = pair ? 2 : 1;
        in += skip;
        left -= skip;
        const char16_t* q = question.data();
        size_t one = 1;
        // The "?" goes through the converter as well, so it gets the encoding and shift state of
        // the target set.
        c.put(q, one, out);
    }
    c.finish(out);
    return out;
}

} // namespace alertnotify
