// Checks the builders share to decide whether to offer an immediate restart.
#pragma once

namespace alertdesc {

// True on a server edition of Windows; a successful answer is kept for the process's life.
bool IsServerEdition();
// True when the process token's enabled groups hold the built-in Administrators group.
bool IsUserAdministrator();
// An immediate restart is offered unless a server edition runs for a non-administrator.
inline bool RestartPermitted() {
    return !(IsServerEdition() && !IsUserAdministrator());
}

} // namespace alertdesc
