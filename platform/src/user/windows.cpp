// Window classes, windows and their table entries, window procedures, finding and listing
// windows (see windows.h). Messages travel in winmsg.cpp.
#include "controls.h"
#include "display/display.h"
#include "core/guard.h"
#include "core/textconv.h"
#include "advapi/identity.h"
#include "msgqueue.h"
#include "core/objects.h"
#include "wintable.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace winlayer {
namespace {

// Keeps each window in two places. A record in the table shared between processes holds what
// others may see, such as owner thread, style, rectangle and title; maps private to this process
// hold the classes and the procedure and brush of its own windows, which mean nothing elsewhere.
// CreateWindowExA fills both before it calls the class's procedure, and destroy_one calls the
// procedure before it empties both. The area lock guards the table and a plain mutex the maps;
// neither is held here while a window procedure runs, because procedures call back into these
// functions.
struct LocalClass {
    std::string name;
    WNDPROC proc = nullptr;
    UINT style = 0;
    // Holds the class's atom cast to a handle, not a module: RegisterClassExA stores it and
    // class_key looks a class up by it.
    HINSTANCE instance = nullptr;
    HBRUSH brush = nullptr;
};

// The part of a window that only its own process can use, keyed in Local by the handle's 32-bit
// value. A window of another process has no entry here, which is how the functions below tell the
// two apart.
struct LocalWindow {
    WNDPROC proc = nullptr;
    std::string cls;
    DWORD tid = 0;
    HBRUSH brush = nullptr;
};

struct Local {
    // Not recursive: a function that takes it, such as class_key for an atom or local_window_proc,
    // must not be called while it is held.
    std::mutex lock;
    std::map<std::string, LocalClass> classes; // by lower-case name
    std::map<uint32_t, LocalWindow> windows;
    // Stays below 0x10000, so that an atom passed in place of a name can be told from a string
    // pointer.
    ATOM next_atom = 0xC100;
};

Local& local() {
    static auto* l = new Local;
    return *l;
}

// Takes null as an empty text and cuts a long one to kWindowTextBytes - 1 bytes. strncpy writes no
// terminator when it cuts, hence the last line.
void copy_text(char* dst, const char* src) {
    std::strncpy(dst, src ? src : "", kWindowTextBytes - 1);
    dst[kWindowTextBytes - 1] = '\0';
}

// A class name given as a string or as an atom (MAKEINTATOM) of this process.
bool class_key(LPCSTR name, std::string& key) {
    if (!name)
        return false;
    if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
        std::lock_guard<std::mutex> g(local().lock);
        for (auto& [k, c] : local().classes)
            if (c.instance == reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(atom)))
                key = k;
        // An unknown atom leaves `key` as it came in, so callers must pass an empty string for the
        // result to be right.
        return !key.empty();
    }
    key = ascii_lower(name);
    return true;
}

// A null class or title sets no condition; given texts must match as a whole, without regard to
// case.
bool matches_find(const WindowRecord& r, LPCSTR cls, LPCSTR title) {
    if (cls && reinterpret_cast<uintptr_t>(cls) >= 0x10000 && !same_text_nocase(r.cls, cls))
        return false;
    if (title && !same_text_nocase(r.title, title))
        return false;
    return true;
}

void destroy_one(uint32_t hwnd);

} // namespace

HBRUSH class_background(uint32_t hwnd) {
    std::lock_guard<std::mutex> g(local().lock);
    auto it = local().windows.find(hwnd);
    return it == local().windows.end() ? nullptr : it->second.brush;
}

// Null for a window of another process or one already destroyed. The pointer is handed out and the
// lock released, so the caller can run the procedure without holding it.
WNDPROC local_window_proc(uint32_t hwnd) {
    std::lock_guard<std::mutex> g(local().lock);
    auto it = local().windows.find(hwnd);
    return it == local().windows.end() ? nullptr : it->second.proc;
}

