/*
 * Converts texts between UTF-8 and the ANSI code page by way of UTF-16, because the Windows calls
 * only convert between a code page and wide characters.
 */
#include "alerts/ansi_text.h"

#include "platform/win32.h"

#include <vector>

namespace alerts {
namespace {

std::string Convert(const std::string& in, UINT from, UINT to) {
    if (in.empty())
        return {};
    // The first call only measures. Explicit lengths keep terminators out of the counts, and a
    // failed measurement returns the input unchanged.
    int wide = MultiByteToWideChar(from, 0, in.data(), int(in.size()), nullptr, 0);
    if (wide <= 0)
        return in;
    std::vector<WCHAR> w(static_cast<size_t>(wide));
    MultiByteToWideChar(from, 0, in.data(), int(in.size()), w.data(), wide);
    int bytes = WideCharToMultiByte(to, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return in;
    std::string out(size_t(bytes), '\0');
    WideCharToMultiByte(to, 0, w.data(), wide, out.data(), bytes, nullptr, nullptr);
    return out;
}

} // namespace

std::string Ansi(const char* utf8) {
    return utf8 ? Utf8ToAnsi(utf8) : std::string();
}
std::string AnsiToUtf8(const std::string& ansi) {
    return Convert(ansi, CP_ACP, CP_UTF8);
}
std::string Utf8ToAnsi(const std::string& utf8) {
    return Convert(utf8, CP_UTF8, CP_ACP);
}

} // namespace alerts
