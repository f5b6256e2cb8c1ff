// The X backend (see display.h): one connection per process, owned by a display thread that
// turns button, key and expose events into messages on the windows' queues; an
// override-redirect X window per visible top-level window (there is no window manager),
// updated from the surface after each paint and shaped by the window region; XTest for
// SendInput; XGetImage of the root window for screenshots. When the server goes away the
// process logs it and goes on off-screen.
#include "display.h"
#include "user/scrollbar.h"
#include "gdi/gdiobj.h"
#include "advapi/identity.h"
#include "core/objects.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>

namespace winlayer {
namespace {

struct XState {
    std::mutex mu; // held by every Xlib call of the process
    Display* dpy = nullptr;
    std::atomic<bool> gone{false};
    std::map<uint32_t, Window> windows; // hwnd -> X window
    std::map<Window, uint32_t> by_x;
};

XState& xs() {
    static auto* s = new XState;
    return *s;
}

std::atomic<bool> g_logged{false};

void on_io_error(Display*, void*) {
    xs().gone = true;
    if (!g_logged.exchange(true))
        std::fprintf(stderr, "winlayer: the X server went away; going on off-screen\n");
}

// Xlib's default for a lost connection ends the process: ours notes it and returns, and the
// exit handler above returns too, so the program goes on.
int on_io_error_note(Display*) {
    xs().gone = true;
    return 0;
}

int on_error(Display*, XErrorEvent*) {
    return 0; // a window already gone: nothing to do
}

LPARAM point_param(int x, int y) {
    return static_cast<LPARAM>((static_cast<uint32_t>(y & 0xFFFF) << 16) |
                               static_cast<uint32_t>(x & 0xFFFF));
}

// An event read from the connection; a key comes with its symbol and text, looked up while the
// connection was held (Xlib reloads its keyboard map lazily, and two threads doing that at once
// lose one of the maps).
struct Event {
    XEvent e;
    KeySym sym = 0;
    char text[8] = {};
    int text_length = 0;
};

void dispatch_event(const Event& ev) {
    const XEvent& e = ev.e;
    uint32_t hwnd = 0;
    {
        std::lock_guard<std::mutex> g(xs().mu);
        auto it = xs().by_x.find(e.xany.window);
        if (it == xs().by_x.end())
            return;
        hwnd = it->second;
    }
    switch (e.type) {
    case Expose:
        if (e.xexpose.count == 0)
            x11_present(hwnd);
        break;
    case ButtonPress:
    case ButtonRelease: {
        const bool down = e.type == ButtonPress;
        UINT msg = 0;
        if (e.xbutton.button == Button1)
            msg = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
        else if (e.xbutton.button == Button3)
            msg = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
        if (!msg)
            break;
        // The capture, else the deepest window under the point takes it, as off-screen.
        POINT p{e.xbutton.x_root, e.xbutton.y_root};
        HWND target = GetCapture();
        if (!target)
            target = WindowFromPoint(p);
        if (!target)
            break;
        if (down)
            SetForegroundWindow(target);
        WindowRecord tr;
        const int bar = down && msg == WM_LBUTTONDOWN && !GetCapture() && window_info(target, tr)
                            ? scroll_bar_hit(tr, p)
                            : 0;
        if (bar) { // the window's own scroll bar
            PostMessageA(target, WM_NCLBUTTONDOWN, static_cast<WPARAM>(bar), point_param(p.x, p.y));
            break;
        }
        ScreenToClient(target, &p);
        PostMessageA(target, msg, down ? (msg == WM_LBUTTONDOWN ? MK_LBUTTON : MK_RBUTTON) : 0,
                     point_param(p.x, p.y));
        break;
    }
    case KeyPress:
    case KeyRelease: {
        HWND target = GetFocus();
        if (!target)
            target = to_hwnd(hwnd);
        const KeySym sym = ev.sym;
        int vk = 0;
        if (sym >= XK_a && sym <= XK_z)
            vk = static_cast<int>(sym - XK_a) + 'A';
        else if ((sym >= XK_A && sym <= XK_Z) || (sym >= XK_0 && sym <= XK_9) || sym == XK_space)
            vk = static_cast<int>(sym);
        else if (sym == XK_Return)
            vk = 0x0D;
        else if (sym == XK_Escape)
            vk = 0x1B;
        else if (sym == XK_Tab)
            vk = 0x09;
        else if (sym == XK_Left || sym == XK_Up || sym == XK_Right || sym == XK_Down)
            vk = 0x25 + static_cast<int>(sym - XK_Left); // VK_LEFT .. VK_DOWN
        else if (sym == XK_BackSpace)
            vk = 0x08;
        else if (sym == XK_Delete)
            vk = 0x2E;
        else if (sym == XK_Home)
            vk = 0x24;
        else if (sym == XK_End)
            vk = 0x23;
        else if (sym == XK_Shift_L || sym == XK_Shift_R)
            vk = 0x10;
        if (!vk)
            break;
        PostMessageA(target, e.type == KeyPress ? WM_KEYDOWN : WM_KEYUP, vk, 1);
        if (e.type == KeyPress && ev.text_length == 1)
            PostMessageA(target, WM_CHAR, static_cast<unsigned char>(ev.text[0]), 1);
        break;
    }
    default:
        break;
    }
}

void display_thread(Display* dpy) {
    const int fd = ConnectionNumber(dpy);
    while (!xs().gone) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) < 0)
            continue;
        std::vector<Event> events;
        {
            std::lock_guard<std::mutex> g(xs().mu);
            if (xs().gone)
                break;
            while (XPending(dpy)) {
                Event ev;
                XNextEvent(dpy, &ev.e);
                if (ev.e.type == KeyPress || ev.e.type == KeyRelease)
                    ev.text_length =
                        XLookupString(&ev.e.xkey, ev.text, sizeof ev.text - 1, &ev.sym, nullptr);
                events.push_back(ev);
            }
        }
        for (const Event& e : events)
            dispatch_event(e);
    }
}

