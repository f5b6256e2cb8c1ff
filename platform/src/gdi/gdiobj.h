// The process's table of drawing objects, shared by the image loaders (images.cpp) and the
// drawing interface (gdi*.cpp): handles are the objects' addresses, checked against the table
// under its lock before any use.
#pragma once

#include "dib.h"
#include "region.h"

#include "platform/win32.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winlayer {

enum class GdiKind { Icon, Cursor, Bitmap, Palette, Dc, Pen, Brush, Font, Region };

struct Surface;  // display.h: the pixels of a top-level window
struct PrintJob; // printer.cpp: the document a printer DC is writing

struct PenInfo {
    int style = 0; // PS_SOLID, PS_DASH, PS_DOT, PS_NULL
    int width = 1;
    COLORREF color = 0;
};

struct BrushInfo {
    bool null = false;
    COLORREF color = 0;
};

struct FontInfo {
    LOGFONTA log{};
};

// What a DC draws with; SaveDC pushes a copy.
struct DcState {
    struct GdiObject* pen = nullptr;
    struct GdiObject* brush = nullptr;
    struct GdiObject* font = nullptr;
    COLORREF text_color = 0;
    COLORREF bk_color = 0xFFFFFF;
    int bk_mode = 2; // OPAQUE
    int rop2 = 13;   // R2_COPYPEN
    POINT viewport{0, 0};
    POINT pos{0, 0};
    bool has_clip = false;
    Region clip; // device coordinates
    UINT text_align = 0;
};

struct GdiObject {
    GdiKind kind;
    Pixels pixels;                     // icons, cursors, bitmaps
    std::vector<PALETTEENTRY> palette; // palettes
    GdiObject* bitmap = nullptr;       // DCs: the selected bitmap
    GdiObject* selected_palette = nullptr;
    bool screen = false;
    int selections = 0; // bitmaps: DCs holding it; pens, brushes, fonts: DCs using it
    bool stock = false; // stock objects are never deleted
    // DCs of a window: the surface of its top-level window and where the DC's (0,0) and its
    // limits are in it.
    std::shared_ptr<Surface> surface;
    uint32_t window = 0;
    RECT area{0, 0, 0, 0};
    mutable bool dirty = false; // drawn on since made: shown when released
    // Printer DCs: an A4 page at 600 dpi; the document being written (freed with the DC).
    bool printer = false;
    std::shared_ptr<PrintJob> job;
    DcState state;
    std::vector<DcState> saved;
    PenInfo pen;
    BrushInfo brush;
    FontInfo font;
    Region region;
};

struct Objects {
    std::recursive_mutex mu;
    std::map<void*, std::unique_ptr<GdiObject>> live;
    GdiObject* stock_bitmap = nullptr; // the 1x1 bitmap a new DC holds
    GdiObject* stock[20] = {};         // GetStockObject
};

Objects& gdi_objects();
// Under gdi_objects().mu: the object of that handle and one of the kinds, or null.
GdiObject* gdi_lookup(void* handle, std::initializer_list<GdiKind> kinds);
// Takes the lock itself.
void* gdi_add(std::unique_ptr<GdiObject> obj);

// What GetDeviceCaps answers for a printer DC where it differs from other DCs (printer.cpp).
bool printer_device_caps(int index, int& value);
// Under the table's lock, before a printer DC goes: its open page and document are dropped.
void printer_dc_deleted(GdiObject& dc);

// A window DC's pixels changed (the display shows them; display.cpp).
void surface_touched(const GdiObject& dc);

} // namespace winlayer
