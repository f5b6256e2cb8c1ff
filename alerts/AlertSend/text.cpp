/*
 * Converts in two passes: the first measures with the terminator included, so "abc" needs 4 units
 * and resize leaves 3.
 */
#include "text.h"

namespace alertsend {

std::u16string wide_text(const char* text, UINT cp) {
    if (!text || !*text)
        return u"";
    const int n = MultiByteToWideChar(cp, 0, text, -1, nullptr, 0);
    if (n <= 0)
        return u"";
    std::u16string out(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(cp, 0, text, -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

} // namespace alertsend
