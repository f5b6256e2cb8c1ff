// The string table's selection rules and language codes over documents written here.
#include "languages.h"
#include "string_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Joins the parts without escaping, so a body may carry child elements, references or broken
// markup on purpose. The second argument lets a case declare its own entities.
std::string Doc(const std::string& body, const std::string& doctype = "<!DOCTYPE textos>") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype + "\n<textos>" + body +
           "</textos>";
}
// The attribute is called id here, but it counts because it is the first of its tag; one case
// below uses other names to show that.
std::string Company(const char* name, const std::string& blocks) {
    return std::string("<empresa id=\"") + name + "\">" + blocks + "</empresa>";
}
std::string Block(const char* lang, const std::string& entries) {
    return std::string("<cadenas xml:lang=\"") + lang + "\">" + entries + "</cadenas>";
}
// The number is passed as text so that a case can write any value, such as 4294967295 for the
// largest 32-bit id.
std::string Entry(const char* number, const char* text) {
    return std::string("<cadena n=\"") + number + "\">" + text + "</cadena>";
}

// The cases show two ways of matching a block. The exact one compares the code as written, so ES
// does not serve Spanish. The fallback goes by the recognised language, so ES does serve Basque,
// whose fallback is index 0. For pt_BR, a pt-BR block fails both: it is spelled differently, and
// it is recognised as 11 while the fallback is 2.
TEST(BrandLabelStrings, SelectionTable) {
    struct Case {
        const char* what;
        std::string document;
        uint32_t id;
        // An index into the language codes: here 0 is Spanish, 1 English, 2 Portuguese, 10
        // Catalan, 11 pt_BR and 14 Basque. 27 is one past the end.
        unsigned language;
        // Empty when nothing qualifies; an entry whose own text is empty gives the same result.
        std::string expected;
    } cases[] = {
        {"catalan falls back to es", Doc(Company("x-b", Block("es", Entry("5", "hola")))), 5, 10,
         "hola"},
        {"pt_BR falls back to pt", Doc(Company("x-b", Block("pt", Entry("1", "pt")))), 1, 11, "pt"},
        {"pt-BR is neither exact nor the fallback",
         Doc(Company("x-b", Block("pt-BR", Entry("1", "x")))), 1, 11, ""},
        {"pt_BR exact", Doc(Company("x-b", Block("pt_BR", Entry("1", "br")))), 1, 11, "br"},
        {"english has no fallback", Doc(Company("x-b", Block("en-GB", Entry("1", "gb")))), 1, 1,
         ""},
        {"x-b serves every language", Doc(Company("x-b", Block("x-b", Entry("1", "any")))), 1, 1,
         "any"},
        {"ES is the fallback of basque", Doc(Company("x-b", Block("ES", Entry("1", "es")))), 1, 14,
         "es"},
        {"ES is not spanish", Doc(Company("x-b", Block("ES", Entry("1", "es")))), 1, 0, ""},
        {"the later qualifying entry wins",
         Doc(Company("x-b", Block("x-b", Entry("7", "first")) + Block("en", Entry("7", "second")))),
         7, 1, "second"},
        {"no level outranks another",
         Doc(Company("x-b", Block("en", Entry("7", "second")) + Block("x-b", Entry("7", "first")))),
         7, 1, "first"},
        {"an exact entry of a company ends the search",
         Doc(Company("acme", Block("en", Entry("7", "acme"))) +
             Company("x-b", Block("en", Entry("7", "base")))),
         7, 1, "acme"},
        {"an empty exact entry of a company does not",
         Doc(Company("acme", Block("en", Entry("7", ""))) +
             Company("x-b", Block("en", Entry("7", "base")))),
         7, 1, "base"},
        {"another language only", Doc(Company("x-b", Block("fr", Entry("1", "fr")))), 1, 1, ""},
        {"id -1", Doc(Company("x-b", Block("en", Entry("4294967295", "max")))), 0xFFFFFFFFu, 1,
         "max"},
        {"id 0", Doc(Company("x-b", Block("en", Entry("0", "zero")))), 0, 1, "zero"},
        {"leading blanks go, the trailing newline stays",
         Doc(Company("x-b", Block("en", Entry("3", "  \t text\n")))), 3, 1, "text\n"},
        {"text after a child element is not read",
         Doc(Company("x-b", Block("en", "<cadena n=\"1\">a<b/>c</cadena>"))), 1, 1, "a"},
        {"predefined references come back decoded",
         Doc(Company("x-b", Block("en", Entry("1", "a &amp; b")))), 1, 1, "a & b"},
        {"entities of the document are not substituted",
         Doc(Company("x-b", Block("en", Entry("1", "&x;"))),
             "<!DOCTYPE textos [<!ENTITY x \"boom\">]>"),
         1, 1, ""},
        {"a refused document ends where it fails",
         "<?xml version=\"1.0\"?><textos>" +
             Company("x-b", Block("en", Entry("1", "kept") + "<broken")),
         1, 1, "kept"},
        {"the first attribute whatever its name",
         Doc("<empresa c=\"x-b\"><cadenas l=\"en\"><cadena k=\"1\" n=\"2\">one</cadena></cadenas>"
             "</empresa>"),
         1, 1, "one"},
        {"index above 26", Doc(Company("x-b", Block("x-b", Entry("1", "any")))), 1, 27, ""},
        {"nothing after the root's end",
         Doc(Company("x-b", Block("en", Entry("1", "in")))) + Entry("1", "out"), 1, 1, "in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(brandlabel::SelectEntry(c.document.data(), c.document.size(), c.id, c.language),
                  c.expected);
    }
}

