// Update outcomes (7833), self-diagnosis (7830) and the dangerous mail attachment (7819/2/10).
#include "builders.h"
#include "presentation.h"
#include "system_checks.h"
#include "texts.h"

namespace alertdesc {
namespace {

namespace rp = common::request_packet;

// Escaped here once, so callers can put the result straight into markup and must not escape it
// again. A null name becomes an empty text.
std::string ProductName(const VAM_ALERT_CONTEXT* c) {
    return Escape(c->ProductName ? c->ProductName : "");
}
std::string ProductText(const VAM_ALERT_CONTEXT* c) {
    return Escape(c->ProductNameText ? c->ProductNameText : "");
}

// Yes/No carrying `action`, or a single "Cerrar" when the action is 0.
void YesNoOrClose(AlertData& a, int32_t action) {
    // The action also decides the layout, so callers must settle its final value before calling;
    // changing Button1Action afterwards would leave the captions and the callback of the other
    // layout.
    a.Button1Action = action;
    if (action != 0) {
        a.Button1Caption = GetStandardCaption(1);
        a.Button2Caption = GetStandardCaption(2);
        a.OnResult = AlertButtonCallback;
    } else {
        a.Button1Caption = GetStandardCaption(3);
        a.OnResult = AlertAckCallback;
    }
}

} // namespace

// Maps the outcome code of the packet to a title, a body and one of two presentations. Outcomes
// 100 and 7 only inform and go out through ShowAlertMessage with an option list; 3, 4, 5 and 6
// open a window through ShowAlertWindow. The lambda reports through the captured `result`, so each
// early return must set it first.
int32_t BuildUpdate(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        namespace u = rp::update;
        const VAM_ALERT_CONTEXT* c = in.context;
        const std::string product = ProductName(c);
        const uint32_t outcome = in.reader.u32(u::kResult);
        AlertData a;
        a.Context = c;
        a.Packet = in.packet;
        a.HelpCaption = GetStandardCaption(5);
        a.AlertCode = in.reader.type();
        a.AlertSubcode = 0;
        a.WindowFlag = 1;
        a.IconIndex = 61;
        // Stays 0 for an outcome that offers nothing to do, which later gives the window a single
        // close button.
        int32_t action = 0;
        std::string title, body;
        // -1 means a window. A case that sets an icon here chooses the message form instead, and
        // the fields of `a` are then not used.
        int32_t messageIcon = -1;
        switch (outcome) {
        case 100: {
            title = T("¡Actualización completada!");
            // The two flags are independent. When neither is set nothing was replaced, and the
            // text says that the product is already up to date.
            bool config = in.reader.u32(u::kConfiguration) != 0;
            bool signatures = in.reader.u32(u::kSignatures) != 0;
            if (config || signatures) {
                // The list becomes the hint shown on the word "actualizado", with "\r" between its
                // lines. With both flags set it has three lines: the heading, the configuration
                // and the identifier files.
                std::string list = T("Actualizaciones realizadas: ");
                if (config)
                    list += "\r" + T("- Configuración de la protección");
                if (signatures)
                    list += "\r" + T("- Archivos de identificadores de virus y otras amenazas");
                body = TF("%s se ha <HINT Text=\"%s\">actualizado</HINT>.", {product, list});
            } else {
                body = TF("%s ya está actualizado.", {product});
            }
            messageIcon = 68;
            break;
        }
        case 7:
            title = TF("%s", {product});
            body =
                T("Hay problemas con la conexión y la actualización continuará en segundo plano.");
            messageIcon = 69;
            break;
        case 3:
            // With product kind 0 and the main window flag set, the missing proxy data raises no
            // alert at all. Both conditions must hold; any other combination gets the question
            // below.
            if (c->ProductKind == 0 && (c->Flags & alerts::kFlagMainWindow)) {
                result = kResultNothing;
                return;
            }
            title = T("¡No has configurado los datos del proxy!");
            body =
                TF("Configurar los datos del proxy es necesario para actualizar %s.", {product}) +
                "<BR><BR>" + T("¿Deseas configurar el Proxy ahora?");
            // Outcome 5 uses the same action, since both questions lead to the connection
            // settings.
            action = 32;
            a.AutoAction = 0;
            break;
        case 4:
            // The action is left at 0, so this text, which sends the user to the administrator,
            // gets only a close button and no question.
            title = T("¡Actualización no realizada!");
            body = TF("%s no se ha podido actualizar.", {product}) + "<BR><BR>" +
                   T("Consulte con su administrador.") + "<BR><BR>";
            break;
        case 5:
            title = T("¡Actualización no realizada!");
            body = T("No se ha podido acceder a Internet para realizar la actualización.") +
                   "<BR><BR>" +
                   T("Si utiliza un proxy para conectarse a Internet, revise la configuración.") +
                   "<BR><BR>" + T("¿Deseas revisar la configuración de la conexión a Internet?");
            action = 32;
            break;
        case 6:
            title = T("¡Actualización interrumpida!");
            body = T("No hay suficiente espacio en el disco duro para realizar la actualización.") +
                   "<BR><BR>" + T("¿Deseas liberar espacio?");
            // Disk space needs a different action from the connection problems above, so the Yes
            // button carries 34 here.
            action = 34;
            break;
        default:
            // An unknown outcome ends without showing anything; a new outcome code needs its own
            // case above.
            result = kResultNothing;
            return;
        }
        if (messageIcon != -1) {
            OptionList options;
            options.Add(GetStandardCaption(5), 1);
            // The settings entry is added only where SettingsOptionAllowed agrees, so the message
            // may carry the help option alone.
            if (SettingsOptionAllowed(c))
                options.Add(GetStandardCaption(7), 38);
            result = ShowAlertMessage(c, messageIcon, title, in.packet, options, body);
            return;
        }
        a.Title = title;
        a.Body = body;
        // Outcomes 3, 5 and 6 arrive with a nonzero action and get Yes and No; outcome 4 arrives
        // with 0 and gets the close button.
        YesNoOrClose(a, action);
        result = ShowAlertWindow(a);
    });
}

