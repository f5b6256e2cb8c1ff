// The file-scanning library: folder walks over real folders of the machine root (order,
// recursion, progress, resume points), container searches that end at once, zip archives, the
// parts of MIME messages.
#include "vrxfss.h"

#include "scanengine.h"
#include "sigfile.h"
#include "standin_fixture.h"
#include "test_patterns.h"
#include "vfile.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Checks the file-scanning exports by calling them through pointers bound by name, over a small
// folder tree that SetUp writes under C:\Tree. For folder walks the helper walk() runs the whole
// first, next, close sequence; it returns the entries and leaves the final status in last_status_,
// while the callback fills progress_. The packed and MIME tests bind their own exports and read
// each element as a virtual file. Such elements belong to their walk, so they are read before the
// walk is closed.
class VrxFssTest : public testpatterns::StandinTest {
protected:
    // The library must be loaded before its names can be bound, and the handle comes last because
    // it is made through a bound pointer.
    void SetUp() override {
        load("vrxfss.dll", "vrxfss_TestControl");
        init_ = bind<decltype(init_)>("FSSInitializeFileScanningSubsystem");
        free_ = bind<decltype(free_)>("FSSFreeFileScanningSubsystem");
        first_ = bind<decltype(first_)>("FSSFindFirstDir");
        next_ = bind<decltype(next_)>("FSSFindNextDir");
        close_ = bind<decltype(close_)>("FSSFindCloseDir");
        info_ = bind<decltype(info_)>("FSSGetInfoInt");
        last_error_ = bind<decltype(last_error_)>("FSSGetLastError");
        h_ = init_(nullptr, 0);
        ASSERT_NE(h_, nullptr);
        // C:\Tree itself holds four entries (A.txt, b.txt, sub, z.txt), so each is worth 25
        // percent of the progress. b.txt is written before A.txt, so a walk in order of creation
        // would fail the order test.
        put("C:\\Tree\\b.txt", "b");
        put("C:\\Tree\\A.txt", "a");
        put("C:\\Tree\\sub\\c.txt", "c");
        put("C:\\Tree\\sub\\deeper\\d.txt", "d");
        put("C:\\Tree\\z.txt", "z");
    }
    // The handle is freed before the base teardown runs, as free_ points into the library that
    // load() brought in.
    void TearDown() override {
        free_(h_);
        StandinTest::TearDown();
    }
    // Static, because the library takes a plain function pointer; the fixture comes back through
    // the context. Returning 0 stops the walk: with stop_at_ 50 the report of 25 goes on and the
    // report of 50 stops. A negative stop_at_ never stops.
    static int on_progress(unsigned pct, void* context) {
        auto* self = static_cast<VrxFssTest*>(context);
        self->progress_.push_back(pct);
        return self->stop_at_ < 0 || int(pct) < self->stop_at_;
    }
    // Every entry of a walk, folders marked with a trailing '/'.
    std::vector<std::string> walk(unsigned mask, const char* resume = nullptr) {
        std::vector<std::string> out;
        void* w = nullptr;
        // The status starts at 99, which the folder walk does not set (it gives 0, 1 or 3), so a
        // status left untouched would show.
        FssWalkState state{12, 99, 0};
        FssStartPoint start{8, resume};
        const char* name = first_(h_, "C:\\Tree\\*.*", &w, resume ? &start : nullptr, mask,
                                  on_progress, this, &state);
        while (name && state.status != 1 && state.status != 3) {
            // The name points into the walk's own text, which the next step overwrites, so it is
            // copied first. Info item 1 likewise describes the current entry only: 2 for a folder,
            // 1 for a file.
            out.push_back(std::string(name) + (info_(h_, w, 1, 1) == 2 ? "/" : ""));
            name = next_(h_, w, &state);
        }
        // A first call that finds nothing leaves w null and there is nothing to close; a walk that
        // ran to its end is still open and has to be closed.
        if (w) {
            EXPECT_EQ(close_(h_, w), 0);
        }
        // 3 after the end of the walk or a stop by the callback, 1 when the start was refused.
        last_status_ = state.status;
        return out;
    }

    // The pointer types come from the declarations in vrxfss.h, so the calls below are checked
    // against those signatures.
    decltype(&FSSInitializeFileScanningSubsystem) init_;
    decltype(&FSSFreeFileScanningSubsystem) free_;
    decltype(&FSSFindFirstDir) first_;
    decltype(&FSSFindNextDir) next_;
    decltype(&FSSFindCloseDir) close_;
    decltype(&FSSGetInfoInt) info_;
    decltype(&FSSGetLastError) last_error_;
    void* h_ = nullptr;
    // Percentages in the order reported; they add up over several walks until a test clears them.
    std::vector<unsigned> progress_;
    int stop_at_ = -1;
    uint32_t last_status_ = 0;
};

