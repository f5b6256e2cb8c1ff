// Files of the Works folder: the policy index Policies.ini and the default policy files.
// Every write replaces the file through a temporary file in the same folder.
#pragma once

#include <string>

namespace agentconf {

// <install folder>\Works\ (with the trailing backslash).
std::string WorksFolder(const std::string& installFolder);
// The key's value under [Policies], at most 36 characters; the nil GUID text when absent.
std::string ReadPolicyIndex(const std::string& installFolder, const char* key);
// Writes the value through Policies.ini.tmp renamed over the index; false on any failure (the
// index is then unchanged).
bool WritePolicyIndex(const std::string& installFolder, const char* key, const std::string& value);
// Copies source over <Works>\<name> through a temporary file; false when the source is no
// regular file or a step fails (the old file stays).
bool ReplaceWithCopy(const std::string& source, const std::string& target);

} // namespace agentconf
