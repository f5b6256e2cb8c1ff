// The non-virus malware kinds (one table over the seven members), updates, self-diagnosis and
// the dangerous attachment alert, through the real exports.
#include "catalogue_fixture.h"

#include <gtest/gtest.h>

using namespace alertdesc_test;

namespace {

// Builds a subtype 2 detection, for which the catalogue leaves the location text unchanged. A
// restart value of 1 stands for a removal or renaming that is still pending.
Packet Detection(uint32_t kind, uint32_t action, uint32_t result, uint32_t restart = 0) {
    Packet p(7819, 2);
    p.text(116, "Mal.A").u32(376, kind).u32(384, action).u32(388, result).u32(396, restart);
    p.text(1232, "C:\\m.exe");
    return p;
}

} // namespace

// Shows where the kinds differ for the same action and result. Quarantine gives a message for
// spyware but nothing for a dialer or adware, and the question (8) is shown for spyware but not
// for a dialer or joke. A pending rename keeps its own title for a dialer, while adware and the
// tracking kind 18 show the removal title.
TEST(AlertDescMalwareKinds, OneTableOverTheSevenMembers) {
    struct Row {
        const char* member;
        uint32_t kind, action, result, restart;
        // Decides how the row is judged: an empty value expects code 0x65103, anything else
        // expects a presentation.
        const char* kindShown; // "alert", "message" or "" (0x65103)
        const char* title;
        const char* icon;
    } rows[] = {
        {"dialer removed", 5, 3, 3, 0, "message", "¡Dialer neutralizado!", "4"},
        {"dialer quarantined", 5, 2, 2, 0, "", "", ""},
        {"dialer question", 5, 8, 8, 0, "", "", ""},
        {"dialer rename pending", 5, 5, 0, 1, "alert", "¡Renombrado de Dialer en progreso!", "6"},
        {"spyware quarantined", 3, 2, 2, 0, "message", "¡Spyware neutralizado!", "7"},
        {"spyware kind 17 question", 17, 8, 8, 0, "alert", "¡Spyware detectado!", "8"},
        {"hacktool blocked, other action", 6, 3, 7, 0, "alert",
         "¡Herramienta de Hacking detectada!", "14"},
        {"joke renamed", 4, 5, 5, 0, "message", "¡Joke neutralizado!", "16"},
        {"joke question", 4, 8, 8, 0, "", "", ""},
        {"security risk removal pending", 7, 1, 0, 1, "alert",
         "¡Eliminación de Riesgo de seguridad en progreso!", "21"},
        {"adware rename pending shows removal", 9, 5, 0, 1, "alert",
         "¡Eliminación de Adware en progreso!", "29"},
        {"adware quarantined", 9, 2, 2, 0, "", "", ""},
        {"tracking rename pending shows removal", 18, 5, 0, 1, "alert",
         "¡Eliminación de Programa potencialmente no deseado en progreso!", "8"},
        {"tracking renamed", 18, 5, 5, 0, "", "", ""},
        {"restart pending wins over the result", 3, 9, 1, 1, "", "", ""},
        {"blocked as configured, product 2", 3, 9, 9, 0, "message", "¡Spyware neutralizado!", "7"},
    };
    Catalogue cat;
    for (const Row& r : rows) {
        // One fixture serves all rows, so the recording is cleared each time. Otherwise a launch
        // that showed nothing would be compared with the previous row's presentation.
        cat.Clear();
        Packet p = Detection(r.kind, r.action, r.result, r.restart);
        int32_t rc = cat.Launch(p);
        Presentation last = cat.Last();
        // Silent rows are judged by the return code alone; their title and icon are filler.
        if (std::string(r.kindShown).empty()) {
            EXPECT_EQ(rc, 0x65103) << r.member;
            continue;
        }
        EXPECT_EQ(One(last, "kind"), r.kindShown) << r.member;
        EXPECT_EQ(One(last, "title"), A(r.title)) << r.member;
        EXPECT_EQ(One(last, "icon"), r.icon) << r.member;
    }
}

