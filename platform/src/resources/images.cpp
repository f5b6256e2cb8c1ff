// Icons, cursors and bitmaps loaded from resources and files, bitmaps and palettes as pixel
// objects of the drawing interface (DCs and the other objects: gdi*.cpp).
#include "gdi/dib.h"
#include "gdi/gdiobj.h"
#include "kernel/paths.h"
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

using Lock = std::lock_guard<std::recursive_mutex>;

// Turns icons, cursors and bitmaps from module resources, files or caller memory into pixel
// objects, and registers palettes beside them. A loading call finds the bytes, decodes them to
// Pixels, scales them where a size is asked for and ends in add_pixels, which returns the new
// handle. Helpers report trouble by throwing, and run turns that into a last error and a failure
// value. Calls on existing objects take the lock of the shared table first and hold it until they
// are done with the pointer.
GdiObject* lookup(void* handle, std::initializer_list<GdiKind> kinds) {
    return gdi_lookup(handle, kinds);
}

void* add(std::unique_ptr<GdiObject> obj) {
    return gdi_add(std::move(obj));
}

Objects& objects() {
    return gdi_objects();
}

void* add_pixels(GdiKind kind, Pixels pixels) {
    auto obj = std::make_unique<GdiObject>();
    obj->kind = kind;
    obj->pixels = std::move(pixels);
    return add(std::move(obj));
}

struct Fail {
    DWORD code;
};

// Keeps exceptions from crossing an exported call, whose caller expects a Windows-style result.
// The last error is written here on failure alone. bad_alloc has to be caught before the
// catch-all, or it would be reported as a general failure.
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
    // The product wraps at 32 bits, its low 24 bits become the colour and the top byte makes it
    // opaque: id 1 gives 0xFF3779B1.
    const uint32_t colour = 0xFF000000u | (id * 2654435761u & 0xFFFFFF);
    p.argb.assign(32 * 32, colour);
    return p;
}

ByteView bytes_of(const ResEntry& e) {
    return ByteView(e.data, e.size);
}

// An icon or cursor from a module's group resource.
Pixels load_group(HMODULE module, const ResId& name, bool cursor, int cx, int cy) {
    // This shared pointer holds the tree while group, image and data point into it.
    auto tree = module_resources(module);
    const ResEntry& group = res_find(*tree, res_id_number(cursor ? 12 : 14), name);
    auto entries = parse_icon_dir(bytes_of(group), false);
    if (!entries)
        throw Fail{ERROR_INVALID_DATA};
    // A side of 0 picks as if 32 were asked, but the scaling at the end then keeps the decoded
    // side: cx 0 and cy 16 with a 48x48 image give 48x16.
    const IconEntry* pick = choose_icon(*entries, cx ? cx : 32, cy ? cy : 32);
    const ResEntry& image = res_find(*tree, res_id_number(cursor ? 1 : 3), res_id_number(pick->id));
    ByteView data = bytes_of(image);
    int hx = 0, hy = 0;
    if (cursor) { // a cursor image starts with its hotspot
        uint16_t x, y;
        // Both reads must succeed before size() - 4 is formed: they prove four bytes are there, so
        // the length cannot wrap.
        if (!data.u16(0, x) || !data.u16(2, y) || !data.sub(4, data.size() - 4, data))
            throw Fail{ERROR_INVALID_DATA};
        hx = x;
        hy = y;
    }
    auto px = decode_icon_image(data);
    if (!px)
        throw Fail{ERROR_INVALID_DATA};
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
    // The last chunk is usually short and makes read fail, so gcount keeps it: 70000 bytes arrive
    // as 65536, then 4464, then 0, which ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.insert(data.end(), buf, buf + in.gcount());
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
    // The info header follows the 14-byte file header, so bits before byte 54 would overlap it.
    // std::min keeps the lengths from wrapping: an offset of 1000 in a 500-byte file gives length
    // 0, not a huge number.
    if (!v.u16(0, magic) || magic != 0x4D42 || !v.u32(10, offset) ||
        !v.sub(14, file.size() - std::min<size_t>(14, file.size()), info) || offset < 14 + 40 ||
        !v.sub(offset, file.size() - std::min<size_t>(offset, file.size()), bits))
        throw Fail{ERROR_INVALID_DATA};
    auto px = decode_dib(info, bits, false);
    if (!px)
        throw Fail{ERROR_INVALID_DATA};
    return *px;
}