// Protection level word, priority and icon for a level on a scale. An empty scale (maximum
// equal to minimum) counts as the top of the scale when the value reaches it, else the bottom.
struct Level {
    // The Spanish source word, not yet translated; the caller passes it through T before it
    // reaches the title.
    const char* word;
    uint8_t priority;
    int32_t icon;
};
Level ProtectionLevel(int32_t minimum, int32_t maximum, int32_t value) {
    float r;
    if (maximum == minimum)
        r = value >= minimum ? 1.0f : 0.0f;
    else
        r = (float(value) - float(minimum)) / (float(maximum) - float(minimum));
    // The thresholds are tested from the top down, so the second test sees only shares below 0.67.
    // On a rising scale, a value above the maximum still gives "Alta" and one below the minimum
    // gives "Baja", without any clamping.
    if (r >= 0.67f)
        return {"Alta", 2, 54};
    if (r >= 0.34f)
        return {"Media", 3, 55};
    return {"Baja", 0, 56};
}

// Turns the diagnosis code into one recommendation and the action behind its Yes button. Runs of
// neighbouring codes index the tables below, and the remaining codes have their own branches. The
// protection level is computed separately from the three scale fields and affects only the title,
// icon and priority, not the recommendation.
int32_t BuildSelfDiagnosis(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        namespace dg = rp::diagnosis;
        const VAM_ALERT_CONTEXT* c = in.context;
        // Read once and used twice: it decides whether the restart question is added to the body
        // and, further down, whether the restart action survives. The two must agree, or the
        // window would ask a question without a Yes button, or offer the button without the
        // question.
        const bool permitted = RestartPermitted();
        const std::string question = permitted ? GetStandardCaption(8) : std::string();
        const std::string second = ProductText(c);
        // The three helpers build a body from a component name that is translated on its own and
        // then inserted into the translated sentence. When a restart is not permitted `question`
        // is empty, and the repair and restart texts end after the recommendation.
        auto repair = [&](const char* component) {
            return TF("Te recomendamos que reinicies tu PC para solucionar las incidencias en %s. "
                      "Si "
                      "el problema persiste reinstala %s.",
                      {T(component), second}) +
                   "<BR><BR>" + question;
        };
        auto restart = [&](const char* component) {
            return TF("Te recomendamos que reinicies tu PC para disponer de %s.", {T(component)}) +
                   "<BR><BR>" + question;
        };
        auto install = [&](const char* component) {
            return TF("Te recomendamos que instales %s para mejorar la seguridad de tu PC.",
                      {T(component)}) +
                   "<BR><BR>" + T("¿Deseas instalarla ahora?");
        };
        // Indexed by code - 2 for codes 2 to 8, so order and length are fixed by the codes: code
        // 5, for example, picks index 3, the protection against unknown threats. Inserting an
        // entry in the middle would shift the later ones.
        static const char* const repairComponents[] = {
            "el componente de autodiagnóstico",
            "la protección contra accesos inseguros a Internet",
            "la protección automática antivirus",
            "la protección contra amenazas desconocidas",
            "la protección firewall",
            "la protección de bloqueo Script",
            "la protección de mensajería instantánea"};
        // Indexed by code - 9 for codes 9 to 14. The order differs from the repair table, so the
        // two cannot share one array: index 1 is the protection against unsafe Internet access in
        // both, but index 0 and index 2 differ.
        static const char* const restartComponents[] = {
            "la protección automática antivirus",
            "la protección contra accesos inseguros a Internet",
            "la protección contra amenazas desconocidas",
            "la protección firewall",
            "la protección de bloqueo Script",
            "la protección de mensajería instantánea"};
        // Indexed by code - 35 for codes 35 to 37.
        static const char* const installComponents[] = {
            "la protección firewall", "la protección contra accesos inseguros a Internet",
            "la protección contra amenazas desconocidas"};
        // Indexed by code - 19 for codes 19 to 34, sixteen complete sentences. They are whole
        // texts rather than a pattern with a component name because their endings differ from one
        // protection to another.
        static const char* const activations[] = {
            "Te recomendamos que actives la protección de archivos contra virus para mejorar la "
            "seguridad de tu PC.",
            "Te recomendamos que actives la protección de correo contra virus para mejorar la "
            "seguridad de tu PC.",
            "Te recomendamos que actives la protección contra amenazas conocidas mejorar la "
            "seguridad de tu PC.",
            "Te recomendamos que actives la protección contra amenazas desconocidas para estar "
            "protegido contra amenazas aún no catalogadas.",
            "Te recomendamos que actives la protección firewall para mejorar la seguridad de tu "
            "PC.",
            "Te recomendamos que actives la protección de mensajería instantánea para mejorar la "
            "seguridad de tu PC.",
            "Te recomendamos que actives las actualizaciones automáticas para mejorar la seguridad "
            "de tu PC.",
            "Te recomendamos que actives la protección de navegación web contra virus para mejorar "
            "la seguridad de tu PC.",
            "Te recomendamos que actives la protección contra estafas para mejorar la protección "
            "de "
            "tu PC.",
            "Te recomendamos que actives el control de seguridad para acceder a la red para "
            "mejorar "
            "la protección de tu PC.",
            "Te recomendamos que actives la protección contra dialers para mejorar la protección "
            "de "
            "tu PC.",
            "Te recomendamos que actives la protección contra herramientas de hacking y "
            "potencialmente no deseadas para mejorar la protección de tu PC.",
            "Te recomendamos que actives la protección contra bromas (Jokes) para mejorar la "
            "protección de tu PC.",
            "Te recomendamos que actives la protección contra spyware para mejorar la protección "
            "de "
            "tu PC.",
            "Te recomendamos que actives la protección de bloqueo de scripts para mejorar la "
            "protección de tu PC.",
            "Te recomendamos que actives la protección contra archivos adjuntos peligrosos para "
            "mejorar la protección de tu PC."};

        const uint32_t code = in.reader.u32(dg::kCode);
        // Shared by code 0 and by code 1 when no scan is advised; both then keep action 0 and get
        // a close button.
        const std::string upToDate =
            TF("Tu equipo está actualizado y %s está funcionando correctamente.", {second});
        std::string body;
        int32_t action = 0;
        if (code == 0) {
            body = upToDate;
        } else if (code == 1) {
            // Code 1 has two meanings, told apart by a second field of the packet: either a scan
            // is recommended, or there is nothing to do.
            if (in.reader.u32(dg::kScanAdvised)) {
                body =
                    T("Te recomendamos que analices tu PC para asegurarte que está libre de virus "
                      "y otras amenazas.") +
                    "<BR><BR>" + T("¿Deseas realizar el análisis ahora?");
                action = 2;
            } else {
                body = upToDate;
            }
        } else if (code >= 2 && code <= 8) {
            // The range test above keeps the index between 0 and 6. Action 4 goes with the restart
            // question here and in the other restart branches.
            body = repair(repairComponents[code - 2]);
            action = 4;
        } else if (code >= 9 && code <= 14) {
            body = restart(restartComponents[code - 9]);
            action = 4;
        } else if (code == 15) {
            body = T("Te recomendamos que reinicies tu equipo porque de otra forma tu equipo no "
                     "estará protegido.") +
                   "<BR><BR>" +
                   T("Reiniciar es necesario para cargar los identificadores de amenazas.") +
                   "<BR><BR>" + question;
            // Like the other uses of action 4, this one is withdrawn further down when a restart
            // is not permitted.
            action = 4;
        } else if (code == 16) {
            body = T("Te recomendamos que actives las nuevas protecciones disponibles para mejorar "
                     "la seguridad de tu PC.") +
                   "<BR><BR>" + T("¿Deseas activarlas ahora?");
            action = 5;
        } else if (code == 17) {
            body = TF("Te recomendamos que actualices %s para mantener tu equipo protegido contra "
                      "las últimas amenazas.",
                      {ProductName(c)}) +
                   "<BR><BR>" + T("¿Deseas actualizarlo ahora?");
            // This text uses ProductName, while the up-to-date and repair texts use
            // ProductNameText.
            action = 3;
        } else if (code == 18) {
            body = T("Te recomendamos que completes la actualización, en caso de no hacerlo tu "
                     "equipo quedará desprotegido.") +
                   "<BR><BR>" +
                   T("Completar la actualización es necesario para cargar los identificadores de "
                     "amenazas") +
                   "<BR><BR>" + T("¿Deseas completar las actualizaciones ahora?");
            action = 36;
        } else if (code >= 19 && code <= 34) {
            // Code 25 is index 6, the automatic updates, the one plural subject in the table; it
            // needs "activarlas", the others "activarla".
            body = T(activations[code - 19]) + "<BR><BR>" +
                   (code == 25 ? T("¿Deseas activarlas ahora?") : T("¿Deseas activarla ahora?"));
            // The actions run parallel to the codes: code 19 gives action 6 and code 34 gives
            // action 21. The table, this offset and the action numbers must change together.
            action = int32_t(code) - 13;
        } else if (code >= 35 && code <= 37) {
            body = install(installComponents[code - 35]);
            // The offset here is 12, not 13, so codes 35, 36 and 37 give actions 23, 24 and 25,
            // and action 22 is not produced by this function.
            action = int32_t(code) - 12;
        } else if (code == 38) {
            body = T("Te recomendamos que reinstales la librería de comunicaciones (LSP) porque la "
                     "instalación de algunas utilidades y adaptadores de red pueden impedir la "
                     "conexión a Internet.") +
                   "<BR><BR>" + T("¿Deseas reinstalarla ahora?");
            action = 26;
        } else if (code == 46) {
            body = T("Error interno en la protección anti Spam") + "<BR><BR>" +
                   T("La protección no entrará en funcionamiento hasta que reinicie el equipo. "
                     "<br>Te recomendamos que reinicies tu PC ahora..") +
                   "<BR><BR>" + question;
            action = 4;
        } else if (code == 47) {
            body = "<B>" + T("Recomendación") + "</B><BR>" + T("Activar la protección anti-spam") +
                   "<BR><BR>" +
                   T("Te recomendamos que la actives para mejorar la protección de tu PC.") +
                   "<BR><BR>" + T("¿Deseas activarla ahora?");
            action = 84;
        } else {
            // Reached by codes 39 to 45 and by those above 47. Returning here, before the alert
            // data is built, means no window appears for them.
            result = kResultNothing;
            return;
        }
        AlertData a;
        a.Context = c;
        a.Packet = in.packet;
        // The action is dropped before YesNoOrClose sees it, so a user who may not restart gets
        // the recommendation with a close button. Actions other than 4 are not affected.
        if (action == 4 && !permitted)
            action = 0;
        YesNoOrClose(a, action);
        Level level = ProtectionLevel(in.reader.s32(dg::kMinimum), in.reader.s32(dg::kMaximum),
                                      in.reader.s32(dg::kValue));
        // The level word is translated separately and then inserted, so a translation of the title
        // must keep exactly one "%s"; otherwise TF falls back to the Spanish title.
        a.Title = TF("Autodiagnóstico:\nProtección %s", {T(level.word)});
        a.Body = body;
        // Product kind 4 gets an empty help caption; the other kinds get the standard one.
        a.HelpCaption = c->ProductKind == 4 ? std::string() : GetStandardCaption(5);
        a.AutoAction = 0;
        a.IconIndex = level.icon;
        a.AlertCode = in.reader.type();
        a.AlertSubcode = 0;
        a.WindowFlag = 1;
        a.Priority = level.priority;
        result = ShowAlertWindow(a);
    });
}

