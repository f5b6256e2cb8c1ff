// The controller's use of the interface manager: opened for one request and closed right
// after it, under one process-wide lock, so that the quarantine notices, the session notices
// and any other request never share or close each other's handle.
#pragma once

#include "platform/win32.h"

#include <functional>
#include <string>

namespace guardsvc {

// Binds the client of `installFolder`, opens a manager, runs `use` with its handle, closes it
// and releases the client: the answer of `use`, or -1 when no manager could be opened.
int WithInterfaceManager(const std::string& installFolder, const std::function<int(HANDLE)>& use);

} // namespace guardsvc
