// The calling user's mail stores, from the mail-client library KLTOE (its version flags) and
// the mail-server configuration library MailStoreCfg (an installed Outlook), both bound from
// the install folder. Also the media test of removable drives.
#pragma once

#include "common/demandscan_api.h"

#include <vector>

namespace demandscan {

// The exports KLTOE must have for the on-demand scan to bind it.
inline constexpr int kKltoeExportCount = 12;
extern const char* const kKltoeExports[kKltoeExportCount];

// Mail-store items (type 4, no path); false when none was found.
bool ObtenerListaCorreo(std::vector<DEMANDSCAN_ITEM>* out);
// The platform and mail kind of KLTOE's version flags; false when no platform matches.
bool MailPlatformOfFlags(int flags, uint32_t* platform, uint32_t* kind);

} // namespace demandscan
