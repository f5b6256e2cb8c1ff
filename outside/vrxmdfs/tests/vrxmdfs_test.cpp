// The definition-file library: validity of signature files, their information items, updates
// that keep the previous file when the new one is damaged.
#include "vrxmdfs.h"

#include "sigfile.h"
#include "sigpatch.h"
#include "standin_fixture.h"
#include "test_patterns.h"
#include "vfile.h"

#include <cstring>

namespace {

// Tests the definition-file library through its exported functions, bound by name from the loaded
// DLL before each test. The helpers write bytes to a fixed signature path, open a handle over them
// and read integer items back. On that base the tests go through a good file, several damaged
// ones, patches that must be refused or applied, and calls with bad arguments. Expected results
// are the library's numeric codes.
class VrxMdfsTest : public testpatterns::StandinTest {
protected:
    void SetUp() override {
        load("vrxmdfs.dll", "vrxmdfs_TestControl");
        init_ = bind<decltype(init_)>("MDFSInitializeMalwareDefinitionFileSystem");
        free_ = bind<decltype(free_)>("MDFSFreeMalwareDefinitionFileSystem");
        get_int_ = bind<decltype(get_int_)>("MDFSGetInfoInt");
        get_text_ = bind<decltype(get_text_)>("MDFSGetInfoString");
        set_int_ = bind<decltype(set_int_)>("MDFSSetInfoInt");
        update_ = bind<decltype(update_)>("MDFSUpdateSignatureFile");
        last_error_ = bind<decltype(last_error_)>("MDFSGetLastError");
    }
    // A handle over `content` written as C:\Sig\klt.sig.
    void* open(const std::string& content) {
        // The virtual file is needed only during initialisation, which reads the whole content
        // into the handle.
        put("C:\\Sig\\klt.sig", content);
        int error = 0;
        auto vf = vrx::open_disk("C:\\Sig\\klt.sig", "rb", &error);
        EXPECT_NE(vf, nullptr);
        return vf ? init_(vf.get(), 0) : nullptr;
    }
    int item(void* h, int n) {
        // Starts at a value none of the tests expects, so a call that answers 0 without writing
        // the item is noticed.
        int value = -7;
        EXPECT_EQ(get_int_(h, n, &value), 0) << n;
        return value;
    }

