// Messages turned into MIME text through the installed message builder and read back with
// GMime: transport headers (with the marker line dropped), headers made from properties, both
// bodies, and the HTML a compressed RTF body encapsulates.
#include "mailstorescan/mime_text.h"

#include "mailstorescan/bindings.h"
#include "mailstorescan/rtf_text.h"

#include "gmime_reader.h"
#include "rtf_encoder.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

namespace {

using mailscan::MensajeFuente;

class MailMimeText : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        ASSERT_EQ(CargarVrxMbldr(0, install_.c_str()), 0);
    }
    void TearDown() override { DescargarVrxMbldr(); }
    mailtest::MimeView Convert(const MensajeFuente& m) {
        std::string text;
        EXPECT_EQ(mailscan::MAPIToMIME(&m, &text), 0);
        mailtest::MimeView view;
        EXPECT_TRUE(mailtest::ReadMime(text, view)) << text;
        return view;
    }

    testsupport::TempRoot root_;
    std::string install_;
};

const std::string kHtmlRtf = "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 {\\*\\htmltag19 <html>}"
                             "{\\*\\htmltag34 <body>}Caf\\'e9{\\*\\htmltag35 </body>}}";

TEST_F(MailMimeText, TransportHeadersAndBothBodies) {
    MensajeFuente m;
    m.transportHeaders =
        "Microsoft Mail Internet Headers Version 2.0\r\n\r\nReceived: from relay\r\n"
        "Subject: Offer\r\nFrom: a@example.test\r\n\r\n";
    m.subject = "ignored";
    m.bodyW = u"plain words";
    m.htmlA = "<p>html words</p>";
    mailtest::MimeView v = Convert(m);
    EXPECT_EQ(v.subject, "Offer");
    EXPECT_EQ(v.received, "from relay");
    ASSERT_EQ(v.parts.size(), 2u);
    EXPECT_EQ(v.parts[0].first, "text/plain");
    EXPECT_EQ(v.parts[0].second, "plain words");
    EXPECT_EQ(v.parts[1].first, "text/html");
    EXPECT_EQ(v.parts[1].second, "<p>html words</p>");
}

TEST_F(MailMimeText, HeadersFromPropertiesAndRtfBodies) {
    MensajeFuente m;
    m.subject = "Hello";
    m.senderName = "Ann";
    m.displayTo = "Bob";
    std::string headers;
    ASSERT_EQ(mailscan::CabecerasDesdePropiedades(m, headers), 0);
    EXPECT_EQ(headers, "Subject: Hello\r\nFrom: \"Ann\"\r\nTo: Bob\r\n\r\n");
    MensajeFuente only;
    only.subject = "Alone";
    ASSERT_EQ(mailscan::CabecerasDesdePropiedades(only, headers), 0);
    EXPECT_EQ(headers, "Subject: Alone\r\n\r\n");
    std::string text;
    MensajeFuente empty;
    EXPECT_EQ(mailscan::MAPIToMIME(&empty, &text), mailscan::kMimeNoText) << "no headers at all";

    // Only compressed RTF that encapsulates HTML: the HTML comes back, in the RTF's code page.
    m.rtfCompressed = mailtest::CompressRtf(kHtmlRtf);
    mailtest::MimeView v = Convert(m);
    EXPECT_EQ(v.subject, "Hello");
    ASSERT_EQ(v.parts.size(), 1u);
    EXPECT_EQ(v.parts[0].first, "text/html");
    EXPECT_EQ(v.parts[0].second, "<html><body>Caf\xc3\xa9</body>");

    // Plain RTF: no HTML body, and no failure of the whole conversion.
    m.rtfCompressed = mailtest::CompressRtf("{\\rtf1\\ansi plain}");
    m.bodyA = "text";
    v = Convert(m);
    ASSERT_EQ(v.parts.size(), 1u);
    EXPECT_EQ(v.parts[0].first, "text/plain");
    // A damaged compressed body is left out too.
    m.rtfCompressed = mailtest::CompressRtf(kHtmlRtf).substr(0, 20);
    v = Convert(m);
    EXPECT_EQ(v.parts.size(), 1u);
    EXPECT_EQ(mailscan::MAPIToMIME(nullptr, &text), mailscan::kMimeBadArgument);
}

} // namespace
