// The Notes transport: the mailbox memo of mode 16 through the process-wide session that a
// mode-16 post opens, and the client memo of mode 128 with a session of its own. The library
// is found through "PathnServer"; its binding is counted and, with the session, locked.
#pragma once

#include <string>

namespace alertsend {

struct Alert;

// The library file: the "PathnServer" folder and "nnotes.dll", or "nnotes.dll" alone.
std::string notes_library_path();

// Counted binding: 0, 1 (cannot be loaded) or 2 (a required function is missing).
int notes_bind();
void notes_release();

// The process-wide session of mode 16: opened on the posting thread with the settings file
// (NULL or empty: the registry's); true when it is open afterwards.
bool notes_open_global(const char* settings_file);
// Closed by the last KLTALERT_FinishAlert.
void notes_close_global();

// Mode 16 (result of the memo step: 0, or 2 after a failure; the send answers 0 regardless).
int notes_mailbox_memo(const Alert& a);
// Mode 128 with the library bound.
int notes_client_memo(const Alert& a);

} // namespace alertsend
