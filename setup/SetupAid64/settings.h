// Settings of SetupAid64 under HKLM "SOFTWARE\Qimra Software\SetupAid64", each with the build's
// default when absent:
//   CallerKey          REG_BINARY, 16 bytes: the key passed to every firewall setup call
//   TrustedPublisher0..2  REG_SZ "<display name>|<SHA-256 of the certificate, hex>": the
//                      certificates one of which a started program's signing chain must hold
//   RevocationList     REG_SZ: a CRL file (PEM or DER); when it exists, the chain is checked
//                      against it (none by default)
#pragma once

#include "platform/win32.h"

#include <array>
#include <string>
#include <vector>

namespace setupaid {

inline constexpr char kSettingsKey[] = "SOFTWARE\\Qimra Software\\SetupAid64";

struct TrustedPublisher {
    std::string name;                   // the certificate's simple display name, exact
    std::array<unsigned char, 32> hash; // SHA-256 of the certificate's DER form
};

GUID CallerKey();
// The entries in order; entries that are empty or malformed are left out.
std::vector<TrustedPublisher> TrustedPublishers();
std::string RevocationListPath();

} // namespace setupaid
