// Surfaces of top-level windows, window geometry, window DCs, the session composite and
// screenshots (see display.h).
#include "display.h"
#include "gdi/gdidraw.h"
#include "advapi/identity.h"
#include "core/objects.h"
#include "core/root.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winlayer {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kDesktopColour = 0xFF3A6EA5u;
// Bounds each side of a surface, of the composite and of a PNG that is read, so the pixels of one
// image take at most 8192 * 8192 * 4 bytes, 256 MiB.
constexpr int kMaxSide = 8192;

std::string surface_dir() {
    return machine_root() + "/run/surfaces";
}

// The name is the handle as eight hex digits, 0x1A2 giving 000001a2. Readers in other processes
// find a surface by this name alone, so writer and reader must build it here.
std::string surface_path(uint32_t hwnd) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x", hwnd);
    return surface_dir() + "/" + name;
}

std::map<uint32_t, std::shared_ptr<Surface>>& surfaces() {
    static auto* m = new std::map<uint32_t, std::shared_ptr<Surface>>;
    return *m;
}

// The file is the header, with its full region array, followed by tightly packed rows of four-byte
// pixels. Changing SurfaceHeader moves the pixels for every process that maps the file.
size_t surface_bytes(int w, int h) {
    return sizeof(SurfaceHeader) + size_t(w) * size_t(h) * 4;
}

// Maps a surface file of another process read-only; null when it is not one of ours or its
// size does not match its header.
struct Mapped {
    void* base = nullptr;
    size_t bytes = 0;
    ~Mapped() {
        if (base)
            munmap(base, bytes);
    }
    const SurfaceHeader* header() const { return static_cast<const SurfaceHeader*>(base); }
};

