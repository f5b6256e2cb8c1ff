// Replacing a file whole: the new bytes go to a temporary file next to it, are flushed, read
// back and compared, and only then renamed over the file, so the file is at every moment
// either the old one or the new one.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cfgstore {

// Suffix of the temporary file of a replacement.
inline constexpr const char kReplaceSuffix[] = ".tmp";

enum class Replaced {
    Ok,
    CannotCreate,  // the temporary file could not be created
    WriteFailed,   // writing, flushing or reading back the temporary file failed
    CannotReplace, // the rename over the file failed (in use, a folder, no access)
};

// Replaces path with bytes; the new file gets the descriptor sd (may be null). The file is
// untouched unless the result is Ok; the temporary file never stays behind.
Replaced ReplaceFileWith(const std::string& path, std::span<const uint8_t> bytes,
                         PSECURITY_DESCRIPTOR sd);

// A file's DACL as a self-relative descriptor; empty when it cannot be read.
std::vector<uint8_t> FileDacl(const std::string& path);

} // namespace cfgstore
