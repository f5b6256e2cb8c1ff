// Running state of services, the control mailbox and starting a service (see svcstate.h).
#include "core/textconv.h"
#include "svcstate.h"
#include "core/handles.h"
#include "core/objects.h"
#include "token.h"

#include <cstring>
#include <set>

namespace winlayer {
namespace {

// True in the four states between two settled ones. send_service_control turns a control down
// while this holds, even one the record's accepted mask allows.
bool pending(uint32_t state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
           state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

// Clears what belongs to one run of the process. Exit codes, the delete mark, holders, name and
// the mailbox stay, so a caller that wants an exit code recorded sets it itself. Zeroing pid and
// start also tells a waiting controller that the run it addressed is over.
void reset_running(ServiceRecord& r) {
    r.state = SERVICE_STOPPED;
    r.pid = 0;
    r.start = 0;
    r.connected = 0;
    r.main_running = 0;
    r.launcher_pid = 0;
    r.launcher_start = 0;
    r.accepted = 0;
    r.check_point = 0;
    r.wait_hint = 0;
}

// The control a record must accept for `control`; 0 when none is needed.
uint32_t needed_accept(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
        return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE:
        return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
        return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_SESSIONCHANGE:
        return SERVICE_ACCEPT_SESSIONCHANGE;
    // Codes such as SERVICE_CONTROL_INTERROGATE land here; 0 makes send_service_control skip its
    // test of the accepted mask.
    default:
        return 0;
    }
}

// Narrows the extended status to the plain one, dropping process id and flags. A null `out` is
// allowed, so callers pass their own optional pointer straight through.
void to_status(const SERVICE_STATUS_PROCESS& p, SERVICE_STATUS* out) {
    if (!out)
        return;
    out->dwServiceType = p.dwServiceType;
    out->dwCurrentState = p.dwCurrentState;
    out->dwControlsAccepted = p.dwControlsAccepted;
    out->dwWin32ExitCode = p.dwWin32ExitCode;
    out->dwServiceSpecificExitCode = p.dwServiceSpecificExitCode;
    out->dwCheckPoint = p.dwCheckPoint;
    out->dwWaitHint = p.dwWaitHint;
}

} // namespace

std::shared_ptr<SharedArea> services_area() {
    auto a = SharedArea::open("services", sizeof(ServiceRecord) * kMaxServiceRecords);
    if (!a)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return a;
}

ServiceRecord* service_records(SharedArea& area) {
    return static_cast<ServiceRecord*>(area.data());
}

void refresh_record(AreaLock& lock, ServiceRecord& r) {
    if (!r.used)
        return;
    if (r.state != SERVICE_STOPPED) {
        // The start time is checked along with the pid because the system may give a dead
        // process's number to a new one.
        if (r.pid != 0 && !process_alive(r.pid, r.start)) {
            reset_running(r);
            r.win32_exit = ERROR_PROCESS_ABORTED;
            r.specific_exit = 0;
            // Without a pid the record is in the middle of a start, which counts only while the
            // launching process lives. The exit codes are left as they were, because no service
            // process died.
            lock.notify();
        } else if (r.pid == 0 &&
                   (r.launcher_pid == 0 || !process_alive(r.launcher_pid, r.launcher_start))) {
            reset_running(r);
            lock.notify();
        }
    }
    // Frees the mailbox of a dead controller. Controllers waiting in send_service_control call
    // this function after each wait slice, so they find the mailbox free by themselves.
    if (r.ctl_owner_pid != 0 && !process_alive(r.ctl_owner_pid, r.ctl_owner_start)) {
        r.ctl_owner_pid = 0;
        r.ctl_owner_start = 0;
    }
    // Dead holders are emptied before their count is added, so handles that were never closed
    // cannot keep a marked service alive.
    uint32_t held = 0;
    for (ServiceHolder& h : r.holders) {
        if (h.pid != 0 && !process_alive(h.pid, h.start))
            h = ServiceHolder{};
        held += h.count;
    }
    // This comes last because it needs the corrected state and the corrected handle sum: a marked
    // service that crashed goes in the same pass. The record is zeroed, so callers must look at
    // `used` again before reading on.
    if (r.marked && r.state == SERVICE_STOPPED && held == 0) {
        delete_service_key(r.name);
        std::memset(&r, 0, sizeof r);
        lock.notify();
    }
}

ServiceRecord* find_record(AreaLock& lock, SharedArea& area, const std::string& name, bool create) {
    std::string key = ascii_lower(name);
    // The name field has 260 bytes with the terminator, so a name of 259 bytes fits and one of 260
    // is turned down.
    if (key.size() >= sizeof(ServiceRecord::name))
        return nullptr;
    ServiceRecord* recs = service_records(area);
    ServiceRecord* free_rec = nullptr;
    for (uint32_t i = 0; i < kMaxServiceRecords; ++i) {
        ServiceRecord& r = recs[i];
        if (r.used && key == r.name) {
            // Refreshing may delete a marked record. Its slot then has `used` at 0, becomes a
            // candidate for the free slot just below, and the name counts as absent.
            refresh_record(lock, r);
            if (r.used)
                return &r;
        }
        if (!r.used && !free_rec)
            free_rec = &r;
    }
    if (!create)
        return nullptr;
    if (!free_rec) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memset(free_rec, 0, sizeof *free_rec);
    free_rec->used = 1;
    // Has to be set by hand: SERVICE_STOPPED is 1, so a zeroed record would not read as stopped.
    free_rec->state = SERVICE_STOPPED;
    free_rec->type = SERVICE_WIN32_OWN_PROCESS;
    std::memcpy(free_rec->name, key.c_str(), key.size() + 1);
    return free_rec;
}

void hold_service(const std::string& name, int delta) {
    auto area = services_area();
    if (!area)
        return;
    AreaLock lock(*area);
    // Only taking a hold may create the record; a release for a service without one has nothing to
    // undo.
    ServiceRecord* r = find_record(lock, *area, name, delta > 0);
    if (!r)
        return;
    int32_t pid = current_pid();
    uint64_t start = self_start_time();
    ServiceHolder* mine = nullptr;
    // Holders are matched by pid and start time, so an entry left by an earlier process with the
    // same pid is not taken for this one.
    for (ServiceHolder& h : r->holders)
        if (h.pid == pid && h.start == start)
            mine = &h;
    if (!mine && delta > 0)
        for (ServiceHolder& h : r->holders)
            if (h.pid == 0 && !mine) {
                h.pid = pid;
                h.start = start;
                h.count = 0;
                mine = &h;
            }
    if (!mine)
        return;
    // A positive delta is added whole, anything else takes off exactly one, and the count does not
    // go below zero.
    if (delta > 0)
        mine->count += static_cast<uint32_t>(delta);
    else if (mine->count > 0)
        mine->count -= 1;
    if (mine->count == 0)
        *mine = ServiceHolder{};
    // Dropping the last handle of a stopped, marked service deletes it here, so `r` may be an
    // empty record afterwards.
    refresh_record(lock, *r);
}

void record_status(const ServiceRecord* r, const std::string& name, SERVICE_STATUS_PROCESS& out) {
    out = SERVICE_STATUS_PROCESS{};
    if (is_builtin_service(name)) {
        out.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
        out.dwCurrentState = SERVICE_RUNNING;
        out.dwProcessId = 4;
        out.dwServiceFlags = SERVICE_RUNS_IN_SYSTEM_PROCESS;
        return;
    }
    out.dwServiceType = r ? r->type : SERVICE_WIN32_OWN_PROCESS;
    out.dwCurrentState = r ? r->state : SERVICE_STOPPED;
    // A service without a record has not run: it reads as a stopped own-process service with all
    // other fields zero.
    if (!r)
        return;
    out.dwControlsAccepted = r->accepted;
    out.dwWin32ExitCode = r->win32_exit;
    out.dwServiceSpecificExitCode = r->specific_exit;
    out.dwCheckPoint = r->check_point;
    out.dwWaitHint = r->wait_hint;
    // A stopped service reports pid 0 even if the record still carries the old one.
    out.dwProcessId = r->state == SERVICE_STOPPED ? 0 : static_cast<DWORD>(r->pid);
}

bool service_status(const std::string& name, SERVICE_STATUS_PROCESS& out) {
    auto area = services_area();
    if (!area)
        return false;
    AreaLock lock(*area);
    ServiceRecord* r = find_record(lock, *area, name, false);
    // A missing record still gives true and a STOPPED status; false means only that the area could
    // not be opened.
    record_status(r, name, out);
    return true;
}

DWORD send_service_control(const std::string& name, DWORD control, DWORD event_type, DWORD session,
                           SERVICE_STATUS* out, int64_t timeout_ms) {
    SERVICE_STATUS_PROCESS st{};
    // Built-ins have no process to ask, so only the status query succeeds.
    if (is_builtin_service(name)) {
        record_status(nullptr, name, st);
        to_status(st, out);
        return control == SERVICE_CONTROL_INTERROGATE ? ERROR_SUCCESS
                                                      : ERROR_INVALID_SERVICE_CONTROL;
    }
    auto area = services_area();
    if (!area)
        return ERROR_NOT_ENOUGH_MEMORY;
    // One deadline covers both waits: for the mailbox to come free and for the answer.
    int64_t deadline = monotonic_ms() + timeout_ms;
    AreaLock lock(*area);
    ServiceRecord* r = find_record(lock, *area, name, false);
    // Filled in before the checks, so `out` holds the current status on the early error returns
    // too.
    record_status(r, name, st);
    to_status(st, out);
    if (!r || r->state == SERVICE_STOPPED)
        return ERROR_SERVICE_NOT_ACTIVE;
    if (pending(r->state) || !r->connected)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    uint32_t need = needed_accept(control);
    if (need != 0 && (r->accepted & need) == 0)
        return ERROR_INVALID_SERVICE_CONTROL;
    // Pid and start time identify this run. Both waits compare them, so a service that was
    // restarted in between is not mistaken for the one addressed.
    const uint64_t incarnation = r->start;
    const int32_t pid = r->pid;
    // One controller at a time; a controller that died or gave up frees the mailbox.
    while (r->ctl_owner_pid != 0) {
        if (monotonic_ms() >= deadline)
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        lock.wait(kServiceWaitSliceMs);
        refresh_record(lock, *r);
        if (!r->used || r->pid != pid || r->start != incarnation)
            return ERROR_SERVICE_NOT_ACTIVE;
    }
    r->ctl_owner_pid = current_pid();
    r->ctl_owner_start = self_start_time();
    // The number ties the answer to the request. If ctl_seq was 4, this request is 5 and waits for
    // ctl_done to reach 5; a late answer to request 4 does not end the wait.
    uint64_t seq = ++r->ctl_seq;
    r->ctl_code = control;
    r->ctl_event = event_type;
    r->ctl_session = session;
    lock.notify();
    DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
    bool answered = false;
    SERVICE_STATUS reply{};
    for (;;) {
        // Tested ahead of the deadline, so an answer that is already there counts even when the
        // time is up.
        if (r->ctl_done >= seq) {
            result = r->ctl_result;
            answered = true;
            static_assert(sizeof reply == sizeof r->ctl_reply);
            std::memcpy(&reply, r->ctl_reply, sizeof reply);
            break;
        }
        if (monotonic_ms() >= deadline)
            break;
        lock.wait(kServiceWaitSliceMs);
        refresh_record(lock, *r);
        if (!r->used || r->pid != pid || r->start != incarnation) {
            result = ERROR_PROCESS_ABORTED;
            break;
        }
    }
    // Gives the mailbox back on every way out of the loop, time-out included, and wakes the
    // controllers queued for it.
    if (r->used && r->ctl_owner_pid == current_pid()) {
        r->ctl_owner_pid = 0;
        r->ctl_owner_start = 0;
        lock.notify();
    }
    record_status(r->used ? r : nullptr, name, st);
    to_status(st, out);
    // The handler's own reply takes precedence over the record, which may have moved on since the
    // handler returned.
    if (answered && out)
        *out = reply;
    return result;
}

bool caller_may_change_services() {
    TokenData t = effective_token()->snapshot();
    if (t.user_sid == "S-1-5-18")
        return true;
    // The group must be enabled and not deny-only. The limited administrator token of
    // make_logon_token carries it as deny-only and so does not pass.
    for (const TokenGroupEntry& g : t.groups)
        if (g.sid == "S-1-5-32-544" && (g.attributes & SE_GROUP_ENABLED) &&
            !(g.attributes & SE_GROUP_USE_FOR_DENY_ONLY))
            return true;
    return false;
}

} // namespace winlayer
