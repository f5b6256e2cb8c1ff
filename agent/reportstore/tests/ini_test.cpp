// The INI module: line ends, section headers, exact keys, scrambled files and the joined text.
#include "ini_file.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::string_literals;

// Binary mode keeps CR LF as stored, which the exact comparisons below depend on. A file that
// can't be opened reads as an empty string.
std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteHost(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The module is given the Windows path, while the tests read and write the same file through its
// host path under the temporary root. The folder is made first because opening a stream creates no
// folders.
class RsIni : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root_.host("C:\\Ini")); }
    std::vector<std::string> Lines(CIniFile& ini) {
        std::vector<std::string> out;
        for (int i = 0; i < ini.Lines()->Count(); ++i)
            out.push_back(ini.Lines()->GetString(i));
        return out;
    }
    testsupport::TempRoot root_;
    const char* path_ = "C:\\Ini\\test.ini";
    std::string host() { return root_.host(path_); }
};

TEST_F(RsIni, LoadingSplitsLinesAndFindsSectionsAndKeys) {
    // Expected lines carry no line end. A closing CR LF adds no empty line, and a last line
    // without a line end, such as "y=2", still counts.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    } loads[] = {
        {"CR LF, no empty last line", "[RPRT]\r\nStatistics=abc\r\n", {"[RPRT]", "Statistics=abc"}},
        {"LF and CR alone each end one line", "[a]\nx=1\ry=2", {"[a]", "x=1", "y=2"}},
        {"CR CR LF is one line end", "[a]\r\r\nx=1", {"[a]", "x=1"}},
        {"empty lines stay", "[a]\r\n\r\nx=1", {"[a]", "", "x=1"}},
        {"long line stays whole",
         "[a]\n" + std::string(5000, 'k') + "=v",
         {"[a]", std::string(5000, 'k') + "=v"}},
    };
    for (const auto& c : loads) {
        WriteHost(host(), c.bytes);
        // A new object for each row, so no lines are left over from the row before.
        CIniFile ini;
        ini.Open(path_, 0, 0);
        EXPECT_FALSE(ini.Scrambled()) << c.name;
        EXPECT_EQ(Lines(ini), c.lines) << c.name;
    }

    // Line numbers count from 0 over the whole file: [Other] is 0, the indented [Rprt] 2,
    // "Statistics =y" 4, "Statistics=yes" 5 and "[abc" 8. The key under [Other] must not be found
    // for RPRT.
    WriteHost(host(), "[Other]\nStatistics=no\n  [Rprt]  # note\nstatistics=x\nStatistics =y\n"
                      "Statistics=yes\n[#x]\n[]\n[abc\n");
    CIniFile ini;
    ini.Open(path_, 0, 0);
    EXPECT_EQ(ini.FindSection("RPRT"), 2) << "spaces and a comment around the header";
    EXPECT_EQ(ini.FindKey("RPRT", "Statistics"), 5) << "other case and a space before = differ";
    EXPECT_EQ(ini.FindSection("#x"), -1);
    EXPECT_FALSE(CIniFile::IsSectionHeader("[]"));
    EXPECT_FALSE(CIniFile::IsSectionHeader("[abc"));
    EXPECT_FALSE(CIniFile::IsSectionHeader("[a] b"));
    EXPECT_TRUE(CIniFile::IsSectionHeader("\t[a b]\t"));
    TStrList section;
    EXPECT_EQ(ini.ReadSection("rprt", section), 6) << "every non-empty line up to the end";
}

TEST_F(RsIni, WritingKeysAndSavingPlain) {
    CIniFile ini;
    ini.Open(path_, 0, 0); // missing: created empty, plain
    EXPECT_TRUE(std::filesystem::exists(host()));
    EXPECT_FALSE(ini.Scrambled());
    ASSERT_TRUE(ini.WriteKey("RPRT", "Detection", "guid-1"));
    ASSERT_TRUE(ini.Save());
    // CR LF stands between lines and not after the last one.
    EXPECT_EQ(ReadHost(host()), "[RPRT]\r\nDetection=guid-1");
    ASSERT_TRUE(ini.WriteKey("RPRT", "Statistics", "guid-2"));
    ASSERT_TRUE(ini.WriteKey("RPRT", "Detection", "guid-3"));
    ASSERT_TRUE(ini.Save());
    // A new key goes directly below the header, ahead of Detection, while an existing key gets its
    // new value in place.
    EXPECT_EQ(ReadHost(host()), "[RPRT]\r\nStatistics=guid-2\r\nDetection=guid-3");

    CIniFile empty;
    WriteHost(host(), "[x]");
    empty.Open(path_, 0, 0);
    // The file has content and the list is emptied in memory, so the unchanged "[x]" shows that
    // Save left the file alone.
    empty.Lines()->Clear();
    EXPECT_FALSE(empty.Save()) << "no lines: nothing is written";
    EXPECT_EQ(ReadHost(host()), "[x]");
}

