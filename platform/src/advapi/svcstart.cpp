// Starting a service: dependencies first, then the program of ImagePath as LocalSystem in
// session 0, until its dispatcher connected and ServiceMain runs.
#include "svcstate.h"
#include "core/handles.h"
#include "core/objects.h"
#include "token.h"

#include <cstdlib>
#include <cstring>
#include <set>

namespace winlayer {
namespace {

// Starts a service in steps that are tied together by its record in the shared area. start_one
// checks the configuration and the record, starts stopped dependencies by calling itself, claims
// the record as START_PENDING and hands over to launch. launch creates the process suspended,
// enters its pid and start time, resumes it and waits until the new process sets main_running. The
// area lock is not held during a nested start or process creation, so the state is checked again
// when the record is claimed. A failed creation or a timeout resets the record through undo_start.
constexpr int kMaxDependencyDepth = 32;

// The first call returns the needed size with the terminator, so the result is cut by one: "abc"
// gives 4 and ends as 3 characters. If expansion fails, the text is used as it stands.
std::string expand(const std::string& s) {
    DWORD n = ExpandEnvironmentStringsA(s.c_str(), nullptr, 0);
    if (n == 0)
        return s;
    std::string out(n, '\0');
    n = ExpandEnvironmentStringsA(s.c_str(), out.data(), n);
    if (n == 0)
        return s;
    out.resize(n - 1);
    return out;
}

// A primary token of LocalSystem in session 0 as a handle (the caller closes it).
HANDLE system_token() {
    auto tok = std::make_shared<Token>(make_logon_token("S-1-5-18", 0));
    return handle_insert(std::make_shared<TokenHandle>(tok, TOKEN_ALL_ACCESS));
}

// Makes the service startable again. With pid 0, own_record returns null in a process that still
// looks for this record.
void undo_start(SharedArea& area, const std::string& name) {
    AreaLock lock(area);
    ServiceRecord* r = find_record(lock, area, name, false);
    if (!r)
        return;
    r->state = SERVICE_STOPPED;
    r->pid = 0;
    r->start = 0;
    r->launcher_pid = 0;
    r->connected = 0;
    r->main_running = 0;
    lock.notify();
}

// Runs the program; ERROR_SUCCESS once ServiceMain runs.
DWORD launch(SharedArea& area, const ServiceConfig& c) {
    std::string line = expand(c.image_path);
    HANDLE tok = system_token();
    void* env = nullptr;
    CreateEnvironmentBlock(&env, tok, TRUE);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string dir = "C:\\Windows\\System32";
    if (GetFileAttributesA(dir.c_str()) == INVALID_FILE_ATTRIBUTES)
        dir = "C:\\";
    // Suspended, so that pid and start time are in the record before the program's dispatcher
    // searches for them. The command line goes in as a writable buffer, as the call may modify it.
    BOOL ok = CreateProcessAsUserA(tok, nullptr, line.data(), nullptr, nullptr, FALSE,
                                   CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS,
                                   env, dir.c_str(), &si, &pi);
    // Read at once, because the cleanup calls below can change the last error.
    DWORD err = ok ? 0 : GetLastError();
    if (env)
        DestroyEnvironmentBlock(env);
    CloseHandle(tok);
    if (!ok) {
        undo_start(area, c.name);
        // An error of 0 is replaced as well, or a failed creation would be returned as success.
        return err == ERROR_PATH_NOT_FOUND || err == 0 ? ERROR_FILE_NOT_FOUND : err;
    }
    {
        AreaLock lock(area);
        ServiceRecord* r = find_record(lock, area, c.name, false);
        if (r) {
            r->pid = static_cast<int32_t>(pi.dwProcessId);
            r->start = process_start_time(static_cast<int32_t>(pi.dwProcessId));
        }
    }
    ResumeThread(pi.hThread);
    // Fixed once, so that wake-ups do not extend the limit.
    int64_t deadline = monotonic_ms() + test_time("scm_start", kServiceStartTimeoutMs);
    DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
    {
        AreaLock lock(area);
        for (;;) {
            ServiceRecord* r = find_record(lock, area, c.name, false);
            if (!r || r->pid != static_cast<int32_t>(pi.dwProcessId)) {
                // Stopped and reset: the program ended (or reported STOPPED) first.
                result = r && r->main_running ? ERROR_SUCCESS : ERROR_PROCESS_ABORTED;
                break;
            }
            // Tested before STOPPED: a service that ran ServiceMain and stopped at once still
            // counts as started.
            if (r->main_running) {
                result = ERROR_SUCCESS;
                break;
            }
            if (r->state == SERVICE_STOPPED) {
                result = ERROR_PROCESS_ABORTED;
                break;
            }
            // Leaves `result` at its initial timeout code, which triggers the cleanup below.
            if (monotonic_ms() >= deadline)
                break;
            lock.wait(kServiceWaitSliceMs);
        }
    }
    // The process is ended before the record is released, with up to 5 seconds for it to go, so
    // that a new start does not normally overlap it.
    if (result == ERROR_SERVICE_REQUEST_TIMEOUT) {
        TerminateProcess(pi.hProcess, ERROR_SERVICE_REQUEST_TIMEOUT);
        WaitForSingleObject(pi.hProcess, 5000);
        undo_start(area, c.name);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

DWORD start_one(const std::string& name, const std::vector<std::string>& args, int depth) {
    // The record is claimed only after the dependencies have started, so the state does not reveal
    // a cycle. With A and B needing each other, the calls alternate until depth 33 and end here.
    if (depth > kMaxDependencyDepth)
        return ERROR_CIRCULAR_DEPENDENCY;
    ServiceConfig c;
    if (!read_service_config(name, c))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    if (is_builtin_service(name))
        return ERROR_SERVICE_ALREADY_RUNNING;
    auto area = services_area();
    if (!area)
        return ERROR_NOT_ENOUGH_MEMORY;
    {
        AreaLock lock(*area);
        ServiceRecord* r = find_record(lock, *area, name, false);
        if (r && r->marked)
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        if (r && r->state != SERVICE_STOPPED)
            return ERROR_SERVICE_ALREADY_RUNNING;
    }
    if (c.start == SERVICE_DISABLED)
        return ERROR_SERVICE_DISABLED;
    if (c.type & SERVICE_DRIVER)
        return ERROR_NOT_SUPPORTED;
    for (const std::string& d : c.depends) {
        // Load-order groups and built-in services count as satisfied.
        if (d.empty() || d[0] == '+' || is_builtin_service(d))
            continue;
        ServiceConfig dc;
        if (!read_service_config(d, dc))
            return ERROR_SERVICE_DEPENDENCY_DELETED;
        {
            AreaLock lock(*area);
            ServiceRecord* r = find_record(lock, *area, d, false);
            if (r && r->marked)
                return ERROR_SERVICE_DEPENDENCY_DELETED;
            // Any state but STOPPED is enough; a dependency still starting is not waited for.
            if (r && r->state != SERVICE_STOPPED)
                continue;
        }
        DWORD rc = start_one(d, {}, depth + 1);
        // Passed up unchanged through all levels, while other failures become
        // ERROR_SERVICE_DEPENDENCY_FAIL.
        if (rc == ERROR_CIRCULAR_DEPENDENCY)
            return rc;
        // "Already running" is fine here: another caller may have started it since the check
        // above.
        if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_ALREADY_RUNNING)
            return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    {
        // Checks and claims under one hold of the lock. The service may have been started or
        // marked while its dependencies came up, and only one caller may claim it.
        AreaLock lock(*area);
        ServiceRecord* r = find_record(lock, *area, name, true);
        if (!r)
            return ERROR_NOT_ENOUGH_MEMORY;
        if (r->marked)
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        if (r->state != SERVICE_STOPPED)
            return ERROR_SERVICE_ALREADY_RUNNING;
        std::string packed;
        for (const std::string& a : args)
            packed += a + '\0';
        // Each argument counts with its NUL, so {"a", "bc"} takes 5 bytes. Checked before the
        // record is changed, so that a refusal leaves it stopped.
        if (packed.size() > sizeof r->args)
            return ERROR_INVALID_PARAMETER;
        r->state = SERVICE_START_PENDING;
        r->type = c.type & ~SERVICE_INTERACTIVE_PROCESS;
        r->accepted = 0;
        r->win32_exit = 0;
        r->specific_exit = 0;
        r->check_point = 0;
        r->wait_hint = 2000;
        r->pid = 0;
        r->start = 0;
        r->connected = 0;
        r->main_running = 0;
        r->launcher_pid = current_pid();
        r->launcher_start = self_start_time();
        // Controls from an earlier run count as handled and do not reach the new process.
        r->ctl_taken = r->ctl_done = r->ctl_seq;
        r->ctl_owner_pid = 0;
        r->argc = static_cast<uint32_t>(args.size());
        std::memset(r->args, 0, sizeof r->args);
        std::memcpy(r->args, packed.data(), packed.size());
        lock.notify();
    }
    return launch(*area, c);
}

} // namespace

DWORD start_service_by_name(const std::string& name, const std::vector<std::string>& args) {
    return start_one(name, args, 0);
}

} // namespace winlayer
