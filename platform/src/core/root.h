// The machine root: the folder on the host that stands for one Windows machine.
#pragma once

#include <string>

namespace winlayer {

// $WINLAYER_ROOT, else $HOME/.local/state/winlayer. Read on every call, so that caches keyed
// on it (registry connection, object namespace) reopen when a test switches roots.
std::string machine_root();

// Creates a host folder and its missing parents; true when it exists afterwards.
bool make_dirs(const std::string& path);

// Creates the folders of a root (drives/c with its Windows folders, drives/z -> "/",
// eventlog/). Existing contents are kept. False when the folder cannot be made.
bool create_machine_root(const std::string& root);

// Full host path of the running program, and its file name.
std::string program_host_path();
std::string program_file_name();

// Every deliverable is a 32-bit program unless its file name (without extension) ends in
// "64"; tests may force one or the other.
bool process_is_64bit();
void set_process_bitness_for_tests(int bits); // 32, 64, or 0 for the program's own

} // namespace winlayer
