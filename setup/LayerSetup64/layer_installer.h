// Calls into the 64-bit layered-provider installer library "LayerSetup64.dll" of the install
// folder, loaded and freed again for every operation.
#pragma once

#include "platform/win32.h"

namespace layersetup64 {

enum class Operation { kInstall, kUninstall };

// True on success. An install stores the high word of LSPDiag (0 without it) in `diagnosis`;
// an uninstall stores 0. A missing or unreadable install folder, library or function fails and
// leaves `diagnosis` as it was.
bool CallLayerInstaller(Operation operation, DWORD& diagnosis);

} // namespace layersetup64