namespace {

// Takes a window and its children down, deepest first. The child list is a copy, so the recursion
// can clear records while the loop walks it. Each procedure gets its last two messages while the
// record and the local entry still exist, so it can still read its text, style and user data.
void destroy_one(uint32_t hwnd) {
    // Children first.
    for (const WindowRecord& child :
         list_windows([&](const WindowRecord& r) { return r.parent == hwnd; }))
        destroy_one(child.hwnd);
    WNDPROC proc = local_window_proc(hwnd);
    if (proc) {
        proc(to_hwnd(hwnd), WM_DESTROY, 0, 0);
        proc(to_hwnd(hwnd), WM_NCDESTROY, 0, 0);
    }
    drop_window_timers(hwnd);
    WindowRecord gone;
    // Has to come before the record is wiped below, because whether the window was top-level is
    // read from it.
    forget_window_desktop(hwnd, window_info(to_hwnd(hwnd), gone) && gone.parent == 0);
    {
        std::lock_guard<std::mutex> g(local().lock);
        local().windows.erase(hwnd);
    }
    auto area = windows_area();
    if (!area)
        return;
    AreaLock lock(*area);
    // Looked up again under the lock, since the procedure may have changed things in the meantime.
    // Zeroing the record clears `used`, which frees the slot for CreateWindowExA.
    if (WindowRecord* r = find_window(lock, window_table(*area), hwnd))
        std::memset(r, 0, sizeof *r);
}

} // namespace
} // namespace winlayer

using namespace winlayer;

static bool local_class_known(const std::string& key) {
    std::lock_guard<std::mutex> g(local().lock);
    return local().classes.count(key) != 0;
}

// Expects a key already in lower case, as class_key returns it.
static bool is_standard_class(const std::string& key) {
    return key == "button" || key == "edit" || key == "static" || key == "scrollbar" ||
           key == "listbox" || key == "combobox" || key == "#32770";
}

WL_API ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* wc) {
    return guarded<ATOM>(0, [&]() -> ATOM {
        if (!wc || wc->cbSize != sizeof(WNDCLASSEXA) || !wc->lpfnWndProc || !wc->lpszClassName) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // The atom range is tested first, because strlen on such a value would read from an
        // address that is no string. A name of 256 bytes passes, one of 257 does not.
        if (reinterpret_cast<uintptr_t>(wc->lpszClassName) < 0x10000 ||
            std::strlen(wc->lpszClassName) > 256 || !*wc->lpszClassName) {
            SetLastError(ERROR_INVALID_NAME);
            return 0;
        }
        std::string key = ascii_lower(wc->lpszClassName);
        Local& l = local();
        std::lock_guard<std::mutex> g(l.lock);
        // Classes are kept per process by name alone, whatever hInstance says: with "MyClass"
        // registered, "MYCLASS" is refused.
        if (l.classes.count(key)) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
        LocalClass c;
        c.name = wc->lpszClassName;
        c.proc = wc->lpfnWndProc;
        c.style = wc->style;
        c.brush = wc->hbrBackground;
        // Taken after all the checks, so a refused registration uses up no atom.
        ATOM atom = l.next_atom++;
        c.instance = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(atom)); // the atom
        l.classes[key] = c;
        return atom;
    });
}

WL_API ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The fields not copied stay zero; RegisterClassExA reads none of them.
    WNDCLASSEXA ex{};
    ex.cbSize = sizeof ex;
    ex.style = wc->style;
    ex.lpfnWndProc = wc->lpfnWndProc;
    ex.hInstance = wc->hInstance;
    ex.lpszClassName = wc->lpszClassName;
    ex.hbrBackground = wc->hbrBackground;
    return RegisterClassExA(&ex);
}

WL_API BOOL WINAPI UnregisterClassA(LPCSTR name, HINSTANCE) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        std::string key;
        // Resolved before the lock below is taken, as class_key locks the same mutex when the name
        // is an atom.
        if (!class_key(name, key)) {
            SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return FALSE;
        }
        Local& l = local();
        std::lock_guard<std::mutex> g(l.lock);
        if (!l.classes.count(key)) {
            SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return FALSE;
        }
        // An entry counts only while IsWindow still finds its record in the shared table; a
        // leftover local entry does not keep the class registered.
        for (auto& [h, w] : l.windows)
            if (ascii_lower(w.cls) == key && IsWindow(to_hwnd(h))) {
                SetLastError(ERROR_CLASS_HAS_WINDOWS);
                return FALSE;
            }
        l.classes.erase(key);
        return TRUE;
    });
}