TEST(BrandLabelStrings, DocumentEndsAtItsNul) {
    std::string doc = Doc(Company("x-b", Block("en", Entry("1", "one"))));
    // The NUL is added as a string of its own because a literal would end at it. If the bytes
    // after it were parsed, the document would no longer be well formed.
    std::string with_tail = doc + std::string(1, '\0') + "garbage <<<";
    EXPECT_EQ(brandlabel::SelectEntry(with_tail.data(), with_tail.size(), 1, 1), "one");
    // Twenty bytes end inside the XML declaration, before any entry has been reached.
    EXPECT_EQ(brandlabel::SelectEntry(doc.data(), 20, 1, 1), ""); // cut short
}

// Letter case and the choice of hyphen or underscore do not matter here. An unlisted region falls
// back to its language for en-GB and ca-ES, but not for pt-PT or zh-TW, whose languages have a
// regional entry of their own, 11 and 20. Longer or shorter words such as ptx and e are not
// recognised.
TEST(BrandLabelStrings, WrittenCodes) {
    struct Case {
        const char* written;
        int index;
    } cases[] = {{"en-GB", 1},  {"ES", 0},  {"pt", 2},     {"pt-BR", 11}, {"PT_br", 11},
                 {"pt-PT", -1}, {"zh", 12}, {"zh-CN", 20}, {"zh-TW", -1}, {"ptx", -1},
                 {"xx", -1},    {"e", -1},  {"", -1},      {"lt", 26},    {"ca-ES", 10}};
    for (const Case& c : cases)
        EXPECT_EQ(brandlabel::RecognizeLanguage(c.written), c.index) << c.written;
    // Index 11, pt_BR, falls back to 2, pt; 14 falls back to 0; English has no fallback and gives
    // -1.
    EXPECT_EQ(brandlabel::FallbackLanguage(11), 2);
    EXPECT_EQ(brandlabel::FallbackLanguage(14), 0);
    EXPECT_EQ(brandlabel::FallbackLanguage(1), -1);
    EXPECT_EQ(brandlabel::LanguageCode(27), nullptr);
}

TEST(BrandLabelStrings, AnsiConversion) {
    // The two UTF-8 bytes C3 A9 are one character, which code page 1252 writes as the single byte
    // E9.
    EXPECT_EQ(brandlabel::ToAnsi("Caf\xC3\xA9"), "Caf\xE9"); // the layer's code page is 1252
    EXPECT_EQ(brandlabel::ToAnsi(""), "");
}

} // namespace
