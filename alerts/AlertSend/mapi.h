// The MAPI transport (modes 2 and 256): "mapi32.dll" loaded by name on the first logon, one
// session record per mode kept logged on between alerts, the profile listing and the probe.
// Every entry point holds one process-wide lock over the library, the flag and the records.
#pragma once

#include "AlertSend.h"

namespace alertsend {

struct Alert;

// Modes 2 (record 0) and 256 (record 1); `normal_priority` for KLTALERT_SendAlert2.
int mapi_send(int record, const Alert& a, bool normal_priority);
// The probe of KLTALERT_GetAlertServices: true unless the library is missing.
bool mapi_probe();
// KLTALERT_GetProfileNumber / KLTALERT_GetProfileName (0, 10, 17 or 18).
int mapi_profiles(unsigned* count, ProfileList* list);
// At the end of the queue's worker: both records logged off, MAPI uninitialised, the library
// freed.
void mapi_shutdown();

int mapi_logon(MapiAlertSession* s, const char* profile, bool dialogs, bool open);
int mapi_logoff(MapiAlertSession* s);
int mapi_message(const char* address_type, const char* recipient, const char* subject,
                 const char* body, MapiAlertSession* s, const char* attachment, bool dialogs,
                 int priority, const char* code_page);

// The code page of a Param10 text: a decimal number, a known character-set name, else 0.
unsigned mapi_code_page(const char* text);

} // namespace alertsend