// The launches share one fixture and change its Flags on the way, so their order matters.
TEST(AlertDescMalwareKinds, HintsOptionsAndChoices) {
    Catalogue cat;
    Packet spy = Detection(3, 3, 3);
    cat.Launch(spy);
    // Name and location share one hint here, separated by carriage returns, which is why Last must
    // not treat those as line ends.
    EXPECT_EQ(One(cat.Last(), "body"),
              A("Se ha detectado y eliminado un <HINT Text=\"Nombre de Spyware:\rMal.A\r"
                "Ubicación:\rC:\\m.exe\">spyware</HINT>."));
    Packet dialer = Detection(5, 1, 1);
    cat.Launch(dialer);
    Presentation d = cat.Last();
    // Checks only a fragment: in the dialer hint the name is followed by two carriage returns,
    // leaving a blank line after it.
    EXPECT_NE(One(d, "body").find("Mal.A\r\r"), std::string::npos);
    EXPECT_EQ(d["option"], std::vector<std::string>({A("Enciclopedia de virus|37"), "Ayuda|1",
                                                     A("Excluir este Dialer del análisis|40"),
                                                     "Configurar mensajes no graves|38"}));
    // Flag 8 removes both the exclusion (40) and the settings entry (38) from the message, leaving
    // two of the four options.
    cat.context.Flags = 8;
    cat.Launch(dialer);
    EXPECT_EQ(cat.Last()["option"],
              std::vector<std::string>({A("Enciclopedia de virus|37"), "Ayuda|1"}));

    // The question: 45 preselected; 46 chosen -> 0x10006; flag 8 drops the exclusion.
    Packet question = Detection(9, 8, 8);
    // Flags is still 8 from the step above, so the question offers only 45 and 46. Button 1
    // without a selection takes the default, 45.
    EXPECT_EQ(cat.Launch(question, "button=1"), 0x10002);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({45}));
    EXPECT_EQ(cat.Last()["option"].size(), 2u);
    cat.context.Flags = 0;
    // With the flag cleared the exclusion returns as the third and last option. Index 1 is still
    // 46, because the exclusion is added after it.
    EXPECT_EQ(cat.Launch(question, "select=1 button=1"), 0x10006);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({46}));
    EXPECT_EQ(cat.Last()["option"].back(), A("Excluir este adware del análisis|40"));

    // Could not remove: one "Cerrar", WindowFlag 1, acknowledged with 0.
    Packet failed = Detection(7, 9, 7);
    EXPECT_EQ(cat.Launch(failed, "button=1"), 0x65100);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({0}));
    EXPECT_EQ(One(cat.Last(), "windowflag"), "1");
    EXPECT_EQ(One(cat.Last(), "button1"), "Cerrar|0");
}

// The outcome at offset 116 picks the presentation, and other fields refine it. Outcome 100 with
// signatures 1 lists what was updated in a hint, and with 0 it says the product was already up to
// date. Under product kind 0 with flag 1, outcome 3 is silent while outcome 5 offers action 32.
TEST(AlertDescUpdates, OutcomesAndChoices) {
    Catalogue cat;
    struct Row {
        uint32_t outcome, config, signatures, productKind, flags;
        const char* kind;
        const char* title;
        const char* body;
        const char* button1;
    } rows[] = {
        {100, 0, 1, 2, 0, "message", "¡Actualización completada!",
         "Qimra Shield se ha <HINT Text=\"Actualizaciones realizadas: \r- Archivos de "
         "identificadores de virus y otras amenazas\">actualizado</HINT>.",
         ""},
        {100, 0, 0, 2, 0, "message", "¡Actualización completada!",
         "Qimra Shield ya está actualizado.", ""},
        {7, 0, 0, 2, 0, "message", "Qimra Shield", "", ""},
        {4, 0, 0, 2, 0, "alert", "¡Actualización no realizada!", "", "Cerrar|0"},
        {6, 0, 0, 2, 0, "alert", "¡Actualización interrumpida!", "", "Sí|34"},
        {3, 0, 0, 0, 1, "", "", "", ""},
        {5, 0, 0, 0, 1, "alert", "¡Actualización no realizada!", "", "Sí|32"},
        {8, 0, 0, 2, 0, "", "", "", ""},
    };
    for (const Row& r : rows) {
        // The context is shared by all rows, so both fields are set every time and nothing carries
        // over from the row before.
        cat.context.ProductKind = r.productKind;
        cat.context.Flags = r.flags;
        Packet p(7833, 0, 200);
        p.u32(116, r.outcome).u32(124, r.config).u32(128, r.signatures);
        int32_t rc = cat.Launch(p);
        if (!*r.kind) {
            EXPECT_EQ(rc, 0x65103) << r.outcome;
            continue;
        }
        Presentation last = cat.Last();
        EXPECT_EQ(One(last, "kind"), r.kind) << r.outcome;
        EXPECT_EQ(One(last, "title"), A(r.title)) << r.outcome;
        // An empty body in the table means the text is not checked, not that it must be empty.
        if (*r.body) {
            EXPECT_EQ(One(last, "body"), A(r.body)) << r.outcome;
        }
        // Only the alert rows name a button, so the icon and subcode checks apply to alerts and
        // skip the messages.
        if (*r.button1) {
            EXPECT_EQ(One(last, "button1"), A(r.button1)) << r.outcome;
            EXPECT_EQ(One(last, "icon"), "61");
            EXPECT_EQ(One(last, "subcode"), "0");
        }
    }
    // Flags is already 0 from the last row, so only the product kind is set again.
    cat.context.ProductKind = 2;
    Packet disk(7833, 0, 200);
    disk.u32(116, 6);
    EXPECT_EQ(cat.Launch(disk, "button=1"), 0x65100);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({34}));
}

