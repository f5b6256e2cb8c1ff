// The builders through the real exports and stand-ins: packet fields -> the presentation the
// window package recorded, in Spanish and in English, then the scripted choice -> the actions
// reported and the result code.
#include "catalogue_fixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace alertdesc_test;

namespace {

// An empty kind ends the comparison early, so the remaining fields of such a row are never looked
// at. In the other rows title, options and icon are compared even when empty, while an empty body
// means the text is not checked.
struct Expect {
    std::string kind;                 // "alert", "message" or "" (nothing shown)
    std::string title;                // UTF-8
    std::string body;                 // UTF-8; "" skips the check
    std::vector<std::string> options; // UTF-8 "text|action"
    std::string button1, button2;     // UTF-8 "caption|action"
    std::string icon;
};

// Compares the most recent presentation only, so it has to run right after the launch it judges.
// The label is added to each failure message to tell table rows apart.
void CheckPresentation(const Catalogue& cat, const Expect& e, const std::string& label) {
    Presentation p = cat.Last();
    // One answers an empty string for a missing key, so a row with an empty kind passes only if
    // nothing was recorded. This relies on the recording having been cleared before the launch.
    EXPECT_EQ(One(p, "kind"), e.kind) << label;
    if (e.kind.empty())
        return;
    EXPECT_EQ(One(p, "title"), A(e.title.c_str())) << label;
    if (!e.body.empty()) {
        EXPECT_EQ(One(p, "body"), A(e.body.c_str())) << label;
    }
    std::vector<std::string> options;
    for (const std::string& o : e.options)
        options.push_back(A(o.c_str()));
    // Last returned a copy, so indexing may insert a missing key here. With no option lines this
    // gives an empty list, which makes an empty expectation mean exactly no options; order and
    // duplicates count too.
    EXPECT_EQ(p["option"], options) << label;
    // Message rows carry empty button strings as filler, so buttons are compared for alerts only.
    // An alert with a single button still records the second one as "|0", an empty caption with
    // action 0.
    if (e.kind == "alert") {
        EXPECT_EQ(One(p, "button1"), A(e.button1.c_str())) << label;
        EXPECT_EQ(One(p, "button2"), A(e.button2.c_str())) << label;
    }
    EXPECT_EQ(One(p, "icon"), e.icon) << label;
}

} // namespace

