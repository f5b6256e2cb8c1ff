// UTF-8 to the ANSI code page of the machine root, through UTF-16.
#include "xml_document.h"

#include "platform/win32.h"

#include <vector>

namespace policyxml {

// Converts UTF-8 text to the ANSI code page with UTF-16 as the step between. Without a buffer,
// Utf8ToAnsi only reports the size needed; AnsiFromUtf8 asks for that size, then converts, and
// returns its input unchanged when either call fails.
bool Utf8ToAnsi(const char* text, char* buffer, int length, int* needed) {
    if (!text)
        return false;
    const int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (wide <= 0)
        return false;
    std::vector<WCHAR> w(static_cast<size_t>(wide));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, w.data(), wide) != wide)
        return false;
    if (!buffer || length == 0) {
        // The length -1 makes the count include the terminator, so four characters of a
        // single-byte code page need 5 bytes.
        const int n = WideCharToMultiByte(CP_ACP, 0, w.data(), -1, nullptr, 0, nullptr, nullptr);
        if (needed)
            *needed = n;
        return n > 0;
    }
    return WideCharToMultiByte(CP_ACP, 0, w.data(), -1, buffer, length, nullptr, nullptr) > 0;
}

std::string AnsiFromUtf8(const char* text) {
    if (!text)
        return {};
    int needed = 0;
    if (!Utf8ToAnsi(text, nullptr, 0, &needed) || needed <= 0)
        return text;
    std::vector<char> out(static_cast<size_t>(needed));
    if (!Utf8ToAnsi(text, out.data(), needed, nullptr))
        return text;
    return std::string(out.data());
}

} // namespace policyxml
