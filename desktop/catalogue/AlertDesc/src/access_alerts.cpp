// Dialer connection (7829), insecure Internet access (7826) and unknown threats (7837).
#include "builders.h"
#include "presentation.h"
#include "texts.h"

namespace alertdesc {
namespace {
namespace rp = common::request_packet;
}

// Answers whatever ShowAlertWindow returns for the dialer window. The body runs under Guarded, so
// if something throws before result is assigned, the caller gets kResultStart. The phone number
// and the program name come from the packet, so both go through Escape before they are joined to
// the body's markup.
int32_t BuildDialerConnection(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        AlertData a;
        a.Context = in.context;
        a.Packet = in.packet;
        a.Title = T("¡Conexión telefónica no autorizada!");
        a.Body =
            T("Se ha detectado un intento de marcación telefónica a un número no autorizado.") +
            "<BR><BR><B>" + T("Número de teléfono:") + "</B><BR>" +
            Escape(in.reader.text(rp::dialer::kNumber)) + "<BR><BR><B>" +
            T("Nombre del programa:") + "</B><BR>" + Escape(in.reader.text(rp::dialer::kProgram)) +
            "<BR><BR>" + T("Selecciona una de las opciones:");
        // The number after each caption is the option's id. DefaultOption below names 64, the
        // denying option, which is added for all product kinds; 62, allowing the connection for
        // now, is added for ProductKind 1 alone.
        a.Options.Add(T("Denegar la conexión"), 64);
        a.Options.Add(T("Permitir la conexión siempre"), 63);
        if (in.context->ProductKind == 1)
            a.Options.Add(T("Permitir la conexión ahora"), 62);
        a.DefaultOption = 64;
        a.Button1Caption = GetStandardCaption(4);
        a.HelpCaption = GetStandardCaption(5);
        a.IconIndex = 34;
        a.AlertCode = in.reader.type();
        a.OnResult = AlertOptionCallback;
        result = ShowAlertWindow(a);
    });
}

// Builds a list of advice from two bit masks in the packet: one for protections to review, one for
// protections to activate. Each table row turns into at most one line of the body, and the
// signature flag can add a last one. A packet with no matching bits still shows the window, with
// just the introduction and the question.
int32_t BuildInsecureAccess(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        namespace ia = rp::insecure_access;
        struct Row {
            // Bits that share one line of advice. Any one of them is enough to select the row, so
            // 1, 2 and 4 together still give a single line.
            uint32_t bits;
            const char* review;
            const char* activate;
        };
        // The order of the rows is the order of the lines in the window. The table holds the
        // untranslated texts and T is applied when a line is added, so this static table stays
        // valid when the product language changes.
        static const Row rows[] = {
            {1 | 2 | 4, "Revisar la protección contra virus y otras amenazas conocidas",
             "Activar la protección contra virus y otras amenazas conocidas"},
            {8 | 512, "Revisar la protección contra amenazas desconocidas",
             "Activar la protección contra amenazas desconocidas"},
            {16 | 32, "Revisar la protección firewall", "Activar la protección firewall"},
            {64, "Revisar la protección de mensajería instantánea",
             "Activar la protección de mensajería instantánea"},
            {128, "Revisar la protección de bloqueo de scripts",
             "Activar la protección de bloqueo de scripts"},
            {256, "Revisar la protección contra dialers", "Activar la protección contra dialers"},
        };
        const uint32_t review = in.reader.u32(ia::kReviewMask);
        const uint32_t activate = in.reader.u32(ia::kActivationMask);
        AlertData a;
        a.Context = in.context;
        a.Packet = in.packet;
        a.Title = T("¡Acceso a Internet inseguro!");
        a.Body =
            T("Se ha detectado un intento de acceso a Internet con una configuración insegura.") +
            "<BR><BR>" + T("Te recomendamos que apliques las siguientes recomendaciones:") +
            "<BR><BR>";
        for (const Row& r : rows) {
            // Review wins over activation within a row. With review = 2 and activate = 4 | 64, the
            // first row adds its review text and skips its activation text, and the row for 64
            // adds its activation text.
            if (review & r.bits)
                a.Body += "- " + T(r.review) + "<BR>";
            else if (activate & r.bits)
                a.Body += "- " + T(r.activate) + "<BR>";
        }
        // Tests the lowest bit alone; other bits of the signatures field have no effect here.
        if (in.reader.u32(ia::kSignatures) & 1)
            a.Body += "- " + T("Actualizar") + "<BR>";
        a.Body += "<BR><BR>" + T("¿Deseas aplicar las recomendaciones antes de conectarte?");
        a.Button1Caption = GetStandardCaption(1);
        a.Button1Action = 76;
        a.Button2Caption = GetStandardCaption(2);
        a.HelpCaption = GetStandardCaption(5);
        a.AutoAction = 0;
        a.IconIndex = 33;
        a.AlertCode = in.reader.type();
        a.OnResult = AlertButtonCallback;
        result = ShowAlertWindow(a);
    });
}

