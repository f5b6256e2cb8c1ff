// Container files in the quarantine folder. Every write makes a complete new file
// "<name>.<pid>.tmp" beside the target, flushes it, renames it over the target and flushes the
// folder; a file is never patched in place. The process id in the name keeps a live writer's
// file from being removed by anyone else.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quarhandler {

bool write_atomic(const std::string& host_path, const std::string& bytes);
// As write_atomic, with the temporary file written by `fill` (given its host path). A non-empty
// `superseded` is removed once the new file has its name, before the one flush of the folder
// that makes both changes durable.
bool write_atomic_with(const std::string& host_path,
                       const std::function<bool(const std::string&)>& fill,
                       const std::string& superseded = std::string());
// Renames a file over another and flushes the folder.
bool rename_durable(const std::string& from, const std::string& to);
bool read_file(const std::string& host_path, std::string& out);
bool remove_file(const std::string& host_path);
bool file_exists(const std::string& host_path);
// Removes the temporary files ("<name>.<pid>.tmp") of the folder of `host_path` left by writers
// that no longer run; the folder is read again only once it changed since this process's last
// sweep of it.
void remove_dead_temporaries(const std::string& host_path);
// Names in the folder that have the form of an element identifier (32 hex digits, or a GUID
// with or without braces).
std::vector<std::string> element_names(const std::string& host_folder);
bool is_element_name(const std::string& name);

} // namespace quarhandler
