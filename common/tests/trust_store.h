// Trust-store fixtures: files of a machine root and the store file of the file-trust stand-in
// ("KltVTS.Dat": "<SHA-256 hex> <name>" lines).
#pragma once

#include "support/machine_root.h"

#include <openssl/evp.h>

#include <fstream>
#include <string>

namespace commontest {

inline std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

inline void write_file(const testsupport::TempRoot& root, const std::string& windows_path,
                       const std::string& data) {
    std::ofstream(root.host(windows_path), std::ios::binary) << data;
}

// Writes <folder>KltVTS.Dat listing each (name, content) with the content's hash.
inline void write_store(const testsupport::TempRoot& root, const std::string& folder,
                        std::initializer_list<std::pair<std::string, std::string>> entries) {
    std::string text = "# trusted files\r\n";
    for (const auto& [name, content] : entries)
        text += sha256_hex(content) + " " + name + "\r\n";
    write_file(root, folder + "KltVTS.Dat", text);
}

} // namespace commontest
