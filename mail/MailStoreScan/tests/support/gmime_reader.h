// Reads an internet message back for the tests with GMime: the text of its first text part
// and the file names of its attachments.
#pragma once

#include <string>
#include <vector>

namespace mailtest {

bool ReadBackMessage(const std::string& bytes, std::string& body, std::vector<std::string>& names);

// The headers the tests look at and every text part (MIME type, decoded text) in order.
struct MimeView {
    std::string subject, from, to, cc, received;
    std::vector<std::pair<std::string, std::string>> parts;
};
bool ReadMime(const std::string& bytes, MimeView& view);

} // namespace mailtest
