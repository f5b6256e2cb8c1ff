// Firewall, rules-module, script, dialer-connection, insecure-access, unknown-threat and generic
// alerts through the real exports.
#include "catalogue_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace alertdesc_test;

namespace {

// Builds the packet that each test here starts from and then varies. The offsets are byte
// positions in the request: direction is a plain 0 or 1 at 396, protocol 6 shows up later as TCP,
// and of the two ports the one at 438 (50000) is the local one, as the body checks confirm.
Packet Firewall(uint32_t event, uint32_t state, bool incoming) {
    Packet p(7823, 0, 600);
    p.text(116, "C:\\Apps\\tool.exe").u32(380, event).u32(384, state).u32(396, incoming ? 1 : 0);
    p.u32(400, 6).text(404, "192.168.1.9").u16(436, 8080).u16(438, 50000);
    return p;
}

// Reduces each "label|action" option to its action code, so option lists can be compared without
// the translated labels. "Ayuda|1" gives "1". A presentation with no option line gives an empty
// vector, and an entry without a bar would come back whole because npos + 1 wraps to 0.
std::vector<std::string> Actions(const Presentation& p) {
    std::vector<std::string> out;
    auto it = p.find("option");
    if (it != p.end())
        for (const std::string& o : it->second)
            out.push_back(o.substr(o.rfind('|') + 1));
    return out;
}

} // namespace

TEST(AlertDescFirewall, ConnectionOptionsByProductAndDirection) {
    Catalogue cat;
    struct Row {
        uint32_t productKind, flags;
        bool incoming;
        std::vector<std::string> actions;
        const char* defaultOption;
    } rows[] = {
        {2, 0, false, {"65", "63", "66"}, "63"},
        {2, 0, true, {"65", "63"}, "65"},
        {4, 0, true, {"64", "65", "62", "63"}, "65"},
        {1, 16, true, {"64", "63"}, "65"},
    };
    // The context is changed in place and read at the next Launch, so one catalogue serves all the
    // rows. With product kind 2, the outgoing connection offers action 66 and the incoming one
    // does not.
    for (const Row& r : rows) {
        cat.context.ProductKind = r.productKind;
        cat.context.Flags = r.flags;
        Packet p = Firewall(33, 5, r.incoming);
        cat.Launch(p);
        Presentation last = cat.Last();
        EXPECT_EQ(Actions(last), r.actions) << r.productKind << "/" << r.incoming;
        EXPECT_EQ(One(last, "default"), r.defaultOption);
        EXPECT_EQ(One(last, "autoaction"), "1");
    }
    // The last row left kind 1 and flags 16 behind; the checks below depend on the option list of
    // kind 2 for an incoming connection.
    cat.context.ProductKind = 2;
    cat.context.Flags = 0;
    Packet in = Firewall(33, 5, true);
    cat.Launch(in);
    EXPECT_NE(One(cat.Last(), "body").find("Puerto Local: 50000\r"), std::string::npos);
    EXPECT_NE(One(cat.Last(), "body").find("IP Remota: 192.168.1.9\r"), std::string::npos);
    // Option indexes count from 0: in the list 65, 63 the script selects index 1, so action 63
    // runs instead of the default 65.
    EXPECT_EQ(cat.Launch(in, "select=1 button=1"), 0x20002);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({63}));

    Packet asleep = Firewall(33, 4, true);
    EXPECT_EQ(cat.Launch(asleep), 0x65103);
    // State 4 is turned down for event 33 just above, yet event 34 still produces its alert with
    // it, so the state has to be judged together with the event.
    Packet modified = Firewall(34, 4, false);
    cat.Launch(modified);
    EXPECT_EQ(One(cat.Last(), "title"), A("¡Programa modificado!"));
    // State 5 is enough for event 33, but these two events get the same 0x65103 answer even with
    // it.
    for (uint32_t event : {16u, 30u}) {
        Packet p = Firewall(event, 5, true);
        EXPECT_EQ(cat.Launch(p), 0x65103) << event;
    }
}

TEST(AlertDescFirewall, IntrusionsResponseAndWifi) {
    Catalogue cat;
    cat.context.ProductKind = 4;
    Packet scan = Firewall(11, 0, true);
    // An all-zero remote address counts as absent: the hint expected below goes from the protocol
    // straight to the local port, with no "IP Remota" line.
    scan.text(404, "0.0.0.0");
    cat.Launch(scan);
    Presentation p = cat.Last();
    EXPECT_EQ(One(p, "body"),
              A("Se ha bloqueado un intento de intrusión contra este equipo del tipo <HINT "
                "Text=\"Protocolo: TCP\rPuerto Local: 50000\r\">'Escaneo de puertos (port "
                "scan)'</HINT>."));
    EXPECT_EQ(p["option"], std::vector<std::string>({"Ayuda|1"}));
    Packet response = Firewall(29, 0, true);
    cat.Launch(response);
    EXPECT_EQ(One(cat.Last(), "title"), "");
    EXPECT_EQ(One(cat.Last(), "icon"), "30");
    // The packet carries no hardware address, so the body prints six zero bytes instead of
    // dropping the MAC section.
    Packet wifi = Firewall(35, 0, true);
    cat.Launch(wifi);
    EXPECT_NE(One(cat.Last(), "body").find("<B>MAC:</B><BR>00:00:00:00:00:00<BR><BR>"),
              std::string::npos);
}

