// Shared facts of the Winsock family.
#pragma once

namespace winlayer {

// True after WSAStartup (and before the matching WSACleanup); else sets 10093.
bool winsock_started();

} // namespace winlayer
