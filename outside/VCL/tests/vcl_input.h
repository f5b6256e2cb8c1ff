// Input for the class library's tests: the application's messages dispatched until the focus
// changes have arrived, and a click at a point of a control.
#pragma once

#include "vcl/Forms.h"

#include "input_support.h"

namespace vcltest {

inline void settle() {
    for (int i = 0; i < 3; ++i) { // focus changes post further messages
        vcl::Application()->ProcessMessages();
        Sleep(1);
    }
}

// A click at a point of the control's client area, and what it sends dispatched.
inline void click(vcl::TWinControl* c, int x, int y) {
    POINT p{x, y};
    ClientToScreen(c->Handle(), &p);
    desktoptest::click_at(p.x, p.y);
    settle();
}

} // namespace vcltest
