// ctest-label: peer
// VclDemo.exe on an Xvfb of the test's own and off-screen: its form against the golden
// pictures (channels within 24 on 99% of the pixels), a click on "Aceptar" changing the bold
// label (the second picture), a second click closing it with ModalResult 1 as exit code.
#include "display/display.h"
#include "input_support.h"
#include "support/machine_root.h"
#include "xvfb_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>
#include "support/tree_path.h"

extern char** environ;

namespace {

// VclDemo.exe as a child of the test, with the test's environment (its root, its session).
class Demo {
public:
    Demo() {
        const std::string prog = testsupport::build_bin_dir() + "/VclDemo.exe";
        char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
        started_ = posix_spawn(&pid_, prog.c_str(), nullptr, nullptr, argv, environ) == 0;
    }
    ~Demo() {
        if (started_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return started_; }
    // The exit code, -1 when it did not end within a minute.
    int wait_exit() {
        for (int i = 0; i < 6000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            Sleep(10);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

winlayer::Screen crop(const winlayer::Screen& s, const RECT& r) {
    winlayer::Screen out;
    out.width = std::max<int>(0, std::min<int>(r.right, s.width) - std::max<int>(r.left, 0));
    out.height = std::max<int>(0, std::min<int>(r.bottom, s.height) - std::max<int>(r.top, 0));
    out.argb.reserve(size_t(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            out.argb.push_back(s.argb[size_t(y + r.top) * s.width + x + r.left]);
    return out;
}

// Takes pictures of the form until one matches the golden file `name`: what the program
// draws is on the screen once it matches (a minute at most). A golden file not there yet is
// written beside the test programs for a look, and the test fails.
::testing::AssertionResult shows(HWND form, const std::string& name, const std::string& mode) {
    RECT r{};
    if (!GetWindowRect(form, &r))
        return ::testing::AssertionFailure() << "the form is gone";
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const std::string golden_path = std::string(VCL_GOLDEN_DIR) + "/" + name;
    winlayer::Screen golden;
    const bool have_golden = winlayer::read_png(golden_path, golden);
    const std::string shot =
        std::filesystem::temp_directory_path() / ("vcl_demo_" + std::to_string(getpid()) + ".png");
    winlayer::Screen last;
    RECT box{0, 0, 0, 0};
    for (int i = 0; i < 600; ++i) {
        winlayer::Screen s;
        if (winlayer::take_screenshot(session, shot) == 0 && winlayer::read_png(shot, s)) {
            last = crop(s, r);
            if (have_golden && winlayer::screens_match(last, golden, 24, 0.99, box)) {
                std::filesystem::remove(shot);
                return ::testing::AssertionSuccess();
            }
            if (!have_golden && i >= 50)
                break;
        }
        Sleep(100);
    }
    std::filesystem::remove(shot);
    const std::string candidate =
        testsupport::tests_bin_dir() + "/vcl_golden_candidates/" + mode + "_" + name;
    std::filesystem::create_directories(std::filesystem::path(candidate).parent_path());
    winlayer::write_png(candidate, last.argb.data(), last.width, last.height);
    if (!have_golden)
        return ::testing::AssertionFailure()
               << "no golden " << golden_path << "; the picture is " << candidate;
    return ::testing::AssertionFailure()
           << name << " differs in the box " << box.left << "," << box.top << " - " << box.right
           << "," << box.bottom << " (the picture is " << candidate << ")";
}

void run_demo(const std::string& mode) {
    Demo demo;
    ASSERT_TRUE(demo.started());
    HWND form = nullptr;
    for (int i = 0; i < 6000 && !(form && IsWindowVisible(form)); ++i) {
        form = FindWindowA("TFormDemo", nullptr);
        Sleep(10);
    }
    ASSERT_TRUE(form && IsWindowVisible(form)) << "the form's window class is its class name";
    char caption[64] = {};
    GetWindowTextA(form, caption, sizeof caption);
    EXPECT_STREQ(caption, "Demostraci\xF3n");
    HWND owner = GetParent(form); // a top-level window's owner
    char owner_class[32] = {};
    GetClassNameA(owner, owner_class, sizeof owner_class);
    EXPECT_STREQ(owner_class, "TApplication") << "the hidden application window owns the form";
    EXPECT_FALSE(IsWindowVisible(owner));
    HWND ok = FindWindowExA(form, nullptr, "Button", "Aceptar");
    ASSERT_NE(ok, nullptr);
    RECT b{};
    ASSERT_TRUE(GetWindowRect(ok, &b));

    EXPECT_TRUE(shows(form, "demo_shown.png", mode));
    desktoptest::click_at((b.left + b.right) / 2, (b.top + b.bottom) / 2);
    EXPECT_TRUE(shows(form, "demo_accepted.png", mode)) << "the click changed the bold label";
    desktoptest::click_at((b.left + b.right) / 2, (b.top + b.bottom) / 2);
    EXPECT_EQ(demo.wait_exit(), 1) << "ModalResult 1 is the exit code";
}

TEST(VclDemo, ShownClickedAndClosedOnTheDisplay) {
    testsupport::TempRoot root;
    desktoptest::Xvfb x;
    if (x.display().empty())
        GTEST_SKIP() << "Xvfb did not start";
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("WINLAYER_DISPLAY", "x11", 1); // the test's own clicks go through XTest too
    run_demo("x11");
}

TEST(VclDemo, ShownClickedAndClosedOffScreen) {
    testsupport::TempRoot root;
    unsetenv("WINLAYER_DISPLAY");
    run_demo("offscreen");
}

} // namespace
