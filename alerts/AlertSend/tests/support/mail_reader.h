// Reads a mail the stand-ins left (internet text) with GMime, for the tests: the decoded subject,
// the one "To" address, the first text part (without its last line break), two header fields and the last attachment.
#pragma once

#include <string>

namespace alerttest {

struct Mail {
    std::string subject, to, body, x_alert, importance, attachment_name, attachment;
};
bool ReadMail(const std::string& host_path, Mail& mail);

} // namespace alerttest
