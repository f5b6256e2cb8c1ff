// libzip sources over virtual files: read-only over a file's content (seekable, read in
// place), and a writable one that builds an archive into a memory file.
#pragma once

#include "vfile.h"

#include <zip.h>

namespace vrxcmp {

// A read-only source over the whole content of `file` (which must outlive it).
zip_source_t* read_source(vrx::VirtualFile& file, zip_error_t* error);
// The same, attached to the archive `z` (for zip_file_add).
zip_source_t* read_source(zip_t* z, vrx::VirtualFile& file);

} // namespace vrxcmp
