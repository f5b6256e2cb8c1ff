// The package's look: its colours and the small pieces every control draws (flat frames,
// check marks, radio dots, drop-down arrows, expand buttons), on a device context.
#pragma once

#include "platform/win32.h"

#include <string>

// Keys the layer's header leaves out.
#ifndef VK_PRIOR
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#endif
#ifndef VK_CONTROL
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#endif
#ifndef VK_F2
#define VK_F2 0x71
#define VK_F4 0x73
#endif
#ifndef WM_CAPTURECHANGED
#define WM_CAPTURECHANGED 0x0215u
#endif
#ifndef WM_SYSKEYDOWN
#define WM_SYSKEYDOWN 0x0104u
#endif

namespace aurctrl::draw {

// The flat look's colours.
constexpr COLORREF kFrame = RGB(0x7F, 0x9D, 0xB9);      // borders of boxes and buttons
constexpr COLORREF kFrameFocus = RGB(0x33, 0x66, 0x99); // a focused control's border
constexpr COLORREF kFace = RGB(0xF0, 0xF0, 0xF0);       // a button's face
constexpr COLORREF kFaceDown = RGB(0xD8, 0xE4, 0xF0);   // a pressed button
constexpr COLORREF kMark = RGB(0x21, 0x3F, 0x73);       // check marks, dots, arrows
constexpr COLORREF kDisabled = RGB(0xA0, 0xA0, 0xA0);   // disabled text and marks
constexpr COLORREF kSelection = RGB(0x31, 0x6A, 0xC5);  // selected rows
constexpr COLORREF kHeader = RGB(0xE8, 0xEC, 0xF2);     // column headers
constexpr COLORREF kProgress = RGB(0x3A, 0x8E, 0x3A);   // the progress bar's filled part

void fill(HDC dc, const RECT& r, COLORREF c);
// A one-pixel frame inside r.
void frame(HDC dc, const RECT& r, COLORREF c);
void line(HDC dc, int x0, int y0, int x1, int y1, COLORREF c);
// A 13x13 check box at (x, y): state 0 empty, 1 a tick, 2 a filled square (grayed).
void check_box(HDC dc, int x, int y, int state, bool enabled);
// A 13x13 round radio box with its dot when checked.
void radio_box(HDC dc, int x, int y, bool checked, bool enabled);
// A small down-pointing triangle centred in r.
void down_arrow(HDC dc, const RECT& r, COLORREF c);
// A 9x9 expand button centred at (cx, cy): plus when collapsed, minus when expanded.
void expand_button(HDC dc, int cx, int cy, bool expanded);
// Text in r with DrawTextA's format, in colour c, over a transparent background, in font f.
void text(HDC dc, HFONT f, const std::string& s, RECT r, UINT format, COLORREF c);
SIZE text_size(HFONT f, const std::string& s);

} // namespace aurctrl::draw
