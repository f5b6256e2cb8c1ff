// The X backend's entry points. This build shows no X windows: every program keeps its
// surfaces off-screen, as after losing the X server, and input goes through the layer's
// dispatcher.
#include "display.h"

namespace winlayer {

bool x11_active() {
    return false;
}
void x11_present(uint32_t) {}
void x11_forget(uint32_t) {}
bool x11_fake_mouse(int, int, int, bool, bool) {
    return false;
}
bool x11_fake_key(int, bool) {
    return false;
}
bool x11_screenshot(const std::string&) {
    return false;
}

} // namespace winlayer
