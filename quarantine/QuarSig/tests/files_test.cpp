// Signature files read through the exports: dates, product settings and lists of the shared
// fixture in both forms, the plain-detection rule, and the hex form checked with xxd.
#include "fixture.h"

#include <cstring>

namespace {

using namespace qstest;

class QuarSigFiles : public QsFixture {
protected:
    // The base set-up comes first; after it each test of this class starts with the parser bound.
    void SetUp() override {
        QsFixture::SetUp();
        Initialize();
    }
};

TEST_F(QuarSigFiles, ReadsDateListsAndEveryProductInBothForms) {
    const std::string text = FixtureText();
    for (const std::string& bytes : {text, Encipher(text)}) {
        const bool plain = bytes == text;
        SCOPED_TRACE(plain ? "plain" : "enciphered");
        const std::string path = Put("Qtine.Sig", bytes);
        EXPECT_EQ(Date(path), "2026-11-30 12:34:56");
        EXPECT_EQ(qs_.GetLastDLLError(), 0u);
        EXPECT_EQ(List(path, 1), (std::vector<std::string>{"1A2B3C4D", "abc"}));
        EXPECT_EQ(List(path, 2), (std::vector<std::string>{"0123456789abcdef0123456789abcdef"}));
        // XML text cannot hold a bare ampersand followed by a space, so this entry also shows that
        // texts come back unescaped.
        EXPECT_EQ(List(path, 3), (std::vector<std::string>{"W32/Sample.A", "Trj/Fixture & Co"}));

        // The expected values follow the product's index: for i = 3 they are inactive, expiration
        // 33, distributed, size 400, warning at 63 percent and launch warning 1. The fixture's
        // text and these formulas have to change together.
        for (int i = 0; i < kQuarSigProductCount; ++i) {
            SCOPED_TRACE(kQuarSigProductCodes[i]);
            QUARANTINE_CONFIG_INFO c;
            std::memset(&c, 0, sizeof c);
            // The size has to be in place before the call; a record with a wrong size is refused
            // with 41005.
            std::memcpy(&c, &kQuarSigConfigSize, sizeof kQuarSigConfigSize);
            ASSERT_EQ(qs_.GetConfiguration(path.c_str(), i, &c), 1) << qs_.GetLastDLLError();
            EXPECT_EQ(c.active, i % 2 == 0);
            EXPECT_EQ(c.expiration, uint32_t(30 + i));
            EXPECT_EQ(c.isDistributed, i % 3 == 0);
            EXPECT_EQ(c.size, uint32_t(100 * (i + 1)));
            EXPECT_EQ(c.percentSizeWarning, uint32_t(60 + i));
            EXPECT_EQ(c.launchWarning, i % 2);
            EXPECT_EQ(std::string(c.alternativePath),
                      std::string("C:\\Restore\\") + kQuarSigProductCodes[i]);
            EXPECT_EQ(c.maxFileSize, 4096u);
            EXPECT_STREQ(c.sosServer, "sos.qimra.example");
        }
    }
}

TEST_F(QuarSigFiles, AFolderStandsForItsQtineSig) {
    Put("Qtine.Sig", Encipher(FixtureText()));
    EXPECT_EQ(Date(kFolder), "2026-11-30 12:34:56");
    // ResolveSigPath adds a separator where none ends the path, so both spellings name the same
    // file.
    EXPECT_EQ(Date(std::string(kFolder) + "\\"), "2026-11-30 12:34:56");
    std::filesystem::remove(Host("Qtine.Sig"));
    // The folder still exists; the error is that of the missing file inside it.
    EXPECT_EQ(Date(kFolder), "error 41006");
}

// Another process's reader does not stop a read (nor the replacement, see the process tests).
TEST_F(QuarSigFiles, AFileOpenElsewhereForReadingIsRead) {
    for (const std::string& bytes : {FixtureText(), Encipher(FixtureText())}) {
        const std::string path = Put("Qtine.Sig", bytes);
        // This handle shares reading and nothing else, so the export's own open succeeds only if
        // it asks for no more than read access and itself shares reading with the handle already
        // there.
        HANDLE other = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Date(path), "2026-11-30 12:34:56");
        CloseHandle(other);
    }
}

