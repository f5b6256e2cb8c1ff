// ctest-label: process
// The shared object namespace as a crashed or buggy process of the root leaves it (written by
// tests-bin/ns_child behind the layer's back), and the one liveness rule of the root's tables:
// a killed process that nobody has reaped yet holds nothing.
#include "kobject_support.h"
#include "core/objects_layout.h"
#include "kernel/proclist.h"
#include "core/root.h"
#include "kernel/sharing.h"

#include "platform/win32.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// tests-bin/ns_child (or another test program) with a pipe to its stdin and from its stdout.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, const char* program = "ns_child") {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        std::string exe = testsupport::tests_bin_dir() + "/" + program;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_child_ = in[1];
        from_child_ = fdopen(out[0], "r");
        char line[128] = {};
        if (from_child_ && fgets(line, sizeof line, from_child_))
            line_ = line;
    }
    ~Child() {
        if (to_child_ >= 0)
            close(to_child_);
        reap();
        if (from_child_)
            fclose(from_child_);
    }
    const std::string& line() const { return line_; } // first line it printed
    pid_t pid() const { return pid_; }
    // Kills it and waits until it is a zombie, without reaping it.
    void kill_unreaped() {
        kill(pid_, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT);
    }
    int reap() {
        int status = -1;
        if (pid_ > 0)
            waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    FILE* from_child_ = nullptr;
    std::string line_;
};

// Backings of this process's mappings whose slots were rewritten are lost to the layer: the
// test removes them itself.
void unlink_own_backings() {
    std::string prefix = "winlayer-map-" + std::to_string(getpid()) + "-";
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                shm_unlink(("/" + std::string(e->d_name)).c_str());
        closedir(d);
    }
}

class NamespaceHardening : public kotest::RootFixture {
protected:
    void TearDown() override {
        kotest::RootFixture::TearDown();
        unlink_own_backings();
    }
};

// Holder entries of a dead process that name slots outside the table are dropped, not
// followed (the next create used to write 8 TiB past the segment).
TEST_F(NamespaceHardening, HolderEntriesOutsideTheTableAreDropped) {
    Child c({"holders", "hard-holders"});
    ASSERT_EQ(c.line(), "ready\n");
    c.reap(); // dead: the next create collects its entries
    HANDLE m = CreateMutexA(nullptr, TRUE, "hard-after");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

// A slot whose descriptor length exceeds the descriptor field, whose descriptor is not in the
// stored (self-relative) form, or whose name has no end inside the name field, is no longer found
// by its name: opening fails as for a missing name, creating makes a fresh object, and handles to
// the old one keep working.
TEST_F(NamespaceHardening, CorruptNamedSlotsAreTakenOutOfTheNamespace) {
    HANDLE old = CreateEventA(nullptr, TRUE, FALSE, "hard-sd");
    HANDLE old_abs = CreateEventA(nullptr, TRUE, FALSE, "hard-sdabs");
    ASSERT_NE(old, nullptr);
    ASSERT_NE(old_abs, nullptr);
    for (const char* cmd : {"sd", "sdabs"}) {
        Child c({cmd, std::string("hard-") + cmd});
        ASSERT_EQ(c.line(), "ready\n") << cmd;
    }
    struct Case {
        const char* name;
        std::vector<std::string> child; // corrupts the slot; empty: done above
    } cases[] = {{"hard-sd", {}}, {"hard-sdabs", {}}, {"hard-name", {"name", "hard-name"}}};
    for (const Case& k : cases) {
        std::unique_ptr<Child> holder;
        if (!k.child.empty()) {
            holder = std::make_unique<Child>(k.child); // holds its slot meanwhile
            ASSERT_EQ(holder->line(), "ready\n") << k.name;
        }
        SetLastError(0xdeadbeef);
        EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, k.name), nullptr) << k.name;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND) << k.name;
        HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, k.name);
        ASSERT_NE(fresh, nullptr) << k.name;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS) << k.name;
        EXPECT_EQ(WaitForSingleObject(fresh, 0), (DWORD)WAIT_TIMEOUT) << k.name;
        HANDLE again = OpenEventA(EVENT_ALL_ACCESS, FALSE, k.name);
        EXPECT_NE(again, nullptr) << k.name;
        CloseHandle(again);
        CloseHandle(fresh);
    }
    EXPECT_TRUE(SetEvent(old));
    EXPECT_EQ(WaitForSingleObject(old, 0), WAIT_OBJECT_0);
    CloseHandle(old);
    CloseHandle(old_abs);
}

