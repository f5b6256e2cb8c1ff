// Shared facts of the Winsock family.
#pragma once

#include <string>
#include <vector>

namespace winlayer {

// The provider catalog of one bitness as lines "<id> <chain length> <name> <path>", then
// "namespace <identifier> <path>"; seeds an empty root's catalog first.
std::vector<std::string> describe_provider_catalog(bool b64);

// True after WSAStartup (and before the matching WSACleanup); else sets 10093.
bool winsock_started();

} // namespace winlayer