// Builds the option window for dangerous attachments. One name field may list several files
// separated by commas, and the comma alone decides between the two bodies.
int32_t BuildAttachment(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        // Escaped before use because the names end up inside the quoted Text attribute of a hint
        // or directly in the body; a raw quote would end the attribute early. The entities contain
        // no comma, so the test below still sees only commas of the original text.
        const std::string names = Escape(in.reader.text(rp::detection::kName));
        AlertData a;
        a.Context = in.context;
        a.Packet = in.packet;
        a.Title = T("¡Envío peligroso detectado!");
        // For "a.exe,b.scr" the body speaks of several attachments and the names move into the
        // hint, after the heading and a "\r". A single name is printed in the body itself.
        if (names.find(',') != std::string::npos)
            a.Body =
                TF("El mensaje contiene varios <HINT Text=\"%s\">adjuntos</HINT> potencialmente "
                   "peligrosos.",
                   {T("Adjuntos:") + "\r" + names});
        else
            a.Body = T("El mensaje contiene un adjunto potencialmente peligroso.") + "<BR><BR><B>" +
                     T("Ubicación:") + "</B><BR>" + names;
        a.Body += "<BR><BR>" + T("Elige una de las opciones:");
        a.Options.Add(T("Eliminar adjuntos peligrosos"), 41);
        // Moving to quarantine is offered to product kind 1 only; the other kinds choose between
        // deleting and ignoring.
        if (in.context->ProductKind == 1)
            a.Options.Add(T("Mover adjuntos peligrosos a cuarentena"), 42);
        a.Options.Add(T("Ignorar este aviso"), 0);
        // Must name an option that is present for each product kind. 41 qualifies, while 42 is
        // missing for kinds other than 1.
        a.DefaultOption = 41;
        a.Button1Caption = GetStandardCaption(4);
        a.HelpCaption = GetStandardCaption(5);
        a.IconIndex = 35;
        a.AlertCode = in.reader.type();
        // The choice is made in the option list, so the option callback is used and no
        // Button1Action is set.
        a.OnResult = AlertOptionCallback;
        result = ShowAlertWindow(a);
    });
}

} // namespace alertdesc
