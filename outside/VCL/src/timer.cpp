// TTimer over a hidden window's timer.
#include "vcl/ExtCtrls.h"

#include <map>
#include <mutex>

namespace vcl {

namespace {

// Gives each TTimer its own unseen, zero-sized window and runs the handler when WM_TIMER reaches
// it. A map under a mutex, shared by the timers, leads from window to object; the constructor
// fills it and the destructor clears it. The setters store a value, then restart the system timer
// through update().
struct Timers {
    std::mutex mu;
    std::map<HWND, TTimer*> by_window;
};
Timers& timers() {
    static auto* t = new Timers; // as long as the process's windows may call in
    return *t;
}

constexpr UINT_PTR kTimerId = 1;

} // namespace

LRESULT CALLBACK timer_window_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_TIMER && w == kTimerId) {
        TTimer* t = nullptr;
        {
            // The lock ends before the handler runs: a handler that creates another timer takes
            // this mutex again, and std::mutex is not recursive.
            std::lock_guard<std::mutex> g(timers().mu);
            auto it = timers().by_window.find(h);
            t = it == timers().by_window.end() ? nullptr : it->second;
        }
        if (t && t->enabled_ && t->on_timer_)
            t->on_timer_(t);
        return 0;
    }
    return DefWindowProcA(h, msg, w, l);
}

TTimer::TTimer(TComponent* owner) : TComponent(owner) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = timer_window_proc;
    wc.lpszClassName = "TPUtilWindow";
    // From the second timer on the class is already there, which serves as well.
    if (RegisterClassExA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS)
        window_ = CreateWindowExA(0, "TPUtilWindow", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
    if (window_) {
        std::lock_guard<std::mutex> g(timers().mu);
        timers().by_window[window_] = this;
    }
}

TTimer::~TTimer() {
    if (!window_)
        return;
    KillTimer(window_, kTimerId);
    {
        std::lock_guard<std::mutex> g(timers().mu);
        timers().by_window.erase(window_);
    }
    DestroyWindow(window_);
}

void TTimer::update() {
    if (!window_)
        return;
    // Stopped first, so a disabled timer, a zero interval or an empty handler leaves nothing
    // running.
    KillTimer(window_, kTimerId);
    if (enabled_ && interval_ && on_timer_)
        SetTimer(window_, kTimerId, interval_, nullptr);
}

void TTimer::SetEnabled(bool enabled) {
    enabled_ = enabled;
    update();
}

void TTimer::SetInterval(unsigned ms) {
    interval_ = ms;
    update();
}

void TTimer::SetOnTimer(TNotifyEvent handler) {
    on_timer_ = std::move(handler);
    update();
}

} // namespace vcl
