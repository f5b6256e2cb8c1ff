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
// kDefaultsInUse. A main or backup file that is damaged is set aside under a new name; one that
// cannot be opened or needs a newer reader is left alone. Throws on a fault.
int ReadCascade(SettingsStore& store, const StoreFiles& files);

// The defaults file of a folder as the configuration (with the fix-ups), or the built-in one.
void UseDefaultsFile(SettingsStore& store, const std::string& defaultsFile);

// Save with backup: kOk, kFailed (the main file was restored from the backup) or
// kCannotWrite. Protects against a crash of the program, not of the system: after a crash
// during the write the next read falls back to the backup.
int SaveStore(SettingsStore& store, const StoreFiles& files);

} // namespace cfgstore
