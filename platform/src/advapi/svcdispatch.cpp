// The service side: the dispatcher of a program the control manager started, its handlers
// and its status reports (see services.h).
#include "core/guard.h"
#include "svcstate.h"
#include "core/objects.h"

#include <cstring>
#include <mutex>
#include <thread>

namespace winlayer {
namespace {

// The dispatcher of this process (one per process, as on Windows).
struct Dispatcher {
    // Guards the fields below. Where the area lock is needed too, that one is taken first; the
    // reverse order could deadlock with the dispatcher.
    std::mutex lock;
    // True from connecting until the control loop ends. While it is false, handlers cannot be
    // registered.
    bool active = false;
    std::string name; // the service's key name, lower case as in the record
    // The names in the caller's table, which registration accepts besides the record's name.
    std::vector<std::string> table_names;
    // At most one of the two handlers is set: registering either kind clears the other.
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPHANDLER_FUNCTION plain_handler = nullptr;
    void* context = nullptr;
};

// Never destroyed, so the detached ServiceMain thread can still use it while static objects are
// torn down at exit.
Dispatcher& dispatcher() {
    static auto* d = new Dispatcher;
    return *d;
}

constexpr uintptr_t kStatusHandleTag = 0x55AA0000u;

// The same value, 0x55AA0001, in every process. It is only compared and never dereferenced; which
// service is meant comes from Dispatcher::name.
SERVICE_STATUS_HANDLE status_handle() {
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(kStatusHandleTag | 1u);
}

// The record this process was started for, connecting it.
ServiceRecord* own_launch(AreaLock& lock, SharedArea& area) {
    ServiceRecord* recs = service_records(area);
    int32_t pid = current_pid();
    uint64_t start = self_start_time();
    for (uint32_t i = 0; i < kMaxServiceRecords; ++i) {
        ServiceRecord& r = recs[i];
        refresh_record(lock, r);
        // A pid can be reused, so the start time must match too. The launcher writes both before
        // it resumes the process. A record already connected does not match again.
        if (r.used && r.pid == pid && r.start == start && r.state == SERVICE_START_PENDING &&
            !r.connected)
            return &r;
    }
    return nullptr;
}

// Null once the record has been reset or belongs to another process, for example after undo_start
// set its pid to 0. Callers look it up again whenever they retake the area lock.
ServiceRecord* own_record(AreaLock& lock, SharedArea& area, const std::string& name) {
    ServiceRecord* r = find_record(lock, area, name, false);
    if (!r || r->pid != current_pid() || r->start != self_start_time())
        return nullptr;
    return r;
}

// Copies the handler under the mutex and calls it after release, because a handler may call
// SetServiceStatus, which takes the same non-recursive mutex.
DWORD call_handler(DWORD code, DWORD event_type, void* data) {
    Dispatcher& d = dispatcher();
    LPHANDLER_FUNCTION_EX ex;
    LPHANDLER_FUNCTION plain;
    void* ctx;
    {
        std::lock_guard<std::mutex> g(d.lock);
        ex = d.handler;
        plain = d.plain_handler;
        ctx = d.context;
    }
    if (ex)
        return ex(code, event_type, data, ctx);
    if (plain) {
        // A plain handler has no parameter for the session data, so this control is refused
        // instead of being passed on without it.
        if (code == SERVICE_CONTROL_SESSIONCHANGE)
            return ERROR_CALL_NOT_IMPLEMENTED;
        plain(code);
        return ERROR_SUCCESS;
    }
    // No handler is registered yet; the sender gets this code as the control's result.
    return ERROR_CALL_NOT_IMPLEMENTED;
}

} // namespace
} // namespace winlayer

using namespace winlayer;