// Works like load_group, but the file's directory gives each image by offset and size, and the
// hotspot comes from the directory entry instead of the image data.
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
    px->hotspot_x = pick->hotspot_x;
    px->hotspot_y = pick->hotspot_y;
    return scale_pixels(*px, cx ? cx : px->width, cy ? cy : px->height);
}

Pixels resource_bitmap(HMODULE module, const ResId& name) {
    auto tree = module_resources(module);
    const ResEntry& e = res_find(*tree, res_id_number(2), name);
    // In a resource the bits follow the header in the same block, so the whole block is the first
    // view and the second stays empty.
    auto px = decode_dib(bytes_of(e), ByteView(), false);
    if (!px)
        throw Fail{ERROR_INVALID_DATA};
    return *px;
}


} // namespace
} // namespace winlayer

using namespace winlayer;

// The caller gets a pointer into the object's own pixels, not a copy, so it is good only while the
// object lives. A row is width * 4 bytes: a 32-pixel icon has a stride of 128.
WL_API BOOL WINAPI WlGetImagePixels(HANDLE image, WL_PIXELS* out) {
    Lock lock(objects().mu);
    GdiObject* o = lookup(image, {GdiKind::Icon, GdiKind::Cursor, GdiKind::Bitmap});
    if (!o || !out) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    out->width = o->pixels.width;
    out->height = o->pixels.height;
    out->stride = o->pixels.width * 4;
    out->pixels = o->pixels.argb.data();
    out->hotspot_x = o->pixels.hotspot_x;
    out->hotspot_y = o->pixels.hotspot_y;
    return TRUE;
}

// An ordinal without a module names a system image, while a text name without a module is looked
// up in the program's own resources. Each call adds a new object.
WL_API HICON WINAPI LoadIconA(HINSTANCE module, LPCSTR name) {
    return run<HICON>(nullptr, [&] {
        if (!module && IS_INTRESOURCE(name))
            return static_cast<HICON>(
                add_pixels(GdiKind::Icon,
                           system_image(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name)))));
        return static_cast<HICON>(
            add_pixels(GdiKind::Icon, load_group(module, res_id_from(name), false, 32, 32)));
    });
}

WL_API HCURSOR WINAPI LoadCursorA(HINSTANCE module, LPCSTR name) {
    return run<HCURSOR>(nullptr, [&] {
        if (!module && IS_INTRESOURCE(name))
            return static_cast<HCURSOR>(
                add_pixels(GdiKind::Cursor,
                           system_image(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name)))));
        return static_cast<HCURSOR>(
            add_pixels(GdiKind::Cursor, load_group(module, res_id_from(name), true, 32, 32)));
    });
}

WL_API HBITMAP WINAPI LoadBitmapA(HINSTANCE module, LPCSTR name) {
    return run<HBITMAP>(nullptr, [&] {
        return static_cast<HBITMAP>(
            add_pixels(GdiKind::Bitmap, resource_bitmap(module, res_id_from(name))));
    });
}

