// Names from the ANSI code page to UTF-8 for the engine and the quarantine.
#pragma once

#include "platform/win32.h"

#include <string>

namespace mailscan {

// The text in UTF-8 (without terminator); false when it does not convert.
inline bool ConvertirAUtf8(const std::string& text, int codePage, std::string& out) {
    int wide = MultiByteToWideChar(UINT(codePage), 0, text.c_str(), -1, nullptr, 0);
    if (wide <= 0)
        return false;
    std::u16string w(size_t(wide), u'\0');
    MultiByteToWideChar(UINT(codePage), 0, text.c_str(), -1, w.data(), wide);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return false;
    out.assign(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), bytes, nullptr, nullptr);
    out.resize(size_t(bytes - 1));
    return true;
}

} // namespace mailscan
