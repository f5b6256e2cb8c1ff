// Identity of the calling process: the user and session of its primary token. Impersonation
// does not change them (HKCU and Local\ names follow the process, as on Windows); the access
// checks use the thread's impersonation token instead (access.cpp).
#include "identity.h"

#include "token.h"

namespace winlayer {

std::string current_user_sid() {
    std::string sid;
    DWORD session = 0;
    process_identity(sid, session);
    return sid;
}

DWORD current_session_id() {
    std::string sid;
    DWORD session = 0;
    process_identity(sid, session);
    return session;
}

} // namespace winlayer
