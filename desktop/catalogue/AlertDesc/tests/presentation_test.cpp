// Button mapping, callbacks, language handling and hostile input, through the real exports.
#include "catalogue_fixture.h"

#include <gtest/gtest.h>

using namespace alertdesc_test;

namespace {

// A denied-access alert of product kind 1: a window with two options and "Aceptar".
Packet OptionWindow() {
    Packet p(7819, 1);
    p.text(116, "EICAR").u32(384, 7).u32(388, 7).text(1232, "C:\\x.com");
    return p;
}

} // namespace

TEST(AlertDescPresentation, ButtonCodesMapToResults) {
    Catalogue cat;
    cat.context.ProductKind = 1;
    struct Row {
        const char* script;
        int32_t result;
        std::vector<int32_t> actions;
    } rows[] = {
        {"button=1", 0x65100, {44}},           // the default option is selected at open
        {"select=1 button=1", 0x10007, {40}},  // code 0 takes the selected option
        {"select=-1 button=1", 0x65100, {-1}}, // no option selected
        {"", 0x65102, {}},                     // closed without a button
        {"link=0", 0x65102, {37}},
        {"link=1", 0x65102, {}}, // beyond the link list
        {"help", 0x65102, {1}},
        {"auto", 0x65102, {}}, // no automatic action
    };
    for (const Row& r : rows) {
        Packet p = OptionWindow();
        EXPECT_EQ(cat.Launch(p, r.script), r.result) << r.script;
        EXPECT_EQ(cat.actions, r.actions) << r.script;
    }
    Presentation last = cat.Last();
    EXPECT_EQ(One(last, "code"), "7819");
    EXPECT_EQ(One(last, "subcode"), "2");
    EXPECT_EQ(One(last, "priority"), "3");
    EXPECT_EQ(One(last, "windowflag"), "0");
    EXPECT_EQ(One(last, "autoaction"), "0");
    EXPECT_EQ(One(last, "default"), "44");
    EXPECT_EQ(One(last, "closed"), "0"); // "auto" did not close it
    EXPECT_EQ(One(last, "values"), "15,30,0,0");
}

TEST(AlertDescPresentation, MessageWithoutChoiceReportsNothing) {
    Catalogue cat;
    Packet p(7819, 1);
    p.text(116, "EICAR").u32(384, 2).u32(388, 2);
    EXPECT_EQ(cat.Launch(p, "msg=9"), -1);
    EXPECT_TRUE(cat.actions.empty());
    EXPECT_EQ(cat.Launch(p, "msg=1"), 1);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({1}));
}

TEST(AlertDescLanguage, ChangedBetweenAlertsWithoutReload) {
    Catalogue cat; // opened in Spanish (0)
    Packet p(7822, 0, 1000);
    cat.Launch(p);
    EXPECT_EQ(One(cat.Last(), "title"), A("¡Desbordamiento de buffer detectado!"));
    EXPECT_EQ(One(cat.Last(), "caption"), "Detalles");
    cat.SetLanguage(1);
    cat.Launch(p);
    EXPECT_EQ(One(cat.Last(), "title"), "Buffer overflow detected!");
    EXPECT_EQ(One(cat.Last(), "caption"), "Details"); // the form is translated at creation
    EXPECT_EQ(One(cat.Last(), "font"), "MS Sans Serif");
    cat.SetLanguage(4); // no German section: texts stay Spanish, the font changes
    cat.Launch(p);
    EXPECT_EQ(One(cat.Last(), "font"), "Tahoma");
}

TEST(AlertDescLanguage, WithoutLingoTheSourcesShowInTheCodePage) {
    CatalogueOptions o;
    o.lingo = false;
    o.language = 1;
    Catalogue cat(o);
    Packet p(7840, 0, 4000);
    p.u32(3724, 0);
    cat.Launch(p);
    Presentation last = cat.Last();
    EXPECT_EQ(One(last, "title"), A("¡Envío de información confidencial detectado!"));
    EXPECT_EQ(One(last, "button1"), A("Sí|62"));
    EXPECT_NE(One(last, "body").find(A("Contraseña")), std::string::npos);
}

TEST(AlertDescHostileInput, InsertedValuesAreEscaped) {
    Catalogue cat;
    Packet p(7819, 1);
    p.text(116, "X\"><B>boom").u32(384, 2).u32(388, 2).text(1232, "C:\\a&b<B>\".exe");
    cat.Launch(p);
    EXPECT_EQ(One(cat.Last(), "body"),
              A("Se ha detectado un <HINT Text=\"Nombre de virus:\rX&quot;&gt;&lt;B&gt;boom\">"
                "virus</HINT> y el <HINT Text=\"Ubicación:\rC:\\a&amp;b&lt;B&gt;&quot;.exe\">"
                "archivo</HINT> ha sido movido a cuarentena."));
}

TEST(AlertDescHostileInput, TranslationsWithOtherPlaceholdersFallBackToTheSource) {
    const char* key = "Se ha detectado un <HINT Text=\"%s\">virus</HINT> y el <HINT "
                      "Text=\"%s\">archivo</HINT> ha sido movido a cuarentena.";
    struct Row {
        const char* translation;
        bool used;
    } rows[] = {
        {"Virus %s in %s %n", true},      // %n is text, never a directive
        {"Virus %s in %s and %s", false}, // an extra placeholder
        {"Virus only %s", false},         // one missing
        {"Virus %s in %s (100%%)", true},
    };
    for (const Row& r : rows) {
        CatalogueOptions o;
        o.language = 1;
        o.catalogueMldText = std::string("[1]\n") + key + "\t" + r.translation + "\n";
        Catalogue cat(o);
        Packet p(7819, 1);
        p.text(116, "EICAR").u32(384, 2).u32(388, 2).text(1232, "C:\\x.com");
        cat.Launch(p);
        std::string body = One(cat.Last(), "body");
        EXPECT_EQ(body.rfind("Virus ", 0) == 0, r.used) << r.translation << " -> " << body;
        if (!r.used) {
            EXPECT_EQ(body.rfind("Se ha detectado", 0), 0u) << body;
        }
    }
}

TEST(AlertDescHostileInput, ShortPacketReadsMissingFieldsAsEmpty) {
    Catalogue cat;
    // The size field ends the packet inside the name; the location and numbers lie beyond it.
    Packet p(7819, 1, 4096);
    p.text(116, "EICARXXXXXXXX").u32(384, 2).u32(388, 2).text(1232, "C:\\secret");
    p.data[10] = 121; // size 121: five bytes of the name
    p.data[11] = 0;
    // Kind, action and result read as 0 now: a detection that is not a boot sector.
    EXPECT_EQ(cat.Launch(p), 0x65103);
    Packet q(7840, 0, 4096);
    q.u32(3724, 1).text(3728, "abcdef");
    q.data[10] = uint8_t(3731 & 0xFF);
    q.data[11] = uint8_t(3731 >> 8);
    cat.Launch(q);
    EXPECT_EQ(One(cat.Last(), "body"),
              A("<B>Tipo:</B><BR>Cuenta bancaria<BR><BR><B>Descripción:</B><BR>abc<BR><BR>"
                "¿Deseas permitir el envío?<BR><BR>"));
}
