// C runtime file functions with Windows paths, reached through the opt-in redirection header
// as product code reaches them.
#include "support/machine_root.h"

#include "platform/win32.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "platform/crt_paths.h" // last: fopen, _stat, remove, ... take Windows paths from here on

namespace {

namespace fs = std::filesystem;

// Gives each test a temporary machine root of its own with C:\Data in it. Inputs are placed and
// results inspected through host paths, so a check does not depend on the functions being tested.
class Crt : public ::testing::Test {
protected:
    Crt() { fs::create_directories(root_.host("C:\\Data")); }
    // Binary mode keeps CR LF pairs as they are on disk. A missing file reads as an empty string.
    std::string raw(const std::string& win) {
        std::ifstream in(root_.host(win), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Reads through the redirected fopen, so the mode's newline translation applies. A failed open
    // yields "<null>", which an empty file cannot be mistaken for.
    std::string read_all(const char* path, const char* mode) {
        FILE* f = fopen(path, mode);
        if (!f)
            return "<null>";
        std::string out;
        char buf[3]; // small reads cross CR LF pairs
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }
    testsupport::TempRoot root_;
};

TEST_F(Crt, TextAndBinaryModes) {
    struct Case {
        const char* mode;
        const char* written;
        const char* on_disk;
    } cases[] = {
        {"wt", "a\nbb\n\nc", "a\r\nbb\r\n\r\nc"},
        {"w", "one\ntwo\n", "one\r\ntwo\r\n"}, // text is the default
        {"wb", "a\nb\n", "a\nb\n"},
        {"w+b", "x\r\ny", "x\r\ny"},
    };
    for (const Case& k : cases) {
        // Opened as c:\DATA but read back as C:\Data, so name matching must ignore case. The "w"
        // modes truncate, which lets the cases share one file.
        FILE* f = fopen("c:\\DATA\\t.txt", k.mode);
        ASSERT_NE(f, nullptr) << k.mode;
        EXPECT_EQ(fputs(k.written, f), 1) << k.mode;
        EXPECT_EQ(fclose(f), 0);
        EXPECT_EQ(raw("C:\\Data\\t.txt"), k.on_disk) << k.mode;
    }
    // Just the CR directly before an LF is dropped in text mode: "l2\r\r\n" becomes "l2\r\n", and
    // the lone CR in "l3\rx" stays. The escape \x1a ends at the "t", which is no hex digit.
    std::ofstream(root_.host("C:\\Data\\in.txt"), std::ios::binary)
        << "l1\r\nl2\r\r\nl3\rx\r\n\x1atail";
    EXPECT_EQ(read_all("C:\\Data\\in.txt", "rt"), "l1\nl2\r\nl3\rx\n"); // Ctrl-Z ends text data
    EXPECT_EQ(read_all("C:\\Data\\in.txt", "r"), "l1\nl2\r\nl3\rx\n");
    EXPECT_EQ(read_all("C:\\Data\\in.txt", "rb"), std::string("l1\r\nl2\r\r\nl3\rx\r\n\x1atail"));

    FILE* a = fopen("C:\\Data\\in.txt", "ab");
    ASSERT_NE(a, nullptr);
    fputs("+", a);
    fclose(a);
    EXPECT_EQ(raw("C:\\Data\\in.txt").back(), '+');
    FILE* u = fopen("C:\\Data\\in.txt", "r+b");
    ASSERT_NE(u, nullptr);
    fputs("L", u);
    // An update stream needs a seek between writing and reading. Going back to 0 also puts the new
    // "L" in front of the old "1".
    fseek(u, 0, SEEK_SET);
    char c2[3] = {};
    EXPECT_EQ(fread(c2, 1, 2, u), 2u);
    EXPECT_STREQ(c2, "L1");
    fclose(u);
}

TEST_F(Crt, OpenErrorsAndSharing) {
    // Successful calls need not clear errno, so it is reset before each failing call to keep an
    // earlier value from passing the check.
    errno = 0;
    EXPECT_EQ(fopen("C:\\Data\\none.txt", "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(fopen("C:\\Nope\\x.txt", "wb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(fopen("C:\\Data\\x.txt", "q"), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // Share mode 0 denies everything to later opens, and the redirected fopen has to report that
    // conflict as EACCES.
    HANDLE h =
        CreateFileA("C:\\Data\\locked.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    errno = 0;
    EXPECT_EQ(fopen("C:\\Data\\locked.bin", "rb"), nullptr);
    EXPECT_EQ(errno, EACCES);
    CloseHandle(h);

    FILE* f = fopen("C:\\Data\\locked.bin", "rb"); // deny none: others read and write
    ASSERT_NE(f, nullptr);
    h = CreateFileA("C:\\Data\\locked.bin", GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The deny-write open succeeds next to f because f just reads. While g is open, "ab" fails
    // since appending needs write access.
    FILE* g = _fsopen("C:\\Data\\locked.bin", "rb", _SH_DENYWR);
    EXPECT_NE(g, nullptr);
    errno = 0;
    EXPECT_EQ(fopen("C:\\Data\\locked.bin", "ab"), nullptr); // _SH_DENYWR keeps writers out
    EXPECT_EQ(errno, EACCES);
    fclose(g);
    fclose(f);
}

TEST_F(Crt, AccessAndStat) {
    std::ofstream(root_.host("C:\\Data\\f.exe")) << "12345";
    struct Case {
        const char* path;
        int mode;
        int result, error;
    } cases[] = {
        {"c:\\data\\F.EXE", 0, 0, 0},
        {"C:\\Data\\f.exe", 6, 0, 0},
        {"C:\\Data", 0, 0, 0},
        {"C:\\Data\\none", 0, -1, ENOENT},
        {"C:\\Data\\f.exe", 1, -1, EINVAL},
    };
    // The expected errno is 0 for the successful rows, so _access must leave it alone on success.
    // Mode 1 is refused as an invalid argument, not answered as an execute check.
    for (const Case& k : cases) {
        errno = 0;
        EXPECT_EQ(_access(k.path, k.mode), k.result) << k.path << " " << k.mode;
        EXPECT_EQ(errno, k.error) << k.path;
    }
    ASSERT_TRUE(SetFileAttributesA("C:\\Data\\f.exe", FILE_ATTRIBUTE_READONLY));
    errno = 0;
    EXPECT_EQ(_access("C:\\Data\\f.exe", 2), -1);
    EXPECT_EQ(errno, EACCES);

    struct _stat st;
    ASSERT_EQ(_stat("C:\\DATA\\f.exe", &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFREG);
    EXPECT_EQ(st.st_mode & 0777, 0555); // read-only, executable by its extension
    // Drives are numbered from A: as 0, which makes C: 2.
    EXPECT_EQ(st.st_dev, 2u);           // C:
    EXPECT_GT(st.st_mtime, 0);
    ASSERT_EQ(_stat("C:\\Data", &st), 0);
    EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFDIR);
    // A drive root keeps its trailing separator and is accepted; the same separator after a folder
    // name is refused below.
    EXPECT_EQ(_stat("C:\\", &st), 0);
    errno = 0;
    EXPECT_EQ(_stat("C:\\Data\\", &st), -1); // a trailing separator after a name
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(_stat("C:\\Data\\none", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Crt, RemoveRenameAndFolders) {
    std::ofstream(root_.host("C:\\Data\\a.txt")) << "a";
    std::ofstream(root_.host("C:\\Data\\b.txt")) << "b";
    errno = 0;
    EXPECT_EQ(rename("C:\\Data\\a.txt", "C:\\Data\\B.TXT"), -1); // an existing target
    EXPECT_EQ(errno, EACCES);
    // The qualified std::rename has to be redirected as well, since a Windows path would mean
    // nothing to the host's function.
    EXPECT_EQ(std::rename("c:\\data\\A.txt", "C:\\Data\\c.txt"), 0);
    EXPECT_EQ(raw("C:\\Data\\c.txt"), "a");
    EXPECT_EQ(remove("C:\\Data\\C.TXT"), 0);
    errno = 0;
    EXPECT_EQ(remove("C:\\Data\\c.txt"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_unlink("C:\\Data\\b.txt"), 0);

    EXPECT_EQ(_mkdir("C:\\Data\\Dir"), 0);
    errno = 0;
    EXPECT_EQ(_mkdir("C:\\Data\\dir"), -1);
    EXPECT_EQ(errno, EEXIST);
    // One file inside makes _rmdir fail; once it is removed the same folder goes, even when
    // spelled DIR.
    std::ofstream(root_.host("C:\\Data\\Dir\\x")) << "x";
    errno = 0;
    EXPECT_EQ(_rmdir("C:\\Data\\Dir"), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(remove("C:\\Data\\Dir\\x"), 0);
    EXPECT_EQ(_rmdir("C:\\Data\\DIR"), 0);
    EXPECT_FALSE(fs::exists(root_.host("C:\\Data\\Dir")));
}

TEST_F(Crt, WideOpenAndCurrentFolder) {
    FILE* f = _wfopen(u"C:\\Data\\w.txt", u"wt");
    ASSERT_NE(f, nullptr);
    fputs("x\n", f);
    fclose(f);
    EXPECT_EQ(raw("C:\\Data\\w.txt"), "x\r\n");
    EXPECT_EQ(_wremove(u"C:\\Data\\W.txt"), 0);

    char saved[PATH_MAX];
    // The current folder belongs to the whole process, so the host folder is remembered here and
    // restored before the fixture's root goes away.
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\Data"));
    char buf[MAX_PATH];
    EXPECT_STREQ(_getcwd(buf, sizeof buf), "C:\\Data");
    errno = 0;
    // "C:\Data" takes 8 bytes with its terminator, so 4 are too few and the call reports ERANGE.
    EXPECT_EQ(_getcwd(buf, 4), nullptr);
    EXPECT_EQ(errno, ERANGE);
    FILE* rel = fopen("rel.txt", "wb"); // relative to the current folder
    ASSERT_NE(rel, nullptr);
    fclose(rel);
    EXPECT_TRUE(fs::exists(root_.host("C:\\Data\\rel.txt")));
    ASSERT_EQ(chdir(saved), 0);
}

} // namespace
