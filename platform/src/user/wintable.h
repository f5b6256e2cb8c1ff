// The window table of a machine root (shared area "windows") and the process-local side of
// windows: classes, window procedures, the windows of this process. A window of a thread or
// process that ended is gone: every lookup applies the liveness rule (process_alive).
#pragma once

#include "platform/win32.h"
#include "core/sharedarea.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace winlayer {

inline constexpr uint32_t kMaxWindows = 2048;
inline constexpr uint32_t kMaxAtoms = 1024;
inline constexpr uint32_t kWindowTextBytes = 260;

// Window flags.
inline constexpr uint32_t kWinMessageOnly = 1u << 0;
inline constexpr uint32_t kWinVisible = 1u << 1;
inline constexpr uint32_t kWinIconic = 1u << 2;
inline constexpr uint32_t kWinNotifyThisSession = 1u << 3;
inline constexpr uint32_t kWinNotifyAllSessions = 1u << 4;

struct WindowRecord {
    uint32_t used;
    uint32_t hwnd;
    int32_t pid;
    int32_t tid;
    uint64_t start;
    uint32_t session;
    uint32_t style;
    uint32_t exstyle;
    uint32_t parent;
    uint32_t owner;
    uint32_t flags;
    uint32_t shutdown_level;
    int32_t rect[4]; // top-level: screen; child: the parent's client coordinates
    uint32_t zorder;  // higher is nearer the top (desktop layer)
    int64_t userdata;
    int64_t id;
    char cls[kWindowTextBytes];   // class name as registered
    char title[kWindowTextBytes]; // UTF-8 / ACP bytes, truncated
};

struct WindowTable {
    uint32_t next_hwnd; // the sequence of make_hwnd
    uint32_t atom_count;
    WindowRecord recs[kMaxWindows];
    char atoms[kMaxAtoms][256];
    // The desktop of the root's sessions (desktop layer): the z-order counter, the cursor and
    // the windows with the foreground, focus and capture.
    uint32_t next_z;
    int32_t cursor[2];
    uint32_t foreground;
    uint32_t focus;
    uint32_t capture;
    uint32_t key_down[8]; // VK bits down
};

std::shared_ptr<SharedArea> windows_area(); // null with 8
WindowTable& window_table(SharedArea& area);

// Under the lock: the live record of `hwnd`, or null (a dead one is freed).
WindowRecord* find_window(AreaLock& lock, WindowTable& t, uint32_t hwnd);
// A copy of the record of a live window; false with 1400.
bool window_info(HWND hwnd, WindowRecord& out);
// Copies of the live records for which `pred` holds, newest first.
std::vector<WindowRecord> list_windows(const std::function<bool(const WindowRecord&)>& pred);

// An HWND names its slot: 0x10000 + 2 * (sequence << 11 | slot), the sequence counting the
// windows made, so a value comes back only after 2^18 windows used its slot's place.
inline constexpr uint32_t kFirstHwnd = 0x10000;
static_assert(kMaxWindows == 2048);
inline uint32_t make_hwnd(uint32_t sequence, uint32_t slot) {
    return kFirstHwnd + 2 * (((sequence & 0x3FFFFu) << 11) | slot);
}
inline uint32_t hwnd_slot(uint32_t hwnd) {
    return ((hwnd - kFirstHwnd) / 2) & (kMaxWindows - 1);
}

inline uint32_t hwnd_value(HWND h) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
}
inline HWND to_hwnd(uint32_t v) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(v));
}

bool same_text_nocase(const char* a, const char* b);

// The class brush of a window of this process (WM_ERASEBKGND), or null.
HBRUSH class_background(uint32_t hwnd);
// The window procedure of a window of this process (null when it is not one of ours).
WNDPROC local_window_proc(uint32_t hwnd);
// True when the window belongs to the calling thread.
bool own_thread_window(const WindowRecord& r);

// Message transport between processes (winmsg.cpp): starts this process's listener.
void ensure_window_listener();
// Timers of a window go with it.
void drop_window_timers(uint32_t hwnd);

// The shutdown level of this process (SetProcessShutdownParameters; default 0x280).
uint32_t process_shutdown_level();

// The session-end round of `winroot shutdown`: WM_QUERYENDSESSION to every session's
// top-level windows in the order of their processes' shutdown levels (higher first), each
// answer awaited with a bound, then WM_ENDSESSION(TRUE) likewise. `log` gets one line per
// message: "query|end <hwnd hex> <class> <answer or error>".
void end_session_windows(const std::function<void(const std::string&)>& log);

} // namespace winlayer
