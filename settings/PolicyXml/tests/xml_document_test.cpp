// The XML wrapper: hostile documents refused, navigation, texts in the ANSI code page, saving.
#include "xml_document.h"

#include "platform/win32.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using policyxml::TextMode;
using policyxml::XmlDocument;
using policyxml::XmlNode;

namespace {

// Checks the XML wrapper on files below a temporary root and on buffers. Dangerous or malformed
// input has to be refused from both sources, and the remaining tests cover queries, child
// navigation, text conversion and rewriting a file. The helpers build the two hostile documents
// that are easier to generate than to write out.
class XmlDoc : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root_.host("C:\\x")); }
    // Writes a file of the machine root and returns its Windows path.
    std::string Write(const std::string& name, const std::string& bytes) {
        std::ofstream(root_.host("C:\\x\\" + name), std::ios::binary) << bytes;
        return "C:\\x\\" + name;
    }
    std::string Read(const std::string& name) {
        std::ifstream in(root_.host("C:\\x\\" + name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    testsupport::TempRoot root_;
};

// Each entity repeats the one before ten times, so l9 stands for 10^9 copies of a two-byte text:
// about 2 GB from less than 1 KB of input.
std::string Laughs() {
    std::string d = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"ha\">";
    for (int i = 1; i < 10; ++i) {
        d += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            d += "&l" + std::to_string(i - 1) + ";";
        d += "\">";
    }
    return d + "]><Scanner>&l9;</Scanner>";
}

// The result is well formed, so nesting depth is the only reason to refuse it.
std::string Deep(int depth) {
    std::string d;
    for (int i = 0; i < depth; ++i)
        d += "<a>";
    for (int i = 0; i < depth; ++i)
        d += "</a>";
    return d;
}

} // namespace

TEST_F(XmlDoc, HostileDocumentsAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"billion laughs", Laughs()},
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM "
                            "\"file:///etc/passwd\">]><r>&x;</r>"},
        {"external dtd", "<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/r.dtd\"><r/>"},
        {"plain doctype", "<!DOCTYPE r><r/>"},
        {"xinclude stays text",
         "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"/etc/passwd\" "
         "parse=\"text\"/></r>"},
        {"undeclared entity", "<r>&nope;</r>"},
        {"truncated", "<Scanner><Actions><FirstAction>"},
        {"wrong encoding", "<?xml version=\"1.0\" encoding=\"no-such-page\"?><r>\xE9</r>"},
        {"bad utf-8", "<r>\xC3\x28</r>"},
        {"huge attribute", "<r a=\"" + std::string(policyxml::kXmlMaxDocumentBytes, 'a') + "\"/>"},
        {"deep", Deep(5000)},
        {"empty", ""},
        {"random", std::string("\x01\xff\x7f<<>>\x00zz", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlDocument doc;
        // The length is passed separately because the random case has a zero byte in the middle.
        const bool loaded = doc.LoadFromMemory(c.bytes.data(), c.bytes.size());
        if (std::string(c.name) == "xinclude stays text") {
            // Parsed, but the include is an ordinary element and never read.
            ASSERT_TRUE(loaded);
            XmlNode inc = doc.Root().FirstChild("include");
            ASSERT_FALSE(inc.IsNull());
            EXPECT_STREQ(inc.Text(), "");
            continue;
        }
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(doc.LastError().empty());
        // Queries on a document that failed to load answer false.
        EXPECT_FALSE(doc.Exists("//Scanner"));
        // The same bytes from a file are refused just as well.
        XmlDocument fromFile;
        EXPECT_FALSE(fromFile.LoadFile(Write("h.xml", c.bytes).c_str()));
    }
}

TEST_F(XmlDoc, FileOverTheLimitIsRefusedBeforeParsing) {
    // The text is well formed and exceeds the limit by the 7 characters of its tags, so size alone
    // can cause the refusal.
    std::string big = "<r>" + std::string(policyxml::kXmlMaxDocumentBytes, ' ') + "</r>";
    XmlDocument doc;
    EXPECT_FALSE(doc.LoadFile(Write("big.xml", big).c_str()));
    EXPECT_EQ(doc.LastError(), "document over the size limit");
}

TEST_F(XmlDoc, UnreadableFileKeepsTheDocumentAndBadFileDropsIt) {
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(Write("a.xml", "<r><b>1</b></r>").c_str()));
    // A file that cannot be read leaves the earlier document loaded, as the next query shows.
    EXPECT_FALSE(doc.LoadFile("C:\\x\\missing.xml"));
    EXPECT_TRUE(doc.Exists("/r/b"));
    // This file can be read but not parsed, and that does cost the earlier document.
    EXPECT_FALSE(doc.LoadFile(Write("bad.xml", "<r>").c_str()));
    EXPECT_FALSE(doc.Loaded());
    EXPECT_FALSE(doc.Exists("/r/b"));
}

