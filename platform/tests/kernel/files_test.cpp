// ctest-label: process
// Files, folders, attributes, searches, drives and share modes (in one process and across two).
#include "kernel/paths.h"
#include "kernel/proclist.h"
#include "kernel/sharing.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Common ground for the file tests: a temporary machine root holding C:\Work\Sub and the ten-byte
// C:\Work\Data.bin. The helpers put, get and exists work on the host side, while open goes through
// CreateFileA, so the effect of a call is checked by other means than the call itself.
class Files : public ::testing::Test {
protected:
    Files() {
        fs::create_directories(root_.host("C:\\Work\\Sub"));
        put("C:\\Work\\Data.bin", "0123456789");
    }
    void put(const std::string& win, const std::string& bytes) {
        std::ofstream(root_.host(win), std::ios::binary) << bytes;
    }
    // A missing file gives an empty string just as an empty one does, so tests that care about the
    // difference ask exists() too.
    std::string get(const std::string& win) {
        std::ifstream in(root_.host(win), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // symlink_status does not follow links, so a dangling link counts as existing.
    bool exists(const std::string& win) { return fs::exists(fs::symlink_status(root_.host(win))); }
    // FILE_ATTRIBUTE_NORMAL is added to whatever flags the caller gives, even to other attributes
    // such as hidden. Without further arguments the file must already exist.
    HANDLE open(const char* path, DWORD access, DWORD share, DWORD disp = OPEN_EXISTING,
                DWORD flags = 0) {
        return CreateFileA(path, access, share, nullptr, disp, flags | FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }

    testsupport::TempRoot root_;
};

// Runs each disposition with and without the file in place, and checks the result, the last error
// and the content left behind. The values 0 and 6 are not dispositions: they must fail without
// touching an existing file or creating a new one.
TEST_F(Files, CreationDispositions) {
    struct Case {
        DWORD disposition;
        bool exists;
        DWORD error;         // 0: the open succeeds
        DWORD after;         // last error after a successful open (0xdeadbeef: untouched)
        const char* content; // content afterwards
    } cases[] = {
        {CREATE_NEW, true, ERROR_FILE_EXISTS, 0, "old"},
        {CREATE_NEW, false, 0, 0xdeadbeef, ""},
        {CREATE_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, ""},
        {CREATE_ALWAYS, false, 0, 0, ""},
        {OPEN_EXISTING, true, 0, 0xdeadbeef, "old"},
        {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
        {OPEN_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, "old"},
        {OPEN_ALWAYS, false, 0, 0, ""},
        {TRUNCATE_EXISTING, true, 0, 0xdeadbeef, ""},
        {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
        {0, true, ERROR_INVALID_PARAMETER, 0, "old"},
        {6, false, ERROR_INVALID_PARAMETER, 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "disposition " << k.disposition << " exists " << k.exists);
        // Every row starts from a known state: the file is removed, then written as "old" if the
        // row wants it there.
        fs::remove(root_.host("C:\\Work\\d.txt"));
        if (k.exists)
            put("C:\\Work\\d.txt", "old");
        // The marker tells two successes apart: OPEN_EXISTING leaves it in place, while
        // CREATE_ALWAYS on a new file sets the last error to 0.
        SetLastError(0xdeadbeef);
        HANDLE h = open("c:\\WORK\\d.txt", GENERIC_READ | GENERIC_WRITE, 0, k.disposition);
        if (k.error) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), k.error);
        } else {
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), k.after);
            CloseHandle(h);
        }
        // A null content means the file must not exist; an empty string stands for an existing
        // file with nothing in it.
        if (k.content)
            EXPECT_EQ(get("C:\\Work\\d.txt"), k.content);
        else
            EXPECT_FALSE(exists("C:\\Work\\d.txt"));
    }
}

TEST_F(Files, OpenFailures) {
    // "C:\" and 300 letters make 303 characters, above the 260 of MAX_PATH.
    std::string longName = "C:\\" + std::string(300, 'x');
    struct Case {
        std::string path;
        DWORD disposition, flags, error;
    } cases[] = {
        {"C:\\Work\\Missing\\a.txt", OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
        {"C:\\Work\\Missing\\a.txt", CREATE_ALWAYS, 0, ERROR_PATH_NOT_FOUND},
        {"Q:\\a.txt", OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
        {longName, CREATE_ALWAYS, 0, ERROR_FILENAME_EXCED_RANGE},
        {"C:\\Work\\Sub", OPEN_EXISTING, 0, ERROR_ACCESS_DENIED}, // a folder needs backup semantics
        {"C:\\Work\\a?.txt", CREATE_ALWAYS, 0, ERROR_INVALID_NAME},
    };
    for (const Case& k : cases) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(open(k.path.c_str(), GENERIC_READ, 0, k.disposition, k.flags),
                  INVALID_HANDLE_VALUE)
            << k.path;
        EXPECT_EQ(GetLastError(), k.error) << k.path;
    }
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    // The folder refused with ERROR_ACCESS_DENIED in the table opens once
    // FILE_FLAG_BACKUP_SEMANTICS is given.
    HANDLE dir = open("C:\\Work\\Sub", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(dir, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(dir));
}

// One handle is carried through the whole test, and most steps start from the position or size the
// previous one left, so their order matters.
TEST_F(Files, ReadWriteAndFilePointer) {
    HANDLE h = open("C:\\Work\\rw.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0xdeadbeef;
    SetLastError(0xdeadbeef);
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 11u);
    // Five bytes before the end of 11 is offset 6, where "world" begins. The read asks for 16
    // bytes and gets the 5 that remain; the zeroed buffer terminates the string.
    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
    char buf[16] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(buf, "world");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr)); // end of file: success, nothing read
    EXPECT_EQ(n, 0u);

    SetLastError(0xdeadbeef);
    // A seek to before the start has to fail without moving the pointer, which the next query
    // finds still at 11.
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 11u); // unchanged by the failure
    SetLastError(0xdeadbeef);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // With a high half given, the offset is 64 bits wide: 1 * 2^32 + 16 = 0x100000010. The low
    // half is the return value and the high half comes back through the pointer. SetFilePointerEx
    // then confirms the full position.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u); // 4 GiB + 16
    EXPECT_EQ(high, 1);
    LARGE_INTEGER pos, dist;
    dist.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(h, dist, &pos, FILE_CURRENT));
    EXPECT_EQ(pos.QuadPart, 0x100000010LL);

    // SetEndOfFile cuts at the current position, so moving to 5 first leaves "hello".
    EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
    ASSERT_TRUE(SetEndOfFile(h));
    DWORD sizeHigh = 0xdeadbeef;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 5u);
    EXPECT_EQ(sizeHigh, 0u);
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 5);

    // An OVERLAPPED on this synchronous handle supplies the offset, and the file pointer follows:
    // 3 bytes from offset 1 give "ell" and leave it at 4.
    OVERLAPPED ov = {};
    ov.Offset = 1;
    // Clears the earlier "world", whose last letters would otherwise follow "ell" in the string
    // comparison.
    memset(buf, 0, sizeof buf);
    ASSERT_TRUE(ReadFile(h, buf, 3, &n, &ov));
    EXPECT_STREQ(buf, "ell");
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 4u);
    // Offset 100 lies past the 5 bytes. With an OVERLAPPED this is a failure with
    // ERROR_HANDLE_EOF, unlike the plain read at the end above, which succeeds with 0 bytes.
    ov.Offset = 100;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReadFile(h, buf, 3, &n, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF);
    // Back to offset 0 for the write that turns "hello" into "Jello".
    ov.Offset = 0;
    ASSERT_TRUE(WriteFile(h, "J", 1, &n, &ov));
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_DISK);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(get("C:\\Work\\rw.bin"), "Jello");
}

