// What the machine itself does with services and sessions: session changes, boot and the
// services' part of a shutdown (winroot's session, boot and shutdown commands).
#pragma once

#include "platform/win32.h"

#include <functional>
#include <string>
#include <vector>

namespace winlayer {

// Sends SERVICE_CONTROL_SESSIONCHANGE (`event_type`, data {8, session}) to every running
// service accepting it, one after the other, each bounded by the control time-out; then
// calls the session listeners (the window family's WM_WTSSESSION_CHANGE).
void notify_session_change(DWORD event_type, DWORD session);
// A listener called by notify_session_change after the services (one per process).
void set_session_listener(void (*fn)(DWORD event_type, DWORD session));

// Sends SERVICE_CONTROL_SHUTDOWN to every running service accepting it and waits for each
// to stop within its wait hints (bounded); ends what is left. `log` gets one line per step.
void shutdown_services(const std::function<void(const std::string&)>& log);

// Carries out the pending renames and deletes of the registry's PendingFileRenameOperations
// and starts the auto-start services (dependencies first). `log` gets one line per step.
void boot_machine(const std::function<void(const std::string&)>& log);

// Stops a service: STOP, then waits for STOPPED within the reported wait hints (bounded by
// `limit_ms`). ERROR_SUCCESS or the error.
DWORD stop_service_and_wait(const std::string& name, int64_t limit_ms);

} // namespace winlayer
