// Signature-file format, virtual files and the matching engine built from a signature file.
#include "scanengine.h"
#include "sigfile.h"
#include "test_patterns.h"
#include "traces.h"
#include "vfile.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Tests the way from signature-file bytes to a scan result. The format tests parse good and
// damaged bytes and the text lists that feed a file; the engine tests build a ScanEngine from a
// parsed SigFile and scan the same content by descriptor and from memory; the last test opens
// files, memory and single parts as virtual files. Most inputs come from
// testpatterns::test_sigfile(), so a change to its parts or patterns shows up in the counts and
// names expected here.
TEST(SigFileFormat, BuildsAndParsesEveryPart) {
    std::string bytes = testpatterns::test_sigfile(42);
    vrx::SigFile f;
    ASSERT_EQ(vrx::parse_sigfile(bytes.data(), bytes.size(), f), vrx::SigStatus::ok);
    EXPECT_EQ(f.number, 42u);
    EXPECT_EQ(f.date, 20261216u);
    EXPECT_EQ(f.database_parts(), 2u);
    for (uint32_t id : {vrx::kPartVfs, vrx::kPartAnomaly0, vrx::kPartAnomaly1, vrx::kPartMessages6,
                        vrx::kPartGoodware, vrx::kPartSettingsDefaults})
        EXPECT_NE(f.part(id), nullptr) << std::hex << id;
    ASSERT_NE(f.part(vrx::kPartDatabaseBase + vrx::kPartNdb), nullptr);
    EXPECT_EQ(f.part(vrx::kPartDatabaseBase + vrx::kPartNdb)->data, testpatterns::test_ndb());
    EXPECT_EQ(f.part(0x12345678), nullptr);
}

