// The language table (see languages.h).
#include "languages.h"

#include <cctype>
#include <cstring>

namespace brandlabel {
namespace {

// Turns language indexes into codes and fallback indexes, and written codes back into indexes. An
// entry's position in kTable is its index, so entries cannot be moved without changing the
// fallback numbers and the constants below it. Following the fallbacks from pt_BR goes 11, 2 (pt),
// 1 (en), then -1.
struct Language {
    const char* code;
    int fallback;
};

constexpr Language kTable[kLanguages] = {
    {"es", -1}, {"en", -1}, {"pt", 1}, {"fr", 1}, {"de", 1},    {"it", 1}, {"fi", 1},
    {"sk", 1},  {"ru", 1},  {"sv", 1}, {"ca", 0}, {"pt_BR", 2}, {"zh", 1}, {"ja", 1},
    {"eu", 0},  {"el", 1},  {"pl", 1}, {"sl", 1}, {"nl", 1},    {"bg", 1}, {"zh_CN", 1},
    {"cs", 1},  {"hu", 1},  {"da", 1}, {"ko", 1}, {"tr", 1},    {"lt", 1},
};
// These must match the positions of pt, pt_BR, zh and zh_CN in kTable.
constexpr int kPt = 2, kPtBr = 11, kZh = 12, kZhCn = 20;

char Lower(char c) {
    // std::tolower is undefined for a negative char, hence the cast.
    return char(std::tolower(static_cast<unsigned char>(c)));
}

bool SameNoCase(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b))
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

} // namespace

const char* LanguageCode(unsigned index) {
    return index < kLanguages ? kTable[index].code : nullptr;
}

int FallbackLanguage(unsigned index) {
    return index < kLanguages ? kTable[index].fallback : -1;
}

// "EN-us" gives 1, as only its first two letters count; "pt-br" gives 11, but "pt_PT" gives -1.
int RecognizeLanguage(const std::string& written) {
    if (written.size() < 2)
        return -1;
    const std::string two = {Lower(written[0]), Lower(written[1])};
    if (two == "pt" || two == "zh") {
        const bool pt = two == "pt";
        if (written.size() == 2)
            return pt ? kPt : kZh;
        if (written[2] != '-' && written[2] != '_')
            return -1;
        if (SameNoCase(written.substr(3), pt ? "BR" : "CN"))
            return pt ? kPtBr : kZhCn;
        return -1;
    }
    for (int i = 0; i < kLanguages; ++i)
        if (std::strlen(kTable[i].code) == 2 && two == kTable[i].code)
            return i;
    return -1;
}

} // namespace brandlabel
