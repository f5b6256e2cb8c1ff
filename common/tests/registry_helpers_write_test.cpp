// ctest-label: process
// Registry helpers whose write fails after the key opened: the answer is the write's error.
// The write is made to fail in a child process whose file size limit stops the registry
// database from growing.
#include "common/registry_helpers.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs fn in a child process that cannot write past the first byte of any file; fn's result,
// or nothing when the child did not report one.
template <class Fn> std::optional<LONG> InChildWithoutFileWrites(Fn fn) {
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        signal(SIGXFSZ, SIG_IGN); // writes fail with EFBIG instead of ending the process
        rlimit limit{1, 1};
        setrlimit(RLIMIT_FSIZE, &limit);
        LONG rc = fn();
        ssize_t n = write(pipefd[1], &rc, sizeof rc);
        _exit(n == sizeof rc ? 0 : 1);
    }
    close(pipefd[1]);
    LONG rc = 0;
    ssize_t n = pid > 0 ? read(pipefd[0], &rc, sizeof rc) : -1;
    close(pipefd[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    if (n != sizeof rc || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return rc;
}

TEST(CountryCodeWrite, FailedWriteIsTheAnswer) {
    testsupport::TempRoot root;
    ASSERT_TRUE(RegCreateKeyIfMissingHKLM(kProductKeyPath));
    ASSERT_EQ(SetCountryCode(7), ERROR_SUCCESS);
    auto rc = InChildWithoutFileWrites([] { return SetCountryCode(34); });
    ASSERT_TRUE(rc.has_value());
    EXPECT_NE(*rc, ERROR_SUCCESS);
    EXPECT_EQ(GetCountryCode(), 7u); // nothing was written
    EXPECT_EQ(SetCountryCode(34), ERROR_SUCCESS);
    EXPECT_EQ(GetCountryCode(), 34u);
}

} // namespace