// Goes through fixed stages: find the class, settle parent or owner, claim a slot in the shared
// table, add the local entry, then let the class's procedure accept or refuse the window. Failures
// before the slot is claimed leave nothing behind; a refusal after it is undone by destroy_one.
WL_API HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style,
                                   int x, int y, int width, int height, HWND parent, HMENU menu,
                                   HINSTANCE instance, LPVOID param) {
    return guarded<HWND>(nullptr, [&]() -> HWND {
        std::string key;
        LocalClass cls;
        {
            if (!class_key(className, key)) {
                SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
                return nullptr;
            }
            // The system's classes are there for every process from its first window of one.
            if (is_standard_class(key) && !local_class_known(key))
                ensure_standard_classes();
            // Taken only now, because registering the standard classes above needs the same mutex
            // in RegisterClassExA.
            std::lock_guard<std::mutex> g(local().lock);
            auto it = local().classes.find(key);
            if (it == local().classes.end()) {
                SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
                return nullptr;
            }
            // Copied, so the procedure and name used below stay valid after the lock is gone, even
            // if another thread unregisters the class.
            cls = it->second;
        }
        // HWND_MESSAGE is a marker and not a window, so it is never looked up; parent and owner
        // stay 0 and the record's flag tells such windows apart.
        bool message_only = parent == HWND_MESSAGE;
        uint32_t parent_value = 0, owner_value = 0;
        if (parent && !message_only) {
            WindowRecord p;
            if (!window_info(parent, p))
                return nullptr;
            // A window that is not WS_CHILD is owned by the top-level window of the one named.
            if (style & WS_CHILD) {
                parent_value = p.hwnd;
            } else {
                // Climbs from a child to its top-level window: for a button inside a pane inside a
                // dialog, the dialog becomes the owner. The limit of 64 steps ends the climb even
                // if the parent links form a ring.
                for (int depth = 0; p.parent && (p.style & WS_CHILD) && depth < 64; ++depth)
                    if (!window_info(to_hwnd(p.parent), p))
                        return nullptr;
                owner_value = p.hwnd;
            }
        }
        auto area = windows_area();
        if (!area)
            return nullptr;
        // Queue and listener come before the record, since other processes can find the window as
        // soon as the record is filled.
        ensure_thread_queue();
        ensure_window_listener();
        uint32_t hwnd = 0;
        {
            AreaLock lock(*area);
            WindowTable& t = window_table(*area);
            WindowRecord* slot = nullptr;
            // The walk goes on after a free slot is found, so records left by processes that have
            // ended are cleared from the whole table. A record cleared this way can be the slot
            // taken.
            for (WindowRecord& r : t.recs) {
                if (r.used && !process_alive(r.pid, r.start, r.tid))
                    std::memset(&r, 0, sizeof r);
                if (!r.used && !slot)
                    slot = &r;
            }
            if (!slot) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            // The handle combines a counter raised for each window with the slot's index, so a
            // slot used again does not simply repeat its last handle.
            hwnd = make_hwnd(++t.next_hwnd, static_cast<uint32_t>(slot - t.recs));
            std::memset(slot, 0, sizeof *slot);
            slot->used = 1;
            slot->hwnd = hwnd;
            slot->pid = current_pid();
            slot->tid = current_tid();
            slot->start = self_start_time();
            slot->session = current_session_id();
            slot->style = style;
            slot->exstyle = exStyle;
            slot->parent = parent_value;
            slot->owner = owner_value;
            // Visible and minimized are held twice, here and in the style bits. ShowWindow updates
            // both, and IsWindowVisible reads only the flag.
            slot->flags = (message_only ? kWinMessageOnly : 0) |
                          ((style & WS_VISIBLE) ? kWinVisible : 0) |
                          ((style & WS_MINIMIZE) ? kWinIconic : 0) |
                          ((cls.style & CS_DBLCLKS) ? kWinDoubleClicks : 0);
            slot->shutdown_level = process_shutdown_level();
            // The rectangle is kept as left, top, right, bottom: x = 10 with width 200 gives 10
            // and 210. CW_USEDEFAULT counts as 0 for position and size alike.
            slot->rect[0] = x == CW_USEDEFAULT ? 0 : x;
            slot->rect[1] = y == CW_USEDEFAULT ? 0 : y;
            slot->rect[2] = slot->rect[0] + (width == CW_USEDEFAULT ? 0 : width);
            slot->rect[3] = slot->rect[1] + (height == CW_USEDEFAULT ? 0 : height);
            // The menu argument is stored as the window's id, which GWLP_ID reads and replaces.
            slot->id = reinterpret_cast<intptr_t>(menu);
            // Each new window gets a higher number than those before it, from a counter in the
            // shared table.
            slot->zorder = ++t.next_z;
            copy_text(slot->cls, cls.name.c_str());
            copy_text(slot->title, title);
        }
        {
            std::lock_guard<std::mutex> g(local().lock);
            LocalWindow w;
            w.proc = cls.proc;
            w.cls = cls.name;
            w.tid = static_cast<DWORD>(current_tid());
            w.brush = cls.brush;
            // Must be there before WM_NCCREATE goes out: a procedure that replaces itself through
            // SetWindowLongPtrA needs this entry.
            local().windows[hwnd] = w;
        }
        // Carries the caller's own values, so a procedure may see CW_USEDEFAULT here although the
        // record holds 0.
        CREATESTRUCTA cs{};
        cs.lpCreateParams = param;
        cs.hInstance = instance;
        cs.hMenu = menu;
        cs.hwndParent = parent;
        cs.cx = width;
        cs.cy = height;
        cs.x = x;
        cs.y = y;
        cs.style = static_cast<LONG>(style);
        cs.lpszName = title;
        cs.lpszClass = cls.name.c_str();
        cs.dwExStyle = exStyle;
        HWND h = to_hwnd(hwnd);
        // A zero from WM_NCCREATE means WM_CREATE is not sent at all; destroy_one still sends the
        // two closing messages in either case. The error is set after it, so that nothing done in
        // those messages replaces it.
        if (!cls.proc(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) ||
            cls.proc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
            destroy_one(hwnd);
            SetLastError(ERROR_CANCELLED);
            return nullptr;
        }
        if ((style & WS_VISIBLE) && !message_only)
            window_needs_paint(hwnd);
        return h;
    });
}

