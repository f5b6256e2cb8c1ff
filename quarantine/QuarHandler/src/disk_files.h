// Files of the quarantine folder beside the containers (which the container library writes
// as complete new files "<file>.<pid>.tmp" renamed over them). The process id in a temporary
// name keeps a live writer's file from being removed by anyone else.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quarhandler {

// Renames a file over another and flushes the folder.
bool rename_durable(const std::string& from, const std::string& to);
bool remove_file(const std::string& host_path);
bool file_exists(const std::string& host_path);
// Removes the temporary files ("<name>.<pid>.tmp", and "<name>.<pid>.tmp.XXXXXX" that libzip
// writes before its rename) of the folder of `host_path` left by writers that no longer run; the
// folder is read again only once it changed since this process's last sweep of it.
void remove_dead_temporaries(const std::string& host_path);
// A name of the element-identifier form (32 hex digits, or a GUID with or without braces).
bool is_element_name(const std::string& name);

} // namespace quarhandler
