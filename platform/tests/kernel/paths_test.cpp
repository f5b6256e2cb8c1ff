// Windows path translation: drive folders, case-insensitive resolution, the current folder,
// full path names and WOW64 redirection of System32.
#include "kernel/path_cache.h"
#include "kernel/paths.h"
#include "core/root.h"
#include "support/machine_root.h"

#include "platform/win32.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test a private machine root with one known folder and file on drive C, so expected
// host paths can be written out exactly. Tests may move the working folder and the bitness
// override, which belong to the whole process, so the destructor puts both back for the next test.
class Paths : public ::testing::Test {
protected:
    // The names on disk are in mixed case (Data, Sub, File.TXT), so a path written in another case
    // can only match through the case-insensitive search. The temporary stream closes at the end
    // of its statement, so the one-byte file is complete before a test starts.
    Paths() {
        char buf[PATH_MAX];
        saved_cwd_ = getcwd(buf, sizeof buf) ? buf : "/";
        fs::create_directories(root_.host("C:\\Data\\Sub"));
        std::ofstream(root_.host("C:\\Data\\Sub\\File.TXT")) << "x";
    }
    // The body runs before the members are destroyed, so the process has left the temporary tree
    // by the time root_ goes. A destructor cannot use the ASSERT macros, hence ADD_FAILURE.
    ~Paths() override {
        if (chdir(saved_cwd_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << saved_cwd_;
        winlayer::set_process_bitness_for_tests(0);
    }
    // Builds an expected host path by plain joining, without the translation under test. The rest
    // must start with a slash or be empty, and its case is kept as given.
    std::string c(const std::string& rest) const { return root_.path() + "/drives/c" + rest; }

    testsupport::TempRoot root_;
    std::string saved_cwd_;
};

TEST_F(Paths, TranslatesDrivePathsIgnoringCase) {
    // Dot parts are worked out along the way: in the third case "." is dropped, ".." takes back
    // Sub, and SUB then matches the Sub on disk. A ".." at the drive root stays there. A trailing
    // separator is kept after a folder, but the bare root "C:\" gives the drive folder with no
    // slash.
    struct Case {
        const char* windows;
        std::string host;
    } cases[] = {
        {"C:\\data\\sub\\file.txt", c("/Data/Sub/File.TXT")},
        {"c:/DATA/Sub/new\\x.bin", c("/Data/Sub/new/x.bin")}, // missing parts kept as written
        {"C:\\Data\\.\\Sub\\..\\SUB\\File.txt", c("/Data/Sub/File.TXT")},
        {"C:\\..\\..\\data", c("/Data")},
        {"C:\\", c("")},
        {"C:\\Data\\", c("/Data/")},
        {"\\\\?\\C:\\DATA", c("/Data")},
        {"z:\\etc", root_.path() + "/drives/z/etc"},
    };
    for (int pass = 0; pass < 2; ++pass) // the second pass takes the folders from the cache
        for (const Case& k : cases) {
            std::string out;
            // The odd value marks the last error, so the check below shows that a successful
            // translation leaves it untouched.
            SetLastError(0xdeadbeef);
            ASSERT_TRUE(winlayer::host_path(k.windows, out)) << k.windows;
            EXPECT_EQ(out, k.host) << k.windows << " pass " << pass;
            EXPECT_EQ(GetLastError(), 0xdeadbeefu) << k.windows;
        }
}

// The translation hands over its lstat (and the birth time) of the answered path when it made
// one, so that callers need no second look-up; none for a name found ignoring case, a missing name
// or a trailing separator.
TEST_F(Paths, TranslationHandsOverItsLookUp) {
    // The link tells lstat from stat: a look-up that followed it would report a regular file
    // instead of S_IFLNK.
    fs::create_symlink(c("/Data/Sub/File.TXT"), c("/Data/Link"));
    struct Case {
        const char* windows;
        mode_t type; // 0: no look-up handed over
    } cases[] = {
        {"C:\\Data\\Sub\\File.TXT", S_IFREG},
        {"C:\\DATA\\SUB\\File.TXT", S_IFREG}, // the folders ignoring case, the name as written
        {"C:\\Data\\Sub\\file.txt", 0},
        {"C:\\Data\\Sub", S_IFDIR},
        {"C:\\Data\\Sub\\", 0},
        {"C:\\Data\\missing.txt", 0},
        {"C:\\Data\\Link", S_IFLNK},
    };
    // Reference values read straight from the host, compared below with what the translation hands
    // over.
    struct stat host_st;
    ASSERT_EQ(lstat(c("/Data/Sub/File.TXT").c_str(), &host_st), 0);
    struct statx host_sx;
    ASSERT_EQ(statx(AT_FDCWD, c("/Data/Sub/File.TXT").c_str(), 0, STATX_BTIME, &host_sx), 0);
    for (int pass = 0; pass < 2; ++pass) // the second pass takes the folders from the cache
        for (const Case& k : cases) {
            std::string out;
            struct stat st;
            // Both outputs start with values that no expected result has, so an output left
            // unwritten is noticed. 0777 has no file type bits, and 1 differs from the -1 that
            // stands for no birth time.
            st.st_mode = 0777;
            struct timespec born {
                1, 1
            };
            ASSERT_TRUE(winlayer::host_path(k.windows, out, &st, &born)) << k.windows;
            EXPECT_EQ(st.st_mode & S_IFMT, k.type) << k.windows << " pass " << pass;
            if (k.type == 0) {
                // The type check above would pass even with the initial 0777 left in place, as its
                // type bits are 0 too. Only this one proves that the mode was cleared.
                EXPECT_EQ(st.st_mode, 0u) << k.windows;
                EXPECT_EQ(born.tv_nsec, -1) << k.windows;
            } else if (k.type == S_IFREG) {
                EXPECT_EQ(st.st_ino, host_st.st_ino) << k.windows;
                EXPECT_EQ(st.st_dev, host_st.st_dev) << k.windows;
                EXPECT_EQ(st.st_size, host_st.st_size) << k.windows;
                EXPECT_EQ(st.st_mtim.tv_nsec, host_st.st_mtim.tv_nsec) << k.windows;
                // Not every file system records a birth time; the mask tells whether the host
                // filled it in, and without it there is nothing to compare.
                if (host_sx.stx_mask & STATX_BTIME) {
                    EXPECT_EQ(born.tv_sec, host_sx.stx_btime.tv_sec) << k.windows;
                    EXPECT_EQ(born.tv_nsec, long(host_sx.stx_btime.tv_nsec)) << k.windows;
                }
            }
        }
}

// Folders resolved ignoring case are cached; what the layer renames, deletes or creates, and
// what another program moves behind its back, is translated as without the cache.
TEST_F(Paths, FolderCacheFollowsChanges) {
    // A lambda that returns a value cannot use ASSERT, so a failed translation is recorded here
    // and the test goes on with an empty or partial string.
    auto host = [](const char* w) {
        std::string out;
        EXPECT_TRUE(winlayer::host_path(w, out)) << w;
        return out;
    };
    // Folders and file are all written in a case that differs from the disk, so each part needs
    // the case-insensitive search.
    const char* kFile = "C:\\DATA\\SUB\\file.txt";
    ASSERT_EQ(host(kFile), c("/Data/Sub/File.TXT"));
    // Makes sure that the steps below start with a filled cache; with an empty one they would
    // prove nothing about stale entries.
    EXPECT_GT(winlayer::path_cache_size(), 0u);

    // Renamed through the layer, then made again in the written case.
    ASSERT_TRUE(MoveFileA("C:\\Data\\Sub", "C:\\Data\\Old"));
    // Data still resolves, but nothing matches SUB any more, so that part and everything after it
    // stay as written.
    EXPECT_EQ(host(kFile), c("/Data/SUB/file.txt"));
    ASSERT_TRUE(CreateDirectoryA("C:\\Data\\SUB", nullptr));
    EXPECT_EQ(host(kFile), c("/Data/SUB/file.txt"));
    // The new folder is found under its new spelling: an entry still pointing at the old Sub would
    // give the wrong case here.
    EXPECT_EQ(host("C:\\data\\sub\\x"), c("/Data/SUB/x"));
    // Removed through the layer.
    ASSERT_TRUE(RemoveDirectoryA("C:\\Data\\SUB"));
    EXPECT_EQ(host("C:\\data\\old\\FILE.txt"), c("/Data/Old/File.TXT"));
    // Moved by another program: the cached folder is gone.
    fs::rename(c("/Data"), c("/Moved"));
    // The rename went straight to the host, so no call of the layer could drop the entry. With
    // Data gone the whole path comes back as written, down to the lower-case "data".
    EXPECT_EQ(host("C:\\data\\old\\FILE.txt"), c("/data/old/FILE.txt"));
    EXPECT_EQ(host("C:\\MOVED\\OLD\\file.txt"), c("/Moved/Old/File.TXT"));
    // A file of the cached folder deleted by the layer, one made again in another case.
    ASSERT_TRUE(DeleteFileA("C:\\MOVED\\OLD\\file.txt"));
    // The folders still resolve to their names on disk; only the deleted file falls back to the
    // written name.
    EXPECT_EQ(host("C:\\MOVED\\OLD\\file.txt"), c("/Moved/Old/file.txt"));
    // CREATE_NEW fails if the file exists, so success also confirms the deletion. The file takes
    // the case written here, FILE.TXT, which the next look-up must report instead of the former
    // File.TXT.
    HANDLE h =
        CreateFileA("C:\\moved\\old\\FILE.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(host("C:\\MOVED\\OLD\\file.txt"), c("/Moved/Old/FILE.TXT"));
}

// The cache stays bounded over many folders, and look-ups while the layer renames a folder
// back and forth see it either before or after the rename.
TEST_F(Paths, FolderCacheIsBoundedAndSharedByThreads) {
    // A hundred folders more than the cache holds, so entries have to make way while the answers
    // must stay right.
    const int folders = int(winlayer::kPathCacheEntries) + 100;
    for (int i = 0; i < folders; ++i)
        fs::create_directory(c("/Data/F" + std::to_string(i)));
    for (int i = 0; i < folders; ++i) {
        std::string out, name = "F" + std::to_string(i);
        // The lower-case "data" differs from the disk, so each path goes through the
        // case-insensitive search. The missing x is kept as written.
        ASSERT_TRUE(winlayer::host_path("C:\\data\\" + name + "\\x", out));
        ASSERT_EQ(out, c("/Data/" + name + "/x"));
        // Checked after each look-up, not just at the end, so that a passing overshoot is caught
        // as well.
        ASSERT_LE(winlayer::path_cache_size(), winlayer::kPathCacheEntries);
    }

    // A walk that meets the rename half-way keeps the rest as written: a third answer.
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    // In order: Sub was there throughout; Sub was away, so both parts stay as written; Sub was
    // matched but gone before its file was looked up.
    const std::string answers[] = {c("/Data/Sub/File.TXT"), c("/Data/SUB/file.txt"),
                                   c("/Data/Sub/file.txt")};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            // The readers only count bad answers; the count is checked once, after they have all
            // ended.
            while (!done.load()) {
                std::string out;
                if (!winlayer::host_path("C:\\DATA\\SUB\\file.txt", out) ||
                    std::find(std::begin(answers), std::end(answers), out) == std::end(answers))
                    ++wrong;
            }
        });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(MoveFileA("C:\\Data\\Sub", "C:\\Data\\Away"));
        ASSERT_TRUE(MoveFileA("C:\\Data\\Away", "C:\\Data\\Sub"));
    }
    // Must come before the joins, as the readers loop until they see it.
    done = true;
    for (std::thread& r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0);
    std::string out;
    ASSERT_TRUE(winlayer::host_path("C:\\DATA\\SUB\\file.txt", out));
    // The last rename brought Sub back and no thread is running, so only the fully resolved answer
    // is right now.
    EXPECT_EQ(out, answers[0]);
}

