// Test data of the analysis stand-ins: harmless patterns made up for the tests, the standard
// anti-virus test file (kept encoded so that no scanner flags the sources), a signature file
// that detects them, and a stored zip archive around any content.
#pragma once

#include "sigfile.h"

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace testpatterns {

// The 68-byte standard anti-virus test file, decoded at run time.
inline std::string test_file() {
    static const unsigned char encoded[] = {
        0x02, 0x6f, 0x15, 0x7b, 0x0a, 0x7f, 0x1a, 0x1b, 0x0a, 0x01, 0x6e, 0x06, 0x0a, 0x00,
        0x02, 0x6f, 0x6e, 0x72, 0x0a, 0x04, 0x73, 0x6d, 0x19, 0x19, 0x73, 0x6d, 0x27, 0x7e,
        0x1f, 0x13, 0x19, 0x1b, 0x08, 0x77, 0x09, 0x0e, 0x1b, 0x14, 0x1e, 0x1b, 0x08, 0x1e,
        0x77, 0x1b, 0x14, 0x0e, 0x13, 0x0c, 0x13, 0x08, 0x0f, 0x09, 0x77, 0x0e, 0x1f, 0x09,
        0x0e, 0x77, 0x1c, 0x13, 0x16, 0x1f, 0x7b, 0x7e, 0x12, 0x71, 0x12, 0x70};
    std::string s;
    for (unsigned char c : encoded)
        s += char(c ^ 0x5a);
    return s;
}

// Made-up harmless patterns and the names the test signature file gives them.
inline const char* const kHarmlessOne = "qs-harmless-pattern-one:7f3a9c";
inline const char* const kHarmlessTwo = "qs-harmless-pattern-two:0b81de";
inline const char* const kNameTestFile = "Virus.Test.File";
inline const char* const kNameOne = "Trojan.Harmless.One";
inline const char* const kNameTwo = "Worm.Harmless.Two";
// Content found by its MD5 hash only.
inline const char* const kHashedContent = "qs-hashed-content-for-the-md5-database\n";
inline const char* const kNameHashed = "Adware.Harmless.Hashed";

// The hdb line that names kHashedContent by its MD5 hash and size.
inline std::string test_hdb() {
    unsigned char md5[16];
    unsigned int n = 0;
    std::string c = kHashedContent;
    EVP_Digest(c.data(), c.size(), md5, &n, EVP_md5(), nullptr);
    return vrx::to_hex(md5, 16) + ":" + std::to_string(c.size()) + ":" + kNameHashed + "\n";
}

// ndb lines of the three patterns.
inline std::string test_ndb() {
    std::string t = test_file();
    return std::string(kNameTestFile) + ":0:*:" + vrx::to_hex(t.data(), t.size()) + "\n" +
           kNameOne +
           ":0:*:" + vrx::to_hex(kHarmlessOne, std::char_traits<char>::length(kHarmlessOne)) +
           "\n" + kNameTwo +
           ":0:*:" + vrx::to_hex(kHarmlessTwo, std::char_traits<char>::length(kHarmlessTwo)) + "\n";
}

// A signature file detecting the three patterns (and, given its MD5, kHashedContent).
inline std::string test_sigfile(uint32_t number = 7) {
    return vrx::build_sigfile(vrx::standard_sigfile(number, 20261216, test_ndb(), test_hdb()));
}

inline uint32_t crc32(const std::string& data) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A zip archive holding `content` as its one stored member `name`.
inline std::string zip_store(const std::string& name, const std::string& content) {
    auto le = [](std::string& s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            s += char((v >> (8 * i)) & 0xff);
    };
    uint32_t crc = crc32(content), size = uint32_t(content.size());
    std::string z;
    le(z, 0x04034b50, 4);
    le(z, 10, 2);
    le(z, 0, 2);
    le(z, 0, 2); // stored
    le(z, 0, 4); // time, date
    le(z, crc, 4);
    le(z, size, 4);
    le(z, size, 4);
    le(z, uint32_t(name.size()), 2);
    le(z, 0, 2);
    z += name + content;
    uint32_t central = uint32_t(z.size());
    le(z, 0x02014b50, 4);
    le(z, 20, 2);
    le(z, 10, 2);
    le(z, 0, 2);
    le(z, 0, 2);
    le(z, 0, 4);
    le(z, crc, 4);
    le(z, size, 4);
    le(z, size, 4);
    le(z, uint32_t(name.size()), 2);
    le(z, 0, 2);
    le(z, 0, 2);
    le(z, 0, 2);
    le(z, 0, 2);
    le(z, 0, 4);
    le(z, 0, 4); // local header offset
    z += name;
    uint32_t central_size = uint32_t(z.size()) - central;
    le(z, 0x06054b50, 4);
    le(z, 0, 2);
    le(z, 0, 2);
    le(z, 1, 2);
    le(z, 1, 2);
    le(z, central_size, 4);
    le(z, central, 4);
    le(z, 0, 2);
    return z;
}

} // namespace testpatterns
