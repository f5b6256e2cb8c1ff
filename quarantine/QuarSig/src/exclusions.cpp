/*
 * Works out which of a caller's exclusion entries a signature file lacks. ReadCurrentList has the
 * parser read the document text and copies its list into strings, and SelectNewExclusions compares
 * the caller's slots with those copies. Because the strings are copies, the parser's array is
 * released before any comparison takes place.
 */
#include "exclusions.h"

#include <cstring>

namespace quarsig {

int ParserListKind(int kind) {
    switch (kind) {
    case QUARSIG_LIST_CRC:
        return 3;
    case QUARSIG_LIST_MD5:
        return 4;
    case QUARSIG_LIST_MALWARE:
        return 5;
    default:
        return -1;
    }
}

std::string SlotText(const QuarSigExclusionEntry& entry) {
    return std::string(entry.text, strnlen(entry.text, sizeof entry.text - 1));
}

std::vector<std::string> SelectNewExclusions(const std::vector<std::string>& current,
                                             const QUARSIG_EXCLUSION_LIST& caller) {
    std::vector<std::string> fresh;
    for (uint32_t i = 0; i < caller.count; ++i) {
        std::string text = SlotText(caller.entries[i]);
        bool known = false;
        // The search covers current but not fresh, which is why repeats stay: current {A} with
        // caller {A, B, B} gives {B, B}.
        for (const std::string& c : current)
            if (c == text) {
                known = true;
                break;
            }
        if (!known)
            fresh.push_back(std::move(text));
    }
    return fresh;
}

uint32_t ReadCurrentList(const ParserApi& api, const std::string& text, int kind,
                         std::vector<std::string>& out) {
    out.clear();
    const int selector = ParserListKind(kind);
    POLICYPARSE_OBJECT parsed =
        api.ParseMappedFile(kProductsConfigKind, text.c_str(), static_cast<DWORD>(text.size() + 1));
    if (!parsed || selector < 0)
        return QUARSIG_ERROR_PARSE;
    PolicyParseItemArray list{};
    if (api.GetExclusionList(parsed, selector, &list) != S_OK)
        return QUARSIG_ERROR_PARSE;
    uint32_t result = 0;
    // The catch keeps a failed allocation from skipping the release below.
    try {
        const auto* entries = static_cast<const PolicyParseExclusionEntry*>(list.items);
        for (uint32_t i = 0; entries && i < list.count; ++i)
            out.emplace_back(entries[i].text, strnlen(entries[i].text, sizeof entries[i].text));
    } catch (...) {
        result = QUARSIG_ERROR_MEMORY;
    }
    api.ReleaseExclusionList(&list);
    return result;
}

} // namespace quarsig
