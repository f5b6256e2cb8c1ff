// Icons, cursors and bitmaps loaded from resources and files, and the pixel objects of the
// drawing interface: bitmaps, palettes and memory device contexts.
#include "dib.h"
#include "paths.h"
#include "resource_tree.h"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

namespace winlayer {
namespace {

// Keeps icons, cursors, bitmaps, palettes and device contexts in one table under one mutex, and
// hands out their addresses as handles. Loaders find a resource or read a file, decode it to
// 32-bit pixels, scale where asked and add the result; entry points that take a handle look it up
// under the lock before touching the object. Helpers signal failure by throwing, and run turns
// that into a last-error code and a failure value. DCs point at their bitmap and palette without
// owning them, so DeleteObject refuses whatever is still selected.
enum class ObjKind { Icon, Cursor, Bitmap, Palette, Dc };

// One struct serves every kind, and kind tells which members mean something. The pointers refer to
// other entries of the table and own nothing.
struct GdiObject {
    ObjKind kind;
    Pixels pixels;                     // icons, cursors, bitmaps
    std::vector<PALETTEENTRY> palette; // palettes
    GdiObject* bitmap = nullptr;       // DCs: the selected bitmap
    GdiObject* selected_palette = nullptr;
    // Set by GetDC. Such a DC has no bitmap, SelectObject refuses it, and BitBlt to or from it
    // reports success without drawing.
    bool screen = false;
    // Kept by SelectObject and DeleteDC and read by DeleteObject. The stock bitmap is left out of
    // the count.
    int selections = 0; // bitmaps: DCs holding it
};

// The process's table of drawing objects: handles are the objects' addresses, checked here.
struct Objects {
    // Not recursive: lookup expects the caller to hold it, while add takes it itself and must not
    // be called with it held.
    std::mutex mu;
    std::map<void*, std::unique_ptr<GdiObject>> live;
    GdiObject* stock_bitmap = nullptr; // the 1x1 bitmap a new DC holds
};

Objects& objects() {
    // Allocated once and not destroyed at exit, so the table stays usable for code that runs
    // during shutdown.
    static Objects* o = [] {
        auto* t = new Objects;
        auto stock = std::make_unique<GdiObject>();
        stock->kind = ObjKind::Bitmap;
        stock->pixels.width = stock->pixels.height = 1;
        stock->pixels.argb = {0xFF000000u};
        t->stock_bitmap = stock.get();
        // std::move is just a cast here, so stock.get() still yields the address whichever
        // argument is evaluated first.
        t->live.emplace(stock.get(), std::move(stock));
        return t;
    }();
    return *o;
}

// Compares the handle with the table's keys and does not dereference it, so a stale or made-up
// value yields null. A live object of a kind not listed yields null as well.
GdiObject* lookup(void* handle, std::initializer_list<ObjKind> kinds) {
    auto it = objects().live.find(handle);
    if (it == objects().live.end())
        return nullptr;
    for (ObjKind k : kinds)
        if (it->second->kind == k)
            return it->second.get();
    return nullptr;
}

void* add(std::unique_ptr<GdiObject> obj) {
    std::lock_guard<std::mutex> lock(objects().mu);
    // Read before the move, which leaves obj empty.
    void* h = obj.get();
    objects().live.emplace(h, std::move(obj));
    return h;
}

void* add_pixels(ObjKind kind, Pixels pixels) {
    auto obj = std::make_unique<GdiObject>();
    obj->kind = kind;
    obj->pixels = std::move(pixels);
    return add(std::move(obj));
}

// Thrown by the helpers and caught in run, which passes the code to SetLastError.
struct Fail {
    DWORD code;
};

// The boundary between the throwing helpers and the C interface: being noexcept, it must catch
// everything, so the last handler gives unknown exceptions a general code.
template <class T, class F> T run(T fail, F&& body) noexcept {
    try {
        return body();
    } catch (const Fail& f) {
        SetLastError(f.code);
    } catch (const ResFailure& f) {
        SetLastError(f.code);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return fail;
}

// A built-in system icon or cursor: a plain 32x32 image.
Pixels system_image(uint16_t id) {
    Pixels p;
    p.width = p.height = 32;
    // Gives different ids different opaque colours, taken from the low 24 bits of the product: id
    // 1 becomes 0xFF3779B1.
    const uint32_t colour = 0xFF000000u | (id * 2654435761u & 0xFFFFFF);
    p.argb.assign(32 * 32, colour);
    return p;
}

ByteView bytes_of(const ResEntry& e) {
    return ByteView(e.data, e.size);
}

// An icon or cursor from a module's group resource.
Pixels load_group(HMODULE module, const ResId& name, bool cursor, int cx, int cy) {
    // The lookup has two steps: the group lists the images with their sizes, and the chosen
    // entry's id names the resource holding the pixels. The tree is kept in a local because the
    // entries are references into it.
    auto tree = module_resources(module);
    const ResEntry& group = res_find(*tree, res_id_number(cursor ? 12 : 14), name);
    auto entries = parse_icon_dir(bytes_of(group), false);
    if (!entries)
        throw Fail{ERROR_INVALID_DATA};
    // A size of 0 means 32 for the choice, but at the end it means the chosen image's own size.
    // With cx = cy = 0 a 48x48 image picked here stays 48x48.
    const IconEntry* pick = choose_icon(*entries, cx ? cx : 32, cy ? cy : 32);
    const ResEntry& image = res_find(*tree, res_id_number(cursor ? 1 : 3), res_id_number(pick->id));
    ByteView data = bytes_of(image);
    int hx = 0, hy = 0;
    if (cursor) { // a cursor image starts with its hotspot
        uint16_t x, y;
        // Reads the two hotspot words, then narrows data to the image behind them. Both reads come
        // before size() - 4 in the chain, so the subtraction is not reached if either fails.
        if (!data.u16(0, x) || !data.u16(2, y) || !data.sub(4, data.size() - 4, data))
            throw Fail{ERROR_INVALID_DATA};
        hx = x;
        hy = y;
    }
    auto px = decode_icon_image(data);
    if (!px)
        throw Fail{ERROR_INVALID_DATA};
    // Set on the decoded image before scaling, so that scale_pixels is handed the hotspot along
    // with the pixels.
    px->hotspot_x = hx;
    px->hotspot_y = hy;
    return scale_pixels(*px, cx ? cx : px->width, cy ? cy : px->height);
}

std::vector<uint8_t> read_file(LPCSTR name) {
    std::string host;
    if (!name || !host_path_a(name, host))
        throw Fail{ERROR_FILE_NOT_FOUND};
    std::ifstream in(host, std::ios::binary);
    if (!in)
        throw Fail{ERROR_FILE_NOT_FOUND};
    std::vector<uint8_t> data;
    char buf[65536];
    // The last, short read fails but still delivers bytes, which the gcount test picks up; the
    // following read delivers none and ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.insert(data.end(), buf, buf + in.gcount());
        // Checked per chunk, so a huge file is dropped at most 64 KiB past the limit and not read
        // to its end.
        if (data.size() > kMaxResourceBytes)
            throw Fail{ERROR_INVALID_DATA};
    }
    return data;
}

// A .bmp file: the bits start at bfOffBits.
Pixels bmp_file(const std::vector<uint8_t>& file) {
    const ByteView v(file.data(), file.size());
    uint16_t magic;
    uint32_t offset;
    ByteView info, bits;
    // The info view starts behind the 14-byte file header and the bits at their stored offset,
    // which must leave room for a 40-byte info header. The min calls keep the size subtractions
    // from wrapping when the file is shorter than either start.
    if (!v.u16(0, magic) || magic != 0x4D42 || !v.u32(10, offset) ||
        !v.sub(14, file.size() - std::min<size_t>(14, file.size()), info) || offset < 14 + 40 ||
        !v.sub(offset, file.size() - std::min<size_t>(offset, file.size()), bits))
        throw Fail{ERROR_INVALID_DATA};
    auto px = decode_dib(info, bits, false);
    if (!px)
        throw Fail{ERROR_INVALID_DATA};
    return *px;
}

Pixels icon_file(const std::vector<uint8_t>& file, int cx, int cy) {
    const ByteView v(file.data(), file.size());
    auto entries = parse_icon_dir(v, true);
    if (!entries)
        throw Fail{ERROR_INVALID_DATA};
    const IconEntry* pick = choose_icon(*entries, cx ? cx : 32, cy ? cy : 32);
    ByteView data;
    v.sub(pick->offset, pick->size, data);
    auto px = decode_icon_image(data);
    if (!px)
        throw Fail{ERROR_INVALID_DATA};
    // In a file the hotspot comes from the directory entry, unlike a cursor resource, where
    // load_group reads it from the image data.
    px->hotspot_x = pick->hotspot_x;
    px->hotspot_y = pick->hotspot_y;
    return scale_pixels(*px, cx ? cx : px->width, cy ? cy : px->height);
}

Pixels resource_bitmap(HMODULE module, const ResId& name) {
    auto tree = module_resources(module);
    const ResEntry& e = res_find(*tree, res_id_number(2), name);
    // A bitmap resource has no file header and so no stored offset to the bits; the whole block
    // goes in as the info part with an empty view for the bits.
    auto px = decode_dib(bytes_of(e), ByteView(), false);
    if (!px)
        throw Fail{ERROR_INVALID_DATA};
    return *px;
}

COLORREF to_colorref(uint32_t argb) {
    uint32_t a = argb >> 24, r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    // Undoes premultiplied alpha, since a COLORREF has no alpha: red 64 at alpha 128 becomes 64 *
    // 255 / 128 = 127. Alpha 0 is skipped to avoid dividing by zero, and 255 would change nothing.
    if (a && a != 255) {
        r = r * 255 / a;
        g = g * 255 / a;
        b = b * 255 / a;
    }
    return RGB(r, g, b);
}

} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API BOOL WINAPI WlGetImagePixels(HANDLE image, WL_PIXELS* out) {
    std::lock_guard<std::mutex> lock(objects().mu);
    GdiObject* o = lookup(image, {ObjKind::Icon, ObjKind::Cursor, ObjKind::Bitmap});
    if (!o || !out) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    out->width = o->pixels.width;
    out->height = o->pixels.height;
    out->stride = o->pixels.width * 4;
    // Points into the object's own storage, not at a copy. It holds until the image is destroyed,
    // and the lock no longer covers it after the return.
    out->pixels = o->pixels.argb.data();
    out->hotspot_x = o->pixels.hotspot_x;
    out->hotspot_y = o->pixels.hotspot_y;
    return TRUE;
}

WL_API HICON WINAPI LoadIconA(HINSTANCE module, LPCSTR name) {
    return run<HICON>(nullptr, [&] {
        // Without a module a numeric name means a built-in image. Every call adds a new object, so
        // each handle needs its own DestroyIcon.
        if (!module && IS_INTRESOURCE(name))
            return static_cast<HICON>(
                add_pixels(ObjKind::Icon,
                           system_image(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name)))));
        return static_cast<HICON>(
            add_pixels(ObjKind::Icon, load_group(module, res_id_from(name), false, 32, 32)));
    });
}

