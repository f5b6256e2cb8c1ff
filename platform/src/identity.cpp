// Identity of the calling process, until tokens carry it: $WINLAYER_USER_SID and
// $WINLAYER_SESSION_ID as set by the process that started this one.
#include "identity.h"

#include <cstdlib>

namespace winlayer {

std::string current_user_sid() {
    const char* s = std::getenv("WINLAYER_USER_SID");
    return s && *s ? s : "S-1-5-18";
}

DWORD current_session_id() {
    const char* s = std::getenv("WINLAYER_SESSION_ID");
    return s && *s ? static_cast<DWORD>(std::strtoul(s, nullptr, 10)) : 0;
}

} // namespace winlayer
