// The desktop's pixels: a surface per top-level window, kept in a file of the machine root
// mapped shared (<root>/run/surfaces/<session>/<hwnd hex>) so that the composite of a session
// (screenshots, hit tests of window regions) can be read by any process of the root; window
// geometry (frames, client areas, screen positions) and the X backend's hooks.
#pragma once

#include "gdi/region.h"
#include "user/wintable.h"

#include <memory>
#include <string>
#include <vector>

namespace winlayer {

// Window flag (record flags beside wintable.h's): its class asked for double clicks.
inline constexpr uint32_t kWinDoubleClicks = 1u << 5;

inline constexpr uint32_t kSurfaceMagic = 0x46525357; // "WSRF"
inline constexpr uint32_t kMaxRegionRects = 4096;

struct SurfaceHeader {
    uint32_t magic;
    uint32_t hwnd;
    int32_t width;
    int32_t height;
    uint32_t generation; // counts the paints
    int32_t has_region;  // SetWindowRgn: the window shows only these rectangles
    uint32_t region_count;
    uint32_t reserved;
    int32_t region[kMaxRegionRects][4];
};

struct Surface {
    uint32_t hwnd = 0;
    int width = 0, height = 0;
    uint32_t* pixels = nullptr; // premultiplied ARGB, stride width * 4
    SurfaceHeader* header = nullptr;
    size_t bytes = 0;
    ~Surface();
};

// The surface of a top-level window of this process, made or resized to the window's size
// (null for a window of another process or of no size).
std::shared_ptr<Surface> window_surface(uint32_t toplevel);
void drop_surface(uint32_t toplevel);
// Sets the window region the composite applies (region in window coordinates; null: none).
void set_surface_region(uint32_t toplevel, const Region* region);
// Whether a window's region (read from its surface, any process) holds a window point; true
// for a window without one.
bool window_region_contains(uint32_t toplevel, int x, int y);

// Frame insets of a style: left, top (caption included), right, bottom.
RECT frame_insets(uint32_t style, uint32_t exstyle);
// Screen rectangle of a window (its record keeps top-level windows in screen coordinates and
// children in their parent's client coordinates).
bool screen_rect(const WindowRecord& r, RECT& out);
// Top-level ancestor of a window and the window's client origin in that ancestor's surface.
uint32_t toplevel_of(const WindowRecord& r, POINT& client_origin);
int client_width(const WindowRecord& r);
int client_height(const WindowRecord& r);

// The session's screen: visible top-level windows in z-order over the desktop colour.
struct Screen {
    int width = 0, height = 0;
    std::vector<uint32_t> argb;
};
Screen composite_screen(uint32_t session);
bool write_png(const std::string& path, const uint32_t* argb, int width, int height);
bool read_png(const std::string& path, Screen& out);
// Screens match when every channel is within `tolerance` on at least `share` of the pixels;
// `box` gets the rectangle holding every pixel that differs more.
bool screens_match(const Screen& a, const Screen& b, int tolerance, double share, RECT& box);
// winroot screenshot: the X root window in X mode, else the composite; 0 or an error code.
DWORD take_screenshot(uint32_t session, const std::string& path);

// A DC of a window of this process: its client area, or (whole) the window with its frame.
HDC window_dc(HWND hwnd, bool whole);

// Painting (paint.cpp): the queue's WM_PAINT when a window of the calling thread has a
// non-empty update region and the filter lets it through; whether one is pending; what
// DefWindowProc does for the desktop's messages (false: not one of them).
bool next_paint_message(LPMSG out, HWND filter, UINT min, UINT max);
bool paint_pending();
bool desktop_default_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l, LRESULT& result);
// A window's painting state and surface go with it.
void forget_window_desktop(uint32_t hwnd, bool toplevel);
// Shown, moved or resized: the window needs a paint.
void window_needs_paint(uint32_t hwnd);

// The X backend (x11.cpp): active when DISPLAY is set and WINLAYER_DISPLAY=x11 and the server
// answers. Shows a surface after a paint, follows placement and visibility, fakes input.
bool x11_active();
void x11_present(uint32_t toplevel);
void x11_forget(uint32_t toplevel);
bool x11_fake_mouse(int x, int y, int button, bool down, bool move_only);
bool x11_fake_key(int vk, bool down);
bool x11_screenshot(const std::string& path);

} // namespace winlayer
