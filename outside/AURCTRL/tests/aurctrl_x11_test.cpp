// ctest-label: peer
// The control form on an Xvfb of the test's own: the X server's picture of it against the
// same golden picture as off-screen, and a click through XTest marking the check box.
#include "control_form.h"

#include "support/machine_root.h"
#include "xvfb_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include "support/tree_path.h"

namespace {

using namespace aurtest;

TEST(AurControlsX11, TheFormOnTheDisplayMatchesAndTakesAClick) {
    testsupport::TempRoot root;
    desktoptest::Xvfb x;
    if (x.display().empty())
        GTEST_SKIP() << "Xvfb did not start";
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("WINLAYER_DISPLAY", "x11", 1);
    auto* form = new TFormAurControls(vcl::Application());
    form->Show();
    RECT r{};
    ASSERT_TRUE(GetWindowRect(form->Handle(), &r));
    winlayer::Screen golden;
    ASSERT_TRUE(winlayer::read_png(std::string(AURCTRL_GOLDEN_DIR) + "/control_form.png", golden));
    const std::string shot = std::filesystem::temp_directory_path() /
                             ("aurctrl_x11_" + std::to_string(getpid()) + ".png");
    // The X server shows what the program drew once the picture matches (a minute at most).
    bool same = false;
    RECT box{0, 0, 0, 0};
    winlayer::Screen last;
    for (int i = 0; i < 600 && !same; ++i) {
        pump();
        winlayer::Screen s;
        if (winlayer::take_screenshot(session(), shot) == 0 && winlayer::read_png(shot, s)) {
            last = crop(s, r);
            same = winlayer::screens_match(last, golden, 24, 0.99, box);
        }
        if (!same)
            Sleep(100);
    }
    std::filesystem::remove(shot);
    if (!same) {
        const std::string candidate =
            testsupport::tests_bin_dir() + "/aurctrl_control_form_x11.png";
        winlayer::write_png(candidate, last.argb.data(), last.width, last.height);
        ADD_FAILURE() << "differs in the box " << box.left << "," << box.top << " - " << box.right
                      << "," << box.bottom << " (the picture is " << candidate << ")";
    }
    // A click through XTest comes back as the X server's event.
    const POINT p = at(form->CheckActiveFW, 6, 8);
    mouse(p, MOUSEEVENTF_LEFTDOWN);
    mouse(p, MOUSEEVENTF_LEFTUP);
    for (int i = 0; i < 600 && !form->CheckActiveFW->Checked(); ++i) {
        pump();
        Sleep(100);
    }
    EXPECT_TRUE(form->CheckActiveFW->Checked());
    delete form;
    unsetenv("WINLAYER_DISPLAY");
    unsetenv("DISPLAY");
}

} // namespace
