// Starting a program as LocalSystem for a client: the request deciphered (cipher variant) or
// unscrambled, then checked: only the task program of the install folder, for a scan whose
// items file the caller owns or, for an administrator, its restart; session 0 or the caller's.
#pragma once

#include "caller.h"

#include "platform/win32.h"

#include <string>

namespace guardsvc {

// The two request bytes in clear text (terminated inside their buffers); false when the
// cipher library is missing or the request is empty.
bool DecodeRequest(BSTR command, BSTR parameters, bool cipher, std::string& program,
                   std::string& arguments);
// Whether the request is one the service accepts from this caller (safe form).
bool RequestAllowed(const Caller& caller, const std::string& program, const std::string& arguments,
                    DWORD session);
// Starts the program as LocalSystem in the session (0: the service's own), install folder as
// current folder; true when the process started.
bool LaunchAsSystem(const std::string& program, const std::string& arguments, DWORD session);

} // namespace guardsvc