WL_API HCURSOR WINAPI LoadCursorA(HINSTANCE module, LPCSTR name) {
    return run<HCURSOR>(nullptr, [&] {
        if (!module && IS_INTRESOURCE(name))
            return static_cast<HCURSOR>(
                add_pixels(ObjKind::Cursor,
                           system_image(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name)))));
        return static_cast<HCURSOR>(
            add_pixels(ObjKind::Cursor, load_group(module, res_id_from(name), true, 32, 32)));
    });
}

WL_API HBITMAP WINAPI LoadBitmapA(HINSTANCE module, LPCSTR name) {
    return run<HBITMAP>(nullptr, [&] {
        return static_cast<HBITMAP>(
            add_pixels(ObjKind::Bitmap, resource_bitmap(module, res_id_from(name))));
    });
}

WL_API HANDLE WINAPI LoadImageA(HINSTANCE module, LPCSTR name, UINT type, int cx, int cy,
                                UINT flags) {
    return run<HANDLE>(nullptr, [&]() -> HANDLE {
        // The side limit is checked before any decoding or scaling. A null name fails here, and so
        // does the numeric id 0, which looks the same.
        if (!name || cx < 0 || cy < 0 || cx > kMaxImageSide || cy > kMaxImageSide)
            throw Fail{ERROR_INVALID_PARAMETER};
        // Fills in only the sides given as 0. Bitmaps are left out and keep their stored size for
        // such a side.
        if ((flags & LR_DEFAULTSIZE) && type != IMAGE_BITMAP) {
            cx = cx ? cx : 32;
            cy = cy ? cy : 32;
        }
        if (flags & LR_LOADFROMFILE) {
            const std::vector<uint8_t> file = read_file(name);
            if (type == IMAGE_BITMAP)
                return add_pixels(ObjKind::Bitmap, bmp_file(file));
            return add_pixels(type == IMAGE_CURSOR ? ObjKind::Cursor : ObjKind::Icon,
                              icon_file(file, cx, cy));
        }
        if (!module && IS_INTRESOURCE(name) && type != IMAGE_BITMAP) {
            Pixels p = system_image(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name)));
            return add_pixels(type == IMAGE_CURSOR ? ObjKind::Cursor : ObjKind::Icon,
                              scale_pixels(p, cx ? cx : 32, cy ? cy : 32));
        }
        switch (type) {
        case IMAGE_BITMAP: {
            Pixels p = resource_bitmap(module, res_id_from(name));
            // Each side is decided on its own: cx = 16 and cy = 0 turn a 48x48 bitmap into 16x48.
            return add_pixels(ObjKind::Bitmap,
                              scale_pixels(p, cx ? cx : p.width, cy ? cy : p.height));
        }
        case IMAGE_ICON:
        case IMAGE_CURSOR:
            return add_pixels(type == IMAGE_CURSOR ? ObjKind::Cursor : ObjKind::Icon,
                              load_group(module, res_id_from(name), type == IMAGE_CURSOR, cx, cy));
        default:
            throw Fail{ERROR_INVALID_PARAMETER};
        }
    });
}

