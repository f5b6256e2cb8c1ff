// Reads an internet message back for the tests with GMime: the text of its first text part
// and the file names of its attachments.
#pragma once

#include <string>
#include <vector>

namespace mailtest {

bool ReadBackMessage(const std::string& bytes, std::string& body, std::vector<std::string>& names);

} // namespace mailtest
