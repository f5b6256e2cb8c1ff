// Report files: N, the sealed session-key block of N bytes, the payload (a container padded to
// a multiple of 8, enciphered under the session key), and an optional signature text with its
// length S. The whole file is built in memory before anything is written.
#pragma once

#include "quarhandler/quarhandler.h"
#include "system.h"

#include <string>
#include <string_view>

namespace quarhandler {

// Bytes of the session-key block for a recipient key of `bits`.
int session_block_size(int bits);
int kind_number(const std::string& text);

// A report of the container for the recipient key; signed when a signing key is given.
bool build_report(std::string_view container, const std::string& recipient, int bits,
                  const std::string* signing_key, int signing_bits, std::string& out);
// An opened report (memory storage); null for any fault of the file.
std::unique_ptr<Element> open_report(System& s, const QHS_QER_OPEN_REQUEST& r,
                                     std::string_view file);

bool element_dump(System& s, Element& source, const QHS_QER_REQUEST& r, std::string& out);
bool rewrite_report(System& s, Element& report, const QHS_QER_REQUEST& r, std::string& out);
std::unique_ptr<Element> answer_skeleton(System& s, Element& report);
bool convert_report(System& s, Element& report, const QHS_QER_CONVERT_REQUEST& r);
bool merge_answer(Element& element, Element& report);

} // namespace quarhandler
