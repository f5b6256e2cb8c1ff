// Signature files on disk, through the Windows layer. Files are read with read and delete
// sharing, so that readers never block a replacement; a file is replaced only by renaming a
// complete, flushed "<target>.<pid>.tmp" of the same folder over it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarsig {

// The file a caller's path names: an existing folder stands for its kQuarSigFileName.
std::string ResolveSigPath(const char* path);
// The whole file: 0, 41006 (missing), 41007 (cannot be read), 41001 (cannot be opened or
// sized), 41011 (larger than limit, refused before reading; or no memory), 41012 (short read).
uint32_t ReadWholeFile(const std::string& path, uint64_t limit, std::string& bytes);
// Writes bytes to "<target>.<pid>.tmp", flushes it and renames it over target
// (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH). 0, or 41001 with target unchanged and
// the temporary file gone.
uint32_t ReplaceFileAtomic(const std::string& target, std::string_view bytes);
// Removes the "<target>.<pid>.tmp" files of processes that no longer run.
void RemoveDeadTemporaries(const std::string& target);

} // namespace quarsig