// On false, m may still hold a mapping; its destructor releases it. Callers should look at the
// header after true only.
bool map_readonly(uint32_t hwnd, Mapped& m) {
    int fd = open(surface_path(hwnd).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // The size is checked before mapping because reading a header beyond the end of the file would
    // fault.
    if (fstat(fd, &st) != 0 || size_t(st.st_size) < sizeof(SurfaceHeader)) {
        close(fd);
        return false;
    }
    m.bytes = size_t(st.st_size);
    void* p = mmap(nullptr, m.bytes, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so it can be closed at once, on failure too.
    close(fd);
    if (p == MAP_FAILED)
        return false;
    // Stored before the header is judged, so that a refused file is unmapped as well.
    m.base = p;
    const SurfaceHeader* h = m.header();
    // The sides are bounded before they are multiplied, and the result must fit in the file. The
    // limit on region_count keeps later loops inside the region array.
    if (h->magic != kSurfaceMagic || h->hwnd != hwnd || h->width <= 0 || h->height <= 0 ||
        h->width > kMaxSide || h->height > kMaxSide ||
        surface_bytes(h->width, h->height) > m.bytes || h->region_count > kMaxRegionRects)
        return false;
    return true;
}

} // namespace

// Unmaps the pixels but leaves the file; drop_surface and a resize in window_surface unlink it.
// This runs when the last holder lets go, which may be a DC rather than the map.
Surface::~Surface() {
    if (header)
        munmap(header, bytes);
}

// The frame styles are tested from widest to narrowest, as one style can carry several of the
// bits. WS_CAPTION is made of two bits, hence the comparison with the whole mask: one of them
// alone is a border without a caption. A thick frame with caption gives 4, 23, 4, 4; a vertical
// scroll bar raises the right inset to 21.
RECT frame_insets(uint32_t style, uint32_t) {
    int f = 0;
    if (style & WS_THICKFRAME)
        f = 4;
    else if (style & WS_DLGFRAME)
        f = 3;
    else if (style & WS_BORDER)
        f = 1;
    const int caption = (style & WS_CAPTION) == WS_CAPTION ? 19 : 0;
    // The window's own scroll bars lie inside the frame, right and bottom.
    const int vbar = (style & WS_VSCROLL) ? 17 : 0, hbar = (style & WS_HSCROLL) ? 17 : 0;
    return RECT{f, f + caption, f + vbar, f + hbar};
}

// A window narrower than its frame has a client width of 0, not a negative one.
int client_width(const WindowRecord& r) {
    const RECT in = frame_insets(r.style, r.exstyle);
    return std::max(0, r.rect[2] - r.rect[0] - in.left - in.right);
}

int client_height(const WindowRecord& r) {
    const RECT in = frame_insets(r.style, r.exstyle);
    return std::max(0, r.rect[3] - r.rect[1] - in.top - in.bottom);
}

// Starts at the window's own client corner and, for each parent, adds the position in that
// parent's client area and the parent's insets. A frameless child at 10, 20 in a top-level window
// with insets 4 and 23 gets the origin 14, 43. The top-level window's screen position is not
// added. Returns 0 when an ancestor has no record.
uint32_t toplevel_of(const WindowRecord& r, POINT& origin) {
    RECT in = frame_insets(r.style, r.exstyle);
    origin = POINT{in.left, in.top};
    WindowRecord cur = r;
    // The depth cap ends the walk even if parent links form a loop.
    for (int depth = 0; cur.parent && depth < 64; ++depth) {
        origin.x += cur.rect[0];
        origin.y += cur.rect[1];
        WindowRecord parent;
        if (!window_info(to_hwnd(cur.parent), parent))
            return 0;
        in = frame_insets(parent.style, parent.exstyle);
        origin.x += in.left;
        origin.y += in.top;
        cur = parent;
    }
    return cur.hwnd;
}

// For a child, toplevel_of yields the client origin, so the child's own insets are taken off again
// to reach its outer corner. The result is the whole window with its frame; out is left alone on
// false.
bool screen_rect(const WindowRecord& r, RECT& out) {
    if (!r.parent) {
        out = RECT{r.rect[0], r.rect[1], r.rect[2], r.rect[3]};
        return true;
    }
    POINT origin;
    const uint32_t top = toplevel_of(r, origin);
    WindowRecord t;
    if (!top || !window_info(to_hwnd(top), t))
        return false;
    const RECT in = frame_insets(r.style, r.exstyle);
    const int x = t.rect[0] + origin.x - in.left, y = t.rect[1] + origin.y - in.top;
    out = RECT{x, y, x + r.rect[2] - r.rect[0], y + r.rect[3] - r.rect[1]};
    return true;
}

// Returns the cached surface while the size is unchanged, else makes a new file and mapping and
// replaces the map entry. The size is that of the window with its frame. Holders of the previous
// surface keep it alive through their shared_ptr, but it no longer receives what is drawn on the
// new one.
std::shared_ptr<Surface> window_surface(uint32_t toplevel) {
    WindowRecord r;
    if (!window_info(to_hwnd(toplevel), r) || r.pid != current_pid() || r.parent)
        return nullptr;
    const int w = std::clamp(r.rect[2] - r.rect[0], 0, kMaxSide);
    const int h = std::clamp(r.rect[3] - r.rect[1], 0, kMaxSide);
    if (w <= 0 || h <= 0)
        return nullptr;
    // Held to the end, so that the lookup, the change of file and the new map entry are one step
    // for other threads.
    Lock lock(gdi_objects().mu);
    auto& all = surfaces();
    auto it = all.find(toplevel);
    if (it != all.end() && it->second->width == w && it->second->height == h)
        return it->second;
    make_dirs(surface_dir());
    const std::string path = surface_path(toplevel);
    // A new size is a new file: mappings of the old one (DCs still open, the copy below) keep
    // their pages instead of faulting past a shortened file.
    if (it != all.end())
        unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    const size_t bytes = surface_bytes(w, h);
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return nullptr;
    auto s = std::make_shared<Surface>();
    s->hwnd = toplevel;
    s->width = w;
    s->height = h;
    s->bytes = bytes;
    s->header = static_cast<SurfaceHeader*>(p);
    s->pixels = reinterpret_cast<uint32_t*>(static_cast<char*>(p) + sizeof(SurfaceHeader));
    // A file just created is zero-filled by ftruncate, so a missing magic means there are no
    // earlier pixels to keep.
    const bool fresh = s->header->magic != kSurfaceMagic;
    // Rows are copied one at a time because the strides differ. Going from 200 to 300 pixels wide
    // copies 800 bytes a row, and the last 100 pixels keep the fill colour.
    if (it != all.end()) { // resized: keep what fits of the old pixels
        const Surface& old = *it->second;
        std::fill(s->pixels, s->pixels + size_t(w) * h, 0xFFD4D0C8u);
        for (int y = 0; y < std::min(h, old.height); ++y)
            std::memcpy(s->pixels + size_t(y) * w, old.pixels + size_t(y) * old.width,
                        size_t(std::min(w, old.width)) * 4);
        s->header->has_region = old.header->has_region;
        s->header->region_count = old.header->region_count;
    } else if (fresh) {
        std::fill(s->pixels, s->pixels + size_t(w) * h, 0xFFD4D0C8u);
        s->header->has_region = 0;
        s->header->region_count = 0;
    }
    s->header->width = w;
    s->header->height = h;
    s->header->hwnd = toplevel;
    // Until the magic is in place, map_readonly refuses a new file, so it is set after the sizes
    // and the pixels.
    s->header->magic = kSurfaceMagic;
    all[toplevel] = s;
    return s;
}

// The file is unlinked only if this process held the surface. DCs still open keep their mapping,
// as unlinking removes just the name. The X backend is told in either case.
void drop_surface(uint32_t toplevel) {
    Lock lock(gdi_objects().mu);
    if (surfaces().erase(toplevel))
        unlink(surface_path(toplevel).c_str());
    x11_forget(toplevel);
}

// A null region lifts the restriction, while an empty one sets has_region with a count of 0, which
// hides the window altogether. Does nothing when the window has no surface in this process.
void set_surface_region(uint32_t toplevel, const Region* region) {
    auto s = window_surface(toplevel);
    if (!s)
        return;
    Lock lock(gdi_objects().mu);
    if (!region) {
        s->header->has_region = 0;
        s->header->region_count = 0;
        return;
    }
    const auto& rects = region->rects();
    // The header has room for kMaxRegionRects rectangles; those beyond it are dropped.
    const size_t n = std::min<size_t>(rects.size(), kMaxRegionRects);
    for (size_t i = 0; i < n; ++i) {
        s->header->region[i][0] = rects[i].left;
        s->header->region[i][1] = rects[i].top;
        s->header->region[i][2] = rects[i].right;
        s->header->region[i][3] = rects[i].bottom;
    }
    s->header->region_count = static_cast<uint32_t>(n);
    s->header->has_region = 1;
}

// Works from the file, so the window may belong to another process. A surface that can't be mapped
// counts as having no region. Right and bottom edges are exclusive: a rectangle from 0 to 10 holds
// x = 9 but not x = 10.
bool window_region_contains(uint32_t toplevel, int x, int y) {
    Mapped m;
    if (!map_readonly(toplevel, m) || !m.header()->has_region)
        return true;
    const SurfaceHeader* h = m.header();
    for (uint32_t i = 0; i < h->region_count; ++i)
        if (x >= h->region[i][0] && x < h->region[i][2] && y >= h->region[i][1] &&
            y < h->region[i][3])
            return true;
    return false;
}

// To be called after drawing on a DC: the counter in the shared header advances, and the dirty
// mark makes ReleaseDC present the surface. Screen DCs have no surface and are passed over.
void surface_touched(const GdiObject& dc) {
    if (!dc.surface)
        return;
    dc.surface->header->generation++;
    dc.dirty = true;
}

// Paints from back to front into one buffer, each window covering what lies below it. It reads the
// surface files, so windows of other processes are included.
Screen composite_screen(uint32_t session) {
    Screen s;
    s.width = std::clamp(GetSystemMetrics(SM_CXSCREEN), 1, kMaxSide);
    s.height = std::clamp(GetSystemMetrics(SM_CYSCREEN), 1, kMaxSide);
    s.argb.assign(size_t(s.width) * s.height, kDesktopColour);
    std::vector<WindowRecord> wins = list_windows([&](const WindowRecord& r) {
        return r.parent == 0 && r.session == session && (r.flags & kWinVisible) &&
               !(r.flags & kWinMessageOnly) && !(r.flags & kWinIconic);
    });
    // Bottom first: the topmost band over the rest, each band by z-order.
    std::sort(wins.begin(), wins.end(), [](const WindowRecord& a, const WindowRecord& b) {
        // When just one of the two is topmost, the other sorts first and is painted earlier.
        // Within a band a higher zorder is painted later and so ends up in front.
        const bool ta = a.exstyle & WS_EX_TOPMOST, tb = b.exstyle & WS_EX_TOPMOST;
        if (ta != tb)
            return tb;
        return a.zorder < b.zorder;
    });
    for (const WindowRecord& w : wins) {
        Mapped m;
        // A window whose surface is absent or refused leaves whatever is beneath it visible.
        if (!map_readonly(w.hwnd, m))
            continue;
        const SurfaceHeader* h = m.header();
        const auto* px = reinterpret_cast<const uint32_t*>(static_cast<const char*>(m.base) +
                                                           sizeof(SurfaceHeader));
        // Starting from the surface's bounds and intersecting the window region with them keeps
        // the pixel index inside the surface, even where region rectangles reach beyond it.
        Region shown = Region::rect(0, 0, h->width, h->height);
        if (h->has_region) {
            Region reg;
            for (uint32_t i = 0; i < h->region_count; ++i)
                reg = Region::combine(reg,
                                      Region::rect(h->region[i][0], h->region[i][1],
                                                   h->region[i][2], h->region[i][3]),
                                      RGN_OR);
            shown = Region::combine(shown, reg, RGN_AND);
        }
        for (const RECT& b : shown.rects())
            for (int y = b.top; y < b.bottom; ++y) {
                const int sy = w.rect[1] + y;
                if (sy < 0 || sy >= s.height)
                    continue;
                for (int x = b.left; x < b.right; ++x) {
                    const int sx = w.rect[0] + x;
                    // Windows may hang over the screen's edge: at left -10, column 15 lands on
                    // screen column 5 and columns 0 to 9 are skipped. Alpha is forced to opaque,
                    // so pixels replace those below without blending.
                    if (sx >= 0 && sx < s.width)
                        s.argb[size_t(sy) * s.width + sx] =
                            px[size_t(y) * h->width + x] | 0xFF000000u;
                }
            }
    }
    return s;
}

// Writes beside the target and renames at the end, so readers of path see the old file or the new
// one, not one half written. Alpha is dropped, and rows are taken as tightly packed.
bool write_png(const std::string& path, const uint32_t* argb, int width, int height) {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so a failure in a later png call also
    // ends in this cleanup, which removes the temporary file.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        unlink(tmp.c_str());
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t v = argb[size_t(y) * width + x];
            row[size_t(x) * 3] = static_cast<png_byte>(v >> 16);
            row[size_t(x) * 3 + 1] = static_cast<png_byte>(v >> 8);
            row[size_t(x) * 3 + 2] = static_cast<png_byte>(v);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fflush(f);
    // The data is flushed to disk before the rename, so that the final name does not get there
    // ahead of its contents.
    fsync(fileno(f));
    std::fclose(f);
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool read_png(const std::string& path, Screen& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    // So far just the PNG's header has been read; checking the sides now keeps a huge image from
    // causing a huge allocation.
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide ||
        image.height > kMaxSide) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_BGRA; // native ARGB words on a little-endian host
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.argb.assign(size_t(out.width) * out.height, 0);
    // A row stride of 0 means tightly packed rows, matching how argb is indexed. On failure out
    // already has the new size, so its pixels should not be used.
    const bool ok = png_image_finish_read(&image, nullptr, out.argb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

// Compares red, green and blue, not alpha. The box is half-open and is filled even when the
// screens match within share; it stays empty when no pixel differs or when the sizes are unequal.
bool screens_match(const Screen& a, const Screen& b, int tolerance, double share, RECT& box) {
    box = RECT{0, 0, 0, 0};
    if (a.width != b.width || a.height != b.height)
        return false;
    size_t off = 0;
    bool any = false;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const uint32_t p = a.argb[size_t(y) * a.width + x], q = b.argb[size_t(y) * a.width + x];
            bool differs = false;
            for (int shift : {0, 8, 16})
                differs = differs ||
                          std::abs(int((p >> shift) & 0xFF) - int((q >> shift) & 0xFF)) > tolerance;
            if (!differs)
                continue;
            ++off;
            // The first differing pixel starts the box; taking minimums from the initial zeros
            // would pin it to the top left corner.
            if (!any)
                box = RECT{x, y, x + 1, y + 1};
            any = true;
            box.left = std::min<LONG>(box.left, x);
            box.top = std::min<LONG>(box.top, y);
            box.right = std::max<LONG>(box.right, x + 1);
            box.bottom = std::max<LONG>(box.bottom, y + 1);
        }
    // With share 0.75 and 400 pixels, up to 100 may differ.
    return double(off) <= (1.0 - share) * double(a.argb.size());
}

DWORD take_screenshot(uint32_t session, const std::string& path) {
    // In X mode the picture comes from the server and session plays no part.
    if (x11_active())
        return x11_screenshot(path) ? 0 : ERROR_GEN_FAILURE;
    Screen s = composite_screen(session);
    return write_png(path, s.argb.data(), s.width, s.height) ? 0 : ERROR_WRITE_FAULT;
}

// A DC on the window's part of its top-level surface: the client area, or the whole window.
HDC window_dc(HWND hwnd, bool whole) {
    WindowRecord r;
    if (!window_info(hwnd, r))
        return nullptr;
    // An unknown window gives a null DC, but one of another process throws, which passes through
    // the gdi_run wrapper of GetDC and GetWindowDC.
    if (r.pid != current_pid())
        throw GdiFail{ERROR_ACCESS_DENIED};
    POINT origin;
    const uint32_t top = toplevel_of(r, origin);
    auto surface = top ? window_surface(top) : nullptr;
    auto dc = std::make_unique<GdiObject>();
    dc->window = r.hwnd;
    if (surface) {
        // The area is in surface coordinates. As origin is the client corner, the whole window
        // begins one set of insets before it. A top-level window of 200 by 100 with insets 4, 23,
        // 4, 4 has the whole area 0, 0, 200, 100 and the client area 4, 23, 196, 96.
        const RECT in = frame_insets(r.style, r.exstyle);
        if (whole)
            dc->area = RECT{origin.x - in.left, origin.y - in.top,
                            origin.x - in.left + (r.rect[2] - r.rect[0]),
                            origin.y - in.top + (r.rect[3] - r.rect[1])};
        else
            dc->area =
                RECT{origin.x, origin.y, origin.x + client_width(r), origin.y + client_height(r)};
        // The DC shares ownership, so its pixels stay mapped if the window is resized or destroyed
        // meanwhile.
        dc->surface = surface;
    } else {
        dc->screen = true; // nothing to draw on: a window of no size
    }
    Lock lock(gdi_objects().mu);
    return reinterpret_cast<HDC>(make_dc_locked(std::move(dc)));
}

} // namespace winlayer

using namespace winlayer;

// A null window gives a screen DC, which has no surface behind it.
WL_API HDC WINAPI GetDC(HWND window) {
    return gdi_run<HDC>(nullptr, [&]() -> HDC {
        if (window)
            return window_dc(window, false);
        auto dc = std::make_unique<GdiObject>();
        dc->screen = true;
        Lock lock(gdi_objects().mu);
        return reinterpret_cast<HDC>(make_dc_locked(std::move(dc)));
    });
}

WL_API HDC WINAPI GetWindowDC(HWND window) {
    return gdi_run<HDC>(nullptr, [&]() -> HDC {
        if (!window)
            return GetDC(nullptr);
        return window_dc(window, true);
    });
}

// The window argument is ignored; the DC itself knows its surface. The handle to present is noted
// while the DC still exists, since DeleteDC comes before the present.
WL_API int WINAPI ReleaseDC(HWND, HDC dc) {
    uint32_t shown = 0;
    {
        Lock lock(gdi_objects().mu);
        if (GdiObject* d = gdi_lookup(dc, {GdiKind::Dc}))
            if (d->dirty && d->surface)
                shown = d->surface->hwnd;
    }
    if (!DeleteDC(dc))
        return 0;
    // Runs after the block above has given up its lock, and only for a DC that was drawn on.
    if (shown && x11_active())
        x11_present(shown); // the X window shows the surface after each paint
    return 1;
}
