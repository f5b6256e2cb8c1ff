// The engine's own signature files: the main file (type 1, channel 1, also from a patch) and
// the extended file (1024/1, channel 2).
#pragma once

#include "agent/signature_file_info.h"

#include <string>

namespace sigupdate {

enum class EngineKind { Main, Extended };

// Information of the installed file (installed) or of the file at info->path (UTF-8).
int GetEngineFileInfo(EngineKind kind, SignatureFileInfo* info, bool check, bool installed);
// Installs the downloaded file (ANSI path); for the main file, patch means the file is a
// patch of the installed main file.
int UpdateEngineFile(EngineKind kind, SignatureFileInfo* info, const std::string& pathAnsi,
                     bool patch);
// The installed file's path (ANSI).
std::string InstalledEnginePath(EngineKind kind);

} // namespace sigupdate
