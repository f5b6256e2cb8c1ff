// The two forms of a signature file as bytes: plain XML, or the enciphered block as hex text
// ("%02x" per byte) followed by one zero byte. The block is the XML text with its terminating
// zero, padded with zeros to the size the cipher asks for, enciphered in place. Nothing here
// touches a file; the cipher is the caller's.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quarsig {

// A memory cipher that works in place on whole blocks of its own size.
class MemoryCipher {
public:
    virtual ~MemoryCipher() = default;
    // Bytes of buffer needed for length bytes (0 when it cannot tell).
    virtual DWORD BlockSize(DWORD length) = 0;
    virtual bool Apply(BYTE* data, DWORD length, bool encipher) = 0;
};

// Fewest bytes a file must have for its form to be told.
inline constexpr size_t kHeadBytes = 5;
// Fewest hex digits an enciphered file holds.
inline constexpr size_t kMinHexDigits = 16;

// True when the bytes begin with "<?xml" or "<!--", compared without regard to case.
bool LooksPlain(std::string_view head);

// The hex text of the whole enciphered block; false when the cipher fails. An empty text gives
// an empty hex text.
bool EncipherToHex(std::string_view text, MemoryCipher& cipher, std::string& hex);
// The XML text of an enciphered file's bytes: the hex text runs to the first zero byte (or the
// end); it must be an even number (at least kMinHexDigits) of hex digits. The deciphered block
// ends at its first zero byte, and the text after its last '>'. 0, 41008 or 41011.
uint32_t DecipherFromHex(std::string_view fileBytes, MemoryCipher& cipher, std::string& text);

// The text of a file's bytes: a plain file as it is (up to a zero byte), an enciphered one
// deciphered. alwaysPlain takes every file as plain. 0, 41008, 41011 or 41012.
uint32_t DecodeSigBytes(std::string_view fileBytes, bool alwaysPlain, MemoryCipher& cipher,
                        std::string& text, bool& plain);

} // namespace quarsig