TEST_F(XmlDoc, QueriesTextsAndNavigation) {
    // The accented letter takes two bytes in UTF-8 and one in the ANSI code page, which makes the
    // conversion visible.
    const std::string xml = "<Root><Scanner><Name>caf\xC3\xA9</Name><Name>plain</Name>"
                            "<!-- c --> text <Other/></Scanner></Root>";
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadFromMemory(xml.data(), xml.size()));
    xmlXPathObjectPtr r = doc.Evaluate("//Scanner/Name");
    // The index is the cursor of NextText: it starts at 0 for each new result and is passed back
    // unchanged between calls.
    int type = 0, index = 0;
    char* text = nullptr;
    ASSERT_TRUE(doc.NextText(r, &type, &text, &index));
    EXPECT_EQ(type, XPATH_NODESET);
    EXPECT_STREQ(text, "caf\xE9"); // code page 1252
    // The text belongs to the caller, who frees it with the C allocator.
    std::free(text);
    ASSERT_TRUE(doc.NextText(r, &type, &text, &index));
    EXPECT_STREQ(text, "plain");
    std::free(text);
    EXPECT_FALSE(doc.NextText(r, &type, &text, &index));
    // The result of Evaluate is the caller's to free as well.
    xmlXPathFreeObject(r);

    r = doc.Evaluate("boolean(//Scanner)");
    int b = 0;
    index = 0;
    ASSERT_TRUE(doc.NextText(r, &type, &text, &index, &b));
    EXPECT_EQ(type, XPATH_BOOLEAN);
    EXPECT_EQ(b, 1);
    // A boolean result comes back through the last argument and sets no text.
    EXPECT_EQ(text, nullptr);
    xmlXPathFreeObject(r);

    XmlNode scanner = doc.SelectNode("//scanner"); // XPath is case-sensitive
    EXPECT_TRUE(scanner.IsNull());
    scanner = doc.SelectNode("//Scanner");
    // Two Name elements and Other.
    EXPECT_EQ(scanner.ChildCount(nullptr), 3); // comments and text do not count
    // Child navigation ignores the case of element names, unlike the XPath query above.
    EXPECT_EQ(scanner.ChildCount("NAME"), 2);
    // An index past the end gives a null node instead of an error.
    EXPECT_TRUE(scanner.ChildAt(5, nullptr).IsNull());
    // The index counts only children with the given name.
    EXPECT_STREQ(scanner.ChildAt(1, "name").Text(), "plain");
    EXPECT_STREQ(scanner.FirstChild("name").Text(), "caf\xC3\xA9"); // stored form
    XmlNode copy = scanner.FirstChild("name");
    copy.Text();
    // A node copied after its text was read can still be used to navigate.
    XmlNode second = copy;
    EXPECT_STREQ(second.NextSibling("NAME").Text(), "plain");
    // Reading a number from a null node throws, so callers have to test IsNull first.
    EXPECT_THROW(XmlNode().ToInt(), std::logic_error);

    // In this mode Text itself converts, where the default mode returned the stored UTF-8.
    XmlDocument ansi(TextMode::AlwaysAnsi);
    ASSERT_TRUE(ansi.LoadFromMemory(xml.data(), xml.size()));
    EXPECT_STREQ(ansi.SelectNode("//Name").Text(), "caf\xE9");
}

TEST_F(XmlDoc, LoadFromNodeMakesTheNodeTheRoot) {
    const std::string xml = "<W><ResourceFiles><F><Name>a.ico</Name><Content>QQ==</Content></F>"
                            "</ResourceFiles></W>";
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadFromMemory(xml.data(), xml.size()));
    XmlDocument child;
    // The null name takes the first element whatever it is called, here F. It becomes the root, so
    // Name is then found directly below it.
    ASSERT_TRUE(child.LoadFromNode(doc.SelectNode("ResourceFiles").FirstChild(nullptr)));
    EXPECT_STREQ(child.SelectNode("Name").Text(), "a.ico");
    EXPECT_STREQ(child.SelectNode("Content").Text(), "QQ==");
}

TEST_F(XmlDoc, RemoveChildrenAndSaveReplaceTheFileWhole) {
    const std::string path = Write("ev.xml", "<E><L><i>1</i><i>2</i></L><D>x</D></E>");
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(path.c_str()));
    // A path that matches nothing is reported and leaves the document as it was.
    EXPECT_FALSE(doc.RemoveChildren("Nope"));
    ASSERT_TRUE(doc.RemoveChildren("L"));
    ASSERT_TRUE(doc.SaveFile(path.c_str()));
    EXPECT_FALSE(std::filesystem::exists(root_.host(path + ".tmp")));
    // Read back into a new document, so the checks see the file and not the tree in memory.
    XmlDocument back;
    ASSERT_TRUE(back.LoadFile(path.c_str()));
    EXPECT_FALSE(back.Exists("/E/L/i"));
    EXPECT_TRUE(back.Exists("/E/D"));
    // The emptied element itself remains, which readers that require it depend on.
    EXPECT_NE(Read("ev.xml").find("<L/>"), std::string::npos);
}
