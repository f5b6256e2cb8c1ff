// Small text helpers of the element core.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace qelement {

bool EqualNoCase(const std::string& a, const std::string& b);
// "True"/"Yes" in any case.
bool IsTrueText(const std::string& t);
// Decimal text to a number; false for anything else.
bool ParseDecimal(const std::string& t, uint32_t& out);
std::string HexUpper(const uint8_t* bytes, size_t n);
// 32 hex digits into 16 bytes; false when they are not there.
bool ParseHex16(const std::string& t, uint8_t out[16]);
// Text after the last backslash (the whole text without one).
std::string AfterLastBackslash(const std::string& t);
std::string WithBackslash(const std::string& t);
// A word as the engine access layer takes it.
template <class T> inline intptr_t W(T v) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<intptr_t>(v);
    else
        return static_cast<intptr_t>(v);
}

} // namespace qelement