WL_API HICON WINAPI ExtractIconA(HINSTANCE, LPCSTR file, UINT index) {
    return run<HICON>(nullptr, [&]() -> HICON {
        // Loaded as data, so none of the module's code runs.
        HMODULE m = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (!m)
            throw Fail{GetLastError()};
        // Frees the module on every way out, exceptions included. It is declared before tree, so
        // the tree is let go first and the module after it.
        struct Release {
            HMODULE m;
            ~Release() { FreeLibrary(m); }
        } release{m};
        std::shared_ptr<const ResTree> tree;
        try {
            tree = module_resources(m);
        } catch (const ResFailure&) {
            return nullptr;
        }
        // The groups in resource order, each name once.
        std::vector<ResId> groups;
        for (const ResEntry& e : tree->entries)
            if (e.type.numeric && e.type.number == 14) {
                // The same name can appear once per language; counting it again would shift the
                // indexes behind it.
                bool seen = false;
                for (const ResId& g : groups)
                    seen = seen || g == e.name;
                if (!seen)
                    groups.push_back(e.name);
            }
        // Reads the unsigned index as signed, so 0xFFFFFFFF becomes -1, which asks for the number
        // of groups. That number comes back in place of a handle and must not be passed to
        // DestroyIcon.
        const int n = static_cast<int>(index);
        if (n == -1)
            return reinterpret_cast<HICON>(static_cast<uintptr_t>(groups.size()));
        ResId name;
        if (n >= 0) {
            if (static_cast<size_t>(n) >= groups.size())
                return nullptr;
            name = groups[static_cast<size_t>(n)];
        } else {
            // Other negative values name a resource id: -5 loads the group with id 5. As -1 is
            // taken by the count, id 1 can be reached by position only.
            name = res_id_number(static_cast<uint16_t>(-n));
        }
        return static_cast<HICON>(add_pixels(ObjKind::Icon, load_group(m, name, false, 32, 32)));
    });
}

