// Running state of the services of a machine root: one record per service in the root's
// shared area "services" (state, the service process's pid and start time, accepted controls,
// check point, wait hint, exit codes, a control mailbox, open handles per process, the
// delete mark). Read and written under the area's lock; every reader first applies the
// liveness rule (refresh_record), so a dead service process reads STOPPED with 1067.
#pragma once

#include "platform/win32.h"
#include "core/sharedarea.h"
#include "svcdb.h"

#include <memory>
#include <string>
#include <vector>

namespace winlayer {

inline constexpr uint32_t kMaxServiceRecords = 256;
inline constexpr uint32_t kMaxServiceHolders = 32;
inline constexpr uint32_t kServiceArgBytes = 2048;
inline constexpr int64_t kServiceStartTimeoutMs = 30000;
inline constexpr int64_t kServiceControlTimeoutMs = 30000;
inline constexpr int64_t kServiceWaitSliceMs = 20;

struct ServiceHolder {
    int32_t pid;
    uint32_t count;
    uint64_t start;
};

struct ServiceRecord {
    uint32_t used;
    uint32_t state; // SERVICE_STOPPED when the record is new
    uint32_t type;
    uint32_t accepted;
    uint32_t win32_exit;
    uint32_t specific_exit;
    uint32_t check_point;
    uint32_t wait_hint;
    int32_t pid;        // the service process (0: none)
    uint32_t connected; // its dispatcher connected
    uint64_t start;
    int32_t launcher_pid;  // the process inside StartServiceA while pid is 0
    uint32_t main_running; // ServiceMain was entered
    uint64_t launcher_start;
    uint32_t marked; // DeleteService was called
    uint32_t argc;
    // Control mailbox: a controller writes a request (seq), the dispatcher takes it and
    // answers (done, result).
    uint64_t ctl_seq;
    uint64_t ctl_taken;
    uint64_t ctl_done;
    uint32_t ctl_code;
    uint32_t ctl_event;
    uint32_t ctl_session;
    uint32_t ctl_result;
    uint32_t ctl_reply[7]; // the status as it was when the handler returned
    int32_t ctl_owner_pid;
    uint32_t reserved;
    uint64_t ctl_owner_start;
    ServiceHolder holders[kMaxServiceHolders];
    char args[kServiceArgBytes]; // ServiceMain's arguments after argv[0], zero-separated
    char name[260];              // lower case
};

// The services area of the current root; null when it cannot be mapped (last error 8).
std::shared_ptr<SharedArea> services_area();
ServiceRecord* service_records(SharedArea& area); // kMaxServiceRecords of them

// Under the lock: the record of `name` (any case), made when `create`; null when absent (or
// the table is full: last error 8). The liveness rule is applied to it first.
ServiceRecord* find_record(AreaLock& lock, SharedArea& area, const std::string& name, bool create);
// The liveness rule: a service process that is gone without STOPPED leaves STOPPED with 1067;
// a start whose starter died is undone; holders of dead processes are dropped; a marked
// service that is stopped and held by nobody loses its key and its record.
void refresh_record(AreaLock& lock, ServiceRecord& r);
// Open handles of this process on a service (CreateServiceA / OpenServiceA / CloseServiceHandle).
void hold_service(const std::string& name, int delta);

// Status of a record (the built-ins: always running).
void record_status(const ServiceRecord* r, const std::string& name, SERVICE_STATUS_PROCESS& out);
bool service_status(const std::string& name, SERVICE_STATUS_PROCESS& out);

// Sends a control to a running service and waits up to `timeout_ms` for its handler. Returns
// the handler's result, or 1062 / 1061 / 1052 / 1053 / 1067 (the service died meanwhile);
// `out` gets the status then. Any control, shutdown and session change included.
DWORD send_service_control(const std::string& name, DWORD control, DWORD event_type, DWORD session,
                           SERVICE_STATUS* out, int64_t timeout_ms);

// Starts a service as StartServiceA does (dependencies first); ERROR_SUCCESS or the error.
DWORD start_service_by_name(const std::string& name, const std::vector<std::string>& args);

// True when the token of the caller is LocalSystem or an enabled Administrators member.
bool caller_may_change_services();

} // namespace winlayer