using Names = std::vector<std::string>;

// The two masks differ in 0x10, FILE_ATTRIBUTE_DIRECTORY. Without it folders are neither given nor
// entered, so only the three files of the start folder appear; with it each folder comes just
// before its content.
TEST_F(VrxFssTest, WalksFilesOnlyOrEveryFolderInNameOrder) {
    EXPECT_EQ(walk(0x27), (Names{"C:\\Tree\\A.txt", "C:\\Tree\\b.txt", "C:\\Tree\\z.txt"}));
    EXPECT_EQ(last_status_, 3u);
    EXPECT_EQ(walk(0x37),
              (Names{"C:\\Tree\\A.txt", "C:\\Tree\\b.txt", "C:\\Tree\\sub/", "C:\\Tree\\sub\\c.txt",
                     "C:\\Tree\\sub\\deeper/", "C:\\Tree\\sub\\deeper\\d.txt", "C:\\Tree\\z.txt"}));
    // The last step of the walk left this error; closing the walk does not change it.
    EXPECT_EQ(last_error_(h_), 3); // no more entries
}

// A file of the start folder is reported when the following entry is asked for, and sub when all
// below it is done. That gives 1, 2, 3 and 4 of 4 entries, with no report for anything deeper.
TEST_F(VrxFssTest, ProgressCountsTheStartFolderAndCanStop) {
    walk(0x37);
    EXPECT_EQ(progress_, (std::vector<unsigned>{25, 50, 75, 100}));
    progress_.clear();
    stop_at_ = 50;
    // b.txt has already been returned when its report of 50 stops the walk, so it is in the result
    // and sub is not.
    EXPECT_EQ(walk(0x37), (Names{"C:\\Tree\\A.txt", "C:\\Tree\\b.txt"}));
    EXPECT_EQ(last_status_, 3u);
}

TEST_F(VrxFssTest, ResumePointsSkipWhatWasWalked) {
    // The folder sub itself comes before the start point in walk order, so it is skipped although
    // the walk goes on inside it.
    EXPECT_EQ(walk(0x37, "C:\\Tree\\sub\\c.txt"),
              (Names{"C:\\Tree\\sub\\c.txt", "C:\\Tree\\sub\\deeper/",
                     "C:\\Tree\\sub\\deeper\\d.txt", "C:\\Tree\\z.txt"}));
    // Start points are compared without regard to case; the entry is still given as it is spelled
    // on disk.
    EXPECT_EQ(walk(0x37, "c:\\tree\\Z.TXT"), (Names{"C:\\Tree\\z.txt"}));
    // A start point that no longer exists does not start the walk; its parent does.
    EXPECT_EQ(walk(0x37, "C:\\Tree\\sub\\gone.txt"), Names{});
    // Status 1 marks a refused start, as opposed to 3 for a walk that ran out of entries.
    EXPECT_EQ(last_status_, 1u);
    // The trailing backslash is dropped, so the walk starts at the folder entry itself and then
    // enters it.
    EXPECT_EQ(walk(0x37, "C:\\Tree\\sub\\").front(), "C:\\Tree\\sub/");
    // A start point elsewhere (another drive's position, the walked folder) walks everything.
    EXPECT_EQ(walk(0x27, "D:\\Other\\x.txt"), walk(0x27));
    // Without its backslash this is the walked folder, which is not inside itself, so the start
    // point is ignored.
    EXPECT_EQ(walk(0x27, "C:\\Tree\\").size(), 3u);
    // Treetop shares the text "C:\Tree" but not the backslash after it, and so counts as
    // elsewhere.
    EXPECT_EQ(walk(0x27, "C:\\Treetop\\a.txt").size(), 3u);
}