WL_API BOOL WINAPI DestroyWindow(HWND hwnd) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        WindowRecord r;
        if (!window_info(hwnd, r))
            return FALSE;
        // Only the thread that made the window may destroy it, so the closing messages run on that
        // thread.
        if (!own_thread_window(r)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        destroy_one(r.hwnd);
        return TRUE;
    });
}

WL_API BOOL WINAPI IsWindow(HWND hwnd) {
    WindowRecord r;
    return guarded<BOOL>(FALSE, [&] { return window_info(hwnd, r) ? TRUE : FALSE; });
}

WL_API int WINAPI GetClassNameA(HWND hwnd, LPSTR name, int size) {
    return guarded<int>(0, [&]() -> int {
        WindowRecord r;
        if (!window_info(hwnd, r))
            return 0;
        if (!name || size <= 0) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        int n = static_cast<int>(std::strlen(r.cls));
        // Cuts the name to leave room for the terminator: "Button" with size 4 gives "But" and
        // returns 3.
        if (n > size - 1)
            n = size - 1;
        std::memcpy(name, r.cls, static_cast<size_t>(n));
        name[n] = '\0';
        return n;
    });
}

WL_API LRESULT WINAPI DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return guarded<LRESULT>(0, [&]() -> LRESULT {
        switch (msg) {
        case WM_NCCREATE:
        // CreateWindowExA drops the window on a zero here, so a procedure that passes WM_NCCREATE
        // on needs this TRUE.
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_SETTEXT: {
            auto area = windows_area();
            if (!area)
                return FALSE;
            AreaLock lock(*area);
            WindowRecord* r = find_window(lock, window_table(*area), hwnd_value(hwnd));
            if (!r)
                return FALSE;
            // Writes to the shared record, which is where other processes read the title from; a
            // text longer than the field is cut.
            copy_text(r->title, reinterpret_cast<const char*>(lParam));
            return TRUE;
        }
        case WM_GETTEXT: {
            WindowRecord r;
            if (!window_info(hwnd, r) || wParam == 0 || !lParam)
                return 0;
            // wParam counts the terminator: with 5, the title "Settings" gives "Sett" and the
            // result 4. The test for 0 above keeps wParam - 1 from wrapping round to a huge size.
            size_t n = std::min<size_t>(std::strlen(r.title), wParam - 1);
            std::memcpy(reinterpret_cast<char*>(lParam), r.title, n);
            reinterpret_cast<char*>(lParam)[n] = '\0';
            return static_cast<LRESULT>(n);
        }
        case WM_GETTEXTLENGTH: {
            WindowRecord r;
            return window_info(hwnd, r) ? static_cast<LRESULT>(std::strlen(r.title)) : 0;
        }
        default: {
            // Stays 0 for a message that desktop_default_proc gives no result.
            LRESULT result = 0;
            desktop_default_proc(hwnd, msg, wParam, lParam, result);
            return result;
        }
        }
    });
}

