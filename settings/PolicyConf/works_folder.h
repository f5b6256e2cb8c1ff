// The install folder and the Works folder of the policy copies.
#pragma once

#include <string>

namespace policyconf {

// "Dir" of the product key with a trailing backslash; false when it is missing, empty, not an
// absolute path or too long for a Works path of 260 characters.
bool InstallFolder(std::string& out);
// Copies an existing policy file into Works\<subfolder>\<name> (an empty subfolder: Works
// itself), creating the folders with the install folder's access list; true when copied.
bool PolicyFileBackupTo(const std::string& installDir, const char* source,
                        const std::string& subfolder, const char* name);

} // namespace policyconf
