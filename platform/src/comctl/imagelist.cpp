// comctl32's image lists (see platform/win32/commctrl.h): each image is an icon object of the
// process's drawing table, made from the bitmap's pixels with the mask turned into
// transparency, so that drawing is DrawIconEx's.
#include "gdi/dib.h"
#include "gdi/gdiobj.h"

#include "platform/win32.h"
#include "platform/win32/commctrl.h"

#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace winlayer {
namespace {

// Keeps lists of equally sized icons and hands out the list's address as its handle. A handle is
// valid while its address is in the shared live set, whose mutex also guards the contents of the
// lists. Adding cuts a bitmap strip into images, clears the masked pixels and stores each piece as
// an icon in the drawing table; drawing and extraction look the icon up by index. The list owns
// its icons and destroys them when they are replaced or removed, or when the list goes.
struct ImageList {
    int cx = 0, cy = 0;
    bool masked = false;
    std::vector<HICON> images;
};

struct Lists {
    std::mutex mu;
    std::set<ImageList*> live;
};
Lists& lists() {
    // Allocated once and not freed, so it stays usable while the process shuts down.
    static auto* l = new Lists;
    return *l;
}

// The caller must hold lists().mu. The address is compared with the set and not dereferenced, so a
// stale or made-up handle simply yields null.
ImageList* find(HIMAGELIST h) {
    auto* l = reinterpret_cast<ImageList*>(h);
    return lists().live.count(l) ? l : nullptr;
}

// The pixels of a bitmap or icon of the drawing table (empty when it is not one).
Pixels pixels_of(HGDIOBJ object, std::initializer_list<GdiKind> kinds) {
    // The pixels are copied under the drawing table's lock, so callers can use them after it is
    // released. Where both locks are needed, lists().mu is taken first; keep that order to avoid a
    // deadlock.
    std::lock_guard<std::recursive_mutex> lock(gdi_objects().mu);
    GdiObject* o = gdi_lookup(object, kinds);
    return o ? o->pixels : Pixels{};
}

HICON make_icon(Pixels p) {
    auto obj = std::make_unique<GdiObject>();
    obj->kind = GdiKind::Icon;
    obj->pixels = std::move(p);
    return static_cast<HICON>(gdi_add(std::move(obj)));
}

// Image `n` of a strip, cut to the list's size; `transparent(x, y, pixel)` clears a pixel.
template <class F> Pixels cut(const Pixels& strip, int n, int cx, int cy, F&& transparent) {
    Pixels out;
    out.width = cx;
    out.height = cy;
    // Starts fully transparent, so places beyond the strip's right or bottom edge stay clear.
    out.argb.assign(size_t(cx) * cy, 0);
    for (int y = 0; y < cy && y < strip.height; ++y)
        for (int x = 0; x < cx; ++x) {
            // The column in the strip: image 2 of a 16-pixel list reads its x = 3 from column 35.
            const int sx = n * cx + x;
            if (sx >= strip.width)
                break;
            const uint32_t px = strip.argb[size_t(y) * strip.width + sx];
            // Kept pixels become fully opaque whatever alpha the bitmap had; cleared ones are 0.
            // The test gets the strip column sx, not x, because a mask is laid out like the whole
            // strip.
            out.argb[size_t(y) * cx + x] = transparent(sx, y, px) ? 0 : (px | 0xFF000000u);
        }
    return out;
}

template <class F> int add_strip(HIMAGELIST h, HBITMAP image, F&& transparent) {
    // Held to the end, so the new images sit together, counting up from the returned index.
    std::lock_guard<std::mutex> g(lists().mu);
    ImageList* l = find(h);
    if (!l) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    const Pixels strip = pixels_of(image, {GdiKind::Bitmap});
    // Something that is not a bitmap has empty pixels, so its width of 0 fails here as well.
    if (strip.width < l->cx || strip.height <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const int first = static_cast<int>(l->images.size());
    // A partial image at the right end is dropped: a strip 70 wide with 16-pixel images gives 4
    // and ignores 6 columns.
    for (int n = 0; n < strip.width / l->cx; ++n)
        if (HICON icon = make_icon(cut(strip, n, l->cx, l->cy, transparent)))
            l->images.push_back(icon);
    return first;
}

// Drops the alpha byte, so colours compare equal whatever their alpha.
uint32_t rgb(uint32_t argb) {
    return argb & 0xFFFFFF;
}

} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API HIMAGELIST WINAPI ImageList_Create(int cx, int cy, UINT flags, int, int) {
    try {
        // Positive sizes keep the later divisions by cx and cy valid, and the upper limit bounds
        // the pixel buffers.
        if (cx <= 0 || cy <= 0 || cx > kMaxImageSide || cy > kMaxImageSide) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto l = std::make_unique<ImageList>();
        l->cx = cx;
        l->cy = cy;
        l->masked = flags & ILC_MASK;
        std::lock_guard<std::mutex> g(lists().mu);
        // Inserted before release(), so that if the insertion throws, the unique_ptr still frees
        // the list.
        lists().live.insert(l.get());
        return reinterpret_cast<HIMAGELIST>(l.release());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

WL_API BOOL WINAPI ImageList_Destroy(HIMAGELIST h) {
    std::unique_ptr<ImageList> l;
    {
        std::lock_guard<std::mutex> g(lists().mu);
        ImageList* found = find(h);
        if (!found) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Once out of the set the list can no longer be found by other threads, so its icons can
        // be destroyed after the lock is dropped.
        lists().live.erase(found);
        l.reset(found);
    }
    for (HICON icon : l->images)
        DestroyIcon(icon);
    return TRUE;
}

WL_API int WINAPI ImageList_Add(HIMAGELIST h, HBITMAP image, HBITMAP mask) {
    try {
        bool masked = false;
        {
            // This lock must end before add_strip, which takes the same non-recursive mutex. A bad
            // handle just gives false here, and add_strip reports it.
            std::lock_guard<std::mutex> g(lists().mu);
            masked = find(h) && find(h)->masked && mask;
        }
        const Pixels m = masked ? pixels_of(mask, {GdiKind::Bitmap}) : Pixels{};
        return add_strip(h, image, [&](int x, int y, uint32_t) {
            // A white mask pixel leaves the place transparent.
            return masked && x < m.width && y < m.height &&
                   rgb(m.argb[size_t(y) * m.width + x]) == 0xFFFFFFu;
        });
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
}

WL_API int WINAPI ImageList_AddMasked(HIMAGELIST h, HBITMAP image, COLORREF mask) {
    try {
        bool masked = false;
        {
            std::lock_guard<std::mutex> g(lists().mu);
            masked = find(h) && find(h)->masked;
        }
        // A COLORREF has red in the low byte, the pixels have blue there, so the bytes are
        // swapped: RGB(255, 0, 128) is 0x8000FF and becomes the key 0xFF0080.
        const uint32_t key =
            (uint32_t(GetRValue(mask)) << 16) | (uint32_t(GetGValue(mask)) << 8) | GetBValue(mask);
        // A list created without ILC_MASK ignores the key colour and keeps each pixel opaque.
        return add_strip(h, image, [&](int, int, uint32_t px) { return masked && rgb(px) == key; });
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
}

WL_API int WINAPI ImageList_ReplaceIcon(HIMAGELIST h, int index, HICON icon) {
    try {
        std::lock_guard<std::mutex> g(lists().mu);
        ImageList* l = find(h);
        // Index -1 is let through and means append.
        if (!l || index < -1 || index >= static_cast<int>(l->images.size())) {
            SetLastError(l ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
            return -1;
        }
        const Pixels src = pixels_of(icon, {GdiKind::Icon, GdiKind::Cursor});
        if (src.width <= 0 || src.height <= 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return -1;
        }
        Pixels p; // the icon scaled to the list's size, nearest pixel
        p.width = l->cx;
        p.height = l->cy;
        p.argb.resize(size_t(l->cx) * l->cy);
        // Shrinking 32 pixels to 16 takes x = 5 from column 5 * 32 / 16 = 10. The source's alpha
        // is copied along, so transparent parts stay so.
        for (int y = 0; y < l->cy; ++y)
            for (int x = 0; x < l->cx; ++x)
                p.argb[size_t(y) * l->cx + x] =
                    src.argb[size_t(y * src.height / l->cy) * src.width +
                             size_t(x * src.width / l->cx)];
        // Made before the old icon is destroyed, so a failure leaves the list as it was.
        HICON made = make_icon(std::move(p));
        if (!made)
            return -1;
        if (index == -1) {
            l->images.push_back(made);
            return static_cast<int>(l->images.size()) - 1;
        }
        DestroyIcon(l->images[size_t(index)]);
        l->images[size_t(index)] = made;
        return index;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
}

WL_API BOOL WINAPI ImageList_Draw(HIMAGELIST h, int index, HDC dc, int x, int y, UINT) {
    HICON icon = nullptr;
    {
        std::lock_guard<std::mutex> g(lists().mu);
        ImageList* l = find(h);
        if (!l || index < 0 || index >= static_cast<int>(l->images.size())) {
            SetLastError(l ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
            return FALSE;
        }
        icon = l->images[size_t(index)];
    }
    // Drawn after the lock is released. Width and height 0 without DI_DEFAULTSIZE mean the icon's
    // own size, which is the list's.
    return DrawIconEx(dc, x, y, icon, 0, 0, 0, nullptr, 0);
}

WL_API int WINAPI ImageList_GetImageCount(HIMAGELIST h) {
    std::lock_guard<std::mutex> g(lists().mu);
    ImageList* l = find(h);
    // An empty list and an invalid handle both give 0, and no last error is set here.
    return l ? static_cast<int>(l->images.size()) : 0;
}

WL_API BOOL WINAPI ImageList_GetIconSize(HIMAGELIST h, int* cx, int* cy) {
    std::lock_guard<std::mutex> g(lists().mu);
    ImageList* l = find(h);
    if (!l || !cx || !cy)
        return FALSE;
    *cx = l->cx;
    *cy = l->cy;
    return TRUE;
}

WL_API BOOL WINAPI ImageList_Remove(HIMAGELIST h, int index) {
    std::vector<HICON> gone;
    {
        std::lock_guard<std::mutex> g(lists().mu);
        ImageList* l = find(h);
        if (!l || index < -1 || index >= static_cast<int>(l->images.size())) {
            SetLastError(l ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Index -1 empties the list. Removing a single image moves the later ones down by one, so
        // indexes the caller kept for them change.
        if (index == -1) {
            gone.swap(l->images);
        } else {
            gone.push_back(l->images[size_t(index)]);
            l->images.erase(l->images.begin() + index);
        }
    }
    // Destroyed outside the lock; these icons can no longer be reached through the list.
    for (HICON icon : gone)
        DestroyIcon(icon);
    return TRUE;
}

WL_API HICON WINAPI ImageList_GetIcon(HIMAGELIST h, int index, UINT) {
    try {
        HICON icon = nullptr;
        {
            std::lock_guard<std::mutex> g(lists().mu);
            ImageList* l = find(h);
            if (!l || index < 0 || index >= static_cast<int>(l->images.size())) {
                SetLastError(l ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
                return nullptr;
            }
            icon = l->images[size_t(index)];
        }
        // Returns a new icon with copied pixels, so the caller owns it and it outlives the list.
        return make_icon(pixels_of(icon, {GdiKind::Icon}));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}
