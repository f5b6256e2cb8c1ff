// Compressed RTF read back from fixtures of the test's own encoder (literal runs, dictionary
// references, the stored form), headers and references that lie, and the HTML recovered from
// an RTF body as one table of cases.
#include "mailstorescan/rtf_text.h"

#include "rtf_encoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mailscan::DescomprimirRtf;
using mailtest::CompressRtf;

// Raw RTF texts are packed by the test encoder and must come back byte for byte, while altered
// headers and references must be refused with an error code. A second group of checks takes RTF
// that is already unpacked and recovers the HTML wrapped in it. This sample serves both groups: it
// has a code page, htmltag groups, escaped characters and a part between \htmlrtf and \htmlrtf0
// that must not reach the HTML.
const std::string kHtmlRtf =
    "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}"
    "{\\*\\htmltag19 <html>}{\\*\\htmltag34 <body>}\\htmlrtf {\\htmlrtf0 Hola \\'e9t\\'e9"
    "{\\*\\htmltag4 \\par }\\htmlrtf \\par \\htmlrtf0 {\\*\\htmltag35 </body>}"
    "{\\*\\htmltag27 </html>}}";

// Takes the size from the string and not from a terminator, because packed data contains zero
// bytes.
int Decode(const std::string& bytes, std::string& out, size_t cap = mailscan::kRtfOutputCap) {
    return DescomprimirRtf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, cap);
}

TEST(MailRtf, CompressedAndStoredFormsDecode) {
    // Each text goes through three packings, with references, with literals only and stored, and
    // all three must unpack to the same bytes.
    for (const std::string& raw : {kHtmlRtf, std::string("{\\rtf1\\ansi plain text}"),
                                   std::string(3000, 'a') + "{\\rtf1\\pard\\plain}"}) {
        std::string out;
        EXPECT_EQ(Decode(CompressRtf(raw), out), 0);
        EXPECT_EQ(out, raw);
        EXPECT_EQ(Decode(CompressRtf(raw, false), out), 0) << "literals only";
        EXPECT_EQ(out, raw);
        EXPECT_EQ(Decode(mailtest::StoreRtf(raw), out), 0) << "stored";
        EXPECT_EQ(out, raw);
    }
    // The prefix itself comes back as references into the dictionary's first bytes.
    std::string out;
    // The text has 15 characters, but the 16-byte header is followed by fewer than 8 bytes, so it
    // cannot have been packed as literals.
    EXPECT_LT(CompressRtf("{\\rtf1\\ansi\\mac").size(), 16u + 8u);
    EXPECT_EQ(Decode(CompressRtf("{\\rtf1\\ansi\\mac"), out), 0);
    EXPECT_EQ(out, "{\\rtf1\\ansi\\mac");
}

TEST(MailRtf, LyingHeadersAndReferencesAreRefused) {
    const std::string good = CompressRtf(kHtmlRtf);
    // Returns a copy of the good data with four bytes replaced, lowest byte first. The header
    // fields are the compressed size at 0, the raw size at 4, the kind at 8 and the checksum at
    // 12.
    auto with = [&](size_t at, uint32_t value) {
        std::string s = good;
        for (int i = 0; i < 4; ++i)
            s[at + size_t(i)] = char((value >> (8 * i)) & 0xFF);
        return s;
    };
    std::string body = good.substr(16);
    // A reference to a dictionary position that was never written (before the output's start).
    std::string early;
    // The lowest bit of this control byte is set, so the first token is a reference and not a
    // literal.
    early += char(0x01);
    // The upper 12 bits hold the dictionary position and the lower 4 the length less two: position
    // 4000 and 3, which stands for 5 bytes. The word is stored high byte first, unlike the header
    // fields.
    uint16_t word = uint16_t(4000 << 4 | 3);
    early += char(word >> 8);
    early += char(word & 0xFF);
    std::string earlyFile;
    // The compressed size does not count its own four bytes but does count the other 12 of the
    // header, giving 15 here. Sizes, kind and checksum are all consistent, so the reference is the
    // only reason to refuse this data.
    mailtest::PutLe32(earlyFile, uint32_t(early.size() + 12));
    mailtest::PutLe32(earlyFile, 5);
    mailtest::PutLe32(earlyFile, 0x75465A4C);
    mailtest::PutLe32(earlyFile, mailtest::RtfCrc(early));
    earlyFile += early;
    // The size rows test the edges: the full length is 4 more than the correct compressed size, 11
    // is one less than the header part it must cover, and the raw size is wrong by one in each
    // direction. The cap row leaves the data intact and allows one byte less than it needs.
    struct Case {
        const char* label;
        std::string bytes;
        size_t cap;
    } cases[] = {
        {"short header", good.substr(0, 15), mailscan::kRtfOutputCap},
        {"compressed size past the data", with(0, uint32_t(good.size())), mailscan::kRtfOutputCap},
        {"compressed size below the header", with(0, 11), mailscan::kRtfOutputCap},
        {"raw size too small", with(4, uint32_t(kHtmlRtf.size() - 1)), mailscan::kRtfOutputCap},
        {"raw size too large", with(4, uint32_t(kHtmlRtf.size() + 1)), mailscan::kRtfOutputCap},
        {"raw size past the cap", good, kHtmlRtf.size() - 1},
        {"unknown kind", with(8, 0x12345678), mailscan::kRtfOutputCap},
        {"checksum", with(12, 0), mailscan::kRtfOutputCap},
        {"no end reference", good.substr(0, good.size() - 2), mailscan::kRtfOutputCap},
        {"reference before the output's start", earlyFile, mailscan::kRtfOutputCap},
        {"stored form shorter than its raw size", mailtest::StoreRtf("abc").substr(0, 17),
         mailscan::kRtfOutputCap},
    };
    for (const Case& c : cases) {
        std::string out = "left";
        EXPECT_EQ(Decode(c.bytes, out, c.cap), mailscan::kMimeNoText) << c.label;
    }
    (void)body;
}

