// Text forms of an alert: event and context texts arrive in the ANSI code page, alerts are
// composed in UTF-16, and the finished subject and text are converted once to the character
// set the mail declares.
#pragma once

#include <string>
#include <string_view>

namespace alertnotify {

// ANSI bytes (the system's code page) as UTF-16.
std::u16string FromAnsi(std::string_view text);
// UTF-16 in the named character set (iconv), "?" for every character the set lacks; the
// result is sized in bytes and holds no terminator. An unknown set gives ASCII with "?".
std::string ToCharset(std::u16string_view text, const char* charset);

} // namespace alertnotify