WL_API BOOL WINAPI DestroyIcon(HICON icon) {
    std::lock_guard<std::mutex> lock(objects().mu);
    if (!lookup(icon, {ObjKind::Icon, ObjKind::Cursor})) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Frees the pixels as well, which ends the pointers WlGetImagePixels gave out for this image.
    objects().live.erase(icon);
    return TRUE;
}

WL_API BOOL WINAPI DestroyCursor(HCURSOR cursor) {
    // Icons and cursors are interchangeable here, as DestroyIcon accepts both kinds.
    return DestroyIcon(cursor);
}

WL_API HDC WINAPI GetDC(HWND window) {
    return run<HDC>(nullptr, [&] {
        // Only the whole screen, a null window, can be asked for.
        if (window)
            throw Fail{ERROR_INVALID_WINDOW_HANDLE};
        auto dc = std::make_unique<GdiObject>();
        dc->kind = ObjKind::Dc;
        dc->screen = true;
        return static_cast<HDC>(add(std::move(dc)));
    });
}

WL_API int WINAPI ReleaseDC(HWND, HDC dc) {
    // GetDC makes a new object per call, so releasing it means deleting it.
    return DeleteDC(dc) ? 1 : 0;
}

WL_API HDC WINAPI CreateCompatibleDC(HDC) {
    return run<HDC>(nullptr, [&] {
        auto dc = std::make_unique<GdiObject>();
        dc->kind = ObjKind::Dc;
        std::lock_guard<std::mutex> lock(objects().mu);
        dc->bitmap = objects().stock_bitmap;
        void* h = dc.get();
        // Inserted directly and not through add, which would lock the mutex held here a second
        // time.
        objects().live.emplace(h, std::move(dc));
        return static_cast<HDC>(h);
    });
}

