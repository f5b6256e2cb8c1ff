// The exports of AlertSend.dll: each catches everything and answers its result code.
#include "AlertSend.h"

#include "dispatch.h"
#include "mapi.h"
#include "notes.h"
#include "queue.h"
#include "smtp_send.h"
#include "trace.h"
#include "transports.h"
#include "wsock.h"

#include <cstring>
#include <string>

namespace alertsend {
int net_logon();
int net_logoff();

namespace {
HMODULE g_self = nullptr;

// The record only borrows the caller's pointers and copies no text, so it is valid no longer than
// the strings behind it. `settings` is not set here and stays null.
Alert make(int mode, const char* title, const char* message, int flags, const char* sender,
           const char* p1, const char* p2, const char* p3, const char* p4, int p5,
           ALERT_PROGRESS_HOOK hook, void* ctx, const char* p10, const char* p11, const char* p12) {
    Alert a;
    a.mode = mode;
    a.title = title;
    a.message = message;
    a.flags = flags;
    a.sender = sender;
    a.p[0] = p1;
    a.p[1] = p2;
    a.p[2] = p3;
    a.p[3] = p4;
    a.p5 = p5;
    a.hook = hook;
    a.hook_context = ctx;
    a.p10 = p10;
    a.p11 = p11;
    a.p12 = p12;
    return a;
}

// No exception may cross the DLL boundary into a caller that might not be C++. Each export picks
// the `failure` code that fits its own results: -1 for sends, 0 for the service bits, 10 for the
// profile calls.
template <class F> int guarded(int failure, F&& f) {
    try {
        return f();
    } catch (...) {
        trace("Excepcion capturada");
        return failure;
    }
}

// Looks only for the file on disk and does not load it, so true does not mean that a Notes session
// can be opened.
bool notes_library_present() {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(notes_library_path().c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FindClose(h);
    return true;
}

} // namespace

void set_own_module(void* module) {
    g_self = static_cast<HMODULE>(module);
}

// Keeps the trailing backslash so that a file name can be appended directly:
// "C:\App\AlertSend.dll" gives "C:\App\". Until set_own_module has run, the null handle makes
// Windows answer the folder of the process's executable instead.
std::string own_folder() {
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(g_self, path, sizeof path);
    // A path that does not fit is reported as n equal to the buffer size. It is treated like a
    // failure and gives an empty string rather than a cut path.
    std::string p(path, n < sizeof path ? n : 0);
    const size_t slash = p.find_last_of('\\');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

} // namespace alertsend

using namespace alertsend;

WL_API BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    try {
        if (reason == DLL_PROCESS_ATTACH) {
            // The module handle is stored first, because own_folder depends on it from here on.
            set_own_module(module);
            trace_open();
        } else if (reason == DLL_PROCESS_DETACH) {
            // The queue goes down while the trace is still open; closing the trace first would
            // leave the shutdown nothing to write to.
            queue_shutdown();
            trace_close();
        }
    } catch (...) {
    }
    // The load succeeds even when the start-up code above threw, so a failure there does not stop
    // the host process from loading the DLL.
    return TRUE;
}

WL_API int WINAPI KLTALERT_SendAlert(int mode, const char* title, const char* message, int flags,
                                     const char* p1, const char* p2, const char* p3, const char* p4,
                                     int p5, const char* p10, const char* p11, const char* p12) {
    return guarded(-1, [&] {
        // v1 has neither sender nor progress hook, so both go in as null; p5 travels only on this
        // route, since v2 passes 0 in its place.
        return send_v1(make(mode, title, message, flags, nullptr, p1, p2, p3, p4, p5, nullptr,
                            nullptr, p10, p11, p12));
    });
}

WL_API int WINAPI KLTALERT_SendAlert2(int mode, const char* title, const char* message, int flags,
                                      const char* sender, const char* p1, const char* p2,
                                      const char* p3, const char* p4, ALERT_PROGRESS_HOOK hook,
                                      void* ctx, const char* p10, const char* p11,
                                      const char* p12) {
    return guarded(-1, [&] {
        return send_v2(
            make(mode, title, message, flags, sender, p1, p2, p3, p4, 0, hook, ctx, p10, p11, p12));
    });
}

WL_API int WINAPI KLTALERT_NETALERT(const char* message, const char* target, int broadcast,
                                    const char* server, const char* code_page) {
    (void)server;
    // The target and the message change places between the export and net_message, and both are
    // plain strings, so the compiler would not notice a mix-up.
    return guarded(-1, [&] { return net_message(target, message, broadcast != 0, code_page); });
}

WL_API int WINAPI KLTALERT_GetAlertServices_NEXCH(void) {
    // Builds a bit mask by trying each transport: 4 for sockets, 8 for the network logon, 16 for
    // the Notes library. Sockets and Notes without the logon give 4 + 16 = 20.
    return guarded(0, [] {
        int bits = 0;
        const int rc = wsock_bind();
        // Code 14 alone means there is nothing bound. Any other result, even a failing one, counts
        // as present and has to be paired with wsock_release.
        if (rc != 14) {
            bits |= 4;
            wsock_release();
        }
        if (net_logon() == 0)
            bits |= 8;
        net_logoff();
        if (notes_library_present())
            bits |= 16;
        return bits;
    });
}

WL_API int WINAPI KLTALERT_GetAlertServices(void) {
    // Adds bit 2 for MAPI to the mask, so a machine with everything answers 2 + 4 + 8 + 16 = 30.
    // An exception in the MAPI probe turns the whole answer into 0.
    return guarded(0, [] { return (mapi_probe() ? 2 : 0) | KLTALERT_GetAlertServices_NEXCH(); });
}

WL_API int WINAPI KLTALERT_GetProfileNumber(unsigned* count) {
    return guarded(10, [&] { return mapi_profiles(count, nullptr); });
}

WL_API int WINAPI KLTALERT_GetProfileName(ProfileList* list) {
    // On success the list owns an array allocated inside this DLL. The caller has to give it back
    // through KLTALERT_DeleteProfileName, so that new[] and delete[] use the same heap.
    return guarded(10, [&] { return mapi_profiles(nullptr, list); });
}

WL_API int WINAPI KLTALERT_DeleteProfileName(ProfileList* list) {
    if (list && list->names) {
        delete[] list->names;
        // Clearing both fields lets a second call with the same list find nothing to delete.
        list->names = nullptr;
        list->count = 0;
    }
    return 0;
}

WL_API int WINAPI KLTALERT_InitAlertAsync(void) {
    return guarded(1, [] { return queue_start(); });
}

WL_API int WINAPI KLTALERT_PostAlert(int mode, const char* title, const char* message, int flags,
                                     const char* p1, const char* p2, const char* p3, const char* p4,
                                     int p5, const char* p10, const char* p11, const char* p12) {
    return guarded(0, [&] {
        const Alert a = make(mode, title, message, flags, nullptr, p1, p2, p3, p4, p5, nullptr,
                             nullptr, p10, p11, p12);
        // Traced before the checks below, so refused alerts appear in the trace too.
        trace_alert(a);
        // An unknown mode is the one refusal with its own code, 5. A missing p1 or a failed Notes
        // session answers 0, the same value an exception gives.
        if (!mode_label(mode))
            return 5;
        if (!p1)
            return 0;
        // For mode 16 the Notes session is opened on the caller's thread before queueing, so a
        // failure is known at once and nothing is queued.
        if (mode == 16 && !notes_open_global(p3)) {
            trace("no se consigue abrir la sesion Notes");
            return 0;
        }
        return queue_post(a, false);
    });
}

WL_API int WINAPI KLTALERT_PostAlert2(int mode, const char* title, const char* message, int flags,
                                      const char* sender, const char* p1, const char* p2,
                                      const char* p3, const char* p4, ALERT_PROGRESS_HOOK hook,
                                      void* ctx, const char* p10, const char* p11,
                                      const char* p12) {
    return guarded(0, [&] {
        // The `true` marks the record as a v2 alert. The checks on mode, p1 and Notes made by
        // KLTALERT_PostAlert are not made at this point.
        return queue_post(
            make(mode, title, message, flags, sender, p1, p2, p3, p4, 0, hook, ctx, p10, p11, p12),
            true);
    });
}

WL_API int WINAPI KLTALERT_FinishAlert(void) {
    return guarded(0, [] { return queue_finish(); });
}

WL_API BOOL WINAPI QueryThread(void) {
    try {
        return queue_empty() ? TRUE : FALSE;
    } catch (...) {
        // An exception reads the same as a queue that still holds alerts.
        return FALSE;
    }
}

WL_API int WINAPI ALE_INI_SMTP(void) {
    return guarded(14, [] { return wsock_bind(); });
}
WL_API int WINAPI ALE_EXIT_SMTP(void) {
    return guarded(0, [] { return wsock_release(); });
}

WL_API int WINAPI ALE_SMTPSend(const char* message, const char* sender, const char* subject,
                               const char* recipient, const char* server, const char* priority,
                               const char* charset, const char* user, const char* password) {
    return guarded(-1, [&] {
        const int bound = wsock_bind();
        if (bound != 0) {
            // With 14 nothing was bound and there is nothing to release; after any other failure
            // the binding must still be undone before returning its code.
            if (bound != 14)
                wsock_release();
            return bound;
        }
        // A null or empty sender is replaced by the computer name. If that name cannot be read
        // either, the sender stays an empty string, not null.
        std::string from = sender && *sender ? sender : "";
        if (from.empty()) {
            char name[261] = {};
            DWORD size = sizeof name;
            if (GetComputerNameA(name, &size))
                from = name;
        }
        MailArgs m;
        m.message = message;
        // `from` must outlive the smtp_send_plain call, because the record keeps only a pointer
        // into it.
        m.sender = from.c_str();
        m.subject = subject;
        m.recipient = recipient;
        m.server = server;
        m.priority = priority;
        m.charset = charset;
        m.user = user;
        m.password = password;
        const int rc = smtp_send_plain(m);
        wsock_release();
        return rc;
    });
}

WL_API int WINAPI ALE_MAPILOGON(MapiAlertSession* session, const char* profile, int dialogs,
                                int open) {
    return guarded(10, [&] { return mapi_logon(session, profile, dialogs != 0, open != 0); });
}
WL_API int WINAPI ALE_MAPILOGOFF(MapiAlertSession* session) {
    return guarded(0, [&] { return mapi_logoff(session); });
}
WL_API int WINAPI ALE_MAPIEnviarMensaje(const char* address_type, const char* recipient,
                                        const char* subject, const char* body,
                                        MapiAlertSession* session, const char* attachment,
                                        int dialogs, int priority, const char* code_page) {
    return guarded(1, [&] {
        return mapi_message(address_type, recipient, subject, body, session, attachment,
                            dialogs != 0, priority, code_page);
    });
}

WL_API int WINAPI ALE_NetLogon(void) {
    return guarded(-1, [] { return net_logon(); });
}
WL_API int WINAPI ALE_NetLogOff(void) {
    return guarded(0, [] { return net_logoff(); });
}

WL_API void WINAPI ASCII_to_UNICODE(const char* text, WCHAR* out) {
    try {
        // Input and output at the same address are refused, since the wider output would overwrite
        // text not yet read.
        if (!text || !out || static_cast<const void*>(text) == static_cast<const void*>(out))
            return;
        // `out` must hold strlen + 1 wide characters, as no byte yields more than one unit: "abc"
        // needs 4 with its terminator. A failed conversion leaves an empty string.
        const int units = static_cast<int>(std::strlen(text)) + 1;
        if (MultiByteToWideChar(CP_ACP, 0, text, -1, out, units) == 0)
            out[0] = 0;
    } catch (...) {
    }
}