WL_API HANDLE WINAPI LoadImageA(HINSTANCE module, LPCSTR name, UINT type, int cx, int cy,
                                UINT flags) {
    return run<HANDLE>(nullptr, [&]() -> HANDLE {
        if (!name || cx < 0 || cy < 0 || cx > kMaxImageSide || cy > kMaxImageSide)
            throw Fail{ERROR_INVALID_PARAMETER};
        // Settles zero sides before a loader sees them. With a single 48x48 icon and both sides 0,
        // the flag gives 32x32; without it load_group keeps 48x48. For a bitmap, zero goes on
        // meaning its own size.
        if ((flags & LR_DEFAULTSIZE) && type != IMAGE_BITMAP) {
            cx = cx ? cx : 32;
            cy = cy ? cy : 32;
        }
        if (flags & LR_LOADFROMFILE) {
            const std::vector<uint8_t> file = read_file(name);
            if (type == IMAGE_BITMAP)
                return add_pixels(GdiKind::Bitmap, bmp_file(file));
            return add_pixels(type == IMAGE_CURSOR ? GdiKind::Cursor : GdiKind::Icon,
                              icon_file(file, cx, cy));
        }
        if (!module && IS_INTRESOURCE(name) && type != IMAGE_BITMAP) {
            Pixels p = system_image(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name)));
            return add_pixels(type == IMAGE_CURSOR ? GdiKind::Cursor : GdiKind::Icon,
                              scale_pixels(p, cx ? cx : 32, cy ? cy : 32));
        }
        switch (type) {
        case IMAGE_BITMAP: {
            Pixels p = resource_bitmap(module, res_id_from(name));
            return add_pixels(GdiKind::Bitmap,
                              scale_pixels(p, cx ? cx : p.width, cy ? cy : p.height));
        }
        case IMAGE_ICON:
        case IMAGE_CURSOR:
            return add_pixels(type == IMAGE_CURSOR ? GdiKind::Cursor : GdiKind::Icon,
                              load_group(module, res_id_from(name), type == IMAGE_CURSOR, cx, cy));
        default:
            throw Fail{ERROR_INVALID_PARAMETER};
        }
    });
}

WL_API HICON WINAPI ExtractIconA(HINSTANCE, LPCSTR file, UINT index) {
    return run<HICON>(nullptr, [&]() -> HICON {
        HMODULE m = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (!m)
            throw Fail{GetLastError()};
        // Frees the module on every way out, exceptions included. The icon survives that, since
        // its pixels are a decoded copy.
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
                // A group stored in two languages appears as two entries. Without this check it
                // would shift the positions after it: entries 1, 1, 5 have to give name 5 at index
                // 1.
                bool seen = false;
                for (const ResId& g : groups)
                    seen = seen || g == e.name;
                if (!seen)
                    groups.push_back(e.name);
            }
        // Read as signed, 0xFFFFFFFF becomes -1 and asks for the count, returned as a plain number
        // in the handle. From 0 up it is a position in groups; below -1 it is an ordinal, so -101
        // means resource 101.
        const int n = static_cast<int>(index);
        if (n == -1)
            return reinterpret_cast<HICON>(static_cast<uintptr_t>(groups.size()));
        ResId name;
        if (n >= 0) {
            if (static_cast<size_t>(n) >= groups.size())
                return nullptr;
            name = groups[static_cast<size_t>(n)];
        } else {
            name = res_id_number(static_cast<uint16_t>(-n));
        }
        return static_cast<HICON>(add_pixels(GdiKind::Icon, load_group(m, name, false, 32, 32)));
    });
}

// Takes icons and cursors alike, which lets DestroyCursor forward here. The lock spans look-up and
// erase, so no other thread can remove the handle in between.
WL_API BOOL WINAPI DestroyIcon(HICON icon) {
    Lock lock(objects().mu);
    if (!lookup(icon, {GdiKind::Icon, GdiKind::Cursor})) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    objects().live.erase(icon);
    return TRUE;
}

WL_API BOOL WINAPI DestroyCursor(HCURSOR cursor) {
    return DestroyIcon(cursor);
}