WL_API LRESULT WINAPI CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam,
                                      LPARAM lParam) {
    if (!proc)
        return 0;
    return proc(hwnd, msg, wParam, lParam);
}

// The index decides where the value lives: the procedure in this process's map, an index of 0 or
// more with the dialog code, and the other negative ones in the shared record, where they also
// work on another process's window.
WL_API LONG_PTR WINAPI SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
    return guarded<LONG_PTR>(0, [&]() -> LONG_PTR {
        WindowRecord info;
        if (!window_info(hwnd, info))
            return 0;
        if (index == GWLP_WNDPROC) {
            std::lock_guard<std::mutex> g(local().lock);
            auto it = local().windows.find(info.hwnd);
            if (it == local().windows.end() || !value) {
                SetLastError(ERROR_ACCESS_DENIED); // another process's procedure stays
                return 0;
            }
            // The old procedure is returned so that the new one can pass messages on to it with
            // CallWindowProcA.
            LONG_PTR old = reinterpret_cast<LONG_PTR>(it->second.proc);
            it->second.proc = reinterpret_cast<WNDPROC>(value);
            // An old value of 0 is a proper result, so the last error is cleared to let the caller
            // tell it from a failure.
            SetLastError(0);
            return old;
        }
        LONG_PTR old = 0;
        if (index >= 0) {
            if (!dialog_window_long(hwnd, index, true, value, old)) {
                SetLastError(ERROR_INVALID_INDEX);
                return 0;
            }
            SetLastError(0);
            return old;
        }
        auto area = windows_area();
        if (!area)
            return 0;
        AreaLock lock(*area);
        // Searched again under the lock, because the window may have gone since window_info copied
        // its record.
        WindowRecord* r = find_window(lock, window_table(*area), info.hwnd);
        if (!r) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        switch (index) {
        case GWLP_USERDATA:
            old = r->userdata;
            r->userdata = value;
            break;
        case GWL_STYLE:
            old = r->style;
            r->style = static_cast<uint32_t>(value);
            // The flag has to follow the style bit, or IsWindowVisible would contradict the style
            // just set.
            r->flags = (r->flags & ~kWinVisible) | ((r->style & WS_VISIBLE) ? kWinVisible : 0);
            break;
        case GWL_EXSTYLE:
            old = r->exstyle;
            r->exstyle = static_cast<uint32_t>(value);
            break;
        case GWLP_ID:
            old = r->id;
            r->id = value;
            break;
        default:
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        SetLastError(0);
        return old;
    });
}

