// ctest-label: peer
// Message boxes on a real X server: a child program in an interactive session shows a box over
// its own window, answered by an XTest click on one of its buttons or by Escape; the owner is
// disabled meanwhile. Without the display or with a set answer, the recorded answer stays.
// Popup menus on the display too.
#include "xvfb_support.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
    int answer = -1, owner_disabled = -1, enabled_after = -1;
    int status = -1; // the child's wait status: 0 when it ended well (no leak report either)
    RECT box{0, 0, 0, 0};
};

// msgbox_child under `display` in session 1 (empty: no display); its printed line.
Outcome run_child(const std::string& display, const std::string& style, const std::string& button,
                  const char* forced_answer = nullptr) {
    const std::string prog = testsupport::tests_bin_dir() + "/msgbox_child";
    std::vector<std::string> args = {prog, style, button};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) && std::strncmp(*e, "WINLAYER_DISPLAY=", 17) &&
            std::strncmp(*e, "WINLAYER_SESSION_ID=", 20) &&
            std::strncmp(*e, "WINLAYER_MESSAGEBOX_ANSWER=", 27))
            env.emplace_back(*e);
    env.push_back("WINLAYER_SESSION_ID=1");
    if (!display.empty()) {
        env.push_back("DISPLAY=" + display);
        env.push_back("WINLAYER_DISPLAY=x11");
    }
    if (forced_answer)
        env.push_back(std::string("WINLAYER_MESSAGEBOX_ANSWER=") + forced_answer);
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    Outcome o;
    int fds[2];
    if (pipe(fds) != 0)
        return o;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    if (spawned == 0 && out)
        std::fscanf(out, "answer %d owner_disabled %d box %d %d %d %d enabled_after %d", &o.answer,
                    &o.owner_disabled, &o.box.left, &o.box.top, &o.box.right, &o.box.bottom,
                    &o.enabled_after);
    if (out)
        std::fclose(out);
    if (spawned == 0)
        waitpid(pid, &o.status, 0);
    return o;
}

TEST(DesktopMessageBox, ShownOnTheDisplayAndAnsweredByItsButtons) {
    testsupport::TempRoot root;
    desktoptest::Xvfb x;
    if (x.display().empty())
        GTEST_SKIP() << "Xvfb did not start";
    struct Case {
        const char* what;
        const char* style;
        const char* button;
        int answer;
    } const cases[] = {
        {"No of a yes-no box", "0x4", "&No", IDNO},
        {"Retry of abort-retry-ignore", "0x2", "&Retry", IDRETRY},
        {"Escape answers Cancel", "0x3", "-", IDCANCEL},
    };
    for (const Case& c : cases) {
        const Outcome o = run_child(x.display(), c.style, c.button);
        EXPECT_EQ(o.answer, c.answer) << c.what;
        EXPECT_EQ(o.status, 0) << c.what;
        EXPECT_EQ(o.owner_disabled, 1) << c.what << ": the owner takes no input meanwhile";
        EXPECT_EQ(o.enabled_after, 1) << c.what;
        // Centred on the owner (100,100 - 500,400).
        EXPECT_NEAR((o.box.left + o.box.right) / 2, 300, 1) << c.what;
        EXPECT_NEAR((o.box.top + o.box.bottom) / 2, 250, 1) << c.what;
    }
}

// A popup menu on the display: chosen by an XTest click on its item (the capture takes it) or
// by keys sent to the foreground window.
TEST(DesktopMessageBox, PopupMenuOnTheDisplay) {
    testsupport::TempRoot root;
    desktoptest::Xvfb x;
    if (x.display().empty())
        GTEST_SKIP() << "Xvfb did not start";
    Outcome o = run_child(x.display(), "menu", "2");
    EXPECT_EQ(o.answer, 103);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.box.left, 600);
    EXPECT_EQ(o.box.top, 500);
    o = run_child(x.display(), "menu", "-");
    EXPECT_EQ(o.answer, 102);
    EXPECT_EQ(o.status, 0) << "keys through the display thread and XTest leave no leak";
}

// A dialog from a resource on the display: XTest clicks move the focus between its edits and
// check its box, XTest keys type into the focused edit and Enter presses the default button.
// Off-screen the same dialog answers the same way.
TEST(DesktopMessageBox, DialogOnTheDisplayTakesClicksAndKeys) {
    testsupport::TempRoot root;
    const std::string dir = root.host("C:\\Dlg");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(testsupport::tests_bin_dir() + "/testlibs/WlDlgTest.dll",
                               dir + "/WlDlgTest.dll");
    desktoptest::Xvfb x;
    if (x.display().empty())
        GTEST_SKIP() << "Xvfb did not start";
    for (const std::string& display : {x.display(), std::string()}) {
        SCOPED_TRACE(display.empty() ? "off-screen" : "on the display");
        const Outcome o = run_child(display, "dialog", "C:\\Dlg\\WlDlgTest.dll");
        EXPECT_EQ(o.answer, 7) << "the name typed and the box checked";
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.owner_disabled, 1);
        EXPECT_EQ(o.enabled_after, 1);
        EXPECT_GT(o.box.right - o.box.left, 200);
    }
}

TEST(DesktopMessageBox, RecordedAnswerWithoutDisplayOrWhenSet) {
    testsupport::TempRoot root;
    // No display: the default button at once, no box.
    Outcome o = run_child("", "0x104", "&No"); // MB_YESNO | MB_DEFBUTTON2
    EXPECT_EQ(o.answer, IDNO);
    EXPECT_EQ(o.box.right, 0);
    desktoptest::Xvfb x;
    if (x.display().empty())
        GTEST_SKIP() << "Xvfb did not start";
    o = run_child(x.display(), "0x4", "&No", "6"); // a test's answer wins over the display
    EXPECT_EQ(o.answer, IDYES);
    EXPECT_EQ(o.box.right, 0);
}

} // namespace