TEST(AlertDescVirusFile, OutcomesInSpanishAndEnglish) {
    // Result selects the outcome, but other fields can change it. Result 7 with action 7 gives an
    // alert with two options for product kind 1 and nothing for kind 2, while result 7 with action
    // 3 gives a plain closing alert. With restart set and result 1, action 5 asks to restart and
    // action 9 shows nothing.
    struct Row {
        const char* name;
        int language;
        uint32_t kind, action, result, restart, object;
        uint32_t productKind;
        // -1 means the return code is not checked. Rows that show nothing name 0x65103, which
        // separates a recognised but silent alert from the 0 returned when no family matches.
        int32_t code;
        Expect expect;
    } rows[] = {
        {"quarantined",
         0,
         0,
         2,
         2,
         0,
         0,
         2,
         -1,
         {"message",
          "¡Virus neutralizado!",
          "Se ha detectado un <HINT Text=\"Nombre de virus:\rEICAR\">virus</HINT> y el <HINT "
          "Text=\"Ubicación:\rC:\\x.com\">archivo</HINT> ha sido movido a cuarentena.",
          {"Enciclopedia de virus|37", "Ayuda|1", "Configurar mensajes no graves|38"},
          "",
          "",
          "1"}},
        {"quarantined en",
         1,
         0,
         2,
         2,
         0,
         0,
         2,
         -1,
         {"message",
          "Virus neutralized!",
          "A <HINT Text=\"Virus name:\rEICAR\">virus</HINT> was detected and the <HINT "
          "Text=\"Location:\rC:\\x.com\">file</HINT> was moved to quarantine.",
          {"Virus encyclopedia|37", "Help|1", "Configure minor messages|38"},
          "",
          "",
          "1"}},
        {"web product offers no settings",
         0,
         0,
         3,
         3,
         0,
         0,
         4,
         -1,
         {"message",
          "¡Virus neutralizado!",
          "",
          {"Enciclopedia de virus|37", "Ayuda|1"},
          "",
          "",
          "1"}},
        {"suspicious renamed",
         0,
         8,
         5,
         5,
         0,
         0,
         2,
         -1,
         {"message",
          "¡Archivo sospechoso neutralizado!",
          "El análisis heurístico ha detectado un <HINT Text=\"Ubicación:\rC:\\x.com\">archivo "
          "sospechoso</HINT> y ha sido renombrado.",
          {"Ayuda|1", "Configurar mensajes no graves|38"},
          "",
          "",
          "1"}},
        {"restart with rename action",
         0,
         0,
         5,
         1,
         1,
         0,
         2,
         -1,
         {"alert", "¡Desinfección de programa en progreso!", "", {}, "Sí|4", "No|0", "1"}},
        {"restart pending, other action",
         0,
         0,
         9,
         1,
         1,
         0,
         2,
         0x65103,
         {"", "", "", {}, "", "", ""}},
        {"detected, not a boot sector", 0, 0, 0, 0, 0, 0, 2, 0x65103, {"", "", "", {}, "", "", ""}},
        {"access denied product 1",
         0,
         0,
         7,
         7,
         0,
         0,
         1,
         -1,
         {"alert",
          "¡Virus neutralizado!",
          "",
          {"Activar \"Desinfectar automáticamente\"|44", "Excluir este virus del análisis|40"},
          "Aceptar|0",
          "|0",
          "2"}},
        {"access denied same action product 2",
         0,
         0,
         7,
         7,
         0,
         0,
         2,
         0x65103,
         {"", "", "", {}, "", "", ""}},
        {"access denied other action",
         0,
         0,
         3,
         7,
         0,
         0,
         2,
         -1,
         {"alert", "¡Virus neutralizado!", "", {}, "Cerrar|0", "|0", "2"}},
        {"boot sector disinfected, language 8 keeps the order",
         8,
         0,
         1,
         1,
         0,
         1,
         2,
         -1,
         {"message",
          "¡Virus neutralizado!",
          "Se ha detectado un <HINT Text=\"Nombre de virus:\rEICAR\">virus</HINT> y el sector de "
          "arranque C: ha sido desinfectado.",
          {"Enciclopedia de virus|37", "Ayuda|1", "Configurar mensajes no graves|38"},
          "",
          "",
          "1"}},
        {"result 4 shows nothing", 0, 0, 4, 4, 0, 0, 2, 0x65103, {"", "", "", {}, "", "", ""}},
    };
    for (const Row& r : rows) {
        CatalogueOptions o;
        o.language = r.language;
        // Each row gets a fresh fixture, whose constructor clears the recording. A silent row
        // therefore cannot pick up the presentation of the row before it.
        Catalogue cat(o);
        // The constructor sets product kind 2, so the row's value has to be stored after
        // construction and before the launch.
        cat.context.ProductKind = r.productKind;
        Packet p(7819, 1);
        // Offsets 376, 384 and 388 hold kind, action and result; 396 holds the restart mark and
        // 972 the object, where 1 is a boot sector.
        p.text(116, "EICAR").u32(376, r.kind).u32(384, r.action).u32(388, r.result);
        p.u32(396, r.restart).u32(972, r.object).text(1232, "C:\\x.com");
        int32_t rc = cat.Launch(p);
        if (r.code != -1) {
            EXPECT_EQ(rc, r.code) << r.name;
        }
        CheckPresentation(cat, r.expect, r.name);
    }
}

// Checks both outputs of a launch: the return code and the actions reported through the callback.
// They are separate values, for example option 40 is reported as an action while the launch
// returns 0x10007.
TEST(AlertDescVirusFile, ChoicesReportActionsAndResults) {
    Catalogue cat;
    // Product kind 1 is needed here, since with kind 2 an equal action and result of 7 shows no
    // window to choose in.
    cat.context.ProductKind = 1;
    Packet denied(7819, 1);
    denied.text(116, "EICAR").u32(384, 7).u32(388, 7).text(1232, "C:\\x.com");
    // The default option (44) is selected when the window opens; "Aceptar" (0) takes it.
    EXPECT_EQ(cat.Launch(denied, "button=1"), 0x65100);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({44}));
    // Option indexes start at 0, so select=1 moves from the default 44 to the second option, 40.
    // Button 1 itself has action 0, and the selected option's action is reported in its place.
    EXPECT_EQ(cat.Launch(denied, "select=1 button=1"), 0x10007);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({40}));
    // A link and the help entry report their actions in script order, 37 and then 1. No button is
    // pressed in this script, and the launch ends with 0x65102.
    EXPECT_EQ(cat.Launch(denied, "link=0 help"), 0x65102);
    // Launch empties the list first, so the 40 of the previous run is not in it.
    EXPECT_EQ(cat.actions, std::vector<int32_t>({37, 1}));

    Packet quarantined(7819, 2);
    quarantined.text(116, "EICAR").u32(384, 2).u32(388, 2);
    // For a message the launch returns the chosen option's action itself: msg=0 takes the first
    // option, so 37 is both the return value and the reported action.
    EXPECT_EQ(cat.Launch(quarantined, "msg=0"), 37);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({37}));
}

