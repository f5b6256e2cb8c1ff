// The repair of the mail client after it disabled the extension MailStoreScan.dll: the
// extension is taken out of every loaded profile's disabled add-ins (mail-client versions 9 to
// 12) and the extension cache files ("Extend.dat") of each profile and of the Windows folder are
// deleted, or scheduled for deletion at the next restart. Each profile's folders are touched
// only while impersonating that profile's user, and never through a reparse point.
#pragma once

#include <string>

namespace repairtool {

// Whether a disabled-items value (UTF-16 bytes of a path) names the extension: the text from
// the character before its first ':' in the ANSI code page, compared without case over the
// extension path's length less one.
bool NamesExtension(const std::u16string& value, const std::string& extensionPath);

// False when a matching value could not be deleted.
bool RemoveFromDisabledItems(const std::string& extensionPath);
// True when the Windows folder's file went or every profile's deletion succeeded.
bool DeleteExtensionCaches();

} // namespace repairtool