TEST(AlertDescFirewall, ProgramDescriptionIsReadCappedAndEscaped) {
    Catalogue cat;
    // The packet names a Windows path, while the file has to exist on the host under the temporary
    // root. The copy must be in place, under the name tool.exe used by Firewall, before Launch
    // reads the description.
    std::string dir = cat.root.host("C:\\Apps");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(testsupport::tests_bin_dir() + "/alertdesc/HostileProgram.exe",
                               dir + "/tool.exe");
    Packet p = Firewall(33, 5, false);
    cat.Launch(p);
    // The description stored in the program contains markup, an ampersand and quotes. Each must
    // arrive as an entity, otherwise a program could insert its own tags into the alert window.
    EXPECT_NE(One(cat.Last(), "body")
                  .find(A("<B>Descripción:</B><BR>Safe &lt;B&gt;Updater&lt;/B&gt; &amp; "
                          "&quot;helper&quot;<BR><BR>")),
              std::string::npos)
        << One(cat.Last(), "body");
    Packet none = Firewall(33, 5, false);
    none.text(116, "C:\\Apps\\missing.exe");
    cat.Launch(none);
    // When the program file can't be found, the whole section goes, heading included, so no empty
    // "Descripción:" is left behind.
    EXPECT_EQ(One(cat.Last(), "body").find(A("Descripción:")), std::string::npos);
}

TEST(AlertDescRules, HijackAndBlockedOperation) {
    Packet blocked(7824, 0, 3600);
    blocked.text(128, "RULE").text(708, "C:\\x.exe").text(1476, "Modificar el registro");
    {
        CatalogueOptions o;
        o.language = 1;
        // The section number matches the language chosen above, and a tab separates the stored
        // text from its translation.
        o.coreRules = "[1]\nModificar el registro\tRegistry change\n";
        Catalogue cat(o);
        Packet hijack(7824, 0, 3600);
        hijack.text(128, "browser-hiJacking").text(2516, "Start page");
        // Index 1 is action 59, while the default stays 58, which shows that the selection and not
        // the default was carried out.
        EXPECT_EQ(cat.Launch(hijack, "select=1 button=1"), 0x65100);
        EXPECT_EQ(cat.actions, std::vector<int32_t>({59}));
        EXPECT_EQ(One(cat.Last(), "default"), "58");
        EXPECT_EQ(One(cat.Last(), "icon"), "39");

        cat.context.Flags = 8;
        cat.Launch(blocked);
        Presentation p = cat.Last();
        // The closing quote and bracket belong to the searched text: they prove that the
        // translation ends the hint with nothing after it.
        EXPECT_NE(One(p, "body").find("Registry change\">"), std::string::npos) << One(p, "body");
        EXPECT_EQ(p["option"], std::vector<std::string>({"Help|1"}));
    }
    // One catalogue at a time: the window package is shared by name within the process.

    CatalogueOptions without; // no CoreRules.mld: the description is shown trimmed, as stored
    Catalogue plain(without);
    blocked.text(1476, "  Modificar el registro\r\n");
    plain.Launch(blocked);
    // The \r before the text and the quote after it show that both the leading spaces and the
    // trailing line break were removed.
    EXPECT_NE(One(plain.Last(), "body").find("\rModificar el registro\">"), std::string::npos)
        << One(plain.Last(), "body");
}

