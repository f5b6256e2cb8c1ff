// Text forms of alert mails: base64 at 76 columns, RFC 2047 subjects, quoted-printable
// bodies, the date line, and the checks of addresses and header values.
#pragma once

#include <string>
#include <string_view>

namespace alertsend {

// Lines of at most 76 characters, each ended by CR LF; also CR LF for empty input.
std::string base64_lines(std::string_view data);
std::string base64_plain(std::string_view data); // one line, no CR LF
// "=?cs?Q?...?=" words of at most 75 characters, joined by CR LF and a space (folding).
std::string q_subject(std::string_view charset, std::string_view subject);
// LF not after CR becomes CR LF; the result ends with CR LF.
std::string crlf_lines(std::string_view text);
// Quoted-printable of CR LF text (lines of at most 76 characters, soft breaks).
std::string quoted_printable(std::string_view crlf_text);
// A line beginning with "." gets a second one (CR LF text).
std::string dot_stuffed(std::string_view crlf_text);
bool has_8bit(std::string_view text);
// "Date: Thu, 17 Dec 2026 05:13 +0100" for the local time, offset −(Bias + active bias).
std::string date_line();
// "1252" gives "windows-1252"; any other token is itself the name; unsafe text "windows-1252".
std::string charset_name(const char* param10);
// An RFC 5321 mailbox (local@domain) without CR, LF, "<", ">", spaces or controls.
bool valid_mailbox(std::string_view address);
// A header parameter value without quotes, backslashes or controls.
std::string header_safe(std::string_view value);

} // namespace alertsend
