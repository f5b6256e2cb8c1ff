// ctest-label: process
// The registry shared by several processes of one machine root: writes seen across processes,
// concurrent writers, and a writer killed in the middle.
#include "platform/win32.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The path is relative to HKEY_LOCAL_MACHINE, which is also where reg_child opens the key it is
// given.
const char* const kKey = "SOFTWARE\\RegProcTest";

// A child program with its standard output on a pipe.
class Child {
public:
    // Starts reg_child with args. On failure pid_ stays -1 or out_ stays null, so a test must
    // check started() before it reads. args is taken by value because argv needs writable pointers
    // that live until the spawn.
    explicit Child(std::vector<std::string> args) {
        std::string prog = testsupport::tests_bin_dir() + "/reg_child";
        std::vector<char*> argv;
        argv.push_back(prog.data());
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its copy of the write end. While it is open the pipe still has a
        // writer, and line() and rest() would never see the end of output.
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    // Reaps a child the test did not wait for. After an explicit wait() pid_ is -1, so no process
    // is waited for twice.
    ~Child() {
        if (pid_ > 0)
            wait();
        if (out_)
            fclose(out_);
    }
    bool started() const { return pid_ > 0 && out_; }
    // One line of output without its line break; false at the end.
    bool line(std::string& s) {
        // A line of more than 255 characters would come back in pieces; the child's number lines
        // are far shorter.
        char buf[256];
        if (!fgets(buf, sizeof buf, out_))
            return false;
        s = buf;
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return true;
    }
    // Blocks until the child closes its output, normally by exiting, and returns what line() has
    // not yet taken.
    std::string rest() {
        std::string s;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out_)) > 0)
            s.append(buf, n);
        return s;
    }
    // SIGKILL cannot be caught, so the child gets no chance to finish a write or close its key.
    void kill_now() { ::kill(pid_, SIGKILL); }
    // Exit code, or 128 + signal.
    int wait() {
        // Does not read the pipe: a child with much left to print has to be drained or killed
        // first, or it may block on a full pipe and never exit.
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by SIGKILL (9) gives 137, which no normal exit of reg_child is meant to
        // look like.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

class RegistryProcesses : public ::testing::Test {
protected:
    // A key that cannot be opened counts as 0 values, the same as an empty one.
    DWORD count_values() {
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return 0;
        DWORD n = 0;
        RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr,
                         nullptr, nullptr, nullptr);
        RegCloseKey(k);
        return n;
    }
    // Opens the key anew for each call, so the answer comes from the store and not from a handle
    // held since before the change.
    LSTATUS query_dword(const std::string& name, DWORD& v) {
        HKEY k;
        LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k);
        if (rc != ERROR_SUCCESS)
            return rc;
        DWORD size = sizeof v;
        rc =
            RegQueryValueExA(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(k);
        return rc;
    }

    testsupport::TempRoot root_;
};

TEST_F(RegistryProcesses, WritesAreSeenByTheOtherProcess) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    // Six bytes: five letters and the terminator.
    ASSERT_EQ(RegSetValueExA(k, "FromParent", 0, REG_SZ, reinterpret_cast<const BYTE*>("hello"), 6),
              ERROR_SUCCESS);
    {
        // The name is asked for in lower case, so the lookup in the other process must ignore case
        // too.
        Child reader({"read", kKey, "fromparent"});
        ASSERT_TRUE(reader.started());
        EXPECT_EQ(reader.rest(), "hello");
        EXPECT_EQ(reader.wait(), 0);
    }
    {
        Child writer({"set", kKey, "FromChild", "world"});
        ASSERT_TRUE(writer.started());
        EXPECT_EQ(writer.wait(), 0);
    }
    // The parent's open handle sees the child's committed value.
    char buf[16];
    DWORD size = sizeof buf;
    ASSERT_EQ(
        RegQueryValueExA(k, "FromChild", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
        ERROR_SUCCESS);
    EXPECT_STREQ(buf, "world");
    RegCloseKey(k);
}