TEST(AlertDescNetworkVirus, WindowAndMessage) {
    Catalogue cat;
    Packet spreading(7819, 4);
    spreading.text(116, "Worm.X").u32(396, 1).u32(988, 6).text(992, "0.0.0.0").u16(1026, 65535);
    // Six address bytes, expected as two upper-case hex digits each: 0 prints as 00 and 0x1A as
    // 1A, so leading zeros must be kept.
    spreading.bytes(1028, {0, 0x1A, 0x2B, 0, 0, 0xFF});
    EXPECT_EQ(cat.Launch(spreading, "button=1"), 0x65100);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({4}));
    CheckPresentation(
        cat,
        {"alert",
         "¡Virus de red detectado!",
         "Se ha impedido la propagación por la red del <A HREF=\"\">virus de red</A>. Para evitar "
         "cualquier riesgo te recomendamos que guardes los archivos y reinicies tu "
         "equipo.<BR><BR><B>Nombre de archivo:</B><BR>Worm.X<BR><BR><B>Puerto "
         "Local:</B>65535<BR>Dirección MAC: 00:1A:2B:00:00:FF¿Deseas reiniciar tu equipo "
         "ahora?<BR>",
         {},
         "Sí|4",
         "No|0",
         "1"},
        "spreading");

    Packet blocked(7819, 4);
    // Offset 396 stays zero, which selects the blocked message. Protocol number 17 is shown as
    // UDP, and the remote address and port now appear inside the hint. The hardware address bytes
    // are left zero and no line for them is expected.
    blocked.text(116, "Worm.X").u32(988, 17).text(992, "10.0.0.7").u16(1026, 445);
    cat.context.Flags = 1; // a main window exists: no settings option for product kind 2
    cat.Launch(blocked);
    CheckPresentation(cat,
                      {"message",
                       "¡Virus de red bloqueado!",
                       "Se ha detectado y bloqueado un <HINT Text=\"Nombre:\rWorm.X\r\rProtocolo: "
                       "UDP\rIP Remota: 10.0.0.7\rPuerto Local: 445\r\">virus de red</HINT> que "
                       "intentaba acceder a tu equipo.",
                       {"Enciclopedia de virus|37", "Ayuda|1"},
                       "",
                       "",
                       "1"},
                      "blocked");
}

TEST(AlertDescSmallAlerts, OverflowConfidentialDataAndRestore) {
    CatalogueOptions english;
    english.language = 1;
    Catalogue cat(english);

    // No program name is written, so the body has an empty line where the name would stand.
    Packet bof(7822, 0, 1000);
    // The link is followed before the second button is pressed, so 37 is reported ahead of the
    // button's 0.
    cat.Launch(bof, "link=0 button=2");
    EXPECT_EQ(cat.actions, std::vector<int32_t>({37, 0}));
    CheckPresentation(
        cat,
        {"alert",
         "Buffer overflow detected!",
         "A <A HREF=\"\">buffer overflow</A> was detected.<BR><BR><B>Program "
         "name:</B><BR><BR><BR>The program was stopped after the overflow.<BR>We recommend that "
         "you send a report of the state of your PC to Qimra Labs so that it can be studied as "
         "soon as possible.<BR><BR>Do you want to send the report to Qimra Labs now?",
         {},
         "Yes|71",
         "No|0",
         "37"},
        "overflow");

    // Two records of 260 bytes start at 3724, each a number followed by its text. The second
    // starts at 3984 and its text ends within the 4000 bytes. The expected body shows the text of
    // the first record only and leaves the type blank.
    Packet data(7840, 0, 4000);
    data.u32(3720, 2)
        .u32(3724, 9)
        .text(3728, "first")
        .u32(3724 + 260, 1)
        .text(3728 + 260, "second");
    EXPECT_EQ(cat.Launch(data, "button=1"), 0x20001);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({62}));
    CheckPresentation(cat,
                      {"alert",
                       "Confidential information being sent!",
                       "<B>Type:</B><BR><BR><BR><B>Description:</B><BR>first<BR><BR>Do you want "
                       "to allow it to be sent?<BR><BR>",
                       {},
                       "Yes|62",
                       "No|0",
                       "35"},
                      "confidential");

    // States 1 and 2 at offset 136 are silent; state 3 below, with the same path, produces the
    // message.
    for (uint32_t state : {1u, 2u}) {
        Packet p(7841, 0, 700);
        p.u32(136, state).text(404, "C:\\Restored\\a.txt");
        EXPECT_EQ(cat.Launch(p), 0x65103);
    }
    Packet restored(7841, 0, 700);
    restored.u32(136, 3).text(404, "C:\\Restored\\a.txt");
    cat.Launch(restored);
    // The path is split at its last backslash: a.txt goes into the hint and C:\Restored, without a
    // trailing backslash, becomes the link target.
    CheckPresentation(
        cat,
        {"message",
         "Item restored!",
         "The quarantined <HINT Text=\"Name:\ra.txt\">item</HINT> was found to be "
         "harmless and was restored to the following <A HREF=\"C:\\Restored\">path</A>",
         {},
         "",
         "",
         "67"},
        "restored");
}