WL_API BOOL WINAPI DeleteDC(HDC dc) {
    std::lock_guard<std::mutex> lock(objects().mu);
    GdiObject* o = lookup(dc, {ObjKind::Dc});
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Gives up the DC's hold on its bitmap; without this the count would stay above zero and
    // DeleteObject would refuse the bitmap for good.
    if (o->bitmap && o->bitmap != objects().stock_bitmap)
        o->bitmap->selections--;
    objects().live.erase(dc);
    return TRUE;
}

WL_API HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ object) {
    std::lock_guard<std::mutex> lock(objects().mu);
    GdiObject* d = lookup(dc, {ObjKind::Dc});
    GdiObject* o = lookup(object, {ObjKind::Bitmap, ObjKind::Palette});
    if (!d || !o || d->screen)
        return nullptr;
    // Palettes are not counted; DeleteObject finds their users by searching the DCs.
    if (o->kind == ObjKind::Palette) {
        GdiObject* previous = d->selected_palette;
        d->selected_palette = o;
        return reinterpret_cast<HGDIOBJ>(previous);
    }
    GdiObject* previous = d->bitmap;
    // Releasing the old bitmap before counting the new one also works when both are the same: its
    // count goes from 1 to 0 and back to 1.
    if (previous && previous != objects().stock_bitmap)
        previous->selections--;
    d->bitmap = o;
    if (o != objects().stock_bitmap)
        o->selections++;
    return reinterpret_cast<HGDIOBJ>(previous);
}

WL_API HBITMAP WINAPI CreateDIBitmap(HDC, const BITMAPINFOHEADER* header, DWORD init,
                                     const void* bits, const BITMAPINFO* info, UINT) {
    return run<HBITMAP>(nullptr, [&] {
        if (!header)
            throw Fail{ERROR_INVALID_PARAMETER};
        // header gives the size of the bitmap to make, while info describes the bits passed in.
        // The two may differ, in which case the decoded image is scaled.
        const int width = header->biWidth;
        // A negative height marks rows stored top down; its size is what counts here.
        const int height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
        if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide)
            throw Fail{ERROR_INVALID_PARAMETER};
        // Without initial bits the bitmap starts opaque black.
        if (!(init & CBM_INIT) || !bits || !info) {
            Pixels p;
            p.width = width;
            p.height = height;
            p.argb.assign(size_t(width) * height, 0xFF000000u);
            return static_cast<HBITMAP>(add_pixels(ObjKind::Bitmap, std::move(p)));
        }
        const BITMAPINFOHEADER& h = info->bmiHeader;
        if (h.biSize < 40)
            throw Fail{ERROR_INVALID_PARAMETER};
        // Only formats up to 8 bits have a colour table here, and a biClrUsed of 0 means the full
        // one: 4 bits give 16 colours.
        size_t colours = h.biBitCount <= 8 ? (h.biClrUsed ? h.biClrUsed : (1u << h.biBitCount)) : 0;
        if (colours > 256)
            throw Fail{ERROR_INVALID_PARAMETER};
        // The caller passes no length, so the extent is worked out from the header: 40 bytes plus
        // 16 colours make 104. BI_BITFIELDS adds three 4-byte masks.
        const size_t info_size =
            h.biSize + colours * 4 + (h.biCompression == BI_BITFIELDS ? 12 : 0);
        const int rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
        // Rows are padded to 4 bytes: 10 pixels at 24 bits are 240 bits, which round up to 32
        // bytes. The max keeps a negative width from turning into a huge unsigned number.
        const size_t stride = ((size_t(std::max(h.biWidth, 0)) * h.biBitCount + 31) / 32) * 4;
        auto px = decode_dib(ByteView(reinterpret_cast<const uint8_t*>(info), info_size),
                             ByteView(static_cast<const uint8_t*>(bits), stride * rows), false);
        if (!px)
            throw Fail{ERROR_INVALID_PARAMETER};
        return static_cast<HBITMAP>(add_pixels(ObjKind::Bitmap, scale_pixels(*px, width, height)));
    });
}

