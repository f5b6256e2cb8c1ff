// Whole-file reads and atomic replacement of the store's files: a reader never sees a
// half-written file, and a writer killed at any point leaves the old or the new one.
#pragma once

#include <string>

namespace qstore {

// The file's bytes, at most `limit`; 0, 2 when absent, 13 when larger, else the system error.
int ReadWholeFile(const std::string& path, size_t limit, std::string& out);
// Writes `<path>.<pid>.tmp`, flushes it and renames it over `path` (write-through); the kill
// tests' pause `pause` (when given) sits between the flush and the rename.
int WriteFileAtomic(const std::string& path, const std::string& bytes, const char* pause = nullptr);

// Deletes `<folder><name>.<pid>.tmp` files whose writer no longer runs (`folder` ends in a
// backslash); the number deleted.
int RemoveDeadWritersFiles(const std::string& folder, const std::string& name);

} // namespace qstore