// Connects the process to its record, runs ServiceMain on a thread of its own and turns the
// calling thread into the control loop. It returns TRUE only when the service has stopped or its
// record is gone.
WL_API BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto area = services_area();
        if (!area)
            return FALSE;
        Dispatcher& d = dispatcher();
        std::string name;
        std::vector<std::string> argv_text;
        LPSERVICE_MAIN_FUNCTIONA main_fn = nullptr;
        {
            AreaLock lock(*area);
            ServiceRecord* r = own_launch(lock, *area);
            std::lock_guard<std::mutex> g(d.lock);
            // Tested and set with both locks held, so two threads calling at once cannot both
            // connect.
            if (!r || d.active) {
                SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
                return FALSE;
            }
            name = r->name;
            d.table_names.clear();
            for (const SERVICE_TABLE_ENTRYA* e = table; e->lpServiceName; ++e) {
                d.table_names.emplace_back(e->lpServiceName);
                if (!main_fn && iequals(e->lpServiceName, name))
                    main_fn = e->lpServiceProc;
            }
            if (!main_fn)
                main_fn = table[0].lpServiceProc; // a program of one service runs it by any name
            d.active = true;
            d.name = name;
            ServiceConfig c;
            // The first argument is the name as spelled in the registry, or the record's
            // lower-case name if the configuration cannot be read.
            argv_text.push_back(read_service_config(name, c) ? c.name : name);
            size_t pos = 0;
            // Arguments lie back to back, each with its NUL: "x\0yy\0" gives length 1 at 0 and
            // length 2 at 2, leaving pos at 5. strnlen keeps the read inside the array.
            for (uint32_t i = 0; i < r->argc && pos < sizeof r->args; ++i) {
                size_t len = strnlen(r->args + pos, sizeof r->args - pos);
                argv_text.emplace_back(r->args + pos, len);
                pos += len + 1;
            }
            r->connected = 1;
            // Controls numbered before the connection count as handled. With ctl_seq at 4, the
            // loop below first reacts to number 5.
            r->ctl_taken = r->ctl_done = r->ctl_seq;
            lock.notify();
        }
        // ServiceMain's arguments live as long as the process.
        auto* storage = new std::vector<std::string>(argv_text);
        // Holds pointers into `storage`, whose strings must not change from here on. The closing
        // null is not counted, hence size() - 1 as the argument count.
        auto* argv = new std::vector<LPSTR>();
        for (std::string& s : *storage)
            argv->push_back(s.data());
        argv->push_back(nullptr);
        // Captures by value, because the detached thread can outlive this call. main_running is
        // set before ServiceMain is entered, as launch() waits for it and would otherwise run into
        // its timeout.
        std::thread([area, name, main_fn, argv] {
            {
                AreaLock lock(*area);
                if (ServiceRecord* r = own_record(lock, *area, name)) {
                    r->main_running = 1;
                    lock.notify();
                }
            }
            main_fn(static_cast<DWORD>(argv->size() - 1), argv->data());
        }).detach();

        // The handler calls, one at a time, until the service reports STOPPED.
        for (;;) {
            DWORD code = 0, event_type = 0, session = 0;
            uint64_t seq = 0;
            {
                AreaLock lock(*area);
                for (;;) {
                    ServiceRecord* r = own_record(lock, *area, name);
                    // Clearing `active` allows a later dispatcher call to get past its check.
                    if (!r || r->state == SERVICE_STOPPED) {
                        std::lock_guard<std::mutex> g(d.lock);
                        d.active = false;
                        return TRUE;
                    }
                    // Takes over the newest number and keeps it in `seq`, so that the answer can
                    // be matched to this control.
                    if (r->ctl_seq > r->ctl_taken) {
                        seq = r->ctl_taken = r->ctl_seq;
                        code = r->ctl_code;
                        event_type = r->ctl_event;
                        session = r->ctl_session;
                        break;
                    }
                    lock.wait(kServiceWaitSliceMs * 5);
                }
            }
            // Lives on this stack frame, so a handler may use the pointer only during the call.
            WTSSESSION_NOTIFICATION note{sizeof(WTSSESSION_NOTIFICATION), session};
            // Runs without the area lock, which SetServiceStatus takes when the handler reports a
            // new state.
            DWORD result = call_handler(code, event_type,
                                        code == SERVICE_CONTROL_SESSIONCHANGE ? &note : nullptr);
            AreaLock lock(*area);
            if (ServiceRecord* r = own_record(lock, *area, name)) {
                // Skipped if ctl_done has reached this number in the meantime, so an older result
                // does not replace a newer one.
                if (r->ctl_done < seq) {
                    r->ctl_done = seq;
                    r->ctl_result = result;
                    // The status as it stands when the handler returns, in the field order of
                    // SERVICE_STATUS. Later reports do not change this reply.
                    const uint32_t now[7] = {r->type,       r->state,         r->accepted,
                                             r->win32_exit, r->specific_exit, r->check_point,
                                             r->wait_hint};
                    std::memcpy(r->ctl_reply, now, sizeof now);
                }
                lock.notify();
            }
        }
    });
}