// The value's place between minimum and maximum gives the level: on a scale of 0 to 100, 33 is
// low, 34 is medium and 67 is high. When both ends are 50 there is no span to divide; 50 then
// counts as high and 49 as low.
TEST(AlertDescSelfDiagnosis, LevelsCodesAndEmptyScale) {
    Catalogue cat;
    struct Row {
        int32_t minimum, maximum, value;
        // The code chooses the action of the first button, for example 16 gives 5 and 25 gives 12.
        // Code 1 gives a plain closing button, but with scan set to 1 it offers action 2.
        uint32_t code, scan;
        const char* title;
        const char* priority;
        const char* icon;
        const char* button1;
    } rows[] = {
        {0, 100, 67, 16, 0, "Autodiagnóstico:\\nProtección Alta", "2", "54", "Sí|5"},
        {0, 100, 34, 47, 0, "Autodiagnóstico:\\nProtección Media", "3", "55", "Sí|84"},
        {0, 100, 33, 1, 0, "Autodiagnóstico:\\nProtección Baja", "0", "56", "Cerrar|0"},
        {0, 100, 100, 1, 1, "Autodiagnóstico:\\nProtección Alta", "2", "54", "Sí|2"},
        {0, 100, 90, 25, 0, "Autodiagnóstico:\\nProtección Alta", "2", "54", "Sí|12"},
        {0, 100, 90, 36, 0, "Autodiagnóstico:\\nProtección Alta", "2", "54", "Sí|24"},
        {50, 50, 50, 0, 0, "Autodiagnóstico:\\nProtección Alta", "2", "54", "Cerrar|0"},
        {50, 50, 49, 0, 0, "Autodiagnóstico:\\nProtección Baja", "0", "56", "Cerrar|0"},
    };
    for (const Row& r : rows) {
        Packet p(7830, 0, 200);
        p.u32(116, uint32_t(r.minimum)).u32(120, uint32_t(r.maximum)).u32(124, uint32_t(r.value));
        p.u32(128, r.code).u32(132, r.scan);
        cat.Launch(p);
        Presentation last = cat.Last();
        // The title holds a backslash and the letter n as two characters, not a line break. A real
        // line break would cut the value short in Last, which splits the record there.
        EXPECT_EQ(One(last, "title"), A(r.title)) << r.code;
        EXPECT_EQ(One(last, "priority"), r.priority) << r.code;
        EXPECT_EQ(One(last, "icon"), r.icon) << r.code;
        EXPECT_EQ(One(last, "button1"), A(r.button1)) << r.code;
    }
    // These codes are silent whatever the scale: it is all zeros here, and the row above with
    // equal ends and code 0 does show an alert.
    for (uint32_t code : {43u, 44u, 45u, 48u}) {
        Packet p(7830, 0, 200);
        p.u32(128, code);
        EXPECT_EQ(cat.Launch(p), 0x65103) << code;
    }
}

// Runs first with product kind 2, the fixture's default, and then with kind 1, which adds an
// option.
TEST(AlertDescAttachment, OptionsByProductKind) {
    Catalogue cat;
    Packet several(7819, 2);
    // The comma makes this a list, so the body speaks of several attachments. The angle brackets
    // in the second name must arrive escaped as &lt; and &gt;, or they would be read as markup
    // inside the hint.
    several.u32(376, 10).text(116, "a.exe,b<1>.scr");
    // No option is selected in the script, so the default, 41, is reported and the launch returns
    // 0x10005.
    EXPECT_EQ(cat.Launch(several, "button=1"), 0x10005);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({41}));
    Presentation p = cat.Last();
    EXPECT_EQ(One(p, "body"),
              A("El mensaje contiene varios <HINT Text=\"Adjuntos:\ra.exe,b&lt;1&gt;.scr\">adjuntos"
                "</HINT> potencialmente peligrosos.<BR><BR>Elige una de las opciones:"));
    EXPECT_EQ(p["option"], std::vector<std::string>(
                               {"Eliminar adjuntos peligrosos|41", "Ignorar este aviso|0"}));
    cat.context.ProductKind = 1;
    Packet one(7819, 2);
    one.u32(376, 10).text(116, "a.exe");
    // Index 2 exists only because product kind 1 has a third option. It is the one that reports 0,
    // and the launch returns 0x65100.
    EXPECT_EQ(cat.Launch(one, "select=2 button=1"), 0x65100);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({0}));
    EXPECT_EQ(cat.Last()["option"].size(), 3u);
}

TEST(AlertDescSelfDiagnosis, EnglishTitleAndButtons) {
    CatalogueOptions english;
    english.language = 1;
    Catalogue cat(english);
    Packet p(7830, 0, 200);
    // The minimum at 116 stays zero, so 80 lies on a scale of 0 to 100 and counts as high. Code 17
    // puts action 3 on the first button.
    p.u32(120, 100).u32(124, 80).u32(128, 17);
    EXPECT_EQ(cat.Launch(p, "button=1"), 0x65100);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({3}));
    Presentation last = cat.Last();
    EXPECT_EQ(One(last, "title"), "Self-diagnosis:\\nProtection High");
    EXPECT_EQ(One(last, "button1"), "Yes|3");
    EXPECT_EQ(One(last, "button2"), "No|0");
    EXPECT_EQ(One(last, "help"), "Help");
}