TEST(MailRtf, EncapsulationAndCodePage) {
    EXPECT_TRUE(mailscan::EsRtfConHtml(kHtmlRtf.data(), kHtmlRtf.size()));
    // Both words are present, but \fromtext comes first, so the text is not taken as wrapped HTML.
    std::string plain = "{\\rtf1\\ansi\\fromtext \\fromhtml1}";
    EXPECT_FALSE(mailscan::EsRtfConHtml(plain.data(), plain.size())) << "the first \\from counts";
    // The starting value 7 is neither answer, so both the 1252 and the 0 written on failure are
    // seen to come from the call.
    uint32_t cp = 7;
    EXPECT_TRUE(mailscan::ObtenerPaginaCodigosRtf(kHtmlRtf.c_str(), &cp));
    EXPECT_EQ(cp, 1252u);
    EXPECT_FALSE(mailscan::ObtenerPaginaCodigosRtf("{\\rtf1}", &cp));
    EXPECT_EQ(cp, 0u);
}

TEST(MailRtf, HtmlRecoveredFromRtf) {
    // Text without any htmltag succeeds with empty HTML, while a broken escape or a tag without a
    // number fails. An mhtmltag replaces the next htmltag of the same number, so the 4 pair yields
    // kept and not dropped. \tab becomes three spaces, and an \htmlrtf that is never closed drops
    // the rest.
    struct Case {
        const char* label;
        std::string rtf;
        bool ok;
        std::string html;
    } cases[] = {
        {"whole body", kHtmlRtf, true, "<html><body>Hola \xe9t\xe9\r\n</body></html>"},
        {"no htmltag", "{\\rtf1 text}", true, ""},
        {"mhtmltag then htmltag of its number",
         "{\\*\\htmltag1 a}{\\*\\mhtmltag4 kept}"
         "{\\*\\htmltag4 dropped}b",
         true, "akeptb"},
        {"tab, line and braces", "{\\*\\htmltag1 x}\\tab y\\line z\\{\\}", true, "x   y\nz{}"},
        {"font sizes and indents dropped", "{\\*\\htmltag1 x}\\fs20 a\\f1 b\\li720 c\\fi-360 d",
         true, "xabcd"},
        {"pntext dropped", "{\\*\\htmltag1 x}{\\pntext 1.}y", true, "xy"},
        {"htmlrtf without its end", "{\\*\\htmltag1 x}\\htmlrtf rest", true, "x"},
        {"line breaks dropped", "{\\*\\htmltag1 x}\r\ny\n", true, "xy"},
        {"unknown control words copied", "{\\*\\htmltag1 x}\\b bold", true, "x\\b bold"},
        {"escape at the end", "{\\*\\htmltag1 x}\\'", false, ""},
        {"escape with one digit", "{\\*\\htmltag1 x}\\'e", false, ""},
        {"escape not hexadecimal", "{\\*\\htmltag1 x}\\'zz", false, ""},
        {"htmltag without a number", "{\\*\\htmltag1 x}{\\*\\htmltag y}", false, ""},
    };
    for (const Case& c : cases) {
        // The conversion works in place and needs a terminated, writable buffer, so a zero is
        // added that the length passed in does not count.
        std::string buffer = c.rtf + '\0';
        size_t length = c.rtf.size();
        EXPECT_EQ(mailscan::ExtraerHtmlDeRtf(buffer.data(), &length), c.ok) << c.label;
        EXPECT_EQ(std::string(buffer.c_str()), c.html) << c.label;
        // On return the length does include the terminator: the HTML x gives 2, and a failed
        // conversion leaves an empty string with length 1.
        EXPECT_EQ(length, std::string(buffer.c_str()).size() + 1) << c.label;
        // The result must fit where the RTF was, terminator included, since the buffer is not
        // enlarged.
        EXPECT_LE(length, c.rtf.size() + 1) << c.label;
    }
}

} // namespace