TEST_F(VrxFssTest, RefusalsAndContainerSearches) {
    // Starts as a non-null value, so the null found below proves that the export cleared it.
    void* w = reinterpret_cast<void*>(1);
    FssWalkState state{12, 0, 0};
    EXPECT_EQ(first_(h_, "C:\\Missing\\*.*", &w, nullptr, 0x37, nullptr, nullptr, &state), nullptr);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(state.status, 1u);
    EXPECT_EQ(last_error_(h_), 5);
    // With no known handle there is no scanner to keep an error, so only the null result is
    // checked.
    EXPECT_EQ(first_(nullptr, "C:\\Tree\\*.*", &w, nullptr, 0x37, nullptr, nullptr, &state),
              nullptr);
    // The address of a local was never handed out as a walk; the calls must refuse it by looking
    // it up.
    int fake = 0;
    EXPECT_EQ(next_(h_, &fake, &state), nullptr);
    EXPECT_EQ(close_(h_, &fake), 3);

    auto packed = bind<void* (*)(void*, void*, void**, FssWalkState*)>("FSSFindFirstPacked");
    // Status and walk are set to other values again, so that the checks below see what this call
    // wrote.
    state.status = 0;
    w = &fake;
    // Memory that holds no virtual file (large enough for the probe of a file's magic word).
    long long none[4] = {};
    EXPECT_EQ(packed(h_, none, &w, &state), nullptr);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(state.status, 1u);
    EXPECT_EQ(last_error_(h_), 3);
    auto alert = bind<int (*)(void*, void*, void*, void*)>("FSSMIMEInsertAlert");
    // 50 is the error of the exports that do nothing here.
    EXPECT_EQ(alert(h_, nullptr, nullptr, nullptr), 50);
}

TEST_F(VrxFssTest, ArchivesAreRealZipFiles) {
    auto create = bind<decltype(&FSSArchiveCreate)>("FSSArchiveCreate");
    auto add = bind<decltype(&FSSArchiveAddFile)>("FSSArchiveAddFile");
    auto close = bind<decltype(&FSSArchiveClose)>("FSSArchiveClose");
    int error = 0;
    // Opened for reading and writing, since the same open file is written by the archive calls and
    // then scanned through its descriptor.
    auto out = vrx::open_disk("C:\\Tree\\out.zip", "w+b", &error);
    ASSERT_NE(out, nullptr);
    std::string t = testpatterns::test_file();
    put("C:\\Tree\\sample.com", t);
    auto member = vrx::open_disk("C:\\Tree\\sample.com", "rb", &error);
    void* archive = nullptr;
    ASSERT_EQ(create(h_, out.get(), 1, 1, &archive), 0);
    ASSERT_EQ(add(h_, member.get(), archive, 0), 0);
    // The central directory is written only by the close, so the scan below has to come after it.
    ASSERT_EQ(close(h_, &archive), 0);
    EXPECT_EQ(archive, nullptr);
    // The first close set the caller's pointer to null, so a second one finds no archive and gives
    // 3.
    EXPECT_EQ(close(h_, &archive), 3);

    // The matching engine opens the archive and finds the member.
    std::string bytes = testpatterns::test_sigfile();
    vrx::SigFile sig;
    ASSERT_EQ(vrx::parse_sigfile(bytes.data(), bytes.size(), sig), vrx::SigStatus::ok);
    auto engine = vrx::ScanEngine::build({&sig}, nullptr);
    ASSERT_TRUE(engine);
    vrx::ScanResult r = engine->scan_fd(out->host_fd(), "out.zip", {});
    ASSERT_TRUE(r.infected());
    EXPECT_EQ(r.names[0], testpatterns::kNameTestFile);
    // The record holds the member's name, taken from the display name of the opened file, and the
    // flags argument 0.
    EXPECT_EQ(record("FSSArchiveAddFile", 0), "sample.com 0");
}

