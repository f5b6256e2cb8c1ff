// The window table shared by the processes of a root (see wintable.h).
#include "wintable.h"
#include "core/objects.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace winlayer {

// Opens the shared window table and finds, copies and lists its records under the area's lock.
// Both find_window and list_windows clear a record whose process or thread has ended, so dead
// slots are reclaimed during lookups. Callers that need data after unlocking take copies.
std::shared_ptr<SharedArea> windows_area() {
    auto a = SharedArea::open("windows", sizeof(WindowTable));
    if (!a)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return a;
}

WindowTable& window_table(SharedArea& area) {
    return *static_cast<WindowTable*>(area.data());
}

bool same_text_nocase(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

WindowRecord* find_window(AreaLock&, WindowTable& t, uint32_t hwnd) {
    if (hwnd < kFirstHwnd)
        return nullptr;
    // Handle 0x11006 gives 0x1006 / 2 = 0x803, and the low 11 bits give slot 3.
    WindowRecord& r = t.recs[hwnd_slot(hwnd)];
    // The slot may since hold a newer window, so the full handle must match too.
    if (!r.used || r.hwnd != hwnd)
        return nullptr;
    if (!process_alive(r.pid, r.start, r.tid)) {
        std::memset(&r, 0, sizeof r);
        return nullptr;
    }
    return &r;
}

bool window_info(HWND hwnd, WindowRecord& out) {
    auto area = windows_area();
    if (!area)
        return false;
    AreaLock lock(*area);
    WindowRecord* r = find_window(lock, window_table(*area), hwnd_value(hwnd));
    if (!r) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    out = *r;
    return true;
}

std::vector<WindowRecord> list_windows(const std::function<bool(const WindowRecord&)>& pred) {
    std::vector<WindowRecord> out;
    auto area = windows_area();
    if (!area)
        return out;
    AreaLock lock(*area);
    for (WindowRecord& r : window_table(*area).recs) {
        if (!r.used)
            continue;
        if (!process_alive(r.pid, r.start, r.tid)) {
            std::memset(&r, 0, sizeof r);
            continue;
        }
        // The predicate runs with the lock held.
        if (pred(r))
            out.push_back(r);
    }
    // The sequence sits above the slot bits, so a higher handle is newer until the sequence wraps.
    std::sort(out.begin(), out.end(),
              [](const WindowRecord& a, const WindowRecord& b) { return a.hwnd > b.hwnd; });
    return out;
}

bool own_thread_window(const WindowRecord& r) {
    return r.pid == current_pid() && r.start == self_start_time() && r.tid == current_tid();
}

} // namespace winlayer
