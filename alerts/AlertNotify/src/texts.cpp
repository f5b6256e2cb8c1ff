#include "texts.h"

#include "language.h"

#include "common/byte_reader.h"

#include <vector>

namespace alertnotify {

int LoadResourceString(HMODULE module, unsigned id, char16_t* buffer, int* capacity,
                       uint16_t language) {
    if (!module || !buffer || !capacity || *capacity < 1)
        return 0;
    buffer[0] = 0;
    const unsigned block = id / 16 + 1;
    HRSRC found = FindResourceExA(module, RT_STRING, MAKEINTRESOURCEA(block), language);
    if (!found)
        return 0;
    HGLOBAL loaded = LoadResource(module, found);
    const auto* bytes = static_cast<const uint8_t*>(LockResource(loaded));
    common::ByteReader r(bytes, bytes ? SizeofResource(module, found) : 0);
    const uint8_t* p = nullptr;
    for (unsigned entry = 0;; ++entry) {
        if (!r.bytes(2, &p))
            return 0;
        const size_t length = size_t(p[0]) | size_t(p[1]) << 8;
        const uint8_t* units = nullptr;
        if (!r.bytes(length * 2, &units))
            return 0;
        if (entry != id % 16)
            continue;
        if (length == 0)
            return 0;
        if (length > size_t(*capacity) - 1) {
            *capacity = int(length + 1);
            return -1;
        }
        for (size_t i = 0; i < length; ++i)
            buffer[i] = char16_t(units[2 * i] | units[2 * i + 1] << 8);
        buffer[length] = 0;
        return int(length);
    }
}

size_t CountPlaceholders(std::u16string_view format) {
    size_t count = 0;
    for (size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != u'%')
            continue;
        if (format[i + 1] == u's')
            ++count;
        ++i;
    }
    return count;
}

std::u16string FillPlaceholders(std::u16string_view format,
                                std::initializer_list<std::u16string_view> args) {
    std::u16string out;
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size()) {
            if (format[i + 1] == u's') {
                if (next != args.end())
                    out += *next++;
                ++i;
                continue;
            }
            if (format[i + 1] == u'%') {
                out += u'%';
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

AlertTexts::AlertTexts(unsigned languageNumber)
    : AlertTexts(GetModuleHandleA("AlertNotify.dll"), languageNumber) {}

AlertTexts::AlertTexts(HMODULE module, unsigned languageNumber)
    : module_(module), language_(SelectAlertLanguage(languageNumber)),
      charset_(SelectAlertCharset(languageNumber)) {}

std::u16string AlertTexts::load(unsigned id, uint16_t language) const {
    if (!module_)
        return {};
    char16_t first[64];
    int capacity = 64;
    int n = LoadResourceString(module_, id, first, &capacity, language);
    if (n >= 0)
        return std::u16string(first, size_t(n));
    std::vector<char16_t> again(static_cast<size_t>(capacity));
    n = LoadResourceString(module_, id, again.data(), &capacity, language);
    return n > 0 ? std::u16string(again.data(), size_t(n)) : std::u16string();
}

std::u16string AlertTexts::text(unsigned id) const {
    return load(id, language_);
}

std::u16string AlertTexts::format(unsigned id,
                                  std::initializer_list<std::u16string_view> args) const {
    std::u16string f = load(id, language_);
    if (CountPlaceholders(f) != args.size() && language_ != kEnglishLanguage) {
        std::u16string english = load(id, kEnglishLanguage);
        if (CountPlaceholders(english) == args.size())
            f = std::move(english);
    }
    if (f.find(u'%') == std::u16string::npos)
        return f;
    return FillPlaceholders(f, args);
}

std::u16string FormatAlertDate(uint32_t low, uint32_t high, std::u16string_view pattern) {
    SYSTEMTIME st{};
    if (low == 0 && high == 0) {
        GetLocalTime(&st);
    } else {
        FILETIME ft{low, high};
        if (!FileTimeToSystemTime(&ft, &st))
            st = SYSTEMTIME{};
    }
    std::u16string out;
    auto two = [&](unsigned v) {
        out += char16_t(u'0' + v / 10 % 10);
        out += char16_t(u'0' + v % 10);
    };
    auto year = [&] {
        for (char c : std::to_string(st.wYear))
            out += char16_t(c);
    };
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char16_t c = pattern[i];
        const bool doubled = i + 1 < pattern.size() && pattern[i + 1] == c;
        if (c == u'Y' && i + 3 < pattern.size() && pattern.substr(i, 4) == u"YYYY") {
            year();
            i += 3;
        } else if (doubled && c == u'Y') {
            year();
            ++i;
        } else if (doubled && (c == u'D' || c == u'M' || c == u'h' || c == u'm' || c == u's')) {
            two(c == u'D'   ? st.wDay
                : c == u'M' ? st.wMonth
                : c == u'h' ? st.wHour
                : c == u'm' ? st.wMinute
                            : st.wSecond);
            ++i;
        } else {
            out += c;
        }
        if (out.size() > 127) {
            out.resize(127);
            break;
        }
    }
    return out;
}

} // namespace alertnotify