// The member name "inner/a.com" gives the display name "a.com", its last component, and a full
// path in which the slash has become a backslash inside the brackets after the archive's path.
TEST_F(VrxFssTest, StoredMembersOfZipArchivesAreWalked) {
    auto first = bind<void* (*)(void*, void*, void**, FssWalkState*)>("FSSFindFirstPacked");
    auto next = bind<void* (*)(void*, void*, FssWalkState*)>("FSSFindNextPacked");
    auto close = bind<int (*)(void*, void*)>("FSSFindClosePacked");
    std::string zip = testpatterns::zip_store("inner/a.com", "first member");
    put("C:\\Tree\\pack.zip", zip);
    int error = 0;
    auto file = vrx::open_disk("C:\\Tree\\pack.zip", "rb", &error);
    ASSERT_NE(file, nullptr);
    void* walk = nullptr;
    FssWalkState state{12, 9, 0};
    auto* member = vrx::as_virtual_file(first(h_, file.get(), &walk, &state));
    ASSERT_NE(member, nullptr);
    EXPECT_NE(walk, nullptr);
    EXPECT_EQ(state.status, 0u);
    EXPECT_EQ(member->info_text[vrx::kInfoDisplayName], "a.com");
    EXPECT_EQ(member->info_text[vrx::kInfoFullPath], "C:\\Tree\\pack.zip[\\inner\\a.com]");
    std::string content;
    ASSERT_TRUE(vrx::read_all(*member, content));
    EXPECT_EQ(content, "first member");
    // The only member has been given, so the step returns null with status 1; the walk stays open
    // until it is closed.
    EXPECT_EQ(next(h_, walk, &state), nullptr);
    EXPECT_EQ(state.status, 1u);
    EXPECT_EQ(close(h_, walk), 0);

    // A file that is no archive has no members.
    put("C:\\Tree\\plain.txt", "plain");
    auto plain = vrx::open_disk("C:\\Tree\\plain.txt", "rb", &error);
    // walk still holds the closed pointer here, and the call has to replace it with null. Plain
    // text is neither a zip nor a cookie list.
    EXPECT_EQ(first(h_, plain.get(), &walk, &state), nullptr);
    EXPECT_EQ(walk, nullptr);
    EXPECT_EQ(state.status, 1u);
}

// One deflated member's local header and data, with the CRC and full size given.
std::string zip_deflated(const std::string& name, const std::string& content, uint32_t crc,
                         uint32_t full) {
    // compressBound plus a margin leaves room for the whole result, so one deflate call with
    // Z_FINISH completes it.
    std::string packed(compressBound(uLong(content.size())) + 64, '\0');
    z_stream z{};
    // Negative window bits give a raw deflate stream, the form zip members use, without zlib's own
    // header and trailer.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = uInt(content.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = uInt(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    auto le = [](std::string& s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            s += char((v >> (8 * i)) & 0xff);
    };
    // The fields up to the name make the fixed 30 bytes of a local header: signature, version,
    // flags, method, time and date, CRC, packed size, full size, name length and extra length.
    std::string out;
    le(out, 0x04034b50, 4);
    le(out, 20, 2);
    le(out, 0, 2);
    le(out, 8, 2); // deflated
    le(out, 0, 4);
    le(out, crc, 4);
    le(out, uint32_t(packed.size()), 4);
    le(out, full, 4);
    le(out, uint32_t(name.size()), 2);
    le(out, 0, 2);
    // No central directory follows, as the walk goes by local headers alone.
    return out + name + packed;
}