WL_API HBITMAP WINAPI CreateCompatibleBitmap(HDC, int width, int height) {
    return run<HBITMAP>(nullptr, [&] {
        if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide)
            throw Fail{ERROR_INVALID_PARAMETER};
        Pixels p;
        p.width = width;
        p.height = height;
        // Pixels are 32-bit whatever the DC, so the DC argument has no influence.
        p.argb.assign(size_t(width) * height, 0xFF000000u);
        return static_cast<HBITMAP>(add_pixels(ObjKind::Bitmap, std::move(p)));
    });
}

WL_API HPALETTE WINAPI CreatePalette(const LOGPALETTE* palette) {
    return run<HPALETTE>(nullptr, [&] {
        if (!palette || palette->palVersion != 0x300 || palette->palNumEntries == 0)
            throw Fail{ERROR_INVALID_PARAMETER};
        auto obj = std::make_unique<GdiObject>();
        obj->kind = ObjKind::Palette;
        // Copies palNumEntries entries from the array at the end of the structure, so the caller
        // must supply that many; its memory is not needed afterwards.
        obj->palette.assign(palette->palPalEntry, palette->palPalEntry + palette->palNumEntries);
        return static_cast<HPALETTE>(add(std::move(obj)));
    });
}

WL_API HPALETTE WINAPI SelectPalette(HDC dc, HPALETTE palette, BOOL) {
    std::lock_guard<std::mutex> lock(objects().mu);
    GdiObject* d = lookup(dc, {ObjKind::Dc});
    GdiObject* p = lookup(palette, {ObjKind::Palette});
    // Screen DCs are accepted too, unlike in SelectObject.
    if (!d || !p)
        return nullptr;
    GdiObject* previous = d->selected_palette;
    d->selected_palette = p;
    // The default palette stands for "none selected yet".
    return reinterpret_cast<HPALETTE>(previous ? previous : p);
}

WL_API UINT WINAPI RealizePalette(HDC) {
    // Pixels hold full colours, so there are no palette entries to map.
    return 0;
}

WL_API COLORREF WINAPI GetPixel(HDC dc, int x, int y) {
    std::lock_guard<std::mutex> lock(objects().mu);
    GdiObject* d = lookup(dc, {ObjKind::Dc});
    // Covers screen DCs, which have no bitmap.
    if (!d || !d->bitmap)
        return CLR_INVALID;
    const Pixels& p = d->bitmap->pixels;
    if (x < 0 || y < 0 || x >= p.width || y >= p.height)
        return CLR_INVALID;
    return to_colorref(p.argb[size_t(y) * p.width + x]);
}