    // Taking the types from the header's declarations keeps the bound pointers in step with the
    // real signatures.
    decltype(&MDFSInitializeMalwareDefinitionFileSystem) init_;
    decltype(&MDFSFreeMalwareDefinitionFileSystem) free_;
    decltype(&MDFSGetInfoInt) get_int_;
    decltype(&MDFSGetInfoString) get_text_;
    decltype(&MDFSSetInfoInt) set_int_;
    decltype(&MDFSUpdateSignatureFile) update_;
    decltype(&MDFSGetLastError) last_error_;
};

TEST_F(VrxMdfsTest, ValidFileAnswersItsItems) {
    std::string bytes = testpatterns::test_sigfile(31);
    void* h = open(bytes);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(item(h, 3), 1);
    EXPECT_EQ(item(h, 1), 31);         // the version: the file's number
    // 16 December 2026 is day 20803 after 1 January 1970, and 20803 * 86400 = 1797379200.
    EXPECT_EQ(item(h, 2), 1797379200); // 2026-12-16 00:00:00 UTC as a C time value
    EXPECT_EQ(item(h, 4), 8);
    EXPECT_EQ(item(h, 5), 4); // three patterns and one hash
    EXPECT_EQ(item(h, 6), int(bytes.size()));
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(get_text_(h, 1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "2026-12-16");
    // Three bytes are exactly enough for "31" and its NUL; two are one short.
    EXPECT_EQ(get_text_(h, 2, buf, 3), 0);
    EXPECT_STREQ(buf, "31");
    EXPECT_EQ(get_text_(h, 2, buf, 2), 1); // no room for the terminator
    EXPECT_EQ(last_error_(h), 1);
    EXPECT_EQ(get_text_(h, 7, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "valid");
    int v = 0;
    // Item 99 is unknown until it is set, then reads back as a stored value.
    EXPECT_EQ(get_int_(h, 99, &v), 3);
    EXPECT_EQ(set_int_(h, 99, 5), 0);
    EXPECT_EQ(item(h, 99), 5);
    EXPECT_EQ(set_int_(h, 2, 5), 3); // the file's own items are read-only
    free_(h);
    EXPECT_EQ(get_int_(h, 3, &v), 3); // freed handle
}

TEST_F(VrxMdfsTest, DamagedFilesAreNotValid) {
    const std::string good = testpatterns::test_sigfile();
    std::string flipped = good;
    // Changes one bit and keeps the length, so the file can fail only on its content.
    flipped[100] ^= 1;
    const struct {
        const char* what;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"truncated", good.substr(0, good.size() - 10), "truncated"},
        {"corrupt", flipped, "digest mismatch"},
        {"empty", "", "truncated"},
        {"other file", "MZ" + std::string(300, '\0'), "not a signature file"},
    };
    for (const auto& c : cases) {
        void* h = open(c.bytes);
        ASSERT_NE(h, nullptr) << c.what;
        EXPECT_EQ(item(h, 3), 0) << c.what;
        int v = 0;
        // Other integer items answer 6 for such a file, while validity and the status text stay
        // readable.
        EXPECT_EQ(get_int_(h, 2, &v), 6) << c.what;
        char buf[64];
        EXPECT_EQ(get_text_(h, 7, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.status) << c.what;
        free_(h);
    }
}

TEST_F(VrxMdfsTest, UpdateRefusesADamagedFileAndKeepsThePrevious) {
    const std::string base = testpatterns::test_sigfile(5);
    void* h = open(base);
    ASSERT_NE(h, nullptr);
    // The successor: another number and date, one part changed, one added.
    vrx::SigFile next;
    // Parsing the base gives a full copy to edit, so whatever is not changed below stays equal in
    // the successor.
    ASSERT_EQ(vrx::parse_sigfile(base.data(), base.size(), next), vrx::SigStatus::ok);
    next.number = 6;
    next.date = 20270102;
    next.parts[0].data += "x";
    next.parts.push_back({0x77, vrx::kPartRaw, "new block"});
    const std::string patch = vrx::make_patch(base, next);
    ASSERT_FALSE(patch.empty());
    const char* out = "C:\\Sig\\klt_sig.bak";
    struct {
        const char* what;
        std::string bytes;
        int result;
    } cases[] = {
        {"truncated", patch.substr(0, patch.size() - 1), 22},
        {"damaged", patch.substr(0, 60) + char(patch[60] ^ 1) + patch.substr(61), 22},
        {"foreign", base, 22},
        {"of another base", vrx::make_patch(testpatterns::test_sigfile(4), next), 22},
        {"whole", patch, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("C:\\Sig\\patch.bin", c.bytes);
        EXPECT_EQ(update_(h, 3, "C:\\Sig\\patch.bin", out), c.result);
        // The number stays 5 even after the patch succeeds: the update writes a file and does not
        // switch the handle over.
        EXPECT_EQ(item(h, 1), 5); // the held file stays
        EXPECT_EQ(item(h, 3), 1);
    }
    std::string host;
    ASSERT_TRUE(winlayer::host_path(out, host));
    std::ifstream in(host, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), {});
    // The output must match a fresh build of the successor byte for byte.
    EXPECT_EQ(written, vrx::build_sigfile(next));
    char text[32];
    EXPECT_EQ(get_text_(h, 3, text, sizeof text), 0);
    EXPECT_STREQ(text, "2026-12-16 00:00:00");
    // A patch file that is not there gives 5, whereas a null output or a mode other than 3 gives 3
    // before any file is opened.
    EXPECT_EQ(update_(h, 3, "C:\\Sig\\none.bin", out), 5);
    EXPECT_EQ(update_(h, 3, "C:\\Sig\\patch.bin", nullptr), 3);
    EXPECT_EQ(update_(h, 1, "C:\\Sig\\patch.bin", out), 3);
    free_(h);
}

TEST_F(VrxMdfsTest, BadArgumentsAndTestControl) {
    int v = 0;
    // Being readable, this address shows that refusal rests on the list of live handles and not on
    // a failed memory access.
    int local = 0x00A5C11D; // readable memory that is no handle
    EXPECT_EQ(get_int_(nullptr, 3, &v), 3);
    EXPECT_EQ(get_int_(&local, 3, &v), 3);
    void* none = init_(nullptr, 5); // type 5: no file
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(item(none, 3), 0);
    EXPECT_EQ(get_int_(none, 3, nullptr), 3);
    // Type 0 needs a file, so a null one yields no handle, unlike type 5 above.
    EXPECT_EQ(init_(nullptr, 0), nullptr);
    // The same call with type 5 succeeded before, so the null result comes from the requested
    // failure alone.
    control(STANDIN_FAIL_NEXT, "MDFSInitializeMalwareDefinitionFileSystem", 1);
    EXPECT_EQ(init_(nullptr, 5), nullptr);
    // Every initialisation in this test passes a null file, so the recorded text starts with the
    // word for a null pointer.
    EXPECT_EQ(record("MDFSInitializeMalwareDefinitionFileSystem", 0).substr(0, 2), "(n");
    free_(none);
}

} // namespace