// Deflated members are inflated for the walk; one that does not inflate to its recorded size
// and CRC comes empty with status 4.
TEST_F(VrxFssTest, DeflatedMembersAreInflatedAndCheckedInTheWalk) {
    auto first = bind<void* (*)(void*, void*, void**, FssWalkState*)>("FSSFindFirstPacked");
    auto close = bind<int (*)(void*, void*)>("FSSFindClosePacked");
    const std::string content = std::string(5000, 'a') + "deflated member" + std::string(300, 'b');
    const uint32_t crc =
        uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
    // crc and full go into the header as given while the packed data stays correct. The content
    // has 5315 bytes, so "wrong size" records 5316 and fails on the count; "beyond the bound" is
    // refused before inflating.
    const struct {
        const char* label;
        uint32_t crc, full;
        uint32_t status;
        std::string content;
    } rows[] = {
        {"sound", crc, uint32_t(content.size()), 0, content},
        {"wrong CRC", crc ^ 1, uint32_t(content.size()), 4, ""},
        {"wrong size", crc, uint32_t(content.size() + 1), 4, ""},
        {"beyond the bound", crc, 0x7fffffffu, 4, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        put("C:\\Tree\\deflated.zip", zip_deflated("d.bin", content, row.crc, row.full));
        int error = 0;
        auto file = vrx::open_disk("C:\\Tree\\deflated.zip", "rb", &error);
        ASSERT_NE(file, nullptr);
        void* walk = nullptr;
        FssWalkState state{12, 9, 0};
        auto* member = vrx::as_virtual_file(first(h_, file.get(), &walk, &state));
        // Even a member that cannot be unpacked is given as a file, so that null means only the
        // end of the walk.
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(state.status, row.status);
        std::string got;
        ASSERT_TRUE(vrx::read_all(*member, got));
        EXPECT_EQ(got, row.content);
        // Each row opens its own walk, and closing it frees the member read above.
        EXPECT_EQ(close(h_, walk), 0);
    }
}

// A cookie list gives one element per well-formed cookie line, in order; the element names its
// list and its line for the cleaning library.
TEST_F(VrxFssTest, CookieListsGiveOneElementPerCookieLine) {
    auto first = bind<void* (*)(void*, void*, void**, FssWalkState*)>("FSSFindFirstPacked");
    auto next = bind<void* (*)(void*, void*, FssWalkState*)>("FSSFindNextPacked");
    auto close = bind<int (*)(void*, void*)>("FSSFindClosePacked");
    struct Line {
        std::string text;
        const char* element; // full path suffix, or null when the line gives none
    };
    // The lines without an element fail in turn as comment, blank line, three fields, empty
    // domain, empty name and eight fields. An expiry of 0 is accepted, because only the field
    // count, domain and name are checked.
    const Line lines[] = {
        {"# Netscape HTTP Cookie File", nullptr},
        {"", nullptr},
        {".a.example\tTRUE\t/\tFALSE\t0\tsid\tv1", "[\\.a.example\\sid]"},
        {"too\tfew\tfields", nullptr},
        {"#HttpOnly_.b.example\tTRUE\t/\tTRUE\t0\ttok\tv2\r", "[\\.b.example\\tok]"},
        {"\tTRUE\t/\tFALSE\t0\tnodomain\tv", nullptr},
        {".c.example\tTRUE\t/\tFALSE\t0\t\tnoname", nullptr},
        {".d.example\tTRUE\t/\tFALSE\t0\tx\ty\textra", nullptr},
        {".e.example\tFALSE\t/p\tFALSE\t0\tlast\tv3", "[\\.e.example\\last]"},
    };
    std::string text;
    Names expected;
    for (const Line& l : lines) {
        // The line that ends in a carriage return gets a line feed here and so becomes a CRLF
        // line; the return is stripped when the list is split.
        text += l.text + "\n";
        if (l.element)
            expected.push_back(std::string("C:\\Tree\\cookies.txt") + l.element);
    }
    put("C:\\Tree\\cookies.txt", text);
    int error = 0;
    auto file = vrx::open_disk("C:\\Tree\\cookies.txt", "rb", &error);
    ASSERT_NE(file, nullptr);
    void* walk = nullptr;
    FssWalkState state{12, 9, 0};
    Names seen;
    std::string lastLine;
    for (void* e = first(h_, file.get(), &walk, &state); e; e = next(h_, walk, &state)) {
        auto* element = vrx::as_virtual_file(e);
        ASSERT_NE(element, nullptr);
        seen.push_back(element->info_text[vrx::kInfoFullPath]);
        EXPECT_EQ(element->info_text[vrx::kInfoCookieList], "C:\\Tree\\cookies.txt");
        std::string content;
        ASSERT_TRUE(vrx::read_all(*element, content));
        // The element holds its whole line, including an #HttpOnly_ prefix that the domain in its
        // path leaves out.
        EXPECT_EQ(content, element->info_text[vrx::kInfoCookieLine]);
        lastLine = content;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(lastLine, ".e.example\tFALSE\t/p\tFALSE\t0\tlast\tv3");
    EXPECT_EQ(close(h_, walk), 0);
}

} // namespace

namespace {

// Three leaf parts: a text without a file name, a base64 attachment that decodes to "DROP ME", and
// an attachment without a transfer encoding. The first therefore gets the made-up name "part1".
std::string MimeMessage() {
    return "From: a@example.com\r\nSubject: Two parts\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\nbody text\r\n--b\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"drop.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nRFJPUCBNRQ==\r\n--b\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"keep.bin\"\r\n\r\nkeep me\r\n--b--\r\n";
}

} // namespace

// The parts of a message, its subject, a part left out and one rewritten: the message is
// written back into its file when the walk closes (a disk file through a rename).
TEST_F(VrxFssTest, MimePartsAreWalkedAndTheMessageWrittenBack) {
    auto firstMime = bind<decltype(&FSSFindFirstMIME)>("FSSFindFirstMIME");
    auto nextMime = bind<decltype(&FSSFindNextMIME)>("FSSFindNextMIME");
    auto closeMime = bind<decltype(&FSSFindCloseMIME)>("FSSFindCloseMIME");
    auto replace = bind<int (*)(void*, void*, void*, void*)>("FSSMIMEReplace");
    auto read = bind<decltype(&FSSMIMERead)>("FSSMIMERead");
    // The same steps run on a memory file, rewritten in place, and on a disk file, replaced
    // through a rename; "r+b" is needed because only a writable file is written back.
    for (bool disk : {false, true}) {
        SCOPED_TRACE(disk);
        std::string text = MimeMessage();
        int error = 0;
        put("C:\\Tree\\m.eml", text);
        auto file = disk ? vrx::open_disk("C:\\Tree\\m.eml", "r+b", &error)
                         : vrx::open_memory(text.data(), text.size());
        ASSERT_NE(file, nullptr);
        char subject[32];
        // "Two parts" needs 10 bytes with its NUL, so a size of 4 is refused.
        EXPECT_EQ(read(h_, file.get(), 2, subject, 4), 1);
        EXPECT_EQ(last_error_(h_), 1);
        ASSERT_EQ(read(h_, file.get(), 2, subject, sizeof subject), 0);
        EXPECT_STREQ(subject, "Two parts");

        void* walk = nullptr;
        FssWalkState state{12, 99, 0};
        std::vector<std::string> names, contents;
        std::vector<vrx::VirtualFile*> parts;
        for (void* p = firstMime(h_, file.get(), &walk, &state); p;
             p = nextMime(h_, walk, &state)) {
            auto* part = vrx::as_virtual_file(p);
            ASSERT_NE(part, nullptr);
            std::string content;
            ASSERT_TRUE(vrx::read_all(*part, content));
            names.push_back(part->info_text[vrx::kInfoDisplayName]);
            contents.push_back(content);
            parts.push_back(part);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"part1", "drop.bin", "keep.bin"}));
        EXPECT_EQ(contents[1], "DROP ME");
        EXPECT_EQ(state.status, 1u);
        // Only marks the part; the message does not change until the walk is closed.
        ASSERT_EQ(replace(h_, walk, parts[1], nullptr), 0);
        std::string kept = "KEPT";
        ASSERT_EQ(parts[2]->seek(0, 0), 0);
        ASSERT_EQ(parts[2]->write(kept.data(), kept.size()), int64_t(kept.size()));
        // Without the truncation the file would read "KEPT me", as "keep me" is three bytes
        // longer.
        ASSERT_TRUE(parts[2]->truncate(int64_t(kept.size())));
        // The parts belong to the walk, so the pointers in parts are dead after this call.
        EXPECT_EQ(closeMime(h_, walk), 0);

        std::string now;
        ASSERT_TRUE(vrx::read_all(*file, now));
        EXPECT_EQ(now.find("drop.bin"), std::string::npos) << now;
        EXPECT_NE(now.find("keep.bin"), std::string::npos) << now;
        EXPECT_NE(now.find("S0VQVA=="), std::string::npos) << now; // "KEPT" in base64
        EXPECT_EQ(file->info_int[vrx::kInfoChanged], 1);
        if (disk) {
            // Reads the host file apart from the open one, to show that after the rename the open
            // file and the path give the same bytes.
            std::string host, onDisk;
            ASSERT_TRUE(winlayer::host_path("C:\\Tree\\m.eml", host));
            std::ifstream in(host, std::ios::binary);
            onDisk.assign(std::istreambuf_iterator<char>(in), {});
            EXPECT_EQ(onDisk, now);
        }
    }
}