TEST_F(RegistryProcesses, ConcurrentWritersLoseNothing) {
    // Each of the three writers has its own prefix, so no write replaces another and a lost one
    // shows in the total: 3 * 150 = 450.
    constexpr int kEach = 150;
    const std::string each = std::to_string(kEach);
    Child a({"write", kKey, "a", each});
    Child b({"write", kKey, "b", each});
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(b.started());
    // The parent writes at the same time.
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    for (int i = 0; i < kEach; ++i) {
        DWORD v = static_cast<DWORD>(i);
        std::string name = "p" + std::to_string(i);
        ASSERT_EQ(
            RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_SUCCESS);
    }
    RegCloseKey(k);
    // Reading to the end first keeps a child from blocking on a full pipe while the parent waits
    // for it.
    a.rest();
    b.rest();
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(count_values(), 3u * kEach);
    for (const char* prefix : {"a", "b", "p"})
        for (int i = 0; i < kEach; i += 7) {
            // Starts at 151, which no writer stores (they stop at 149), so a v that was never
            // filled in cannot pass.
            DWORD v = kEach + 1;
            ASSERT_EQ(query_dword(prefix + std::to_string(i), v), ERROR_SUCCESS) << prefix << i;
            EXPECT_EQ(v, (DWORD)i);
        }
}

TEST_F(RegistryProcesses, KilledWriterLosesNothingCommitted) {
    // The count is large enough that the child is still writing when it is killed.
    Child w({"write", kKey, "v", "1000000"});
    ASSERT_TRUE(w.started());
    std::string line;
    long last = -1;
    // The child prints a number only after its write succeeded, so last is the highest value known
    // to be committed.
    while (last < 40 && w.line(line))
        last = std::stol(line);
    w.kill_now();
    EXPECT_EQ(w.wait(), 128 + SIGKILL);
    ASSERT_GE(last, 40);
    // Every value the child reported as written is there, and the store is sound.
    for (long i = 0; i <= last; ++i) {
        DWORD v = 0;
        ASSERT_EQ(query_dword("v" + std::to_string(i), v), ERROR_SUCCESS) << i;
        EXPECT_EQ(v, (DWORD)i);
    }
    // The child may have written further values that the parent had not read before the kill,
    // hence at least last + 1.
    EXPECT_GE(count_values(), static_cast<DWORD>(last + 1));
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    // A new write must still succeed: the dead writer leaves no lock or half-done transaction in
    // the way.
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExA(k, "after", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

// Another process's changes during a walk move the positions as the parent's own would: the
// walk goes on from the entry now at the next index.
TEST_F(RegistryProcesses, AWalkFollowsTheOtherProcessChanges) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    std::vector<std::string> model;
    for (const char* v : {"v0", "v1", "v2", "v3", "v4", "v5"}) {
        ASSERT_EQ(RegSetValueExA(k, v, 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
                  ERROR_SUCCESS);
        model.push_back(v);
    }
    // Asks through the one handle k throughout, so the walk is the same one before and after the
    // child's changes. Failures come back as text, such as "<259>" (ERROR_NO_MORE_ITEMS).
    auto at = [&](DWORD i) {
        char name[32];
        DWORD len = sizeof name;
        LSTATUS rc = RegEnumValueA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        return rc == ERROR_SUCCESS ? std::string(name) : "<" + std::to_string(rc) + ">";
    };
    // Returns only after the child has exited, so its change is in the store before the next at().
    auto child = [](std::vector<std::string> args) {
        Child c(std::move(args));
        return c.started() ? c.wait() : -1;
    };
    ASSERT_EQ(at(0), "v0");
    ASSERT_EQ(at(1), "v1");
    ASSERT_EQ(child({"delete", kKey, "v0"}), 0);
    model.erase(model.begin());
    // With v0 gone the order is v1, v2, v3, v4, v5. Index 2 is now v3, and v2, moved to index 1,
    // is passed over.
    EXPECT_EQ(at(2), model[2]); // v3
    ASSERT_EQ(child({"set", kKey, "late", "y"}), 0);
    // A new value goes to the end, so the walk meets v4, v5 and late at indexes 3 to 5.
    model.push_back("late");
    for (DWORD i = 3; i < model.size(); ++i)
        EXPECT_EQ(at(i), model[i]) << i;
    EXPECT_EQ(at(DWORD(model.size())), "<259>");
    RegCloseKey(k);
}

} // namespace