Display* connect() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* mode = std::getenv("WINLAYER_DISPLAY");
        if (!std::getenv("DISPLAY") || !mode || std::strcmp(mode, "x11") != 0)
            return;
        XInitThreads();
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) {
            std::fprintf(stderr, "winlayer: no X server at %s; staying off-screen\n",
                         std::getenv("DISPLAY"));
            return;
        }
        XSetIOErrorHandler(on_io_error_note);
        XSetIOErrorExitHandler(dpy, on_io_error, nullptr);
        XSetErrorHandler(on_error);
        xs().dpy = dpy;
        std::thread(display_thread, dpy).detach();
    });
    return xs().gone ? nullptr : xs().dpy;
}

} // namespace

bool x11_active() {
    return connect() != nullptr;
}

void x11_present(uint32_t toplevel) {
    Display* dpy = connect();
    if (!dpy)
        return;
    WindowRecord r;
    const bool alive = window_info(to_hwnd(toplevel), r) && r.parent == 0;
    const bool shown = alive && (r.flags & kWinVisible) && !(r.flags & kWinIconic);
    std::shared_ptr<Surface> s = shown ? window_surface(toplevel) : nullptr;
    std::lock_guard<std::recursive_mutex> gdi(gdi_objects().mu); // the surface's pixels
    std::lock_guard<std::mutex> g(xs().mu);
    if (xs().gone)
        return;
    auto it = xs().windows.find(toplevel);
    if (!s) {
        if (it != xs().windows.end())
            XUnmapWindow(dpy, it->second);
        XFlush(dpy);
        return;
    }
    Window w;
    if (it == xs().windows.end()) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0;
        a.event_mask =
            ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
        w = XCreateWindow(dpy, DefaultRootWindow(dpy), r.rect[0], r.rect[1],
                          static_cast<unsigned>(s->width), static_cast<unsigned>(s->height), 0,
                          CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        xs().windows[toplevel] = w;
        xs().by_x[w] = toplevel;
        XMapRaised(dpy, w);
    } else {
        w = it->second;
        XMoveResizeWindow(dpy, w, r.rect[0], r.rect[1], static_cast<unsigned>(s->width),
                          static_cast<unsigned>(s->height));
        XMapWindow(dpy, w);
    }
    if (s->header->has_region) {
        std::vector<XRectangle> rects;
        for (uint32_t i = 0; i < s->header->region_count; ++i) {
            const int32_t* b = s->header->region[i];
            rects.push_back(XRectangle{static_cast<short>(b[0]), static_cast<short>(b[1]),
                                       static_cast<unsigned short>(b[2] - b[0]),
                                       static_cast<unsigned short>(b[3] - b[1])});
        }
        XShapeCombineRectangles(dpy, w, ShapeBounding, 0, 0, rects.data(),
                                static_cast<int>(rects.size()), ShapeSet, Unsorted);
    }
    const int screen = DefaultScreen(dpy);
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(s->pixels), static_cast<unsigned>(s->width),
                               static_cast<unsigned>(s->height), 32, s->width * 4);
    if (img) {
        XPutImage(dpy, w, DefaultGC(dpy, screen), img, 0, 0, 0, 0, static_cast<unsigned>(s->width),
                  static_cast<unsigned>(s->height));
        img->data = nullptr; // the surface's pixels are not Xlib's to free
        XDestroyImage(img);
    }
    XFlush(dpy);
}