// A walk that changes nothing leaves the message as it is; a file that holds no message has no
// parts.
TEST_F(VrxFssTest, MimeWalksThatChangeNothingAndFilesWithoutAMessage) {
    auto firstMime = bind<decltype(&FSSFindFirstMIME)>("FSSFindFirstMIME");
    auto closeMime = bind<decltype(&FSSFindCloseMIME)>("FSSFindCloseMIME");
    std::string text = MimeMessage();
    auto file = vrx::open_memory(text.data(), text.size());
    void* walk = nullptr;
    FssWalkState state{12, 99, 0};
    ASSERT_NE(firstMime(h_, file.get(), &walk, &state), nullptr);
    EXPECT_EQ(closeMime(h_, walk), 0);
    std::string now;
    ASSERT_TRUE(vrx::read_all(*file, now));
    // Equal byte for byte, since an unchanged message is not put through the MIME writer at all.
    EXPECT_EQ(now, text);
    EXPECT_EQ(file->info_int.count(vrx::kInfoChanged), 0u);

    // walk still holds the closed walk's pointer, so the null check also shows that the call
    // cleared it.
    auto empty = vrx::open_memory(nullptr, 0);
    EXPECT_EQ(firstMime(h_, empty.get(), &walk, &state), nullptr);
    EXPECT_EQ(walk, nullptr);
    EXPECT_EQ(state.status, 1u);
}
