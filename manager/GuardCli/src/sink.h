// The client's sink of _IComunicacionEvents: DISPID 1 (OnCambiarEstado) goes to the
// process-wide client.
#pragma once

#include "platform/win32.h"

namespace guardcli {

// A new sink with one reference.
IDispatch* CreateEventSink();

} // namespace guardcli
