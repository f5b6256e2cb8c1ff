// The process-wide binding of the system-check library QmSysChk.dll, loaded from the main
// program's folder with all seventeen exports. Users are counted under the binding's lock: the
// library is unloaded when the last user of the binding releases it, so two alerts composed at
// once never lose the library under each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace alertdesc {

// True when the library is bound (loading it for the first user); each true needs a Release.
bool AcquireSysChk();
void ReleaseSysChk();
// True while the library is loaded (for tests).
bool SysChkLoaded();

// Names of the vulnerabilities of a list block (value id 1 of each item), first `limit` only.
int32_t SysChkCount(const void* list);
std::string SysChkName(const void* list, int32_t index);

} // namespace alertdesc