// The event field picks the texts and the way they are shown. Events 0, 1 and 11 open a window
// with an acknowledge callback, 9 and 10 show a message with options, and other values answer
// kResultNothing.
int32_t BuildUnknownThreat(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        namespace ut = rp::unknown_threat;
        const VAM_ALERT_CONTEXT* c = in.context;
        const std::string location = Escape(in.reader.text(ut::kLocation));
        // Null context strings become empty text here, because a std::string must not be built
        // from a null pointer.
        const std::string support = Escape(c->SupportDestination ? c->SupportDestination : "");
        const std::string second = Escape(c->ProductNameText ? c->ProductNameText : "");
        // Hint texts go inside the Text attribute of a HINT tag, so they use the location already
        // escaped above; the carriage return separates the label from the path.
        const std::string hint = T("Ubicación:") + "\r" + location;
        const std::string originalHint = T("Ubicación original:") + "\r" + location;
        AlertData a;
        a.Context = c;
        a.Packet = in.packet;
        // Applies to the window path, where event 0 replaces it with 2. The message path passes
        // its own icon number to ShowAlertMessage and does not read this field.
        a.IconIndex = 1;
        std::string body;
        bool window = true;
        switch (in.reader.u32(ut::kEvent)) {
        case 0:
            a.Title = T("¡Virus desconocido detectado!");
            // Event 0 is shown just for action state 2, the failed move to quarantine. The result
            // has to be set before returning, or kResultStart would be answered instead.
            if (in.reader.u32(ut::kActionState) != 2) {
                result = kResultNothing;
                return;
            }
            body =
                T("El archivo no se ha podido mover a cuarentena, comprueba que no está en uso o "
                  "protegido contra escritura.") +
                "<BR><BR><B>" + T("Nombre de archivo:") + "</B><BR>" +
                Escape(in.reader.text(ut::kFileName)) + "<BR><B>" + T("Ubicación:") + "</B><BR>" +
                location + "<BR><BR>";
            a.IconIndex = 2;
            break;
        case 1:
            a.Title = T("¡Programa desbloqueado!");
            body = TF("Tras la actualización de %s se ha podido desinfectar y desbloquear el <HINT "
                      "Text=\"%s\">archivo</HINT> que se encontraba bloqueado.",
                      {second, originalHint});
            break;
        case 9:
            a.Title = T("¡Virus desconocido bloqueado!");
            body =
                TF("Se ha detectado un <HINT Text=\"%s\">programa malicioso</HINT> y se han "
                   "bloqueado algunas de sus operaciones para garantizar la seguridad de tu equipo "
                   "y evitar que se propague.",
                   {hint});
            // Sends the event past the window block to the message at the end, which takes a.Title
            // and body but none of the button fields.
            window = false;
            break;
        case 10:
            a.Title = T("¡Virus desconocido bloqueado!");
            body = TF(
                "Se ha detectado un <HINT Text=\"%s\">programa malicioso</HINT> y se ha "
                "finalizado para garantizar la seguridad de tu equipo y evitar que se propague. ",
                {hint});
            window = false;
            break;
        case 11:
            a.Title = T("¡Programa desbloqueado!");
            // The wording follows the product kind: kind 1 speaks of a file that was in
            // quarantine, the others of a file that was blocked.
            body =
                c->ProductKind == 1
                    ? TF("%s ha determinado que un <HINT Text=\"%s\">archivo</HINT> que estaba en "
                         "cuarentena, finalmente, no estaba infectado.",
                         {support, originalHint})
                    : TF("%s ha determinado que un <HINT Text=\"%s\">archivo</HINT> que se "
                         "encontraba bloqueado, finalmente, no estaba infectado.",
                         {support, originalHint});
            break;
        default:
            result = kResultNothing;
            return;
        }
        if (window) {
            a.Body = body;
            a.Button1Caption = GetStandardCaption(3);
            a.HelpCaption = GetStandardCaption(5);
            a.AlertCode = in.reader.type();
            a.WindowFlag = 1;
            a.OnResult = AlertAckCallback;
            result = ShowAlertWindow(a);
            return;
        }
        OptionList options;
        options.Add(TF("Enviar a %s", {c->SupportDestination ? c->SupportDestination : ""}), 47);
        options.Add(GetStandardCaption(5), 1);
        if (SettingsOptionAllowed(c))
            options.Add(GetStandardCaption(7), 38);
        result = ShowAlertMessage(c, 1, a.Title, in.packet, options, body);
    });
}

} // namespace alertdesc