// Needs a running dispatcher, so it is meant to be called from ServiceMain. A later registration
// replaces the earlier one.
WL_API SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExA(LPCSTR name,
                                                                  LPHANDLER_FUNCTION_EX handler,
                                                                  LPVOID context) {
    return guarded<SERVICE_STATUS_HANDLE>(nullptr, [&]() -> SERVICE_STATUS_HANDLE {
        Dispatcher& d = dispatcher();
        std::lock_guard<std::mutex> g(d.lock);
        if (!name || !handler) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        bool known = false;
        for (const std::string& n : d.table_names)
            known = known || iequals(n, name);
        if (!d.active || !(known || iequals(name, d.name))) {
            SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
            return nullptr;
        }
        d.handler = handler;
        d.plain_handler = nullptr;
        d.context = context;
        return status_handle();
    });
}

WL_API SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR name,
                                                                LPHANDLER_FUNCTION handler) {
    return guarded<SERVICE_STATUS_HANDLE>(nullptr, [&]() -> SERVICE_STATUS_HANDLE {
        Dispatcher& d = dispatcher();
        std::lock_guard<std::mutex> g(d.lock);
        bool known = false;
        // `name` is tested here because the null check comes only after the loop.
        for (const std::string& n : d.table_names)
            known = known || (name && iequals(n, name));
        if (!name || !handler) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (!d.active || !(known || iequals(name, d.name))) {
            SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
            return nullptr;
        }
        // No context is stored, since call_handler does not pass one to a plain handler.
        d.plain_handler = handler;
        d.handler = nullptr;
        return status_handle();
    });
}

// Copies the report into the shared record and wakes the waiters, among them launch() and the
// control loop. dwServiceType is not taken over; the type set at the start stands.
WL_API BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS status) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        Dispatcher& d = dispatcher();
        std::string name;
        {
            std::lock_guard<std::mutex> g(d.lock);
            if (h != status_handle() || d.name.empty()) {
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            // Copied so that the mutex is released before the area lock is taken, which keeps the
            // lock order.
            name = d.name;
        }
        if (!status) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        // The valid states run from 1 (stopped) to 7 (paused); 0 and 8 are refused.
        if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto area = services_area();
        if (!area)
            return FALSE;
        AreaLock lock(*area);
        ServiceRecord* r = own_record(lock, *area, name);
        if (!r) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        r->state = status->dwCurrentState;
        // A stopped service accepts no controls, whatever the caller passed.
        r->accepted = status->dwCurrentState == SERVICE_STOPPED ? 0 : status->dwControlsAccepted;
        r->win32_exit = status->dwWin32ExitCode;
        r->specific_exit = status->dwServiceSpecificExitCode;
        r->check_point = status->dwCheckPoint;
        r->wait_hint = status->dwWaitHint;
        if (status->dwCurrentState == SERVICE_STOPPED) {
            r->connected = 0;
            r->check_point = 0;
            r->wait_hint = 0;
        }
        lock.notify();
        refresh_record(lock, *r);
        return TRUE;
    });
}