void x11_forget(uint32_t toplevel) {
    Display* dpy = xs().gone ? nullptr : xs().dpy;
    if (!dpy)
        return;
    std::lock_guard<std::mutex> g(xs().mu);
    auto it = xs().windows.find(toplevel);
    if (it == xs().windows.end())
        return;
    XDestroyWindow(dpy, it->second);
    xs().by_x.erase(it->second);
    xs().windows.erase(it);
    XFlush(dpy);
}

bool x11_fake_mouse(int x, int y, int button, bool down, bool move_only) {
    Display* dpy = connect();
    if (!dpy)
        return false;
    std::lock_guard<std::mutex> g(xs().mu);
    if (move_only)
        XTestFakeMotionEvent(dpy, -1, x, y, 0);
    else
        XTestFakeButtonEvent(dpy, static_cast<unsigned>(button), down ? True : False, 0);
    XSync(dpy, False);
    return true;
}

bool x11_fake_key(int vk, bool down) {
    Display* dpy = connect();
    if (!dpy)
        return false;
    KeySym sym = NoSymbol;
    if (vk >= 'A' && vk <= 'Z')
        sym = XK_a + (vk - 'A');
    else if ((vk >= '0' && vk <= '9') || vk == ' ')
        sym = static_cast<KeySym>(vk);
    else if (vk == 0x0D)
        sym = XK_Return;
    else if (vk == 0x1B)
        sym = XK_Escape;
    else if (vk == 0x09)
        sym = XK_Tab;
    else if (vk == 0x10)
        sym = XK_Shift_L;
    else if (vk >= 0x25 && vk <= 0x28)
        sym = XK_Left + static_cast<KeySym>(vk - 0x25);
    else if (vk == 0x08)
        sym = XK_BackSpace;
    else if (vk == 0x2E)
        sym = XK_Delete;
    else if (vk == 0x24)
        sym = XK_Home;
    else if (vk == 0x23)
        sym = XK_End;
    if (sym == NoSymbol)
        return false;
    // Without a window manager nobody gives the X focus: the foreground window takes it, so
    // the server delivers the key to it (and the layer to its focus).
    HWND fg = GetForegroundWindow();
    WindowRecord fr;
    POINT o;
    const uint32_t fg_top = fg && window_info(fg, fr) ? toplevel_of(fr, o) : 0;
    bool shown = false;
    {
        std::lock_guard<std::mutex> g(xs().mu);
        shown = xs().windows.count(fg_top) != 0;
    }
    if (fg_top && !shown && fr.pid == current_pid())
        x11_present(fg_top); // a window that never painted has no X window yet
    std::lock_guard<std::mutex> g(xs().mu);
    if (auto it = xs().windows.find(fg_top); fg_top && it != xs().windows.end())
        XSetInputFocus(dpy, it->second, RevertToParent, CurrentTime);
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    XTestFakeKeyEvent(dpy, code, down ? True : False, 0);
    XSync(dpy, False);
    return true;
}

bool x11_screenshot(const std::string& path) {
    Display* dpy = connect();
    if (!dpy)
        return false;
    std::vector<uint32_t> argb;
    int w = 0, h = 0;
    {
        std::lock_guard<std::mutex> g(xs().mu);
        const int screen = DefaultScreen(dpy);
        w = DisplayWidth(dpy, screen);
        h = DisplayHeight(dpy, screen);
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(w),
                                static_cast<unsigned>(h), AllPlanes, ZPixmap);
        if (!img)
            return false;
        argb.resize(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                argb[size_t(y) * w + x] = 0xFF000000u | static_cast<uint32_t>(XGetPixel(img, x, y));
        XDestroyImage(img);
    }
    return write_png(path, argb.data(), w, h);
}

} // namespace winlayer