TEST_F(Files, HandleChecks) {
    // Both opens share reading and writing, so the two handles can exist side by side on one file.
    HANDLE ro = open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    HANDLE wo = open("C:\\Work\\Data.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    ASSERT_NE(wo, INVALID_HANDLE_VALUE);
    char buf[4];
    DWORD n = 0xdeadbeef;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // The count must be reset to 0 even though the write was refused; n held the marker before.
    EXPECT_EQ(n, 0u);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReadFile(wo, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetEndOfFile(ro));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(ro);
    CloseHandle(wo);
    // A value no open in this test returned, to stand for a handle that does not exist.
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7777770);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ReadFile(bogus, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFileSize(bogus, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // ro was closed above, so a second close has to be reported as a failure.
    EXPECT_FALSE(CloseHandle(ro));
}

// The test works in both directions: what the second open wants must be shared by the first, and
// what the first holds must be shared by the second. In the row W, SR then R, SR the first shares
// reading, but the second does not share the writing already under way, so it fails. Adding SW to
// the second open makes the next row succeed.
TEST_F(Files, ShareModesInOneProcess) {
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
    struct Case {
        DWORD access1, share1, access2, share2;
        bool second_opens;
    } cases[] = {
        {R, SR, R, SR, true},
        {R, SR, W, SR | SW, false}, // the first does not share writing
        {W, SR, R, SR, false},      // the second does not share the first's writing
        {W, SR, R, SR | SW, true},
        {R, 0, R, SR | SW, false},
        {R | W, SR | SW, R | W, SR | SW, true},
        {FILE_READ_ATTRIBUTES, 0, R | W, 0, true}, // attribute access takes no part
        {DELETE, SR | SW, R, SR | SW, false},      // the second does not share deleting
        {DELETE, SR | SW, R, SR | SW | FILE_SHARE_DELETE, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.access1 << "/" << k.share1 << " then "
                                        << k.access2 << "/" << k.share2);
        HANDLE a = open("C:\\Work\\Data.bin", k.access1, k.share1);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        SetLastError(0xdeadbeef);
        // Spelled differently on purpose: the conflict has to be found by file, not by the text of
        // the path.
        HANDLE b = open("C:\\work\\data.BIN", k.access2, k.share2);
        if (k.second_opens) {
            EXPECT_NE(b, INVALID_HANDLE_VALUE);
            CloseHandle(b);
        } else {
            EXPECT_EQ(b, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        }
        // Closed before the next row, as a leftover open would take part in that row's check.
        CloseHandle(a);
    }
    // Truncating opens fail before touching the data.
    HANDLE a = open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ);
    // CREATE_ALWAYS would empty the file, so the conflict must be found before the truncation. The
    // reader shares no writing, and the ten bytes have to survive.
    EXPECT_EQ(open("C:\\Work\\Data.bin", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(get("C:\\Work\\Data.bin"), "0123456789");
    CloseHandle(a);
}

TEST_F(Files, DeletesAndMovesRespectShareDelete) {
    // Shares reading and writing but not deleting; deleting and renaming both need the latter.
    HANDLE h = open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeleteFileA("C:\\Work\\Data.bin"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(MoveFileA("C:\\Work\\Data.bin", "C:\\Work\\Moved.bin"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(h);
    // With FILE_SHARE_DELETE the file can be renamed and then deleted while h is still open on it.
    h = open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_TRUE(MoveFileA("C:\\Work\\Data.bin", "C:\\Work\\Moved.bin"));
    EXPECT_TRUE(DeleteFileA("C:\\Work\\moved.bin"));
    CloseHandle(h);
    EXPECT_FALSE(exists("C:\\Work\\Moved.bin"));

    // The file exists as long as its one handle is open, and closing that handle removes it.
    HANDLE t = open("C:\\Work\\temp.tmp", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(t, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(exists("C:\\Work\\temp.tmp"));
    CloseHandle(t);
    EXPECT_FALSE(exists("C:\\Work\\temp.tmp"));

    struct Case {
        const char* path;
        DWORD error;
    } cases[] = {
        {"C:\\Work\\none.bin", ERROR_FILE_NOT_FOUND},
        {"C:\\Work\\No\\none.bin", ERROR_PATH_NOT_FOUND},
        {"C:\\Work\\Sub", ERROR_ACCESS_DENIED},
    };
    // The three errors separate a missing name, a missing folder on the way to it, and a name that
    // is a folder, which DeleteFileA refuses.
    for (const Case& k : cases) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(DeleteFileA(k.path)) << k.path;
        EXPECT_EQ(GetLastError(), k.error) << k.path;
    }
}

// Runs share_holder on a path; its stdin is kept open until release().
class Holder {
public:
    // Starts the child with a pipe on its stdin and another on its stdout, then blocks in fgets
    // until the child prints a line. When the constructor returns with "ready\n", the child's open
    // is therefore in place. If a pipe or the fork fails, or the child prints nothing, the status
    // stays empty.
    Holder(const std::string& path, DWORD access, DWORD share) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must drop its copy of the write end: while it held one, its stdin would
            // not reach end of file when the parent closes its own.
            close(in[1]);
            close(out[0]);
            std::string prog = testsupport::tests_bin_dir() + "/share_holder";
            char a[16], s[16];
            // Passed as bare hexadecimal digits; GENERIC_READ becomes "80000000", at most 8 digits
            // and a terminator for a 32-bit value.
            snprintf(a, sizeof a, "%x", access);
            snprintf(s, sizeof s, "%x", share);
            execl(prog.c_str(), prog.c_str(), path.c_str(), a, s, static_cast<char*>(nullptr));
            // Reached when execl fails. _exit leaves without running the exit handlers or flushing
            // the buffers copied from the test process.
            _exit(127);
        }
        // The parent gives up the child's ends. With out[1] still open here, fgets would wait for
        // ever if the child died without printing.
        close(in[0]);
        close(out[1]);
        to_child_ = in[1];
        from_child_ = fdopen(out[0], "r");
        char line[64] = {};
        if (from_child_ && fgets(line, sizeof line, from_child_))
            status_ = line;
    }
    // Lets the child finish before its output pipe is closed. After an earlier release() or
    // kill_hard() the wait inside does nothing.
    ~Holder() {
        release();
        if (from_child_)
            fclose(from_child_);
    }
    const std::string& status() const { return status_; }
    // Closing the pipe gives the child end of file on its stdin, its cue to finish. Since the call
    // then waits for the exit, the child's opens are gone on return. A second call is harmless
    // because to_child_ is -1 by then.
    void release() {
        if (to_child_ >= 0) {
            close(to_child_);
            to_child_ = -1;
        }
        wait();
    }
    // SIGKILL cannot be caught, so the child gets no chance to close its handle or tidy up. The
    // write end of its stdin stays open here until release() or the destructor.
    void kill_hard() {
        if (pid_ > 0)
            kill(pid_, SIGKILL);
        wait();
    }

private:
    // Collects the child once. Resetting pid_ to -1 keeps later calls from waiting for, or
    // killing, a number the system may have given to another process.
    void wait() {
        if (pid_ > 0) {
            int st;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }
    // Positive while there is a child to collect; -1 before the fork, after a failed one and once
    // the child has been waited for.
    pid_t pid_ = -1;
    int to_child_ = -1;
    FILE* from_child_ = nullptr;
    std::string status_;
};

TEST_F(Files, ShareModesAcrossProcesses) {
    {
        Holder child("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ);
        // Without this line the child might not have opened the file, and the conflicts below
        // would have nothing to meet.
        ASSERT_EQ(child.status(), "ready\n");
        // Two readers that share reading get along across processes, as they do within one.
        HANDLE r = open("C:\\WORK\\data.bin", GENERIC_READ, FILE_SHARE_READ);
        EXPECT_NE(r, INVALID_HANDLE_VALUE);
        CloseHandle(r);
        SetLastError(0xdeadbeef);
        EXPECT_EQ(open("C:\\Work\\Data.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(DeleteFileA("C:\\Work\\Data.bin"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        // Returns after the child has exited, so the exclusive open on the next line cannot race
        // with it.
        child.release();
        HANDLE w = open("C:\\Work\\Data.bin", GENERIC_WRITE, 0);
        EXPECT_NE(w, INVALID_HANDLE_VALUE);
        // Our exclusive open keeps the child out.
        Holder second("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        // 32 is ERROR_SHARING_VIOLATION, the same answer this process gets when the roles are
        // swapped.
        EXPECT_EQ(second.status(), "error 32\n");
        CloseHandle(w);
    }
    // A holder that dies without closing leaves nothing behind.
    Holder killed("C:\\Work\\Data.bin", GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_EQ(killed.status(), "ready\n");
    // Confirms that the exclusive hold is effective before the kill; otherwise the open after it
    // would say nothing.
    EXPECT_EQ(open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE),
              INVALID_HANDLE_VALUE);
    killed.kill_hard();
    // An exclusive open would run into even one record left by the dead process, so it must be
    // disregarded without the holder having closed it.
    HANDLE h = open("C:\\Work\\Data.bin", GENERIC_READ | GENERIC_WRITE, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(Files, Attributes) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFileAttributesA("C:\\work\\sub"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA("C:\\Work\\Data.bin"), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    // The given set replaces the old one: archive, reported above, is gone because it is not named
    // here.
    ASSERT_TRUE(
        SetFileAttributesA("C:\\Work\\Data.bin", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesA("C:\\Work\\Data.bin"),
              (DWORD)(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // The read-only attribute also shows on the host as a missing owner write permission.
    EXPECT_EQ(fs::status(root_.host("C:\\Work\\Data.bin")).permissions() & fs::perms::owner_write,
              fs::perms::none);
    SetLastError(0xdeadbeef);
    // Read-only stops writing and deleting, while the reading open further down still works.
    EXPECT_EQ(open("C:\\Work\\Data.bin", GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeleteFileA("C:\\Work\\Data.bin"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    HANDLE r = open("C:\\Work\\Data.bin", GENERIC_READ, 0);
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    CloseHandle(r);
    // FILE_ATTRIBUTE_NORMAL clears the stored set, which lets the file be written again. It is
    // then reported as such, not as the archive the file began with.
    ASSERT_TRUE(SetFileAttributesA("C:\\Work\\Data.bin", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA("C:\\Work\\Data.bin"), (DWORD)FILE_ATTRIBUTE_NORMAL);

    WIN32_FILE_ATTRIBUTE_DATA data;
    // Filled with 0xcc so that a zero size half must have been written by the call.
    memset(&data, 0xcc, sizeof data);
    ASSERT_TRUE(GetFileAttributesExA("C:\\Work\\Data.bin", GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 10u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);

    struct Case {
        const char* path;
        DWORD error;
    } cases[] = {{"C:\\Work\\none", ERROR_FILE_NOT_FOUND},
                 {"C:\\None\\x", ERROR_PATH_NOT_FOUND},
                 {"Q:\\", ERROR_PATH_NOT_FOUND}};
    // Reading and setting have to agree on the error for the same path; a missing drive counts as
    // a missing path.
    for (const Case& k : cases) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(GetFileAttributesA(k.path), INVALID_FILE_ATTRIBUTES) << k.path;
        EXPECT_EQ(GetLastError(), k.error) << k.path;
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(SetFileAttributesA(k.path, FILE_ATTRIBUTE_HIDDEN)) << k.path;
        EXPECT_EQ(GetLastError(), k.error) << k.path;
    }
    // The helper adds FILE_ATTRIBUTE_NORMAL to hidden, and a new file receives archive by itself.
    // What is reported is hidden and archive: normal gives way to real attributes.
    HANDLE h = open("C:\\Work\\hidden.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesA("C:\\Work\\hidden.txt"),
              (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    SetLastError(0xdeadbeef); // overwriting a hidden file needs the hidden attribute again
    EXPECT_EQ(open("C:\\Work\\hidden.txt", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetFileAttributesW(u"C:\\WORK\\HIDDEN.TXT"),
              (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
}

TEST_F(Files, FileTimes) {
    HANDLE h = open("C:\\Work\\Data.bin", GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A FILETIME counts 100 ns units. This one is not a whole second, so equal halves show that
    // the fraction survives the trip through the host's file time.
    FILETIME set = {0x12345600u, 0x01d00000u}, got = {};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &set));
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &got));
    EXPECT_EQ(got.dwHighDateTime, set.dwHighDateTime);
    EXPECT_EQ(got.dwLowDateTime, set.dwLowDateTime);
    CloseHandle(h);
    h = open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ);
    // The handle was opened for reading, and changing a time needs write access to attributes.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &set));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(h);
}

TEST_F(Files, Folders) {
    SetLastError(0xdeadbeef);
    EXPECT_TRUE(CreateDirectoryA("C:\\Work\\New", nullptr));
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    struct Create {
        const char* path;
        DWORD error;
    } creates[] = {{"C:\\Work\\new", ERROR_ALREADY_EXISTS},
                   {"C:\\Work\\a\\b", ERROR_PATH_NOT_FOUND},
                   {"C:\\Work\\Data.bin", ERROR_ALREADY_EXISTS}};
    // A name is taken when it differs just in case, and a file blocks a folder of the same name.
    // Missing parents are not created on the way.
    for (const Create& k : creates) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(CreateDirectoryA(k.path, nullptr)) << k.path;
        EXPECT_EQ(GetLastError(), k.error) << k.path;
    }
    struct Remove {
        const char* path;
        DWORD error;
    } removes[] = {{"C:\\Work", ERROR_DIR_NOT_EMPTY},
                   {"C:\\Work\\Data.bin", ERROR_DIRECTORY},
                   {"C:\\Work\\gone", ERROR_FILE_NOT_FOUND}};
    // Here a folder with content, a file and a missing name each have their own error. C:\Work
    // still holds Sub and Data.bin, so the first must be refused.
    for (const Remove& k : removes) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(RemoveDirectoryA(k.path)) << k.path;
        EXPECT_EQ(GetLastError(), k.error) << k.path;
    }
    EXPECT_TRUE(RemoveDirectoryA("c:\\work\\NEW"));
    EXPECT_FALSE(exists("C:\\Work\\New"));
    EXPECT_TRUE(CreateDirectoryW(u"C:\\Work\\Wide", nullptr));
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\Work\\wide"));
}

TEST_F(Files, CopyAndMove) {
    SetLastError(0xdeadbeef);
    // The last argument TRUE forbids overwriting: the first copy works because the target is new,
    // and the same call to copy.bin then fails on the existing Copy.bin.
    ASSERT_TRUE(CopyFileA("C:\\Work\\data.bin", "C:\\Work\\Copy.bin", TRUE));
    EXPECT_EQ(get("C:\\Work\\Copy.bin"), "0123456789");
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CopyFileA("C:\\Work\\Data.bin", "C:\\Work\\copy.bin", TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
    put("C:\\Work\\Other.bin", "other");
    EXPECT_TRUE(CopyFileA("C:\\Work\\Other.bin", "C:\\Work\\copy.bin", FALSE));
    EXPECT_EQ(get("C:\\Work\\Copy.bin"), "other");
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CopyFileA("C:\\Work\\none.bin", "C:\\Work\\x.bin", FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    SetLastError(0xdeadbeef);
    // A plain move refuses an existing target; the replacing move after it takes the target's
    // place and leaves no source.
    EXPECT_FALSE(MoveFileA("C:\\Work\\Other.bin", "C:\\Work\\Copy.bin"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(MoveFileExA("C:\\Work\\Data.bin", "C:\\Work\\copy.bin", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(get("C:\\Work\\Copy.bin"), "0123456789");
    EXPECT_FALSE(exists("C:\\Work\\Data.bin"));
    EXPECT_TRUE(MoveFileA("C:\\Work\\Sub", "C:\\Work\\Sub2")); // folders move too
    EXPECT_TRUE(exists("C:\\Work\\Sub2"));
    // A write-through move into another folder returns once both folders are flushed.
    EXPECT_TRUE(MoveFileExA("C:\\Work\\copy.bin", "C:\\Work\\Sub2\\moved.bin",
                            MOVEFILE_WRITE_THROUGH | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(get("C:\\Work\\Sub2\\moved.bin"), "0123456789");
    EXPECT_FALSE(exists("C:\\Work\\copy.bin"));
    // Back again without MOVEFILE_COPY_ALLOWED: between folders of one file system a rename does
    // the job and no copy has to be permitted.
    ASSERT_TRUE(
        MoveFileExA("C:\\Work\\Sub2\\moved.bin", "C:\\Work\\copy.bin", MOVEFILE_WRITE_THROUGH));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(MoveFileA("C:\\Work\\none", "C:\\Work\\x"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    SetLastError(0xdeadbeef);
    // A null target means deletion at the next start, so it is invalid without
    // MOVEFILE_DELAY_UNTIL_REBOOT.
    EXPECT_FALSE(MoveFileExA("C:\\Work\\Other.bin", nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// A move onto another file system (the host's /dev/shm through Z:, when it is one) is a copy
// only when MOVEFILE_COPY_ALLOWED says so; written through, the copy is whole before the
// source goes.
TEST_F(Files, MoveAcrossDevicesCopiesThenRemovesTheSource) {
    // Equal device numbers would mean that a plain rename works and no copy takes place, so the
    // test is skipped then.
    struct stat root_st = {}, shm_st = {};
    if (stat(root_.host("C:\\Work").c_str(), &root_st) != 0 || stat("/dev/shm", &shm_st) != 0 ||
        root_st.st_dev == shm_st.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // The process id keeps test programs running at the same time out of each other's folder.
    const std::string host = "/dev/shm/files_test_" + std::to_string(getpid());
    fs::create_directories(host);
    const std::string to = "Z:\\dev\\shm\\files_test_" + std::to_string(getpid()) + "\\far.bin";
    SetLastError(0xdeadbeef);
    // Without the copy flag the move must fail and leave the source where it is.
    EXPECT_FALSE(MoveFileExA("C:\\Work\\Data.bin", to.c_str(), MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(exists("C:\\Work\\Data.bin"));
    for (DWORD flags :
         {DWORD(MOVEFILE_COPY_ALLOWED), DWORD(MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)}) {
        SCOPED_TRACE(flags);
        // The pass before has moved the source away, so it is written anew. The target is removed
        // because neither flag set allows replacing it.
        put("C:\\Work\\Data.bin", "0123456789");
        fs::remove(host + "/far.bin");
        EXPECT_TRUE(MoveFileExA("C:\\Work\\Data.bin", to.c_str(), flags)) << GetLastError();
        EXPECT_FALSE(exists("C:\\Work\\Data.bin"));
        std::ifstream in(host + "/far.bin", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0123456789");
    }
    fs::remove_all(host);
}

// Delayed operations are queued as pairs of strings, source then target. An empty target stands
// for a deletion, and a leading "!" on the target marks a replacing move.
TEST_F(Files, DelayedMovesAreRecordedInTheRegistry) {
    ASSERT_TRUE(MoveFileExA("C:\\Work\\Data.bin", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExA("c:\\work\\a.bin", "C:\\Work\\b.bin",
                            MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(exists("C:\\Work\\Data.bin")); // nothing happens now
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                            &key),
              ERROR_SUCCESS);
    char buf[512];
    DWORD type = 0, size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, &type,
                               reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
    // The length is given because the literal contains zeros: 20 + 1 + 1 for the deletion, 17 + 1
    // and 18 + 1 for the move, and 1 to end the list make 60. The drive letter is stored as a
    // capital, while "work" keeps the caller's spelling.
    std::string expected(
        "\\??\\C:\\Work\\Data.bin\0\0\\??\\C:\\work\\a.bin\0!\\??\\C:\\Work\\b.bin\0\0", 60);
    EXPECT_EQ(std::string(buf, size), expected);
    SetLastError(0xdeadbeef);
    // A delayed move cannot be combined with permission to copy; the pair is refused as a bad
    // parameter.
    EXPECT_FALSE(
        MoveFileExA("C:\\a", "C:\\b", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// Collects the names in the order the search returns them. *error receives the reason the search
// did not start or, after the last entry, the reason it stopped, so the caller can tell an empty
// result from a bad path.
std::vector<std::string> find_all(const char* pattern, DWORD* error) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    // The fill makes the short-name check below meaningful: the zero at its start has to come from
    // the search.
    memset(&fd, 0xcc, sizeof fd);
    SetLastError(0xdeadbeef);
    HANDLE h = FindFirstFileA(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return names;
    }
    do {
        names.push_back(fd.cFileName);
        EXPECT_EQ(fd.cAlternateFileName[0], 0);
    } while (FindNextFileA(h, &fd));
    *error = GetLastError();
    // Closed after the error has been taken, since FindClose may change the last error.
    EXPECT_TRUE(FindClose(h));
    return names;
}

TEST_F(Files, FindWithWildcards) {
    fs::create_directories(root_.host("C:\\F\\Sub"));
    put("C:\\F\\Alpha.txt", "12345");
    put("C:\\F\\beta.TXT", "");
    put("C:\\F\\gamma.log", "");
    using V = std::vector<std::string>;
    struct Case {
        const char* pattern;
        V names;
        DWORD error; // after the last entry (18) or at the start
    } cases[] = {
        {"C:\\F\\*", V{".", "..", "Alpha.txt", "beta.TXT", "gamma.log", "Sub"},
         ERROR_NO_MORE_FILES},
        {"c:\\f\\*.*", V{".", "..", "Alpha.txt", "beta.TXT", "gamma.log", "Sub"},
         ERROR_NO_MORE_FILES},
        {"C:\\F\\*.txt", V{"Alpha.txt", "beta.TXT"}, ERROR_NO_MORE_FILES},
        {"C:\\F\\B?TA.*", V{"beta.TXT"}, ERROR_NO_MORE_FILES},
        {"C:\\F\\alpha.txt", V{"Alpha.txt"}, ERROR_NO_MORE_FILES},
        {"C:/F/Sub", V{"Sub"}, ERROR_NO_MORE_FILES},
        {"C:\\F\\nothing*", V{}, ERROR_FILE_NOT_FOUND},
        {"C:\\Missing\\*", V{}, ERROR_PATH_NOT_FOUND},
        {"C:\\F\\", V{}, ERROR_FILE_NOT_FOUND},
        {"Q:\\*", V{}, ERROR_PATH_NOT_FOUND},
    };
    // Names come back sorted without regard to case, the dots first: "gamma.log" stands before
    // "Sub". "*.*" also matches "Sub", which has no dot, and a name without wildcards finds its
    // single entry in the spelling on disk. A pattern ending in a backslash finds nothing.
    for (const Case& k : cases) {
        DWORD error = 0;
        EXPECT_EQ(find_all(k.pattern, &error), k.names) << k.pattern;
        EXPECT_EQ(error, k.error) << k.pattern;
    }
    DWORD error;
    // The order at the root is not checked here, just that dots are absent and Windows appears
    // once.
    V root = find_all("C:\\*", &error);
    EXPECT_EQ(std::count(root.begin(), root.end(), "."), 0); // no dot entries at a drive root
    EXPECT_EQ(std::count(root.begin(), root.end(), "Windows"), 1);

    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA("C:\\F\\alpha*", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.nFileSizeLow, 5u);
    EXPECT_EQ(fd.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    // One file matches "alpha*", so the second step already reaches the end of the search.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(FindNextFileA(h, &fd));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    FindClose(h);
    WIN32_FIND_DATAW fw;
    h = FindFirstFileW(u"C:\\F\\Su*", &fw);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(fw.cFileName), u"Sub");
    EXPECT_EQ(fw.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
}

// A listing reports each entry as the attribute queries do: stored attributes, read-only,
// folders, sizes, write and birth times. A link is listed as its target and queried by name it
// is a reparse point too; a dangling link is listed as an empty plain file.
TEST_F(Files, ListingReportsEntriesAsTheQueriesDo) {
    fs::create_directories(root_.host("C:\\L\\Folder"));
    put("C:\\L\\hidden.txt", "abc");
    put("C:\\L\\ro.txt", "12345");
    put("C:\\L\\plain.txt", "1");
    ASSERT_TRUE(
        SetFileAttributesA("C:\\L\\hidden.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(SetFileAttributesA("C:\\L\\ro.txt", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesA("C:\\L\\Folder", FILE_ATTRIBUTE_HIDDEN));
    // Made on the host, with host paths as targets, so the links are followed by the host itself.
    fs::create_symlink(root_.host("C:\\L\\ro.txt"), root_.host("C:\\L\\link.txt"));
    fs::create_symlink(root_.host("C:\\L\\Folder"), root_.host("C:\\L\\linkdir"));
    fs::create_symlink(root_.host("C:\\L\\none"), root_.host("C:\\L\\dangling"));
    const DWORD kDir = FILE_ATTRIBUTE_DIRECTORY, kHidden = FILE_ATTRIBUTE_HIDDEN,
                kLink = FILE_ATTRIBUTE_REPARSE_POINT, kRo = FILE_ATTRIBUTE_READONLY;
    struct Case {
        const char* name;
        // Attributes from the folder listing and from GetFileAttributesA by name. They differ for
        // links: link.txt is listed as read-only like its target, and the query adds the reparse
        // flag. The dangling link is listed as normal but cannot be queried.
        DWORD listed, queried;
        DWORD size;
    } cases[] = {
        {"dangling", FILE_ATTRIBUTE_NORMAL, INVALID_FILE_ATTRIBUTES, 0},
        {"Folder", kDir | kHidden, kDir | kHidden, 0},
        {"hidden.txt", kHidden | FILE_ATTRIBUTE_SYSTEM, kHidden | FILE_ATTRIBUTE_SYSTEM, 3},
        {"link.txt", kRo, kRo | kLink, 5},
        {"linkdir", kDir | kHidden, kDir | kHidden | kLink, 0},
        {"plain.txt", FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE, 1},
        {"ro.txt", kRo, kRo, 5},
    };
    std::vector<WIN32_FIND_DATAA> listed;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA("C:\\L\\*", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do
        if (strcmp(fd.cFileName, ".") != 0 && strcmp(fd.cFileName, "..") != 0)
            listed.push_back(fd);
    while (FindNextFileA(h, &fd));
    FindClose(h);
    // Entries are compared by position, so the table has to stay in the listing's order, which
    // ignores case. Equal sizes also keep the index within the table.
    ASSERT_EQ(listed.size(), std::size(cases));
    for (size_t i = 0; i < listed.size(); ++i) {
        const Case& k = cases[i];
        const WIN32_FIND_DATAA& e = listed[i];
        std::string path = std::string("C:\\L\\") + k.name;
        EXPECT_STREQ(e.cFileName, k.name);
        EXPECT_EQ(e.dwFileAttributes, k.listed) << k.name;
        EXPECT_EQ(e.nFileSizeLow, k.size) << k.name;
        EXPECT_EQ(e.nFileSizeHigh, 0u) << k.name;
        EXPECT_EQ(GetFileAttributesA(path.c_str()), k.queried) << k.name;
        WIN32_FILE_ATTRIBUTE_DATA data;
        // A link without a target has nothing to take a time from: the listing shows a zero write
        // time, and the comparisons below would have no file to read.
        if (k.queried == INVALID_FILE_ATTRIBUTES) {
            EXPECT_FALSE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data));
            EXPECT_EQ(e.ftLastWriteTime.dwHighDateTime, 0u) << k.name;
            continue;
        }
        ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) << k.name;
        // The extended query is expected to match the listing, so for links it leaves out the
        // reparse flag that GetFileAttributesA adds.
        EXPECT_EQ(data.dwFileAttributes, k.listed) << k.name;
        EXPECT_EQ(data.nFileSizeLow, k.size) << k.name;
        // Joins the two 32-bit halves; the high one is widened before the shift, which would
        // otherwise push its bits out.
        auto ticks = [](const FILETIME& t) {
            return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        };
        EXPECT_EQ(ticks(e.ftLastWriteTime), ticks(data.ftLastWriteTime)) << k.name;
        EXPECT_EQ(ticks(e.ftCreationTime), ticks(data.ftCreationTime)) << k.name;
        struct statx sx;
        // With no flags statx follows a link, so the times are the target's, as in the listing.
        // Where the host file system keeps no birth time, the write time takes its place.
        ASSERT_EQ(statx(AT_FDCWD, root_.host(path).c_str(), 0, STATX_BTIME | STATX_MTIME, &sx), 0);
        const statx_timestamp& born = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
        // FILETIME starts in 1601, 11644473600 seconds before the Unix epoch, and runs at ten
        // million ticks a second. One second after the epoch is thus 116444736010000000.
        // Nanoseconds divided by 100 supply the fraction.
        EXPECT_EQ(ticks(e.ftCreationTime),
                  (uint64_t(born.tv_sec) + 11644473600ULL) * 10000000ULL + born.tv_nsec / 100)
            << k.name;
    }
}

TEST_F(Files, TempNamesAndShortNames) {
    const char* saved_tmp = getenv("TMP");
    // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
    std::string keep = saved_tmp ? saved_tmp : "";
    char buf[MAX_PATH + 1];
    setenv("TMP", "/tmp", 1);
    // "/tmp" has no drive and is not used; the answer is the default folder, whose 16 characters
    // are counted without the terminator.
    EXPECT_EQ(GetTempPathA(MAX_PATH, buf), 16u);
    EXPECT_STREQ(buf, "C:\\Windows\\Temp\\");
    setenv("TMP", "D:/Scratch", 1);
    // Slashes become backslashes and a closing one is added: "D:\Scratch\" has 11 characters.
    EXPECT_EQ(GetTempPathA(MAX_PATH, buf), 11u);
    EXPECT_STREQ(buf, "D:\\Scratch\\");
    memset(buf, 'x', sizeof buf);
    // A buffer that is too small gets the size needed, 11 characters and a terminator, and is left
    // untouched.
    EXPECT_EQ(GetTempPathA(5, buf), 12u);
    EXPECT_EQ(buf[0], 'x');
    if (saved_tmp)
        setenv("TMP", keep.c_str(), 1);
    else
        unsetenv("TMP");

    // The prefix is cut to three letters, and 0 asks for a free number. That number is the return
    // value and appears in the name in hexadecimal; the file is created so that the name stays
    // taken.
    UINT n = GetTempFileNameA("C:\\Work", "abcdef", 0, buf);
    ASSERT_NE(n, 0u);
    char expect[MAX_PATH];
    snprintf(expect, sizeof expect, "C:\\Work\\abc%X.tmp", n);
    EXPECT_STREQ(buf, expect);
    EXPECT_TRUE(exists(buf));
    // A folder given with its trailing backslash is accepted as well.
    UINT m = GetTempFileNameA("C:\\Work\\", "abc", 0, buf);
    EXPECT_NE(m, n); // the first name is taken now
    EXPECT_EQ(GetTempFileNameA("C:\\Work", "zz", 0x1234, buf), 0x1234u);
    EXPECT_STREQ(buf, "C:\\Work\\zz1234.tmp");
    EXPECT_FALSE(exists(buf)); // a given number creates nothing
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetTempFileNameA("C:\\Nothing", "a", 0, buf), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);

    // No 8.3 alias is made up: the path comes back in the caller's spelling, 16 characters long.
    EXPECT_EQ(GetShortPathNameA("c:\\work\\data.bin", buf, MAX_PATH), 16u);
    EXPECT_STREQ(buf, "c:\\work\\data.bin");
    // Four bytes are too few, so the answer is the size needed, 16 and a terminator.
    EXPECT_EQ(GetLongPathNameA("C:\\Work\\Data.bin", buf, 4), 17u);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetShortPathNameA("C:\\Work\\none.bin", buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, DrivesComeFromTheMachineRoot) {
    fs::create_directories(root_.path() + "/drives/d");
    // A drive is a folder under drives and a description next to it. The label, serial number,
    // file system and device name written here are what the volume calls below have to return.
    std::ofstream(root_.path() + "/drives/d.drive")
        << "type=cdrom\ndevice=\\Device\\CdRom3\nlabel=DISC\nserial=1234ABCD\nfs=CDFS\n";
    fs::create_directories(root_.path() + "/drives/x");
    std::ofstream(root_.path() + "/drives/x.drive") << "type=remote\n";
    char buf[64];
    memset(buf, 'x', sizeof buf);
    DWORD n = GetLogicalDriveStringsA(sizeof buf, buf);
    // Four drives at 4 bytes each ("C:\" and a zero) make 16; the zero that ends the list is
    // written but not counted. C: and Z: are there without a description from this test.
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(std::string(buf, 17), std::string("C:\\\0D:\\\0X:\\\0Z:\\\0\0", 17));
    // The list needs 17 bytes with its last zero, so 16 are one too few and the size needed is
    // returned.
    EXPECT_EQ(GetLogicalDriveStringsA(16, buf), 17u);
    // One bit for each letter, starting with A: at bit 0: C, D, X and Z are bits 2, 3, 23 and 25.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 23) | (1u << 25));

    struct Kind {
        const char* root;
        UINT type;
    } kinds[] = {{"C:\\", DRIVE_FIXED},
                 {"d:\\", DRIVE_CDROM},
                 {"X:", DRIVE_REMOTE},
                 {"Q:\\", DRIVE_NO_ROOT_DIR},
                 {"C:\\Windows\\", DRIVE_NO_ROOT_DIR}};
    // "X:" passes without its backslash, but a folder below a root is not a root, even though it
    // exists.
    for (const Kind& k : kinds)
        EXPECT_EQ(GetDriveTypeA(k.root), k.type) << k.root;

    memset(buf, 'x', sizeof buf);
    // The count includes both closing zeros: 23 characters and 2 make 25. The "x" in the 26th
    // place shows that nothing was written beyond them.
    EXPECT_EQ(QueryDosDeviceA("C:", buf, sizeof buf), 25u);
    EXPECT_EQ(std::string(buf, 26), std::string("\\Device\\HarddiskVolume1\0\0x", 26));
    EXPECT_EQ(QueryDosDeviceA("D:", buf, sizeof buf), 16u);
    EXPECT_STREQ(buf, "\\Device\\CdRom3");
    SetLastError(0xdeadbeef);
    EXPECT_EQ(QueryDosDeviceA("C:", buf, 10), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(QueryDosDeviceA("Q:", buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    char label[32], fsname[32];
    DWORD serial = 0, maxlen = 0, flags = 0;
    // The serial in the description is read as hexadecimal digits.
    ASSERT_TRUE(GetVolumeInformationA("D:\\", label, sizeof label, &serial, &maxlen, &flags, fsname,
                                      sizeof fsname));
    EXPECT_STREQ(label, "DISC");
    EXPECT_EQ(serial, 0x1234ABCDu);
    EXPECT_EQ(maxlen, 255u);
    EXPECT_STREQ(fsname, "CDFS");
    // Results the caller has no use for may be null. C: has no label here and reports NTFS by
    // default.
    ASSERT_TRUE(GetVolumeInformationA("C:\\", label, sizeof label, nullptr, nullptr, nullptr,
                                      fsname, sizeof fsname));
    EXPECT_STREQ(label, "");
    EXPECT_STREQ(fsname, "NTFS");
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(
        GetVolumeInformationA("Q:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);

    ULARGE_INTEGER avail, total, free;
    // A folder below the root serves as well as the root itself. The sizes depend on the host's
    // disk, so just their relation is checked.
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\Windows", &avail, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(avail.QuadPart, total.QuadPart);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetDiskFreeSpaceExA("Q:\\", &avail, &total, &free));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, WideCreateAndHandleInfo) {
    HANDLE h =
        CreateFileW(u"C:\\Work\\wide.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    WriteFile(h, "abc", 3, &n, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    // Queried while the file is still open for writing, so the three bytes just written must
    // already count.
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nFileSizeLow, 3u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    CloseHandle(h);
    EXPECT_TRUE(DeleteFileW(u"C:\\WORK\\WIDE.TXT"));
}

} // namespace

namespace {

// A descriptor kept for a file decides what CreateFileA grants the caller.
TEST_F(Files, KeptDescriptorDecidesOpens) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The list grants reading to everyone and nothing else, and a right that no entry grants is
    // refused.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "D:(A;;FR;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    ASSERT_TRUE(SetFileSecurityA("C:\\Work\\Data.bin", DACL_SECURITY_INFORMATION, sd));
    // The converter allocated the descriptor, so it is freed here; the opens below depend on what
    // was stored for the file.
    LocalFree(sd);

    HANDLE h = open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Reading alone was granted above, but a request that also includes writing fails as a whole.
    for (DWORD access :
         {DWORD(GENERIC_WRITE), DWORD(GENERIC_READ | GENERIC_WRITE), DWORD(DELETE)}) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(open("C:\\Work\\Data.bin", access, 0), INVALID_HANDLE_VALUE) << access;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << access;
    }
    EXPECT_EQ(get("C:\\Work\\Data.bin"), "0123456789");
}

// Sets a file's descriptor from another process (a forked child), as a second program would.
bool set_descriptor_elsewhere(const char* path, const char* sddl) {
    // The child reports through its exit status, leaving by _exit so that none of the test
    // program's own cleanup runs twice. The result is true when the fork worked and the child
    // exited normally with 0; in that case the change is complete on return.
    pid_t pid = fork();
    if (pid == 0) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        bool ok = ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd,
                                                                       nullptr) &&
                  SetFileSecurityA(path, DACL_SECURITY_INFORMATION, sd);
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The answer of a descriptor an open has read and this process remembers gives way to the
// descriptor another process sets afterwards: at once (within the same clock tick as the first
// change) and long after it.
TEST_F(Files, DescriptorChangedElsewhereIsHonoured) {
    constexpr const char* kAllow = "D:(A;;FA;;;WD)";
    // Entries are tried in order, so the denial of reading has to stand before the grant of full
    // access to win.
    constexpr const char* kDeny = "D:(D;;FR;;;WD)(A;;FA;;;WD)";
    struct Case {
        const char* first;
        const char* then;
        int settle_ms; // between the first descriptor and the first open
    } cases[] = {
        {kAllow, kDeny, 0},
        {kAllow, kDeny, 60},
        {kDeny, kAllow, 0},
        {kDeny, kAllow, 60},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << k.first << " then " << k.then << " after " << k.settle_ms << " ms");
        ASSERT_TRUE(set_descriptor_elsewhere("C:\\Work\\Data.bin", k.first));
        // With 0 ms the first open and the second change can fall into the clock tick of the first
        // change, where a time stamp alone would not tell them apart; 60 ms puts the first change
        // well in the past.
        std::this_thread::sleep_for(std::chrono::milliseconds(k.settle_ms));
        for (int pass = 0; pass < 2; ++pass) { // read, then (maybe) remembered
            HANDLE h = open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ);
            // Comparing pointers is enough, since the table holds the very constants kAllow and
            // kDeny.
            EXPECT_EQ(h != INVALID_HANDLE_VALUE, k.first == kAllow);
            CloseHandle(h);
        }
        ASSERT_TRUE(set_descriptor_elsewhere("C:\\Work\\Data.bin", k.then));
        SetLastError(0xdeadbeef);
        // No pause precedes this open: a remembered answer must already be out of date when the
        // other process has finished.
        HANDLE h = open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, k.then == kAllow);
        if (h == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        }
        CloseHandle(h);
    }
}

// Stored attributes this process has read give way to the ones another process sets, in
// GetFileAttributes and in a folder listing alike.
TEST_F(Files, AttributesChangedElsewhereAreHonoured) {
    // Searching for the exact name yields one entry and so gives the attributes as a folder
    // listing sees them, without calling GetFileAttributesA.
    auto listed = [] {
        WIN32_FIND_DATAA fd;
        HANDLE f = FindFirstFileA("C:\\Work\\Data.bin", &fd);
        if (f == INVALID_HANDLE_VALUE)
            return DWORD(INVALID_FILE_ATTRIBUTES);
        FindClose(f);
        return fd.dwFileAttributes;
    };
    // The change is made in a forked child, so whatever this process remembers is not updated by
    // its own call. Waiting for the child makes sure that the new attributes are stored before
    // they are asked for.
    auto set_elsewhere = [](DWORD attrs) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(SetFileAttributesA("C:\\Work\\Data.bin", attrs) ? 0 : 1);
        int st = 0;
        return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    };
    for (int settle_ms : {0, 60}) {
        SCOPED_TRACE(settle_ms);
        ASSERT_TRUE(set_elsewhere(FILE_ATTRIBUTE_ARCHIVE));
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
        // Two passes with both ways of asking, so that a remembered value, if there is one, is in
        // use before the other process changes it.
        for (int pass = 0; pass < 2; ++pass) { // read, then (maybe) remembered
            EXPECT_EQ(GetFileAttributesA("C:\\Work\\Data.bin"), DWORD(FILE_ATTRIBUTE_ARCHIVE));
            EXPECT_EQ(listed(), DWORD(FILE_ATTRIBUTE_ARCHIVE));
        }
        ASSERT_TRUE(set_elsewhere(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
        // Asked right after the change, by name and then by listing; an answer kept from the
        // passes above would still say archive.
        EXPECT_EQ(GetFileAttributesA("C:\\Work\\Data.bin"),
                  DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
        EXPECT_EQ(listed(), DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    }
}

// The opens of one file fill its home part of the open-files table and go on elsewhere; a
// check still meets the ones that went elsewhere, and the table is whole again once they go.
TEST_F(Files, OpensBeyondTheirShardStillConflict) {
    std::string host = root_.host("C:\\Work\\Data.bin");
    struct stat st;
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    // Records are built by hand, which fills the table without 70 real opens. Device and inode
    // must be those of the host file, or later opens of Data.bin would not be checked against
    // them. The process id and start time name this process as the owner.
    winlayer::ShareRecord r{};
    r.dev = uint64_t(st.st_dev);
    r.ino = uint64_t(st.st_ino);
    r.pid = uint32_t(getpid());
    r.start_time = winlayer::self_start_time();
    r.access = FILE_READ_DATA;
    // Sharing everything keeps the readers from conflicting with one another, with the writer or
    // with the opens below, so the writer alone can cause the refusal.
    r.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    std::vector<uint64_t> readers;
    // The ids are kept because each planted record has to be released by hand. An id of 0 means
    // that no place was found.
    for (int i = 0; i < 70; ++i) { // more than a part holds
        readers.push_back(winlayer::share_plant(r));
        ASSERT_NE(readers.back(), 0u);
    }
    r.access = FILE_WRITE_DATA;
    r.share = FILE_SHARE_READ;
    uint64_t writer = winlayer::share_plant(r); // placed beyond the file's part
    ASSERT_NE(writer, 0u);
    SetLastError(0xdeadbeef);
    // The 70 readers allow this open. It fails because it does not share the writing of the record
    // placed last, so the check must look beyond the file's own part.
    EXPECT_EQ(open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    // Sharing writing settles it: the planted writer shares reading, which is what this open
    // wants.
    HANDLE h = open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    winlayer::share_release(writer);
    // The same open that was refused above, now without the writer; the readers that remain do not
    // stand in its way.
    h = open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    for (uint64_t id : readers)
        winlayer::share_release(id);
    // Nothing is left: an exclusive writer gets in, and keeps a later reader out.
    h = open("C:\\Work\\Data.bin", GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(open("C:\\Work\\Data.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(h);
}

} // namespace
