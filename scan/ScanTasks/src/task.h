// The actions of the task program: the library sequence over DemandScan.dll, the hidden scans
// of one path ("/A:", "/IM:"), the restart and the "scan in progress" message.
#pragma once

#include "command_line.h"

#include "common/demandscan_api.h"

#include <string>

namespace scantasks {

// The install folder with a trailing backslash; empty without the product key.
std::string InstallFolder();
// True when `path` names a file directly inside the items folder ("<install>\Temp\").
bool InItemsFolder(const std::string& path);
// The request of a hidden scan of one path: "UserScan_<pid>" with origin 0, or "IMScan_<pid>"
// with origin 3.
DEMANDSCAN_DATOS_ANALISIS PathRequest(bool instantMessaging);

// Runs the library sequence; request and item may be null (the items file supplies them).
// False when DemandScan.dll or one of its exports is missing.
bool RunLibrarySequence(const CommandRecord& record, DEMANDSCAN_DATOS_ANALISIS* request,
                        DEMANDSCAN_ITEM* item);
// The instant-messaging test of a file: whether its extension is one the settings scan.
bool EsFicheroMensajeriaAAnalizar(const char* file);
bool AvisarArchivoMensajeria(const CommandRecord& record);
bool Restart(const std::string& parameters);
void ShowScanInProgress();

// The whole program after parsing; the exit code.
int RunAction(const CommandRecord& record, const std::string& parameters);

} // namespace scantasks
