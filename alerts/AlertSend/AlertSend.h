// AlertSend.dll: delivers one remote alert by SMTP mail, network message or SNMP trap,
// synchronously or through the library's own queue. Texts are ANSI byte strings. Every export
// catches everything and answers its result code.
#pragma once

#include "platform/win32.h"

// Progress of a mail with an attached file: (context, percent, code); non-zero cancels.
typedef int(WINAPI* ALERT_PROGRESS_HOOK)(void* context, int percent, int code);

// What KLTALERT_GetProfileName fills: `count` slots of 65 bytes each.
struct ProfileList {
    char (*names)[65];
    unsigned count;
};

WL_API int WINAPI KLTALERT_SendAlert(int mode, const char* title, const char* message, int flags,
                                     const char* p1, const char* p2, const char* p3, const char* p4,
                                     int p5, const char* p10, const char* p11, const char* p12);
WL_API int WINAPI KLTALERT_SendAlert2(int mode, const char* title, const char* message, int flags,
                                      const char* sender, const char* p1, const char* p2,
                                      const char* p3, const char* p4, ALERT_PROGRESS_HOOK hook,
                                      void* hook_context, const char* p10, const char* p11,
                                      const char* p12);
WL_API int WINAPI KLTALERT_NETALERT(const char* message, const char* target, int broadcast,
                                    const char* server, const char* code_page);
WL_API int WINAPI KLTALERT_GetAlertServices(void);
WL_API int WINAPI KLTALERT_GetAlertServices_NEXCH(void);
WL_API int WINAPI KLTALERT_GetProfileNumber(unsigned* count);
WL_API int WINAPI KLTALERT_GetProfileName(ProfileList* list);
WL_API int WINAPI KLTALERT_DeleteProfileName(ProfileList* list);

// The queue: one worker per process between the first start and the last finish.
WL_API int WINAPI KLTALERT_InitAlertAsync(void);
WL_API int WINAPI KLTALERT_PostAlert(int mode, const char* title, const char* message, int flags,
                                     const char* p1, const char* p2, const char* p3, const char* p4,
                                     int p5, const char* p10, const char* p11, const char* p12);
WL_API int WINAPI KLTALERT_PostAlert2(int mode, const char* title, const char* message, int flags,
                                      const char* sender, const char* p1, const char* p2,
                                      const char* p3, const char* p4, ALERT_PROGRESS_HOOK hook,
                                      void* hook_context, const char* p10, const char* p11,
                                      const char* p12);
WL_API int WINAPI KLTALERT_FinishAlert(void);
// TRUE when no alert waits (the one being sent does not count).
WL_API BOOL WINAPI QueryThread(void);

// One MAPI session record (ALE_MAPILOGON, ALE_MAPILOGOFF, ALE_MAPIEnviarMensaje): the profile
// administration, the session, the stores table and its rows, the default store, its outbox,
// the logged-on flag and the profile name.
struct MapiAlertSession {
    void* admin;
    void* session;
    void* stores_table;
    void* rows;
    void* store;
    void* outbox;
    int logged_on;
    char profile[500];
};

// Transport exports.
WL_API int WINAPI ALE_INI_SMTP(void);
WL_API int WINAPI ALE_EXIT_SMTP(void);
WL_API int WINAPI ALE_SMTPSend(const char* message, const char* sender, const char* subject,
                               const char* recipient, const char* server, const char* priority,
                               const char* charset, const char* user, const char* password);
WL_API int WINAPI ALE_MAPILOGON(MapiAlertSession* session, const char* profile, int dialogs,
                                int open);
WL_API int WINAPI ALE_MAPILOGOFF(MapiAlertSession* session);
WL_API int WINAPI ALE_MAPIEnviarMensaje(const char* address_type, const char* recipient,
                                        const char* subject, const char* body,
                                        MapiAlertSession* session, const char* attachment,
                                        int dialogs, int priority, const char* code_page);
WL_API int WINAPI ALE_NetLogon(void);
WL_API int WINAPI ALE_NetLogOff(void);
// Converts with the ANSI code page into `out`, sized by the caller for strlen(text)+1 units.
WL_API void WINAPI ASCII_to_UNICODE(const char* text, WCHAR* out);
