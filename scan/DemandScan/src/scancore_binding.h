// The process-wide binding of the scanning library ScanCore.dll: ten exports, all required,
// and the interface version 104723 the library must accept.
#pragma once

#include "platform/win32.h"

namespace demandscan {

inline constexpr unsigned kScanCoreInterfaceVersion = 104723;
inline constexpr int kScanCoreExportCount = 10;
extern const char* const kScanCoreExports[kScanCoreExportCount];

// folderOrPath: a folder ending with a backslash (the file "ScanCore.dll" in it) or the
// library's full path; null: the folder of callerModule. 0 when bound (also when it was), 1 or
// the library's own non-zero answer to the version otherwise. A file that exists but does not
// load is never replaced by one found through the search order.
int SCANCORE_MOD_Inicializar(HMODULE callerModule, const char* folderOrPath);
void SCANCORE_MOD_Descargar();
// The bound export by its index in kScanCoreExports; null while unbound.
void* ScanCoreExport(int index);
HMODULE ScanCoreModule();

} // namespace demandscan
