// Operations on the settings files of a store: the read cascade, the defaults configuration and
// the save with backup, and the descriptor the main file is created with.
#pragma once

#include "paths.h"
#include "store.h"

namespace cfgstore {

// Descriptor of a new main file: SYSTEM and Administrators full control; authenticated users
// read and write the data only (no delete, no change of the descriptor or owner).
inline constexpr const char kStoreFileSddl[] = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019f;;;AU)";

// A LocalAlloc'ed self-relative descriptor of kStoreFileSddl; null on failure.
PSECURITY_DESCRIPTOR BuildStoreFileSecurity();

// Main, then backup, then defaults file, then the built-in configuration: kOk or
// kDefaultsInUse. A main or backup file refused for its contents (damaged or needing a newer
// reader) is set aside under a new name; one that cannot be opened is left alone. Throws on a
// fault.
int ReadCascade(SettingsStore& store, const StoreFiles& files);

// The defaults file of a folder as the configuration (with the fix-ups), or the built-in one.
void UseDefaultsFile(SettingsStore& store, const std::string& defaultsFile);

// Save with backup: kOk, kFailed (nothing was replaced: the backup or the new file could not
// be written) or kCannotWrite (the main file cannot be created or replaced). The backup is a
// copy of a main file that reads whole, taken first; the main file is replaced through a
// flushed temporary file, so after a crash it is the old or the new file.
int SaveStore(SettingsStore& store, const StoreFiles& files);

} // namespace cfgstore
