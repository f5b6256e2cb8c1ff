// Where a stand-in keeps the files it owns: beside its own library.
#pragma once

#include <string>

namespace standin {

// Folder of the stand-in library that links this code (Windows form, trailing backslash);
// empty when it cannot be told.
std::string own_folder();

} // namespace standin