TEST(AlertDescSmallAlerts, ScriptDialerAccessAndUnknownThreat) {
    Catalogue cat;
    cat.context.Flags = 8;
    Packet script(7825, 0, 1000);
    cat.Launch(script);
    EXPECT_EQ(One(cat.Last(), "body"), A("<HINT Text=\"Ubicación:\r\">Script</HINT> bloqueado."));
    EXPECT_TRUE(cat.Last()["option"].empty());
    // Flags 8 left the script alert without options; the dialer alert below needs its list back.
    cat.context.Flags = 0;

    Packet dial(7829, 0, 1200);
    dial.text(936, "806123456");
    // No option is selected by the script, so button 1 takes the default, action 64.
    EXPECT_EQ(cat.Launch(dial, "button=1"), 0x20003);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({64}));
    EXPECT_EQ(Actions(cat.Last()), std::vector<std::string>({"64", "63"}));

    Packet access(7826, 0, 200);
    // 16 | 512 is 528, two separate bits in the field at 124. The body must join the resulting
    // recommendations in a fixed order, each after its own <BR>.
    access.u32(120, 16).u32(124, 16 | 512).u32(132, 1);
    EXPECT_EQ(cat.Launch(access, "button=1"), 0x65100);
    EXPECT_EQ(cat.actions, std::vector<int32_t>({76}));
    EXPECT_EQ(One(cat.Last(), "body"),
              A("Se ha detectado un intento de acceso a Internet con una configuración "
                "insegura.<BR><BR>Te recomendamos que apliques las siguientes "
                "recomendaciones:<BR><BR>- Activar la protección contra amenazas "
                "desconocidas<BR>- Revisar la protección firewall<BR>- Actualizar<BR><BR><BR>"
                "¿Deseas aplicar las recomendaciones antes de conectarte?"));

    for (uint32_t state : {1u, 3u}) {
        Packet p(7837, 0, 3300);
        p.u32(384, state).u32(388, 0);
        EXPECT_EQ(cat.Launch(p), 0x65103);
    }
    cat.context.ProductKind = 4;
    Packet stopped(7837, 0, 3300);
    stopped.u32(388, 10).text(1232, "C:\\bad.exe");
    // "msg=0" answers a message by option index, so it runs action 47, the first entry of the list
    // checked below.
    cat.Launch(stopped, "msg=0");
    EXPECT_EQ(cat.actions, std::vector<int32_t>({47}));
    EXPECT_EQ(cat.Last()["option"], std::vector<std::string>({"Enviar a |47", "Ayuda|1",
                                                              "Configurar mensajes no graves|38"}));
    Packet released(7837, 0, 3300);
    released.u32(388, 11).text(1232, "C:\\ok.exe");
    cat.Launch(released);
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(One(cat.Last(), "body").rfind(" ha determinado", 0), 0u);
    EXPECT_NE(One(cat.Last(), "body").find(A("Ubicación original:\rC:\\ok.exe")),
              std::string::npos);
}

TEST(AlertDescGeneric, KindsCodesAndButtons) {
    Catalogue cat;
    struct Row {
        uint32_t kind, variant, adapter, productKind, flags;
        const char* title;
        const char* icon;
        // The code is the packet type plus the kind times 65536: kind 4 gives 7839 + 262144 =
        // 269983. Kind 13 is the exception and reports 7833.
        const char* code;
        const char* button1;
        const char* buttonOption;
    } rows[] = {
        {4, 0, 7, 2, 0, "¡Nueva ubicación detectada!", "-1", "269983", "Clasificar...|83", "0"},
        {4, 0, 2, 2, 0, "¡Nueva ubicación detectada!", "62", "269983", "Clasificar...|83", "0"},
        {6, 9999, 0, 2, 0, "Actualización en proceso", "65", "401055", "Sí|4", "1"},
        {9, 0, 0, 2, 0, "¡Conflicto de Firewalls!", "53", "597663", "Sí|28", "0"},
        {10, 0, 0, 2, 0, "¡Archivos desinfectables en cuarentena!", "26", "663199", "Sí|43", "0"},
        {13, 0, 0, 2, 1, "¡No has configurado los datos del proxy!", "61", "7833", "Sí|32", "0"},
        {16, 0, 0, 2, 0, "¡Activación de la funcionalidad completa!", "52", "1056415", "Sí|5", "0"},
    };
    for (const Row& r : rows) {
        cat.context.ProductKind = r.productKind;
        cat.context.Flags = r.flags;
        Packet p(7839, 0, 500);
        p.u32(116, r.kind).u32(388, r.variant).u32(392, r.adapter);
        cat.Launch(p);
        Presentation last = cat.Last();
        EXPECT_EQ(One(last, "title"), A(r.title)) << r.kind;
        EXPECT_EQ(One(last, "icon"), r.icon) << r.kind;
        EXPECT_EQ(One(last, "code"), r.code) << r.kind;
        EXPECT_EQ(One(last, "button1"), A(r.button1)) << r.kind;
        EXPECT_EQ(One(last, "buttonoption"), r.buttonOption) << r.kind;
    }
    // Kind 13 was shown above with the same flags and product kind 2; under product kind 0 it is
    // turned down, so the product kind decides.
    cat.context.ProductKind = 0;
    cat.context.Flags = 1;
    for (uint32_t kind : {13u, 1u, 5u, 18u}) {
        Packet p(7839, 0, 500);
        p.u32(116, kind);
        EXPECT_EQ(cat.Launch(p), 0x65103) << kind;
    }
    // Still under product kind 0 and flags 1, kind 17 gets through, and it is presented as a
    // message instead of a window.
    Packet guest(7839, 0, 500);
    guest.u32(116, 17);
    cat.Launch(guest);
    EXPECT_EQ(One(cat.Last(), "kind"), "message");
    EXPECT_EQ(One(cat.Last(), "title"), A("¡Bienvenido a Qimra Shield!"));
}
