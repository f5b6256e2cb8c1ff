// Who is calling a COM method: the caller's token as the layer hands it to the server.
#pragma once

#include "platform/win32.h"

#include <string>

namespace guardsvc {

struct Caller {
    bool known = false;
    bool system = false;
    bool admin = false;       // enabled Administrators membership
    bool interactive = false; // interactive users, SYSTEM and administrators
    DWORD session = 0;
    std::string user; // account name
    std::string sid;
};

// The identity of the current COM call's client (known false outside a call).
Caller CurrentCaller();

} // namespace guardsvc
