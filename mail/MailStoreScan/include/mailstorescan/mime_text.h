// A message as the MIME text the spam engine reads: transport headers (or headers made from
// four properties), the plain body, the HTML body or the HTML a compressed RTF body
// encapsulates, assembled by the message builder library.
#pragma once

#include <optional>
#include <string>

namespace mailscan {

// What the conversion reads of a message; an absent value is a property the message lacks.
struct MensajeFuente {
    std::optional<std::string> transportHeaders;
    std::optional<std::string> subject, senderName, displayTo, displayCc;
    std::optional<std::u16string> bodyW, htmlW;
    std::optional<std::string> bodyA, htmlA; // ANSI forms, in the ANSI code page
    std::optional<std::string> rtfCompressed;
    int ansiCodePage = 1252;
};

// 0 with the text; kMimeNoText (1168) when no header text could be had or a stream failed,
// kMimeNoMemory, kMimeUnexpected (also when the builder made no message). `message` null: 87.
int MAPIToMIME(const MensajeFuente* message, std::string* text);
// 0 with "Subject", "From", "To", "Cc" lines and the blank line; 1168 when none is present.
int CabecerasDesdePropiedades(const MensajeFuente& message, std::string& headers);
// The HTML a compressed RTF body encapsulates, as UTF-16: 0, or 1168.
int HtmlDeRtfComprimido(const std::string& compressed, std::u16string& html);

} // namespace mailscan
