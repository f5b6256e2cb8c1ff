// Internet messages for the mail-store tests: messages with base64 attachments, the harmless
// pattern an attachment carries, and the attachment names of a message read back with GMime.
#pragma once

#include "gmime_reader.h"
#include "test_patterns.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mailmsg {

inline std::string Base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v =
            uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out += t[(v >> k) & 63];
    }
    if (i < in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (i + 1 < in.size())
            v |= uint32_t(uint8_t(in[i + 1])) << 8;
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

inline std::string Attachment(const char* name, const std::string& content) {
    return std::string("Content-Type: application/octet-stream\r\n"
                       "Content-Disposition: attachment; filename=\"") +
           name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(content) + "\r\n";
}

// A message of the subject with the parts given (a plain text body when there are none).
inline std::string Message(const char* subject, const std::vector<std::string>& parts) {
    std::string m = std::string("From: a@example.com\r\nTo: b@example.com\r\nSubject: ") + subject +
                    "\r\nMIME-Version: 1.0\r\n";
    if (parts.empty())
        return m + "Content-Type: text/plain\r\n\r\nhello\r\n";
    std::string boundary = std::string("b-") + subject;
    m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary +
         "\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n";
    for (const std::string& p : parts)
        m += "--" + boundary + "\r\n" + p;
    return m + "--" + boundary + "--\r\n";
}

inline std::string Infected() {
    return std::string("MZ payload ") + testpatterns::kHarmlessOne;
}

// The file names of a message's attachments (embedded messages' own are not listed).
inline std::vector<std::string> AttachmentNames(const std::string& bytes) {
    std::string body;
    std::vector<std::string> names;
    if (!mailtest::ReadBackMessage(bytes, body, names))
        return {"<unreadable>"};
    return names;
}

} // namespace mailmsg