WL_API COLORREF WINAPI SetPixel(HDC dc, int x, int y, COLORREF color) {
    std::lock_guard<std::mutex> lock(objects().mu);
    GdiObject* d = lookup(dc, {ObjKind::Dc});
    // New memory DCs all share the stock bitmap, so a pixel set there would show up in the others.
    if (!d || !d->bitmap || d->bitmap == objects().stock_bitmap)
        return CLR_INVALID;
    Pixels& p = d->bitmap->pixels;
    if (x < 0 || y < 0 || x >= p.width || y >= p.height)
        return CLR_INVALID;
    // A COLORREF has red in its low byte while the pixels have it above green and blue: 0x0000FF,
    // pure red, is stored as 0xFFFF0000.
    p.argb[size_t(y) * p.width + x] = 0xFF000000u | uint32_t(GetRValue(color)) << 16 |
                                      uint32_t(GetGValue(color)) << 8 | GetBValue(color);
    return color & 0xFFFFFF;
}

WL_API BOOL WINAPI BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy,
                          DWORD rop) {
    std::lock_guard<std::mutex> lock(objects().mu);
    GdiObject* d = lookup(dst, {ObjKind::Dc});
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (d->screen) // the screen is the desktop layer's to draw on
        return TRUE;
    Pixels& to = d->bitmap->pixels;
    const Pixels* from = nullptr;
    // Only a copy needs a source. The two fills ignore src, which may then be null.
    if (rop == SRCCOPY) {
        GdiObject* s = lookup(src, {ObjKind::Dc});
        if (!s) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (s->screen)
            return TRUE;
        from = &s->bitmap->pixels;
    } else if (rop != BLACKNESS && rop != WHITENESS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            // Clips pixel by pixel on both sides. With x = -2 the first two columns are skipped
            // and column 0 receives source column sx + 2, so the picture keeps its alignment.
            // Where the source has no pixel the target stays as it was, and a width or height of
            // zero or less draws nothing.
            const int tx = x + col, ty = y + row;
            if (tx < 0 || ty < 0 || tx >= to.width || ty >= to.height)
                continue;
            uint32_t value = rop == WHITENESS ? 0xFFFFFFFFu : 0xFF000000u;
            if (from) {
                const int fx = sx + col, fy = sy + row;
                if (fx < 0 || fy < 0 || fx >= from->width || fy >= from->height)
                    continue;
                value = from->argb[size_t(fy) * from->width + fx];
            }
            to.argb[size_t(ty) * to.width + tx] = value;
        }
    return TRUE;
}

WL_API int WINAPI GetObjectA(HANDLE object, int size, LPVOID out) {
    std::lock_guard<std::mutex> lock(objects().mu);
    GdiObject* o = lookup(object, {ObjKind::Bitmap, ObjKind::Palette});
    if (!o)
        return 0;
    if (o->kind == ObjKind::Palette) {
        // A null out asks for the size needed. A palette answers with its number of entries as one
        // WORD, not with the entries.
        if (!out)
            return sizeof(WORD);
        if (size < static_cast<int>(sizeof(WORD)))
            return 0;
        const WORD n = static_cast<WORD>(o->palette.size());
        std::memcpy(out, &n, sizeof n);
        return sizeof(WORD);
    }
    if (!out)
        return sizeof(BITMAP);
    if (size < static_cast<int>(sizeof(BITMAP)))
        return 0;
    BITMAP bm{};
    bm.bmWidth = o->pixels.width;
    bm.bmHeight = o->pixels.height;
    bm.bmWidthBytes = o->pixels.width * 4;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = 32;
    // Points at the live pixels, valid until the bitmap is deleted.
    bm.bmBits = o->pixels.argb.data();
    std::memcpy(out, &bm, sizeof bm);
    return sizeof(BITMAP);
}

WL_API BOOL WINAPI DeleteObject(HGDIOBJ object) {
    std::lock_guard<std::mutex> lock(objects().mu);
    GdiObject* o = lookup(object, {ObjKind::Bitmap, ObjKind::Palette});
    // Refuses the shared stock bitmap and bitmaps still selected, whose DCs would be left with a
    // dangling pointer.
    if (!o || o == objects().stock_bitmap || o->selections > 0)
        return FALSE;
    // Searches the whole table in place of a count, so the cost grows with the number of live
    // objects.
    if (o->kind == ObjKind::Palette)
        for (auto& [h, other] : objects().live)
            if (other->selected_palette == o)
                return FALSE;
    objects().live.erase(object);
    return TRUE;
}