WL_API HBITMAP WINAPI CreateDIBitmap(HDC, const BITMAPINFOHEADER* header, DWORD init,
                                     const void* bits, const BITMAPINFO* info, UINT) {
    return run<HBITMAP>(nullptr, [&] {
        if (!header)
            throw Fail{ERROR_INVALID_PARAMETER};
        // header sets the size of the result and info describes the bits; where they differ, the
        // final scaling bridges them. A negative height tells the row order, so -48 counts as 48.
        const int width = header->biWidth;
        const int height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
        if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide)
            throw Fail{ERROR_INVALID_PARAMETER};
        if (!(init & CBM_INIT) || !bits || !info) {
            Pixels p;
            p.width = width;
            p.height = height;
            p.argb.assign(size_t(width) * height, 0xFF000000u);
            return static_cast<HBITMAP>(add_pixels(GdiKind::Bitmap, std::move(p)));
        }
        const BITMAPINFOHEADER& h = info->bmiHeader;
        if (h.biSize < 40)
            throw Fail{ERROR_INVALID_PARAMETER};
        // Zero colours used means a full table: 4 bits per pixel give 16 entries, 8 bits give 256.
        size_t colours = h.biBitCount <= 8 ? (h.biClrUsed ? h.biClrUsed : (1u << h.biBitCount)) : 0;
        if (colours > 256)
            throw Fail{ERROR_INVALID_PARAMETER};
        const size_t info_size =
            h.biSize + colours * 4 + (h.biCompression == BI_BITFIELDS ? 12 : 0);
        const int rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
        // The pointers carry no length, so the views are sized from the header and the caller must
        // supply that much. Rows are padded to four bytes: 10 pixels of 24 bits are 240 bits, (240
        // + 31) / 32 = 8 words, 32 bytes.
        const size_t stride = ((size_t(std::max(h.biWidth, 0)) * h.biBitCount + 31) / 32) * 4;
        auto px = decode_dib(ByteView(reinterpret_cast<const uint8_t*>(info), info_size),
                             ByteView(static_cast<const uint8_t*>(bits), stride * rows), false);
        if (!px)
            throw Fail{ERROR_INVALID_PARAMETER};
        return static_cast<HBITMAP>(add_pixels(GdiKind::Bitmap, scale_pixels(*px, width, height)));
    });
}

WL_API HBITMAP WINAPI CreateCompatibleBitmap(HDC, int width, int height) {
    return run<HBITMAP>(nullptr, [&] {
        if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide)
            throw Fail{ERROR_INVALID_PARAMETER};
        Pixels p;
        p.width = width;
        p.height = height;
        p.argb.assign(size_t(width) * height, 0xFF000000u);
        return static_cast<HBITMAP>(add_pixels(GdiKind::Bitmap, std::move(p)));
    });
}

WL_API HPALETTE WINAPI CreatePalette(const LOGPALETTE* palette) {
    return run<HPALETTE>(nullptr, [&] {
        if (!palette || palette->palVersion != 0x300 || palette->palNumEntries == 0)
            throw Fail{ERROR_INVALID_PARAMETER};
        auto obj = std::make_unique<GdiObject>();
        obj->kind = GdiKind::Palette;
        // Copies the entries from the array at the end of the structure, which must really hold
        // palNumEntries of them.
        obj->palette.assign(palette->palPalEntry, palette->palPalEntry + palette->palNumEntries);
        return static_cast<HPALETTE>(add(std::move(obj)));
    });
}

WL_API HPALETTE WINAPI SelectPalette(HDC dc, HPALETTE palette, BOOL) {
    Lock lock(objects().mu);
    GdiObject* d = lookup(dc, {GdiKind::Dc});
    GdiObject* p = lookup(palette, {GdiKind::Palette});
    if (!d || !p)
        return nullptr;
    // A first selection answers with the new palette itself, because null already means a bad
    // handle. The cast relies on an object's address being its handle.
    GdiObject* previous = d->selected_palette;
    d->selected_palette = p;
    // The default palette stands for "none selected yet".
    return reinterpret_cast<HPALETTE>(previous ? previous : p);
}

// Pixels are stored as colours, not palette indexes, so there are no entries to map and the count
// is 0.
WL_API UINT WINAPI RealizePalette(HDC) {
    return 0;
}