// A mapping whose slot claims more bytes than its backing has: views stop at the backing's
// end instead of faulting on the first page past it.
TEST_F(NamespaceHardening, MappingViewsStopAtTheBackingsEnd) {
    HANDLE m =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "hard-size");
    ASSERT_NE(m, nullptr);
    Child c({"mapsize", "hard-size"});
    ASSERT_EQ(c.line(), "ready\n");
    HANDLE opened = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "hard-size");
    ASSERT_NE(opened, nullptr);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 2 * 4096), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    auto* whole = static_cast<volatile char*>(MapViewOfFile(opened, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(whole, nullptr);
    whole[4095] = 7;
    EXPECT_TRUE(UnmapViewOfFile(const_cast<char*>(whole)));
    CloseHandle(opened);
    CloseHandle(m);
}

// A backing that is not the one the creator recorded is neither mapped nor removed.
TEST_F(NamespaceHardening, ForeignBackingsAreNeitherMappedNorRemoved) {
    std::string host = root.path() + "/outside.bin";
    std::ofstream(host) << std::string(8192, 's');
    std::string victim = "/winlayer-hard-victim-" + std::to_string(getpid());
    int vfd = shm_open(victim.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(vfd, 0);
    close(vfd);

    HANDLE a =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "hard-path");
    ASSERT_NE(a, nullptr);
    Child c1({"mappath", "hard-path", host});
    ASSERT_EQ(c1.line(), "ready\n");
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "hard-path"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    HANDLE b =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "hard-shm");
    ASSERT_NE(b, nullptr);
    Child c2({"mapshm", "hard-shm", victim});
    ASSERT_EQ(c2.line(), "ready\n");
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "hard-shm"), nullptr);
    CloseHandle(b); // the last holder: the slot dies, its backing would be unlinked
    CloseHandle(a);
    vfd = shm_open(victim.c_str(), O_RDONLY, 0);
    EXPECT_GE(vfd, 0) << "a foreign shm object was removed";
    if (vfd >= 0)
        close(vfd);
    shm_unlink(victim.c_str());
    // The namespace still makes and opens mappings.
    HANDLE d =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "hard-shm");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    HANDLE e = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "hard-shm");
    EXPECT_NE(e, nullptr);
    CloseHandle(e);
    CloseHandle(d);
}

class Liveness : public kotest::RootFixture {
protected:
    Liveness() { winlayer::make_dirs(root.host("C:\\Work")); }
};

// A holder killed but not reaped no longer keeps a file locked, nor can it be opened as a
// process; the named objects treat it the same way.
TEST_F(Liveness, UnreapedHolderHoldsNothing) {
    std::string file = "C:\\Work\\locked.bin";
    Child holder({file, "c0000000", "0"}, "share_holder");
    ASSERT_EQ(holder.line(), "ready\n");
    SetLastError(0xdeadbeef);
    HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, DWORD(holder.pid()));
    ASSERT_NE(p, nullptr);

    uint64_t start = winlayer::process_start_time(holder.pid());
    ASSERT_TRUE(winlayer::process_alive(holder.pid(), start));
    holder.kill_unreaped();
    ASSERT_NE(winlayer::process_start_time(holder.pid()), 0u); // still there, as a zombie
    EXPECT_FALSE(winlayer::process_alive(holder.pid(), start));

    h = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(WaitForSingleObject(p, 5000), WAIT_OBJECT_0);
    CloseHandle(p);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, DWORD(holder.pid())), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// Entries of the open-files table by the same rule: only (pid, start time) of a running
// process holds a file; our own pid under another start time is an earlier process.
TEST_F(Liveness, OpenFileEntriesNeedPidAndStartTime) {
    std::string file = "C:\\Work\\table.bin";
    std::ofstream(root.host(file)) << "x";
    struct stat st;
    ASSERT_EQ(stat(root.host(file).c_str(), &st), 0);
    uint64_t mine = winlayer::self_start_time();
    uint64_t parent = winlayer::process_start_time(getppid());
    struct Case {
        const char* what;
        uint32_t pid;
        uint64_t start;
        bool blocks;
    } cases[] = {
        {"this process", uint32_t(getpid()), mine, true},
        {"an earlier process with our pid", uint32_t(getpid()), mine + 1, false},
        {"the parent", uint32_t(getppid()), parent, true},
        {"the parent's pid, another start", uint32_t(getppid()), parent + 1, false},
        {"no such pid", 0x7ffffff0u, 1, false},
        {"a pid beyond the host's range", 0xfffffff0u, 1, false},
    };
    for (const Case& k : cases) {
        winlayer::ShareRecord r{};
        r.dev = uint64_t(st.st_dev);
        r.ino = uint64_t(st.st_ino);
        r.start_time = k.start;
        r.pid = k.pid;
        r.access = FILE_WRITE_DATA;
        r.share = 0;
        uint64_t planted = winlayer::share_plant(r);
        ASSERT_NE(planted, 0u) << k.what;
        HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h == INVALID_HANDLE_VALUE, k.blocks) << k.what;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        winlayer::share_release(planted); // gone already when its owner was found dead
    }
}

// Creation times from GetProcessTimes are the same for the process itself and for anyone who
// opens it, so (pid, creation time) names one process for the users of the Win32 API.
TEST_F(Liveness, CreationTimeIsTheSameForEveryObserver) {
    Child c({"creation"});
    ASSERT_FALSE(c.line().empty());
    unsigned long long own = std::strtoull(c.line().c_str(), nullptr, 10);
    HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, DWORD(c.pid()));
    ASSERT_NE(p, nullptr);
    FILETIME cr, ex, k, u;
    ASSERT_TRUE(GetProcessTimes(p, &cr, &ex, &k, &u));
    EXPECT_EQ((unsigned long long)cr.dwHighDateTime << 32 | cr.dwLowDateTime, own);
    EXPECT_EQ(winlayer::start_ticks_filetime(winlayer::process_start_time(c.pid())), (int64_t)own);
    CloseHandle(p);
}

} // namespace
