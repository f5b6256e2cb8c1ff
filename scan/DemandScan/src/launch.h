// Starting the task program in a security context: from the caller's own context, or from a
// LocalSystem caller as the user of a terminal-services session with that session's shell
// token. Both give the program its own folder as working folder and the desktop
// "winsta0\default", and may first demand that the program passes the file-trust check of the
// install folder. Command lines over 259 characters are refused, never cut.
#pragma once

#include "platform/win32.h"

#include <string>

namespace demandscan {

inline constexpr size_t kMaxCommandLine = 259;

// "\"program\" parameters" ("\"program\"" for empty parameters); false when too long.
// A null `out` only checks the length.
bool BuildCommandLine(const char* program, const char* parameters, std::string* out);
// Drive and folder of the program.
bool ProgramFolder(const char* program, std::string* out);
// The trust check against the install folder's file-trust library.
bool ProgramTrusted(const char* program);

bool LaunchTask(const char* program, const char* parameters, bool checkTrust, bool wait,
                DWORD* exitCode = nullptr);
// As the user whose shell runs in `session` (the first shell process whose token is in it).
bool LanzarProcesoEnSesion(const char* program, const char* parameters, DWORD session,
                           bool checkTrust, bool wait);
// A primary token of the first shell process whose token belongs to the session.
bool SessionShellToken(DWORD session, HANDLE* token);
// The session of the first running shell process; 0 when none runs.
DWORD GetShellSessionId();
// The user SID of the session's shell; empty when no shell of it runs.
std::string SessionUserSid(DWORD session);

} // namespace demandscan
