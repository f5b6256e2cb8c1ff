// Plain detection and the hex form of the enciphered block.
#include "sig_codec.h"

#include "quarsig/quarsig.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

namespace quarsig {

namespace {

// Only bytes is lowered, so prefix must be given in lower case. Just A to Z are folded, whatever
// the locale.
bool StartsWithNoCase(std::string_view bytes, std::string_view prefix) {
    if (bytes.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = bytes[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A buffer whose bytes are wiped when it goes: it holds deciphered text.
struct Block {
    std::vector<BYTE> bytes;
    ~Block() {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

} // namespace

bool LooksPlain(std::string_view head) {
    return StartsWithNoCase(head, "<?xml") || StartsWithNoCase(head, "<!--");
}

bool EncipherToHex(std::string_view text, MemoryCipher& cipher, std::string& hex) {
    hex.clear();
    if (text.empty())
        return true;
    // The block holds the text and its terminating zero.
    if (text.size() >= 0xFFFFFFFFu)
        return false;
    const DWORD needed = static_cast<DWORD>(text.size()) + 1;
    const DWORD size = cipher.BlockSize(needed);
    // Also catches the 0 that BlockSize answers when it cannot tell, since needed is at least 1.
    if (size < needed)
        return false;
    Block block;
    // Filling with zeros supplies both the terminator and the padding. For 20 characters needed is
    // 21, and if the cipher asks for 24 the last four bytes are zero.
    block.bytes.assign(size, 0);
    std::copy(text.begin(), text.end(), block.bytes.begin());
    if (!cipher.Apply(block.bytes.data(), size, true))
        return false;
    static const char digits[] = "0123456789abcdef";
    hex.resize(size_t(size) * 2);
    for (size_t i = 0; i < size; ++i) {
        hex[2 * i] = digits[block.bytes[i] >> 4];
        hex[2 * i + 1] = digits[block.bytes[i] & 15];
    }
    return true;
}

uint32_t DecipherFromHex(std::string_view fileBytes, MemoryCipher& cipher, std::string& text) {
    text.clear();
    std::string_view hex = fileBytes.substr(0, fileBytes.find('\0'));
    // Two digits make a byte, so an odd count cannot be a whole block, and the halved count must
    // fit the DWORD that Apply takes.
    if (hex.size() < kMinHexDigits || hex.size() % 2 != 0 || hex.size() / 2 > 0xFFFFFFFFu)
        return QUARSIG_ERROR_CIPHER;
    Block block;
    block.bytes.resize(hex.size() / 2);
    for (size_t i = 0; i < block.bytes.size(); ++i) {
        const int high = HexValue(hex[2 * i]), low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return QUARSIG_ERROR_CIPHER;
        // For "3c" high is 3 and low is 12, giving 60, the character '<'.
        block.bytes[i] = static_cast<BYTE>(high << 4 | low);
    }
    if (!cipher.Apply(block.bytes.data(), static_cast<DWORD>(block.bytes.size()), false))
        return QUARSIG_ERROR_CIPHER;
    std::string_view plain(reinterpret_cast<const char*>(block.bytes.data()), block.bytes.size());
    plain = plain.substr(0, plain.find('\0'));
    // A block with no '>' cannot be XML and is refused, which is how a deciphering that yields
    // garbage is usually noticed. Otherwise "<a/>" followed by stray bytes is cut back to "<a/>".
    const size_t last = plain.rfind('>');
    if (last == std::string_view::npos)
        return QUARSIG_ERROR_CIPHER;
    text.assign(plain.substr(0, last + 1));
    return 0;
}

uint32_t DecodeSigBytes(std::string_view fileBytes, bool alwaysPlain, MemoryCipher& cipher,
                        std::string& text, bool& plain) {
    text.clear();
    plain = alwaysPlain;
    if (!alwaysPlain) {
        // Applies only when the form has to be told from the bytes. With alwaysPlain even an empty
        // file passes and gives an empty text.
        if (fileBytes.size() < kHeadBytes)
            return QUARSIG_ERROR_SHORT;
        plain = LooksPlain(fileBytes);
    }
    if (plain) {
        text.assign(fileBytes.substr(0, fileBytes.find('\0')));
        return 0;
    }
    return DecipherFromHex(fileBytes, cipher, text);
}

} // namespace quarsig
