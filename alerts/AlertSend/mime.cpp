/*
 * Turns plain text and bytes into the parts of a mail message: encoded bodies, subject, date line
 * and checked header values. The functions keep no state between calls and return new strings.
 * Order matters when they are combined: quoted_printable treats only CR LF as a line end, so
 * crlf_lines has to run before it, and dot_stuffed must see the lines as they will be sent. The
 * character set given to q_subject has to be short, which charset_name ensures.
 */
#include "mime.h"

#include "platform/win32.h"

#include <cstdio>

namespace alertsend {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

// Encodes up to three bytes from `i`, which must be inside the data. Missing bytes count as zero
// bits and show as "=": "Ma" becomes 0x4D6100 and then "TWE=".
void append_group(std::string& out, std::string_view data, size_t i) {
    const size_t left = data.size() - i;
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (left > 1)
        v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (left > 2)
        v |= static_cast<unsigned char>(data[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += left > 1 ? kB64[(v >> 6) & 63] : '=';
    out += left > 2 ? kB64[v & 63] : '=';
}

// Narrower than printable ASCII: "=", "?" and "_" have a meaning inside an encoded word and must
// be escaped.
bool q_plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
           c == '*' || c == '+' || c == '-' || c == '/';
}

bool token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
}

} // namespace

std::string base64_plain(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3)
        append_group(out, data, i);
    return out;
}

std::string base64_lines(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4 * 78 / 76 + 2);
    size_t column = 0;
    for (size_t i = 0; i < data.size(); i += 3) {
        // A line holds 19 groups, or 57 input bytes. With 58 bytes the twentieth group starts a
        // second line of 4 characters. Empty input gives just the line end.
        if (column + 4 > 76) {
            out += "\r\n";
            column = 0;
        }
        append_group(out, data, i);
        column += 4;
    }
    out += "\r\n";
    return out;
}

std::string q_subject(std::string_view charset, std::string_view subject) {
    const std::string head = "=?" + std::string(charset) + "?Q?";
    // An encoded word may have 75 characters, including the closing "?=". For "utf-8" the head
    // takes 10 and leaves 63. The subtraction is unsigned, so an overlong charset would wrap; the
    // 40 allowed by charset_name still leave 28.
    const size_t room = 75 - head.size() - 2; // encoded text per word
    std::string out, word;
    auto flush = [&] {
        // The line break and space fold the header. Decoders drop white space between adjacent
        // encoded words, so the subject joins up again without a gap.
        if (!out.empty())
            out += "\r\n ";
        out += head + word + "?=";
        word.clear();
    };
    for (unsigned char c : subject) {
        std::string piece;
        if (c == ' ')
            piece = "_";
        else if (q_plain(c))
            piece = static_cast<char>(c);
        else
            piece = {'=', kHex[c >> 4], kHex[c & 15]};
        // The piece is tested as a whole, so an escape such as "=E1" is never split between two
        // words.
        if (word.size() + piece.size() > room)
            flush();
        word += piece;
    }
    // Also runs for an empty subject, which gives one word with no text in it.
    flush();
    return out;
}

std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a line feed without a preceding carriage return gets one, so existing CR LF pairs
        // are not doubled: "a\nb" becomes "a\r\nb\r\n" with the ending added below.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return out;
}

std::string quoted_printable(std::string_view text) {
    std::string out;
    size_t column = 0;
    auto put = [&](const std::string& piece) {
        // The limit is 75 because the "=" of a soft break takes the 76th column. Escapes are
        // passed in whole and stay on one line.
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // Trailing white space before a line end is encoded.
            if (!out.empty() && (out.back() == ' ' || out.back() == '\t') && column > 0) {
                char last = out.back();
                out.pop_back();
                --column;
                put({'=', kHex[static_cast<unsigned char>(last) >> 4],
                     kHex[static_cast<unsigned char>(last) & 15]});
            }
            out += "\r\n";
            column = 0;
            ++i;
        } else if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t') {
            put(std::string(1, static_cast<char>(c)));
        } else {
            // A carriage return or line feed outside a CR LF pair also lands here and is sent as
            // data, "=0D" or "=0A".
            put({'=', kHex[c >> 4], kHex[c & 15]});
        }
    }
    return out;
}

// In SMTP a line with a single dot ends the message, so each leading dot is doubled and the
// receiver removes one. The first line counts as a line start too.
std::string dot_stuffed(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool line_start = true;
    for (char c : text) {
        if (line_start && c == '.')
            out += '.';
        out += c;
        line_start = c == '\n';
    }
    return out;
}

bool has_8bit(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80 || c == 0)
            return true;
    return false;
}

std::string date_line() {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SYSTEMTIME t{};
    GetLocalTime(&t);
    TIME_ZONE_INFORMATION tz{};
    DWORD zone = GetTimeZoneInformation(&tz);
    // Windows gives the minutes to add to local time to reach UTC, the opposite sign of a mail
    // header. A bias of -60 with a daylight bias of -60 makes -120, written as +0200.
    long bias = tz.Bias;
    if (zone == TIME_ZONE_ID_STANDARD)
        bias += tz.StandardBias;
    else if (zone == TIME_ZONE_ID_DAYLIGHT)
        bias += tz.DaylightBias;
    const long offset = -bias;
    const long magnitude = offset < 0 ? -offset : offset;
    char buf[64];
    // wMonth runs from 1 to 12, so adding 11 modulo 12 maps January to index 0. The line is
    // returned without a line end.
    std::snprintf(buf, sizeof buf, "Date: %3s, %02d %3s %04d %02d:%02d %c%02ld%02ld",
                  days[t.wDayOfWeek % 7], t.wDay, months[(t.wMonth + 11) % 12], t.wYear, t.wHour,
                  t.wMinute, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return buf;
}

// Whatever is missing, longer than 40 characters or holds a character outside the token set falls
// back to windows-1252, so the result can go into a header unquoted.
std::string charset_name(const char* param10) {
    if (!param10 || !*param10)
        return "windows-1252";
    const std::string_view v(param10);
    if (v == "1252")
        return "windows-1252";
    if (v.size() > 40)
        return "windows-1252";
    for (unsigned char c : v)
        if (!token_char(c))
            return "windows-1252";
    return std::string(v);
}

bool valid_mailbox(std::string_view a) {
    if (a.empty() || a.size() > 254)
        return false;
    const size_t at = a.rfind('@');
    // `at` is also the length of the local part, which must be 1 to 64 characters, and something
    // must follow the "@".
    if (at == std::string_view::npos || at == 0 || at + 1 == a.size() || at > 64)
        return false;
    for (unsigned char c : a)
        if (c <= 32 || c >= 127 || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' ||
            c == ';' || c == '"' || c == '\\' || c == '[' || c == ']')
            return false;
    const std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
    if (local.find('@') != std::string_view::npos || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos)
        return false;
    if (domain.front() == '.' || domain.back() == '.' ||
        domain.find("..") != std::string_view::npos)
        return false;
    // Only ASCII letters, digits, hyphens and dots may form the domain. A name without a dot
    // passes, so "user@localhost" is accepted.
    for (unsigned char c : domain)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return false;
    return true;
}

// Unsuitable characters are dropped, not escaped. Without line breaks the value cannot start a new
// header line, and without quotes and backslashes it can stand inside a quoted string. Bytes from
// 128 up are kept.
std::string header_safe(std::string_view value) {
    std::string out;
    for (unsigned char c : value)
        if (c >= 32 && c != 127 && c != '"' && c != '\\')
            out += static_cast<char>(c);
    return out;
}

} // namespace alertsend
