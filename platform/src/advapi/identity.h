// Who the calling process is: its user SID (text form) and session id. HKCU, the per-user
// folders and the access checks use these.
#pragma once

#include "platform/win32.h"

#include <string>

namespace winlayer {

std::string current_user_sid(); // e.g. "S-1-5-18"
DWORD current_session_id();

} // namespace winlayer
