// Firewall events (7823): blocked intrusions and responses (messages), connection attempts,
// modified programs and Wi-Fi intruders (alert windows with allow/deny options).
#include "builders.h"
#include "presentation.h"
#include "texts.h"

#include <cstdio>

namespace alertdesc {
namespace {

namespace fw = common::request_packet::firewall;

// Formats the packet's six address bytes as hexadecimal pairs. If they cannot be read, zeros are
// used, and BuildFirewall compares against that all-zero text to leave the address out of the
// details. The 17 characters and the terminator fit well within the buffer.
std::string MacText(const RequestPacketReader& r) {
    const uint8_t* m = nullptr;
    static const uint8_t zero[6] = {};
    if (!r.bytes(fw::kMac.offset, 6, &m))
        m = zero;
    char text[32];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
             m[5]);
    return text;
}

// Also serves as the test for an intrusion event: BuildFirewall treats a null answer as "not an
// attack". The names are returned untranslated and the caller passes them through T.
const char* AttackName(uint32_t code) {
    switch (code) {
    case 11:
        return "Escaneo de puertos (port scan)";
    case 12:
        return "Suplantación de identidad (IP Spoofing)";
    case 13:
        return "Suplantación de identidad (MAC Spoofing)";
    case 14:
        return "Denegación de servicio (Denial Of Service)";
    case 15:
        return "Combinacion de indicadores TCP errónea";
    case 17:
        return "DHCP DNS WINS no solicitada";
    case 22:
        return "Paquete con cabecera inconsistente";
    case 36:
        return "Ataque LSSR";
    case 37:
        return "Ataque Land";
    case 40:
        return "Ataque por fragmentación";
    default:
        return nullptr;
    }
}

} // namespace