TEST_F(Paths, UntranslatablePathsFailWithWindowsCodes) {
    // A drive with no folder, network paths in both spellings, and characters that Windows forbids
    // in names each have their own code. The colon is refused only beyond the drive position, as
    // in "Da:ta".
    struct Case {
        const char* windows;
        DWORD error;
    } cases[] = {
        {"Q:\\x", ERROR_PATH_NOT_FOUND},
        {"\\\\server\\share\\x", ERROR_BAD_NETPATH},
        {"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH},
        {"C:\\a<b", ERROR_INVALID_NAME},
        {"C:\\Data\\*.txt", ERROR_INVALID_NAME},
        {"C:\\Da:ta", ERROR_INVALID_NAME},
        {"", ERROR_INVALID_NAME},
    };
    for (const Case& k : cases) {
        // A failed translation must leave the caller's string alone, which the marker shows.
        std::string out = "marker";
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(winlayer::host_path(k.windows, out)) << k.windows;
        EXPECT_EQ(GetLastError(), k.error) << k.windows;
        EXPECT_EQ(out, "marker");
    }
}

TEST_F(Paths, NarrowPathLimitIs259Characters) {
    // Three characters of "C:\" and 256 letters make 259, which with the terminator fills MAX_PATH
    // (260). No such file exists, as translation does not require one.
    std::string ok = "C:\\" + std::string(256, 'a'); // 259 characters
    std::string out;
    EXPECT_TRUE(winlayer::host_path_a(ok.c_str(), out));
    std::string over = ok + "b";
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(winlayer::host_path_a(over.c_str(), out));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILENAME_EXCED_RANGE);
    SetLastError(0xdeadbeef);
    // A null path has its own code, unlike the empty string, which host_path reports as an invalid
    // name.
    EXPECT_FALSE(winlayer::host_path_a(nullptr, out));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

// The opposite direction, from host path to Windows path. Drive E is a link to a folder outside
// the drives folder, so its files must be recognised by the link's target. Z stands for the host's
// root and would cover that folder too, yet the closer drive E is expected.
TEST_F(Paths, HostPathsGetTheirDriveLetter) {
    fs::create_directories(root_.path() + "/drives/d/Stuff");
    std::string elsewhere = root_.path() + "/elsewhere";
    fs::create_directories(elsewhere + "/inner");
    fs::create_directory_symlink(elsewhere, root_.path() + "/drives/e");
    struct Case {
        std::string host;
        const char* windows;
    } cases[] = {
        {c("/Windows/System32"), "C:\\Windows\\System32"},
        {c(""), "C:\\"},
        {root_.path() + "/drives/d/Stuff/a.txt", "D:\\Stuff\\a.txt"},
        {elsewhere + "/inner/new.txt", "E:\\inner\\new.txt"}, // through the drive's link
        {"/etc/hostname", "Z:\\etc\\hostname"},
        {"/", "Z:\\"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(winlayer::windows_path(k.host), k.windows) << k.host;
}

TEST_F(Paths, CurrentFolderDrivesRelativePaths) {
    SetLastError(0xdeadbeef);
    ASSERT_TRUE(SetCurrentDirectoryA("c:\\data\\"));
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    char buf[MAX_PATH + 1];
    // The filler shows whether a call wrote to the buffer, which the too-small case below relies
    // on.
    memset(buf, 'x', sizeof buf);
    // On success the count leaves out the terminator: "C:\data" is 7. When the buffer is too small
    // the count includes it, so a size of 7 is answered with 8.
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buf, buf), 7u);
    EXPECT_STREQ(buf, "C:\\data"); // names as given, drive upper case, no trailing backslash
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(GetCurrentDirectoryA(7, buf), 8u); // too small: the size needed
    EXPECT_EQ(buf[0], 'x');

    std::string out;
    // The four relative forms, with C:\data current: a plain name, a climb to the parent, a path
    // from the root of the current drive, and a drive letter without a backslash, which starts
    // from the current folder and not the root.
    ASSERT_TRUE(winlayer::host_path("sub\\file.txt", out));
    EXPECT_EQ(out, c("/Data/Sub/File.TXT"));
    ASSERT_TRUE(winlayer::host_path("..\\Windows", out));
    EXPECT_EQ(out, c("/Windows"));
    ASSERT_TRUE(winlayer::host_path("\\Windows", out));
    EXPECT_EQ(out, c("/Windows"));
    ASSERT_TRUE(winlayer::host_path("C:sub", out));
    EXPECT_EQ(out, c("/Data/Sub"));

    // The wide call counts characters, not bytes, so the result is again 7.
    WCHAR wbuf[MAX_PATH];
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, wbuf), 7u);
    EXPECT_EQ(std::u16string(wbuf), u"C:\\data");

    // A missing last part and a missing folder before it have different codes, and an existing
    // file is refused as not being a folder.
    struct Bad {
        const char* path;
        DWORD error;
    } bad[] = {
        {"c:\\nothing", ERROR_FILE_NOT_FOUND},
        {"c:\\nothing\\deeper", ERROR_PATH_NOT_FOUND},
        {"c:\\data\\sub\\file.txt", ERROR_DIRECTORY},
        {"Q:\\", ERROR_PATH_NOT_FOUND},
    };
    for (const Bad& k : bad) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(SetCurrentDirectoryA(k.path)) << k.path;
        EXPECT_EQ(GetLastError(), k.error) << k.path;
    }
    // None of the failed calls may have moved the current folder.
    EXPECT_EQ(winlayer::current_directory(), "C:\\data");
}

