// File reading and atomic replacement for the XML documents, through the Windows layer.
#pragma once

#include <cstddef>
#include <vector>

namespace policyxml {

enum class FileRead { Ok, CannotOpen, TooLarge, ReadFailed };

// Reads the whole file when it is at most limit bytes; its size is checked before reading.
FileRead ReadWholeFile(const char* path, size_t limit, std::vector<char>& out);
// Writes bytes to path + ".tmp", flushed, gives it the access list of the file it replaces
// (when there is one) and renames it over path. False leaves path as it was.
bool ReplaceFile(const char* path, const char* bytes, size_t size);

} // namespace policyxml
