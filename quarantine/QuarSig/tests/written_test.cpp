// Temporary exclusions written into signature files: checked with xmllint, read back through
// the exports, in both forms; nothing new leaves the file as it was.
#include "fixture.h"

#include "sig_document.h"

namespace {

using namespace qstest;

// Adds exclusions through the export and judges the outcome in two independent ways: xmllint on
// the plain XML, and the library's own list and date exports. AsPlain bridges the two file forms
// by deciphering a copy next to the original. The tests also fix the codes around an edit: 1 with
// last error 41013 when there was nothing new, 0 with 41010 when the walk misses an element, and 0
// with 41009 when the parser refuses the file. The last test uses neither the DLL nor the fixture
// and calls the document functions linked into the test program.
class QuarSigWritten : public QsFixture {
protected:
    void SetUp() override {
        QsFixture::SetUp();
        Initialize();
    }
    // xmllint --xpath of a plain file.
    std::string XPath(const std::string& name, const std::string& expression) {
        // Name and expression stand in single quotes for the shell, so neither may contain one.
        // Error output is merged in, so that a failing xmllint shows its message in the failed
        // comparison.
        std::string out = Shell("xmllint --xpath '" + expression + "' '" + Host(name) + "' 2>&1");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // The file as plain XML: deciphered when it is not.
    std::string AsPlain(const std::string& name) {
        std::string bytes = Get(name), text;
        quarsig::CipherGuard cipher;
        bool plain = false;
        EXPECT_EQ(quarsig::DecodeSigBytes(bytes, false, cipher, text, plain), 0u);
        // Writes the text to a second file, so the enciphered original stays available for further
        // checks. A plain file is used directly under its own name.
        if (!plain)
            WriteHost(Host(name + ".xml"), text);
        return plain ? name : name + ".xml";
    }
};

TEST_F(QuarSigWritten, NewEntriesComeLastWithTheDateInBothForms) {
    const std::string text = FixtureText();
    for (bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        const std::string path = Put("Qtine.Sig", enciphered ? Encipher(text) : text);
        ASSERT_EQ(
            Add(path, 3, {"Trj/New & <one>", "W32/Sample.A", "Second"}, "2026-12-17 08:09:10"), 1);
        EXPECT_EQ(qs_.GetLastDLLError(), 0u);

        const std::string bytes = Get("Qtine.Sig");
        EXPECT_EQ(bytes.compare(0, 5, "<?xml") != 0, enciphered) << "the file keeps its form";
        if (enciphered) {
            EXPECT_EQ(bytes.back(), '\0');
            EXPECT_EQ(bytes.find('\0'), bytes.size() - 1) << "one zero byte, at the end";
        } else {
            EXPECT_NE(bytes.find("Trj/New &amp; &lt;one&gt;"), std::string::npos) << bytes;
        }
        const std::string plain = AsPlain("Qtine.Sig");
        // Two entries were there and three were given, but "W32/Sample.A" is already listed: 2 + 3
        // - 1 = 4. The new ones take positions 3 and 4 in the order given.
        EXPECT_EQ(XPath(plain, "count(//AVExclusionList/Exclusion)"), "4");
        EXPECT_EQ(XPath(plain, "string(//AVExclusionList/Exclusion[3]/MalwareName)"),
                  "Trj/New & <one>");
        EXPECT_EQ(XPath(plain, "string(//AVExclusionList/Exclusion[4]/MalwareName)"), "Second");
        EXPECT_EQ(XPath(plain, "string(//QuarantineProductsConfig/DateFile)"),
                  "2026-12-17 08:09:10");
        EXPECT_EQ(XPath(plain, "count(//MorvikExclusionList/Exclusion)"), "2") << "other lists";

        EXPECT_EQ(List(path, 3), (std::vector<std::string>{"W32/Sample.A", "Trj/Fixture & Co",
                                                           "Trj/New & <one>", "Second"}));
        EXPECT_EQ(Date(path), "2026-12-17 08:09:10");
    }
}

TEST_F(QuarSigWritten, OnlyTextsTheListLacksAreAdded) {
    struct Case {
        int kind;
        std::vector<std::string> entries;
        std::vector<std::string> list;
    } cases[] = {
        {1, {"abc", "ABC"}, {"1A2B3C4D", "abc", "ABC"}}, // exact text: case counts
        {1, {"n1", "n1", "abc", "n2"}, {"1A2B3C4D", "abc", "n1", "n1", "n2"}}, // repeats kept
        {2,
         {"0123456789ABCDEF0123456789ABCDEF"},
         {"0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF"}},
        {3, {std::string(150, 'm')}, {"W32/Sample.A", "Trj/Fixture & Co", std::string(99, 'm')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.front());
        // The file is written anew for each case, so additions do not carry over from one to the
        // next.
        const std::string path = Put("Qtine.Sig", Encipher(FixtureText()));
        EXPECT_EQ(Add(path, c.kind, c.entries), 1) << qs_.GetLastDLLError();
        EXPECT_EQ(List(path, c.kind), c.list);
    }
}

TEST_F(QuarSigWritten, SlotsWithoutAZeroAreCutAt99) {
    const std::string path = Put("Qtine.Sig", FixtureText());
    QuarSigExclusionEntry slot;
    // Fills all 100 bytes, leaving no terminator. Add cannot build such a slot because snprintf
    // always writes a zero, so the export is called directly.
    std::memset(slot.text, 'z', sizeof slot.text);
    QUARSIG_EXCLUSION_LIST list{&slot, 1};
    ASSERT_EQ(qs_.AddTmpExclusionList(path.c_str(), 2, &list, "2026-12-17"), 1);
    EXPECT_EQ(List(path, 2).back(), std::string(99, 'z'));
    EXPECT_EQ(XPath("Qtine.Sig", "string-length(//ZephynExclusionList/Exclusion[2]/ElementMD5)"),
              "99");
}

TEST_F(QuarSigWritten, NothingNewLeavesTheFileByteIdentical) {
    const std::string text = FixtureText();
    for (const std::string& bytes : {text, Encipher(text)}) {
        const std::string path = Put("Qtine.Sig", bytes);
        EXPECT_EQ(Add(path, 1, {"abc", "1A2B3C4D", "abc"}), 1);
        // The call answers 1 and still sets a code, so a nonzero last error alone does not mean
        // failure.
        EXPECT_EQ(qs_.GetLastDLLError(), 41013u);
        EXPECT_EQ(Get("Qtine.Sig"), bytes);
        // Add passed its default date of 2026-12-17, yet the old one stays: without a new entry
        // the date is not touched either.
        EXPECT_EQ(Date(path), "2026-11-30 12:34:56");
    }
}

// The walk takes the first element child of each name without regard to case; a look-alike
// without the lists ahead of the real section stops the edit, and nothing is written.
TEST_F(QuarSigWritten, MissingElementsOfTheWalkWriteNothing) {
    std::string text = FixtureText();
    const size_t at = text.find("<QuarantineProductsConfig>");
    text.insert(at, "<quarantineproductsconfig><DateFile>x</DateFile></quarantineproductsconfig>");
    const std::string path = Put("Qtine.Sig", Encipher(text));
    EXPECT_EQ(Date(path), "2026-11-30 12:34:56") << "the parser reads the exact name";
    EXPECT_EQ(Add(path, 3, {"new"}), 0);
    EXPECT_EQ(qs_.GetLastDLLError(), 41010u);
    // Enciphers the text a second time for the comparison, which works because the same text under
    // the same phrase gives the same bytes.
    EXPECT_EQ(Get("Qtine.Sig"), Encipher(text));

    // A list the file lacks: the parser refuses the file before any edit.
    std::string noMd5 = FixtureText();
    const size_t a = noMd5.find("<ZephynExclusionList>");
    // 22 is the length of "</ZephynExclusionList>", so the element is removed together with its
    // closing tag.
    const size_t b = noMd5.find("</ZephynExclusionList>") + 22;
    noMd5.erase(a, b - a);
    const std::string other = Put("other.sig", noMd5);
    EXPECT_EQ(Add(other, 2, {"new"}), 0);
    EXPECT_EQ(qs_.GetLastDLLError(), 41009u);
    EXPECT_EQ(Get("other.sig"), noMd5);
}

// Texts enter the document as ISO-8859-1; a conversion that fails adds nothing.
TEST(QuarSigDocument, TextConversion) {
    std::string utf8;
    ASSERT_TRUE(quarsig::ConvertInput("caf\xE9", "ISO-8859-1", utf8));
    // The single ISO-8859-1 byte E9 becomes the two UTF-8 bytes C3 A9.
    EXPECT_EQ(utf8, "caf\xC3\xA9");

    // The failure message goes to standard output, so it is captured here to be compared, and
    // below to keep it out of the test log.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(quarsig::ConvertInput("x", "NO-SUCH-ENCODING", utf8));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ConvertInput: no encoding handler found for 'NO-SUCH-ENCODING'\n");

    policyxml::XmlDocument doc;
    const std::string text = "<r><list/><d>old</d></r>";
    ASSERT_TRUE(doc.LoadFromMemory(text.data(), text.size()));
    policyxml::XmlNode list = doc.Root().FirstChild("list");
    testing::internal::CaptureStdout();
    // Both calls must fail before they change the document: the list stays without a child and the
    // old text remains.
    EXPECT_FALSE(quarsig::AppendChild(list, "Exclusion", "x", nullptr, "NO-SUCH-ENCODING"));
    EXPECT_FALSE(quarsig::SetText(doc.Root().FirstChild("d"), "new", "NO-SUCH-ENCODING"));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(list.HasChildren()) << "no empty element left behind";
    EXPECT_STREQ(doc.Root().FirstChild("d").Text(), "old");
    // The text is given raw and escaped on output, so "a&b" is serialised as "a&amp;b". The loaded
    // text had no XML declaration; Serialise adds one.
    EXPECT_TRUE(quarsig::SetText(doc.Root().FirstChild("d"), "a&b"));
    std::string out;
    ASSERT_TRUE(quarsig::Serialise(doc, out));
    EXPECT_NE(out.find("<?xml"), std::string::npos);
    EXPECT_NE(out.find("<d>a&amp;b</d>"), std::string::npos) << out;
}

} // namespace