TEST_F(Paths, InitialCurrentFolderIsTheHostOne) {
    // The folder is changed on the host, not through SetCurrentDirectory, and the answer must
    // follow. The temporary tree lies below the host's root as well, but drive C is expected over
    // Z. The second change shows that the first answer is not kept.
    ASSERT_EQ(chdir(c("/Data/Sub").c_str()), 0);
    EXPECT_EQ(winlayer::current_directory(), "C:\\Data\\Sub");
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_EQ(winlayer::current_directory(), "Z:\\tmp");
}

TEST_F(Paths, FullPathNames) {
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\Data"));
    // Names are worked out as text, so the files need not exist. "..\..\.." from C:\Data stops at
    // C:\, which ends in a separator and so has no file part. Trailing dots and spaces are
    // dropped: "name. " becomes "name".
    struct Case {
        const char* in;
        const char* full;
        const char* part; // null when the path ends in a separator
    } cases[] = {
        {"C:\\a\\b\\..\\c.txt", "C:\\a\\c.txt", "c.txt"},
        {"x.txt", "C:\\Data\\x.txt", "x.txt"},
        {"d:/one/./two/", "D:\\one\\two\\", nullptr},
        {"\\top.ini", "C:\\top.ini", "top.ini"},
        {"..\\..\\..", "C:\\", nullptr},
        {"name. ", "C:\\Data\\name", "name"},
    };
    for (const Case& k : cases) {
        char buf[MAX_PATH + 1];
        memset(buf, 'x', sizeof buf);
        // Starts as a non-null value that is never followed, so a null result must have been
        // written by the call.
        char* part = reinterpret_cast<char*>(1);
        SetLastError(0xdeadbeef);
        DWORD n = GetFullPathNameA(k.in, MAX_PATH, buf, &part);
        EXPECT_EQ(n, strlen(k.full)) << k.in;
        EXPECT_STREQ(buf, k.full) << k.in;
        if (k.part)
            EXPECT_STREQ(part, k.part) << k.in;
        else
            EXPECT_EQ(part, nullptr) << k.in;
        EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    }
    char small[4] = {'x', 'x', 'x', 'x'};
    // "C:\abc\def" has 10 characters, so the size needed is 11 with the terminator, and the buffer
    // stays as it was.
    EXPECT_EQ(GetFullPathNameA("C:\\abc\\def", 4, small, nullptr), 11u);
    EXPECT_EQ(small[0], 'x');
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFullPathNameA("", MAX_PATH, small, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
}

TEST_F(Paths, SystemFolders) {
    char buf[MAX_PATH];
    EXPECT_EQ(GetWindowsDirectoryA(buf, MAX_PATH), 10u);
    EXPECT_STREQ(buf, "C:\\Windows");
    EXPECT_EQ(GetSystemDirectoryA(buf, MAX_PATH), 19u);
    EXPECT_STREQ(buf, "C:\\Windows\\System32");
    EXPECT_EQ(GetSystemWindowsDirectoryA(buf, MAX_PATH), 10u);
    memset(buf, 'x', sizeof buf);
    // The path has 19 characters, so a buffer of 19 has no room for the terminator: the call
    // returns 20 and writes nothing.
    EXPECT_EQ(GetSystemDirectoryA(buf, 19), 20u);
    EXPECT_EQ(buf[0], 'x');
}

TEST_F(Paths, CaseFoldingCoversLatinLetters) {
    // Ä and ä are two bytes each in UTF-8, so folding ASCII letters alone would not make these
    // equal.
    EXPECT_TRUE(winlayer::name_iequal("Ärger.TXT", "ärger.txt"));
    EXPECT_TRUE(winlayer::name_iequal("ŁÓDŹ", "łódź"));
    // A name that is only the beginning of the other is not equal to it.
    EXPECT_FALSE(winlayer::name_iequal("abc", "abcd"));
    EXPECT_FALSE(winlayer::name_iequal("a", "b"));
}

// The simulated machine is a 64-bit Windows (the registry's processor architecture).
void make_machine_64bit() {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // sizeof counts the terminator, giving 6 bytes, as REG_SZ data is stored with its closing
    // null.
    const char arch[] = "AMD64";
    ASSERT_EQ(RegSetValueExA(key, "PROCESSOR_ARCHITECTURE", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(arch), sizeof arch),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(Paths, Wow64RedirectsSystem32ForThirtyTwoBitPrograms) {
    auto host = [](const char* w) {
        std::string out;
        EXPECT_TRUE(winlayer::host_path(w, out)) << w;
        return out;
    };
    // Set before the machine becomes 64-bit, so the first checks see a 32-bit program on a 32-bit
    // machine, where System32 is not redirected.
    winlayer::set_process_bitness_for_tests(32);
    PVOID old = reinterpret_cast<PVOID>(7);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(Wow64DisableWow64FsRedirection(&old)); // a 32-bit machine has no WOW64
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
    EXPECT_EQ(host("C:\\Windows\\System32\\a.dll"), c("/Windows/System32/a.dll"));

    make_machine_64bit();
    // Redirection covers the System32 folder itself as well as its contents, ignoring case. The
    // drivers\etc and spool folders are exempt, and a path that already names SysWOW64 is left
    // alone.
    struct Case {
        const char* windows;
        std::string host;
    } cases[] = {
        {"C:\\Windows\\System32\\a.dll", c("/Windows/SysWOW64/a.dll")},
        {"c:\\windows\\system32", c("/Windows/SysWOW64")},
        {"C:\\Windows\\System32\\drivers\\etc\\hosts", c("/Windows/System32/drivers/etc/hosts")},
        {"C:\\Windows\\System32\\spool\\x", c("/Windows/System32/spool/x")},
        {"C:\\Windows\\SysWOW64\\b.dll", c("/Windows/SysWOW64/b.dll")},
    };
    for (const Case& k : cases)
        EXPECT_EQ(host(k.windows), k.host) << k.windows;

    ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
    EXPECT_EQ(host("C:\\Windows\\System32\\a.dll"), c("/Windows/System32/a.dll"));
    std::string other; // the switch is per thread
    // A new thread starts with redirection on, even though the thread that made it has switched it
    // off.
    std::thread([&] { winlayer::host_path("C:\\Windows\\System32\\a.dll", other); }).join();
    EXPECT_EQ(other, c("/Windows/SysWOW64/a.dll"));
    // Nested use: inner records that redirection was already off, so reverting to it changes
    // nothing. Only reverting to old, saved while it was on, turns it back on.
    PVOID inner;
    ASSERT_TRUE(Wow64DisableWow64FsRedirection(&inner));
    ASSERT_TRUE(Wow64RevertWow64FsRedirection(inner));
    EXPECT_EQ(host("C:\\Windows\\System32\\a.dll"), c("/Windows/System32/a.dll")); // still off
    ASSERT_TRUE(Wow64RevertWow64FsRedirection(old));
    EXPECT_EQ(host("C:\\Windows\\System32\\a.dll"), c("/Windows/SysWOW64/a.dll"));

    // The machine is still 64-bit, but a 64-bit program sees the real System32 and has no
    // redirection to disable.
    winlayer::set_process_bitness_for_tests(64);
    EXPECT_EQ(host("C:\\Windows\\System32\\a.dll"), c("/Windows/System32/a.dll"));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(Wow64DisableWow64FsRedirection(&old));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
}

} // namespace
