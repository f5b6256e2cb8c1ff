// The file-scanning library (vrxfss.dll) as the handling library uses it: one instance per
// handle, whose folder walk finds the elements of the quarantine folder.
#pragma once

#include <string>
#include <vector>

namespace quarhandler {

// A new file-scanning instance, null when the library cannot be loaded or refuses one.
void* new_file_scanner();
void free_file_scanner(void* fss);
// The element names among the files that the walk of "<folder>*.*" finds (folder: Windows
// path with a final backslash): only names of the element-identifier form, never the store's
// own files, ".part" or ".tmp" files; in the walk's order.
std::vector<std::string> walk_elements(void* fss, const std::string& folder);

} // namespace quarhandler
