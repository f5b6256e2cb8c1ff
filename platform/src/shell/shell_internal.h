// Shell facts shared with the root tool.
#pragma once

#include "platform/win32.h"

#include <string>

namespace winlayer {

// Registers the opener program (a Windows path) for http, https, mailto, .htm and .txt in
// the root's HKEY_CLASSES_ROOT, keeping any association the root already has.
void register_default_associations(const std::string& opener);

} // namespace winlayer