TEST_F(RsIni, ScrambledFilesRoundTrip) {
    for (size_t n : {1u, 2u, 7u, 300u}) {
        std::string bytes;
        for (size_t i = 0; i < n; ++i)
            bytes += char(i * 37 + 5);
        std::string s = bytes;
        ASSERT_TRUE(ScrambleBuffer(reinterpret_cast<uint8_t*>(s.data()), n));
        EXPECT_NE(s, bytes);
        ASSERT_TRUE(DescrambleBuffer(reinterpret_cast<uint8_t*>(s.data()), n));
        EXPECT_EQ(s, bytes) << n;
    }
    EXPECT_FALSE(ScrambleBuffer(nullptr, 0));

    // Scrambled text uses a bare LF between lines and includes a closing NUL, unlike the plain
    // form with CR LF and no NUL. The loaded lines must not show that NUL.
    std::string stored = "[RPRT]\nDetection=abc"s + '\0';
    ScrambleBuffer(reinterpret_cast<uint8_t*>(stored.data()), stored.size());
    WriteHost(host(), stored);
    CIniFile ini;
    ini.Open(path_, 0, 0);
    EXPECT_TRUE(ini.Scrambled());
    EXPECT_EQ(Lines(ini), (std::vector<std::string>{"[RPRT]", "Detection=abc"}));
    ASSERT_TRUE(ini.Save());
    // Equal bytes after load and save also show that the same text is scrambled the same way each
    // time.
    EXPECT_EQ(ReadHost(host()), stored) << "written back scrambled, closing NUL included";

    // Unlike a missing file, which is created plain, an empty one that is already there is saved
    // scrambled.
    WriteHost(host(), "");
    CIniFile empty;
    empty.Open(path_, 0, 0);
    EXPECT_TRUE(empty.Scrambled()) << "an existing empty file counts as scrambled";
    ASSERT_TRUE(empty.WriteKey("RPRT", "Statistics", "g"));
    ASSERT_TRUE(empty.Save());
    std::string back = ReadHost(host());
    DescrambleBuffer(reinterpret_cast<uint8_t*>(back.data()), back.size());
    EXPECT_EQ(back, "[RPRT]\nStatistics=g"s + '\0');

    CIniFile plain;
    // The file still holds the scrambled bytes of the save above, so here the mode decides and not
    // the content.
    plain.Open(path_, 1, 0);
    EXPECT_FALSE(plain.Scrambled()) << "mode 1 is always plain";
}

TEST_F(RsIni, ExportTextSizes) {
    TStrList list;
    list.Add("a");
    list.Add("bc");
    DWORD size = 0;
    // A null buffer asks for the size. With LF between lines it is 1 + 1 + 2 and the NUL, 5; with
    // CR LF after each line, the last included, it is 3 + 4 and the NUL, 8.
    EXPECT_FALSE(ExportText(list, nullptr, &size, false));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(GetLastError(), 122u);
    EXPECT_FALSE(ExportText(list, nullptr, &size, true));
    EXPECT_EQ(size, 8u);
    char buffer[8];
    // On input the size is the room in the buffer; exactly the needed 8 must be enough.
    size = 8;
    ASSERT_TRUE(ExportText(list, buffer, &size, true));
    EXPECT_EQ(std::string(buffer, 8), "a\r\nbc\r\n"s + '\0');
    size = 5;
    ASSERT_TRUE(ExportText(list, buffer, &size, false));
    EXPECT_EQ(std::string(buffer, 5), "a\nbc"s + '\0');
    EXPECT_FALSE(ExportText(list, buffer, nullptr, false));
    EXPECT_EQ(GetLastError(), 87u);
    // An index equal to the count is allowed and appends.
    EXPECT_TRUE(list.Insert(list.Count(), "end"));
    EXPECT_EQ(list.GetString(2), "end");
}

} // namespace