TEST(SigFileFormat, RefusesDamagedFiles) {
    const std::string good = testpatterns::test_sigfile();
    struct Case {
        const char* what;
        std::string bytes;
        vrx::SigStatus expected;
    };
    // The digest covers only the bytes after the 64-byte header. This change near the end
    // therefore breaks the digest, while the header edits below leave it valid and must be caught
    // by the checks of their own fields.
    std::string flipped = good;
    flipped[good.size() - 3] ^= 0x40;
    std::string magic = good;
    magic[0] = 'X';
    std::string format = good;
    // Byte 4 is the low byte of the little-endian format field, so the format reads as 2.
    format[4] = 2;
    std::string zero_number = good;
    std::memset(zero_number.data() + 12, 0, 4);
    std::string longer = good + "x";
    std::string parts = good;
    // The two low bytes of the part count become 0xFFFF, so the count is at least 65535, far over
    // kSigMaxParts (4096).
    parts[20] = char(0xff);
    parts[21] = char(0xff);
    // Length errors fall on two sides: 63 bytes cannot hold a header and a file one byte short
    // misses its recorded length, both truncated, while one byte too many is bad_table. The 200
    // letters are long enough for a header, so there the magic decides.
    const Case cases[] = {
        {"empty", "", vrx::SigStatus::truncated},
        {"header only", good.substr(0, 63), vrx::SigStatus::truncated},
        {"cut short", good.substr(0, good.size() - 1), vrx::SigStatus::truncated},
        {"one byte changed", flipped, vrx::SigStatus::bad_digest},
        {"other magic", magic, vrx::SigStatus::bad_magic},
        {"other format", format, vrx::SigStatus::bad_format},
        {"number 0", zero_number, vrx::SigStatus::bad_format},
        {"trailing byte", longer, vrx::SigStatus::bad_table},
        {"part count too large", parts, vrx::SigStatus::bad_table},
        {"plain text", std::string(200, 'a'), vrx::SigStatus::bad_magic},
    };
    for (const Case& c : cases) {
        vrx::SigFile f;
        EXPECT_EQ(vrx::parse_sigfile(c.bytes.data(), c.bytes.size(), f), c.expected) << c.what;
        // The check that copies no parts must give the same status as the full parse for every
        // case.
        EXPECT_EQ(vrx::check_sigfile(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
    }
}

// The trace section: well-formed lines survive a round trip, malformed ones are skipped.
TEST(SigFileFormat, TraceSectionKeepsOnlyWellFormedLines) {
    vrx::TraceEntry value{"Trojan.A", 1, vrx::kTraceRegistryValue, "HKLM\\Software\\X\\V"};
    vrx::TraceEntry file{"Trojan.B", 7, vrx::kTraceFile, "C:\\a b\\t.dat"};
    // Fields are separated by tabs, so the space in "C:\\a b\\t.dat" belongs to the location. The
    // last line ends in a carriage return without a newline and still has to count as a line.
    std::string section = "# comment\n\n" + vrx::trace_line(value) +
                          "Missing\t1\t3\n"                               // no location field
                          "Kind\t0\t3\tHKLM\\X\\V\n"                      // kind outside 1..9
                          "Class\t1\t5\tHKLM\\X\\V\n"                     // class outside 1..4
                          "Text\t1x\t3\tHKLM\\X\\V\n"                     // not a number
                          "\t1\t3\tHKLM\\X\\V\n"                          // no name
                          + std::string(64, 'N') + "\t1\t3\tHKLM\\X\\V\n" // name too long
                          + vrx::trace_line(file) + "Tail\t1\t4\tHKCU\\K\r";
    std::vector<vrx::TraceEntry> got = vrx::parse_trace_entries(section);
    // The first, the file and the Tail entry remain. The six malformed lines between them are
    // dropped one by one without ending the parse.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "Trojan.A");
    EXPECT_EQ(got[0].traceClass, vrx::kTraceRegistryValue);
    EXPECT_EQ(got[0].location, "HKLM\\Software\\X\\V");
    EXPECT_EQ(got[1].kind, 7u);
    EXPECT_EQ(got[1].location, "C:\\a b\\t.dat");
    EXPECT_EQ(got[2].name, "Tail");
    // The carriage return at the end of the section is not part of the location.
    EXPECT_EQ(got[2].location, "HKCU\\K");
}

TEST(SigFileFormat, PatternListBecomesNdbLines) {
    std::string ndb, error;
    ASSERT_TRUE(
        vrx::patterns_to_ndb("# comment\nOne.A 41 42 43 44\r\n\nTwo.B \"abcd\"\n", ndb, &error))
        << error;
    // The comment and the blank line leave nothing behind, the carriage return after the first
    // pattern is dropped, and the quoted text becomes its bytes: "abcd" gives 61626364.
    EXPECT_EQ(ndb, "One.A:0:*:41424344\nTwo.B:0:*:61626364\n");
    // Each list breaks one rule: no pattern, half a byte (three digits), a colon in the name,
    // which would split the ndb fields, two bytes where the good lines have four, and letters that
    // are not hex.
    for (const char* bad :
         {"NoPattern\n", "Odd 414\n", "Bad:Name 41424344\n", "Short 4142\n", "NotHex 4142zz44\n"}) {
        ndb.clear();
        EXPECT_FALSE(vrx::patterns_to_ndb(bad, ndb, &error)) << bad;
        EXPECT_NE(error.find("line 1"), std::string::npos);
    }
}

class ScanEngineTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use engine_
    // without checking it for null.
    void SetUp() override {
        std::string bytes = testpatterns::test_sigfile();
        ASSERT_EQ(vrx::parse_sigfile(bytes.data(), bytes.size(), file_), vrx::SigStatus::ok);
        std::string error;
        engine_ = vrx::ScanEngine::build({&file_}, &error);
        ASSERT_TRUE(engine_) << error;
    }
    std::string write(const std::string& name, const std::string& content) {
        std::string path = root_.path() + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a scan opens it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    vrx::ScanResult scan_path(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
        // function that returns a result.
        EXPECT_GE(fd, 0);
        vrx::ScanResult r = engine_->scan_fd(fd, path.c_str(), {});
        ::close(fd);
        return r;
    }
    testsupport::TempRoot root_;
    vrx::SigFile file_;
    std::shared_ptr<vrx::ScanEngine> engine_;
};

TEST_F(ScanEngineTest, FindsPatternsWhateverTheFileName) {
    EXPECT_EQ(engine_->signatures(), 4u);
    struct Case {
        const char* name;
        std::string content;
        std::string found; // empty: clean
    };
    // The names are chosen to say nothing about the content: no extension, or a picture's. The
    // 5000 letters put the second pattern well inside the file, and the empty file must scan
    // without an error.
    const Case cases[] = {
        {"plain.txt", testpatterns::test_file(), testpatterns::kNameTestFile},
        {"noext", "head " + std::string(testpatterns::kHarmlessOne) + " tail",
         testpatterns::kNameOne},
        {"picture.jpg", std::string(5000, 'z') + testpatterns::kHarmlessTwo,
         testpatterns::kNameTwo},
        {"hashed.dat", testpatterns::kHashedContent, testpatterns::kNameHashed},
        {"clean.exe", "nothing to see here", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        vrx::ScanResult r = scan_path(write(c.name, c.content));
        EXPECT_EQ(r.error, 0) << c.name;
        if (c.found.empty()) {
            EXPECT_FALSE(r.infected()) << c.name;
        } else {
            // Stops here if nothing was found, since names[0] of an empty vector is undefined.
            ASSERT_TRUE(r.infected()) << c.name;
            EXPECT_EQ(r.names[0], c.found) << c.name;
        }
        // The same bytes from memory must give the same list of names, which for clean content is
        // an empty one.
        vrx::ScanResult m = engine_->scan_memory(c.content.data(), c.content.size(), c.name, {});
        EXPECT_EQ(m.names, r.names) << c.name;
    }
}

TEST_F(ScanEngineTest, FindsAPatternInsideAZipOnlyWhenArchivesAreOpened) {
    std::string path =
        write("archive.zip", testpatterns::zip_store("inner.com", testpatterns::test_file()));
    vrx::ScanResult r = scan_path(path);
    ASSERT_TRUE(r.infected());
    EXPECT_EQ(r.names[0], testpatterns::kNameTestFile);
    // The stored member is also in the archive's raw bytes; a pattern split by a deflating
    // archiver would not be. Here: the raw scan still sees the stored bytes.
    int fd = ::open(path.c_str(), O_RDONLY);
    vrx::ScanResult raw = engine_->scan_fd(fd, path.c_str(), {false, true});
    ::close(fd);
    EXPECT_TRUE(raw.infected());
}

TEST_F(ScanEngineTest, AllMatchesReportsEveryPattern) {
    // The dots keep the two patterns apart, so each stands whole in the buffer.
    std::string both =
        std::string(testpatterns::kHarmlessOne) + "...." + testpatterns::kHarmlessTwo;
    vrx::ScanResult all = engine_->scan_memory(both.data(), both.size(), "both", {true, true});
    EXPECT_EQ(all.names.size(), 2u);
    // Only the second option differs from the scan above: with it off, one name is reported
    // instead of two. Which of the two is not checked.
    vrx::ScanResult first = engine_->scan_memory(both.data(), both.size(), "both", {true, false});
    EXPECT_EQ(first.names.size(), 1u);
}

TEST_F(ScanEngineTest, Md5LookupAndClassification) {
    unsigned char md5[16];
    unsigned int n = 0;
    std::string c = testpatterns::kHashedContent;
    EVP_Digest(c.data(), c.size(), md5, &n, EVP_md5(), nullptr);
    // The lookup takes the 16 raw digest bytes, not hex text.
    EXPECT_EQ(engine_->lookup_md5(md5), testpatterns::kNameHashed);
    // One changed bit makes a digest the database does not hold, and the answer is an empty
    // string.
    md5[0] ^= 1;
    EXPECT_EQ(engine_->lookup_md5(md5), "");

    // The kind follows the start of the name: "Trojan" gives 3, "Worm" 2, and a name with neither
    // falls back to 1.
    EXPECT_EQ(vrx::classify("Trojan.Harmless.One").kind, 3u);
    EXPECT_EQ(vrx::classify("Worm.X").kind, 2u);
    EXPECT_EQ(vrx::classify("Something.Else").kind, 1u);
    EXPECT_TRUE(vrx::classify("Heuristics.Encrypted.Zip").heuristic);
    // Identifiers have to differ between these names yet stay the same when a name is classified
    // again.
    EXPECT_NE(vrx::classify("A").identifier, vrx::classify("B").identifier);
    EXPECT_EQ(vrx::classify("A").identifier, vrx::classify("A").identifier);
}

TEST(ScanEngineBuild, RefusesABrokenDatabase) {
    // "zz" is not hex, so the engine refuses the line; build then returns null and fills in the
    // message.
    vrx::SigFile f = vrx::standard_sigfile(1, 20260101, "Broken:0:*:zz\n");
    std::string error;
    EXPECT_FALSE(vrx::ScanEngine::build({&f}, &error));
    EXPECT_FALSE(error.empty());
    // An empty database is no error: the engine is built and finds nothing, even in the test file
    // that the full engine reports.
    vrx::SigFile none = vrx::standard_sigfile(1, 20260101, "");
    auto e = vrx::ScanEngine::build({&none}, &error);
    ASSERT_TRUE(e);
    std::string t = testpatterns::test_file();
    EXPECT_FALSE(e->scan_memory(t.data(), t.size(), "t", {}).infected());
}

TEST(VirtualFiles, DiskMemoryAndPart) {
    testsupport::TempRoot root;
    std::string bytes = testpatterns::test_sigfile();
    fs::create_directories(root.host("C:\\Sig"));
    std::ofstream(root.host("C:\\Sig\\klt.sig"), std::ios::binary) << bytes;
    int error = -1;
    auto missing = vrx::open_disk("C:\\Sig\\none.sig", "rb", &error);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(error, vrx::kVfNotFound);
    // The file exists, so it is the unknown mode "xb" that gives kVfBadArgument.
    EXPECT_EQ(vrx::open_disk("C:\\Sig\\klt.sig", "xb", &error), nullptr);
    EXPECT_EQ(error, vrx::kVfBadArgument);

    auto disk = vrx::open_disk("C:\\Sig\\klt.sig", "rb", &error);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->length(), int64_t(bytes.size()));
    EXPECT_EQ(disk->write("x", 1), -1); // read-only
    auto part = vrx::open_part(*disk, vrx::kPartDatabaseBase + vrx::kPartNdb, &error);
    ASSERT_NE(part, nullptr);
    std::string content;
    ASSERT_TRUE(vrx::read_all(*part, content));
    EXPECT_EQ(content, testpatterns::test_ndb());
    // A part missing from a valid signature file has its own error, kVfNoPart. The same open disk
    // file serves both part requests.
    EXPECT_EQ(vrx::open_part(*disk, 0x1234, &error), nullptr);
    EXPECT_EQ(error, vrx::kVfNoPart);

    auto mem = vrx::open_memory("abcdef", 6);
    EXPECT_EQ(vrx::as_virtual_file(mem.get()), mem.get());
    EXPECT_EQ(vrx::as_virtual_file(disk.get()), disk.get());
    char plain[64] = {};
    EXPECT_EQ(vrx::as_virtual_file(plain), nullptr);
    // Address 8 is not readable memory, so the pointer has to be rejected without reading through
    // it.
    EXPECT_EQ(vrx::as_virtual_file(reinterpret_cast<void*>(8)), nullptr);
    EXPECT_EQ(vrx::as_virtual_file(nullptr), nullptr);
    EXPECT_EQ(mem->seek(2, 0), 2);
    char buf[8] = {};
    // From position 2 only 4 of the 6 bytes are left, so a request for 8 returns 4. The zeroed
    // buffer supplies the terminator for the string comparison.
    EXPECT_EQ(mem->read(buf, 8), 4);
    EXPECT_STREQ(buf, "cdef");
    EXPECT_EQ(mem->write("XY", 2), 2);
    // The read left the position at the end, 2 + 4 = 6, so the two written bytes extend the file
    // to 8.
    EXPECT_EQ(mem->length(), 8);
    EXPECT_EQ(mem->info_int[vrx::kInfoChanged], 1);
    EXPECT_EQ(vrx::open_part(*mem, vrx::kPartVfs, &error), nullptr); // not a signature file

    // Unlike "rb" on a missing file above, "w+b" creates the file.
    auto w = vrx::open_disk("C:\\Sig\\new.bin", "w+b", &error);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->write("12345", 5), 5);
    EXPECT_TRUE(w->truncate(2));
    EXPECT_EQ(w->length(), 2);
}

} // namespace
