// The process table of a machine root: one small file per process under <root>/processes,
// written by the process itself when it loads the layer and by its creator right after the
// start. A record whose process is gone (no such pid, a zombie, or a pid reused by a process
// with another start time) is dropped by whoever reads the table next.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winlayer {

struct ProcessRecord {
    DWORD pid = 0;
    DWORD parent = 0;
    DWORD session = 0;
    uint64_t start = 0; // start time in clock ticks since boot (/proc/<pid>/stat field 22)
    std::string image;  // Windows path of the program image
    std::string token;  // serialised token the process published (local calls read it)
};

// Start time of a live process, 0 when there is none (or only a zombie, unless
// `include_zombie`: a child that ended but is not reaped yet keeps its start time). Never 0
// for a process that is there.
uint64_t process_start_ticks(DWORD pid, bool include_zombie = false);
// process_start_ticks with zombies included (a child just started, maybe already ended).
uint64_t process_start_time(int32_t pid);
// Start time of the calling process (cached per pid).
uint64_t self_start_time();

// The one liveness rule of every table of a root (open files, objects, the process table,
// readers of the engine access channels): a process recorded as (pid, start time) is alive
// while a process with that pid runs, is not a zombie, and has that start time. With tid != 0
// it also needs that thread of it to exist (mutex owners, thread objects).
bool process_alive(int32_t pid, uint64_t start_time, int32_t tid = 0);

// Creation time of a process in FILETIME units from its start time: the same value in every
// process of the machine for as long as it runs (the boot time it adds is taken once per boot
// and kept, so a later change of the clock does not move it).
int64_t start_ticks_filetime(uint64_t ticks);

// Writes a record into the current root's table (replacing the pid's old one). The folder is
// made when the root exists; false when it cannot be written.
bool register_process(const ProcessRecord& rec);
// Registers the calling process in the current root once (again after a root switch).
void ensure_self_registered();
// The calling process's own record as it registers it.
ProcessRecord self_record();

// The live processes of the current root, sorted by pid.
std::vector<ProcessRecord> list_processes();
// The live record of one pid; false when the pid is not a process of the root.
bool find_process(DWORD pid, ProcessRecord& out);

// The full 32-bit exit code of a process (ExitProcess, TerminateProcess), kept beside its
// record so that readers other than the parent see it; the 8-bit host status loses it.
void record_exit_code(DWORD pid, uint64_t start, DWORD code);
bool recorded_exit_code(DWORD pid, uint64_t start, DWORD& code);

// Host path of the image of a live process (/proc/<pid>/exe), empty when unknown.
std::string process_host_image(DWORD pid);
// Number of threads of a live process (/proc/<pid>/task), at least 1.
DWORD process_thread_count(DWORD pid);
std::vector<DWORD> process_thread_ids(DWORD pid);

} // namespace winlayer
