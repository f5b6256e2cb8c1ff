// "RegServer" / "UnregServer": the AppID of the tray client (registry script resource 200) and
// its type library (TYPELIB resource 1).
#pragma once

#include "platform/win32.h"

namespace guardcli {

inline constexpr const char kGuardCliAppId[] = "{4475C215-89B3-4429-9F4C-F8F8A11A8682}";

// Registers the AppID, then the type library; unregistering goes the other way round.
HRESULT RegisterServer(bool reg);

} // namespace guardcli