TEST_F(QuarSigFiles, PlainDetectionTable) {
    std::string fixture = FixtureText();
    // The fixture without its XML declaration, so that a row can put another opening in front.
    const std::string body = fixture.substr(fixture.find("?>") + 2);
    // Product 8 expects no deciphering: the enciphered file goes to the parser as it is and gives
    // 41009, and the 4-byte file gives 41009 where other products give 41012. Plain text reads the
    // same under both.
    struct Case {
        const char* name;
        std::string bytes;
        unsigned productId; // 0: not written
        std::string date;
    } cases[] = {
        {"<?xml", fixture, 0, "2026-11-30 12:34:56"},
        // Read as plain (not 41008), and refused by the parser: "XML" is no PI name.
        {"<?XML", "<?XML version=\"1.0\"?>" + body, 0, "error 41009"},
        {"<!--", "<!-- leading comment -->" + body, 0, "2026-11-30 12:34:56"},
        {"leading space: taken as hex", " " + fixture, 0, "error 41008"},
        {"4 bytes", "<!--", 0, "error 41012"},
        {"enciphered", Encipher(fixture), 0, "2026-11-30 12:34:56"},
        {"enciphered, product 8", Encipher(fixture), 8, "error 41009"},
        {"plain, product 8", fixture, 8, "2026-11-30 12:34:56"},
        {"4 bytes, product 8", "<!--", 8, "error 41009"},
        {"enciphered, product 1", Encipher(fixture), 1, "2026-11-30 12:34:56"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A zero in the row is written as 10. The value is set anew for each row, so that the 8 of
        // one row does not carry over into the next.
        testsupport::reg_dword("HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic", "PRODUCT_ID",
                               c.productId ? c.productId : 10, 32);
        EXPECT_EQ(Date(Put("f.sig", c.bytes)), c.date);
    }
}

// The hex digits are the block's bytes as xxd writes them, the file ends with one zero byte,
// and texts around the block size come back whole.
TEST_F(QuarSigFiles, EncipheredFormAtTheBlockEdges) {
    // With the closing zero, 15 characters fill one block (32 digits), 16 and 17 need two (64
    // digits), and 4096 need 257 (8224 digits).
    for (size_t length : {15u, 16u, 17u, 4096u}) {
        SCOPED_TRACE(length);
        // The two tags take 7 characters, so the filler brings the text to exactly length.
        const std::string text = "<x>" + std::string(length - 7, 'a') + "</x>";
        ASSERT_EQ(text.size(), length);
        const std::string file = Encipher(text);
        ASSERT_EQ(file.back(), '\0');
        const std::string hex = file.substr(0, file.size() - 1);
        EXPECT_EQ(hex.find('\0'), std::string::npos);
        // The block holds the text and its zero: whole 16-byte blocks, one more at 16.
        EXPECT_EQ(hex.size(), (length + 1 + 15) / 16 * 16 * 2);

        const std::string hexHost = Host("block.hex"), binHost = Host("block.bin");
        WriteHost(hexHost, hex);
        Shell("xxd -r -p '" + hexHost + "' > '" + binHost + "'");
        std::string block = ReadHost(binHost);
        ASSERT_EQ(block.size() * 2, hex.size());
        // xxd breaks its output into lines, which tr joins again; the comparison also requires
        // lower-case digits, as xxd writes them.
        std::string again = Shell("xxd -p '" + binHost + "' | tr -d '\\n'");
        EXPECT_EQ(again, hex);

        quarsig::CipherGuard cipher;
        ASSERT_TRUE(
            cipher.Apply(reinterpret_cast<BYTE*>(block.data()), DWORD(block.size()), false));
        EXPECT_EQ(block.substr(0, length), text);
        // From position length on the block holds zeros alone: the closing one and whatever fills
        // up the last block.
        EXPECT_EQ(block.find_first_not_of('\0', length), std::string::npos) << "zero padding";

        std::string back;
        EXPECT_EQ(quarsig::DecipherFromHex(file, cipher, back), 0u);
        EXPECT_EQ(back, text);
    }
    // What follows the last '>' is not part of the text.
    quarsig::CipherGuard cipher;
    std::string back;
    ASSERT_EQ(quarsig::DecipherFromHex(Encipher("<a/>tail\n"), cipher, back), 0u);
    EXPECT_EQ(back, "<a/>");
    // Without a '>' there is no place to cut, and the text is refused instead of coming back
    // empty.
    EXPECT_EQ(quarsig::DecipherFromHex(Encipher("no element"), cipher, back), 41008u);
    std::string empty;
    // An empty text succeeds with empty output, not with a block that holds just the closing zero.
    EXPECT_TRUE(quarsig::EncipherToHex("", cipher, empty));
    EXPECT_EQ(empty, "");
}

} // namespace
