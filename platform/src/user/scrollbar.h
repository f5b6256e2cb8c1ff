// Scroll bars inside the layer: the window bars' geometry, drawing and clicks (for the frame
// painter and the input dispatchers) and the "ScrollBar" class.
#pragma once

#include "wintable.h"

namespace winlayer {

// HTVSCROLL / HTHSCROLL when a screen point lies on one of the window's own bars, else 0.
int scroll_bar_hit(const WindowRecord& r, POINT screen);
// What a click on a window's bar sends (WM_NCLBUTTONDOWN reaching DefWindowProc).
void window_scroll_click(HWND h, int hit, POINT screen);
// Draws the window's bars into its whole-window DC.
void paint_window_scroll_bars(HWND h, HDC window_dc, const WindowRecord& r);
void forget_scroll_bars(HWND h);
bool ensure_scrollbar_class();
// A small triangle in the middle of `box`: pointing up or left (`first`), else down or right.
void draw_arrow_glyph(HDC dc, const RECT& box, bool vertical, bool first);

} // namespace winlayer