// Collects the connection's details first, then branches on the event. Named attacks and event 29
// are shown as a message and return at once. Events 33, 34 and 35 fill in the same AlertData and
// meet at the end, where the common button and callback are set and the window is shown. Other
// events answer kResultNothing.
int32_t BuildFirewall(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        const VAM_ALERT_CONTEXT* c = in.context;
        const RequestPacketReader& r = in.reader;
        const uint32_t event = r.u32(fw::kEvent);
        const bool incoming = r.u32(fw::kIncoming) != 0;
        const std::string address = Escape(r.text(fw::kRemoteAddress));
        // Kept unescaped because ReadFileDescription needs the real path; the escaped copy is for
        // markup.
        const std::string rawProgram = r.text(fw::kProgram);
        const std::string program = Escape(rawProgram);
        const std::string mac = MacText(r);
        // The packet has a separate port field for each direction, so the incoming flag decides
        // which one is read.
        const uint16_t port = incoming ? r.u16(fw::kIncomingPort) : r.u16(fw::kOutgoingPort);

        // This text ends up inside the Text attribute of a HINT tag, with carriage returns between
        // its lines. It is used by the attack message and by event 33.
        std::string details = T("Protocolo: ") + GetProtocolName(r.u32(fw::kProtocol)) + "\r";
        if (!address.empty() && address[0] >= '1' && address[0] <= '9')
            details += T("IP Remota: ") + address + "\r";
        details += T("Puerto Local: ") + std::to_string(port) + "\r";
        if (mac != "00:00:00:00:00:00")
            details += T("Dirección MAC: ") + mac;

        AlertData a;
        a.Context = c;
        a.Packet = in.packet;
        a.HelpCaption = GetStandardCaption(5);
        a.AlertCode = r.type();
        const bool k1 = c->ProductKind == 1, k4 = c->ProductKind == 4;
        const bool f16 = (c->Flags & alerts::kFlag16) != 0;
        const std::string programBlock =
            "<BR><BR><B>" + T("Nombre del programa:") + "</B><BR>" + program + "<BR><BR>";

        // The attack name is looked up once and stays in scope for both branches. Event 29 has no
        // name in AttackName, so it is let in by number and takes the else branch.
        if (const char* attack = AttackName(event); attack || event == 29) {
            std::string title, body;
            if (attack) {
                title = T("¡Intento de intrusión bloqueado!");
                body =
                    TF("Se ha bloqueado un intento de intrusión contra este equipo del tipo <HINT "
                       "Text=\"%s\">'%s'</HINT>.",
                       {details, T(attack)});
            } else {
                body = TF("¡<HINT Text=\"%s\">Respondiendo</HINT> a un intento de intrusión!",
                          {T("Tipo de respuesta:") + "\r" +
                           T("Bloqueo de IP atacante durante 10 minutos")});
            }
            OptionList options;
            options.Add(GetStandardCaption(5), 1);
            // ProductKind 4 does not get the settings option, even where SettingsOptionAllowed
            // would permit it.
            if (!k4 && SettingsOptionAllowed(c))
                options.Add(GetStandardCaption(7), 38);
            result = ShowAlertMessage(c, 30, title, in.packet, options, body);
            return;
        }
        if (event == 33) {
            // Just state 5 asks the user. With kFlag16 set, outgoing attempts are dropped here, so
            // further down in this branch that flag implies an incoming connection.
            if (r.u32(fw::kState) != 5 || (f16 && !incoming)) {
                result = kResultNothing;
                return;
            }
            a.AutoAction = 64;
            if (incoming) {
                a.Title = T("¡Intento de conexión desde la red!");
                a.IconIndex = 31;
                a.DefaultOption = 65;
                a.Body =
                    k1 ? TF("Se ha detectado un <HINT Text=\"%s\">intento de acceso</HINT> de un "
                            "programa que sólo tiene permisos de salida.",
                            {details})
                       : TF("Se ha detectado un <HINT Text=\"%s\">intento de acceso</HINT> de un "
                            "programa desde la red.",
                            {details});
            } else {
                a.Title = T("¡Intento de conexión a la red!");
                a.IconIndex = 32;
                a.DefaultOption = 63;
                a.Body = TF("El siguiente programa está intentando <HINT Text=\"%s\">acceder a la "
                            "red</HINT>.",
                            {details});
            }
            a.Body += programBlock;
            std::string description = ReadFileDescription(rawProgram.c_str());
            // A program without a description in its version resource gets no heading for it. The
            // text comes from the program file itself, so it is escaped like the packet's texts.
            if (!description.empty())
                a.Body +=
                    "<B>" + GetStandardCaption(9) + "</B><BR>" + Escape(description) + "<BR><BR>";
            a.Body += T("Selecciona una de las opciones:");
            // The offered ids depend on product kind, direction and kFlag16. An outgoing attempt
            // on kind 1 gets 64, 65, 62, 63 and 66. On a kind other than 1 or 4 the choices for
            // now, 64 and 62, drop out and 65, 63 and 66 remain.
            if (k1 || k4)
                a.Options.Add(T("Denegar la conexión ahora"), 64);
            if (!(k1 && incoming && f16))
                a.Options.Add(T("Denegar la conexión siempre"), 65);
            if ((k1 || k4) && !(incoming && f16))
                a.Options.Add(T("Permitir la conexión ahora"), 62);
            a.Options.Add(T("Permitir la conexión siempre"), 63);
            // Automatic assignment of permissions is offered for outgoing attempts alone.
            if (!incoming)
                a.Options.Add(T("Activar la asignación automática de permisos"), 66);
        } else if (event == 34) {
            a.Title = T("¡Programa modificado!");
            a.AutoAction = 64;
            if (incoming) {
                a.Body =
                    T("El siguiente programa ha sido recientemente modificado y están intentando "
                      "acceder a el desde la red.");
                a.IconIndex = 31;
                a.DefaultOption = 65;
            } else {
                a.Body =
                    T("El siguiente programa ha sido recientemente modificado y está intentando "
                      "acceder a la red.");
                a.IconIndex = 32;
                a.DefaultOption = 63;
            }
            a.Body += programBlock + T("Selecciona una de las opciones:");
            // Here the temporary choices are limited to kind 1, unlike event 33, which also gives
            // them to kind 4. The ids 64 and 62 are the same but the captions speak of the current
            // run of the program.
            if (k1)
                a.Options.Add(T("Denegar la conexión durante esta ejecución del programa"), 64);
            a.Options.Add(T("Denegar la conexión siempre"), 65);
            if (k1)
                a.Options.Add(T("Permitir la conexión durante esta ejecución del programa"), 62);
            a.Options.Add(T("Permitir la conexión siempre"), 63);
        } else if (event == 35) {
            // The intruder is identified by address in the body itself, not in a hint, and no
            // program is named. The ids 65 and 63 are reused, with captions about the intruder.
            // AutoAction is not set here and keeps its AlertData default.
            a.Title = T("¡Intruso en red Wi-Fi detectado!");
            a.IconIndex = 38;
            a.DefaultOption = 65;
            a.Body = T("Se ha detectado la conexión de un intruso en la red Wi-Fi.") +
                     "<BR><BR><B>" + T("IP:") + "</B><BR>" + address + "<BR><BR><B>" + T("MAC:") +
                     "</B><BR>" + mac + "<BR><BR>" + T("Selecciona una de las opciones:");
            a.Options.Add(T("Denegar comunicación con el intruso siempre"), 65);
            a.Options.Add(T("Permitir comunicación con el intruso siempre"), 63);
        } else {
            result = kResultNothing;
            return;
        }
        a.Button1Caption = GetStandardCaption(4);
        a.OnResult = AlertOptionCallback;
        result = ShowAlertWindow(a);
    });
}

} // namespace alertdesc
