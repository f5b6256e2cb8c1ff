// Small helpers of the kernel-object tests: child processes of tests-bin/sync_child and a
// look at a slot's waiter count (to know that a child really sleeps in its wait).
#pragma once

#include "core/objects.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kotest {

// Starts tests-bin/sync_child with the arguments; the child inherits $WINLAYER_ROOT.
inline pid_t spawn_child(const std::vector<std::string>& args) {
    std::string exe = testsupport::tests_bin_dir() + "/sync_child";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Exit code of a child (128 + signal when killed).
inline int join_child(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int kill_child(pid_t pid) {
    kill(pid, SIGKILL);
    return join_child(pid);
}

// Waiters currently registered on the object behind `h`.
inline uint32_t waiters_of(HANDLE h) {
    auto obj = winlayer::handle_lookup(h);
    auto* so = dynamic_cast<winlayer::SlotObject*>(obj.get());
    if (!so)
        return 0;
    winlayer::NamespaceLock l(so->ns());
    return l.slot(so->wait_slot()).waiters;
}

// Polls until `n` threads sleep on `h` (children that reached their wait). No time limit of
// its own: the test's ctest timeout bounds a hang.
inline void await_waiters(HANDLE h, uint32_t n) {
    while (waiters_of(h) < n)
        usleep(1000);
}

// Fresh machine root; its namespace segment goes with it.
class RootFixture : public ::testing::Test {
protected:
    void TearDown() override { winlayer::remove_namespace(root.path()); }
    testsupport::TempRoot root;
};

} // namespace kotest