WL_API LONG_PTR WINAPI GetWindowLongPtrA(HWND hwnd, int index) {
    return guarded<LONG_PTR>(0, [&]() -> LONG_PTR {
        WindowRecord r;
        if (!window_info(hwnd, r))
            return 0;
        switch (index) {
        case GWLP_WNDPROC:
            // Gives 0 for a window of another process, whose procedure is not in the local map.
            return reinterpret_cast<LONG_PTR>(local_window_proc(r.hwnd));
        case GWLP_USERDATA:
            return r.userdata;
        case GWL_STYLE:
            return r.style;
        case GWL_EXSTYLE:
            return r.exstyle;
        case GWLP_ID:
            return r.id;
        default: {
            LONG_PTR value = 0;
            if (index >= 0 && dialog_window_long(hwnd, index, false, 0, value))
                return value;
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        }
    });
}

WL_API BOOL WINAPI SetWindowTextA(HWND hwnd, LPCSTR text) {
    // Sent as a message and not written straight to the table, so the class's procedure can react;
    // the Static class repaints on it.
    return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE
                                                                                         : FALSE;
}

WL_API int WINAPI GetWindowTextA(HWND hwnd, LPSTR text, int size) {
    return guarded<int>(0, [&]() -> int {
        WindowRecord r;
        if (!window_info(hwnd, r) || !text || size <= 0)
            return 0;
        // The calling thread's edits answer WM_GETTEXT (an edit keeps its whole text itself, a
        // password edit none in the table); every other window's text is the table's.
        if (own_thread_window(r) && same_text_nocase(r.cls, "Edit")) {
            // Leaves a valid empty string should the edit write nothing; the last byte is closed
            // afterwards as well, and the count is clamped, so an answer of 20 for size 8 becomes
            // 7.
            text[0] = '\0';
            const LRESULT n = SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(size),
                                           reinterpret_cast<LPARAM>(text));
            text[size - 1] = '\0';
            return static_cast<int>(std::clamp<LRESULT>(n, 0, size - 1));
        }
        int n = std::min(static_cast<int>(std::strlen(r.title)), size - 1);
        std::memcpy(text, r.title, static_cast<size_t>(n));
        text[n] = '\0';
        return n;
    });
}

WL_API int WINAPI GetWindowTextLengthA(HWND hwnd) {
    return guarded<int>(0, [&]() -> int {
        WindowRecord r;
        if (!window_info(hwnd, r))
            return 0;
        if (own_thread_window(r) && same_text_nocase(r.cls, "Edit"))
            return static_cast<int>(
                std::max<LRESULT>(0, SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0)));
        return static_cast<int>(std::strlen(r.title));
    });
}

WL_API DWORD WINAPI GetWindowThreadProcessId(HWND hwnd, LPDWORD pid) {
    return guarded<DWORD>(0, [&]() -> DWORD {
        WindowRecord r;
        if (!window_info(hwnd, r))
            return 0;
        if (pid)
            *pid = static_cast<DWORD>(r.pid);
        return static_cast<DWORD>(r.tid);
    });
}

