// Exclusion entries: the caller's 100-byte slots, the file's current list through the parser,
// and the entries of the caller that the file lacks.
#pragma once

#include "parser_api.h"

#include "quarsig/quarsig.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quarsig {

// The parser's list selector of a list kind: 1 -> 3, 2 -> 4, 3 -> 5; -1 for another kind.
int ParserListKind(int kind);
// The text of a slot, cut at 99 characters when it holds no zero.
std::string SlotText(const QuarSigExclusionEntry& entry);
// The caller's entries that equal (exact text) none of the current ones, in the caller's
// order; repeats in the caller's list stay.
std::vector<std::string> SelectNewExclusions(const std::vector<std::string>& current,
                                             const QUARSIG_EXCLUSION_LIST& caller);
// The current list of the kind in a document text held in memory (length without its zero):
// 0, or 41009 when the parser refuses the text or the list.
uint32_t ReadCurrentList(const ParserApi& api, const std::string& text, int kind,
                         std::vector<std::string>& out);

} // namespace quarsig
