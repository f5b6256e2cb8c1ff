// Input for the desktop tests through SendInput: a left click at a screen point (1024x768) and
// a key pressed and released; and what the session's screen shows at a point.
#pragma once

#include "display/display.h"

#include "platform/win32.h"

namespace desktoptest {

inline void click_at(int x, int y) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dx = x * 65536 / 1024 + 1;
    in[0].mi.dy = y * 65536 / 768 + 1;
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, in, sizeof(INPUT));
}

inline void press(WORD vk) {
    INPUT k[2] = {};
    k[0].type = k[1].type = INPUT_KEYBOARD;
    k[0].ki.wVk = k[1].ki.wVk = vk;
    k[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, k, sizeof(INPUT));
}

// The session's composed screen at a point, as 0xRRGGBB.
inline uint32_t screen_at(int x, int y) {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    winlayer::Screen s = winlayer::composite_screen(session);
    return s.argb[size_t(y) * s.width + x] & 0xFFFFFF;
}

inline uint32_t rgb_of(COLORREF c) {
    return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

} // namespace desktoptest
