// Whole-file reads and atomic writes of the stand-ins through the Windows layer.
#pragma once

#include <cstddef>
#include <string>

namespace standin {

// The bytes of the file at a Windows path; false when it cannot be opened or read, or is
// larger than limit bytes.
bool read_file_bytes(const char* path, std::string& out, size_t limit);
// Writes the bytes to "<path>.tmp", flushes it and renames it over the file at a Windows path.
bool write_file_atomic(const std::string& path, const std::string& bytes);

} // namespace standin