// Returns whether the window was visible before, not whether the call worked. The flags are built
// anew from `cmd`: 0 leaves both clear, 2 and 6 set visible and minimized, and any other value
// sets visible alone, which also undoes a minimize.
WL_API BOOL WINAPI ShowWindow(HWND hwnd, int cmd) {
    bool shown = false;
    BOOL result = guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto area = windows_area();
        if (!area)
            return FALSE;
        AreaLock lock(*area);
        WindowRecord* r = find_window(lock, window_table(*area), hwnd_value(hwnd));
        if (!r) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        BOOL was = (r->flags & kWinVisible) ? TRUE : FALSE;
        const int kHide = 0, kMinimize = 6, kShowMinimized = 2, kRestore = 9, kShowNormal = 1;
        r->flags &= ~(kWinVisible | kWinIconic);
        if (cmd != kHide)
            r->flags |= kWinVisible;
        if (cmd == kMinimize || cmd == kShowMinimized)
            r->flags |= kWinIconic;
        (void)kRestore;
        (void)kShowNormal;
        r->style = (r->style & ~(WS_VISIBLE | WS_MINIMIZE)) |
                   ((r->flags & kWinVisible) ? WS_VISIBLE : 0) |
                   ((r->flags & kWinIconic) ? WS_MINIMIZE : 0);
        // True when visibility changed in either direction: minimizing a visible window leaves it
        // false.
        shown = (was != 0) != ((r->flags & kWinVisible) != 0);
        // A top-level window that has just become visible goes to the top of the order, unless its
        // style or the command asks for no activation.
        if (shown && (r->flags & kWinVisible) && !(r->exstyle & WS_EX_NOACTIVATE) &&
            r->parent == 0 && cmd != SW_SHOWNOACTIVATE && cmd != SW_SHOWNA)
            r->zorder = ++window_table(*area).next_z;
        return was;
    });
    // Done after the lambda has returned, so the table's lock is no longer held.
    if (shown) // shown or hidden: painted, or taken off the screen
        window_needs_paint(hwnd_value(hwnd));
    return result;
}

WL_API BOOL WINAPI IsWindowVisible(HWND hwnd) {
    WindowRecord r;
    return guarded<BOOL>(
        FALSE, [&] { return window_info(hwnd, r) && (r.flags & kWinVisible) ? TRUE : FALSE; });
}

WL_API HWND WINAPI FindWindowExA(HWND parent, HWND after, LPCSTR className, LPCSTR title) {
    return guarded<HWND>(nullptr, [&]() -> HWND {
        const DWORD session = current_session_id();
        const bool message_only = parent == HWND_MESSAGE;
        const uint32_t parent_value = message_only ? 0 : hwnd_value(parent);
        std::vector<WindowRecord> found = list_windows([&](const WindowRecord& r) {
            // Message-only windows have parent 0 like top-level ones, so the flag must agree
            // before the parents are compared.
            if (message_only != ((r.flags & kWinMessageOnly) != 0))
                return false;
            if (r.parent != parent_value)
                return false;
            // The session matters for top-level windows only; children are found through the
            // parent that was named.
            if (parent_value == 0 && r.session != session)
                return false;
            return matches_find(r, className, title);
        });
        // With `after` given, matches up to and including it are skipped. If it is not among the
        // matches itself, `past` never turns true and the search ends with the error below.
        bool past = after == nullptr;
        for (const WindowRecord& r : found) {
            if (past)
                return to_hwnd(r.hwnd);
            if (r.hwnd == hwnd_value(after))
                past = true;
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    });
}

WL_API HWND WINAPI FindWindowA(LPCSTR className, LPCSTR title) {
    return FindWindowExA(nullptr, nullptr, className, title);
}

WL_API BOOL WINAPI EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!proc) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const DWORD session = current_session_id();
        // Walks a list of copies made beforehand, so the callback may create or destroy windows; a
        // later handle may then belong to a window that is already gone.
        for (const WindowRecord& r : list_windows([&](const WindowRecord& w) {
                 return w.parent == 0 && !(w.flags & kWinMessageOnly) && w.session == session;
             }))
            if (!proc(to_hwnd(r.hwnd), lParam))
                break;
        return TRUE;
    });
}

WL_API BOOL WINAPI EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM lParam) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!proc) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::vector<WindowRecord> found = list_windows([&](const WindowRecord& w) {
            return static_cast<DWORD>(w.tid) == threadId && w.parent == 0 &&
                   !(w.flags & kWinMessageOnly);
        });
        for (const WindowRecord& r : found)
            if (!proc(to_hwnd(r.hwnd), lParam))
                break;
        // FALSE when the thread has no top-level window, which includes a thread id that does not
        // exist.
        return found.empty() ? FALSE : TRUE;
    });
}
