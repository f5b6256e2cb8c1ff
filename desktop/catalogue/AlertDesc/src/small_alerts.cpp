// The alerts of one fixed shape: network virus, buffer overflow, confidential data and
// quarantine restore.
#include "builders.h"
#include "presentation.h"
#include "system_checks.h"
#include "texts.h"

#include "platform/win32.h"

#include <cstdio>

namespace alertdesc {
namespace {

namespace rp = common::request_packet;

// Formats six bytes as upper-case hex pairs, 17 characters plus the terminator. If the packet
// doesn't hold the field, the result is "00:00:00:00:00:00", which BuildNetworkVirus treats as no
// address.
std::string Mac(const RequestPacketReader& r, rp::Field f) {
    const uint8_t* m = nullptr;
    // Declared at function level because m may point to it until snprintf has run.
    uint8_t zero[6] = {};
    if (!r.bytes(f.offset, 6, &m))
        m = zero;
    char text[32];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
             m[5]);
    return text;
}

} // namespace

// Protocol names in the firewall's own codes.
std::string GetProtocolName(uint32_t code) {
    // An unlisted code gives an empty name, so the protocol line in the network virus hint then
    // shows its label alone.
    switch (code) {
    case 5:
        return T("IP");
    case 6:
        return T("TCP");
    case 17:
        return T("UDP");
    case 18:
        return T("TCP/UDP");
    case 19:
        return T("ICMP");
    default:
        return {};
    }
}

// Gathers the packet's values once and uses them in one of two forms. A pending restart opens a
// window, with the details in its body; otherwise a message carries them in the hint of its "virus
// de red" text. Packet texts are escaped as they are read, since both forms are markup.
int32_t BuildNetworkVirus(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        namespace d = rp::detection;
        const VAM_ALERT_CONTEXT* c = in.context;
        const RequestPacketReader& r = in.reader;
        const std::string name = Escape(r.text(d::kName));
        const std::string address = Escape(r.text(d::kNetRemoteAddress));
        const std::string port = std::to_string(r.u16(d::kNetLocalPort));
        const std::string mac = Mac(r, d::kNetMac);
        const bool hasMac = mac != "00:00:00:00:00:00";
        const std::string protocol = Escape(GetProtocolName(r.u32(d::kNetProtocol)));

        // Lines in a hint are separated by "\r", whereas the window body further down uses <BR>.
        std::string details = T("Nombre:") + "\r" + name + "\r\r" + T("Protocolo: ") + protocol +
                              "\r" + T("IP Remota: ") + address + "\r" + T("Puerto Local: ") +
                              port + "\r";
        if (hasMac)
            details += T("Dirección MAC: ") + mac;

        if (r.u32(d::kRestartPending) != 0) {
            AlertData a;
            a.Context = c;
            a.Packet = in.packet;
            a.HelpCaption = GetStandardCaption(5);
            a.Title = T("¡Virus de red detectado!");
            std::string body =
                T("Se ha impedido la propagación por la red del <A HREF=\"\">virus de red</A>. "
                  "Para "
                  "evitar cualquier riesgo te recomendamos que guardes los archivos y reinicies tu "
                  "equipo.") +
                "<BR><BR><B>" + T("Nombre de archivo:") + "</B><BR>" + name + "<BR><BR>";
            if (!address.empty() && address[0] >= '1' && address[0] <= '9')
                body += "<B>" + T("IP Remota:") + "</B>" + address + "<BR>";
            body += "<B>" + T("Puerto Local:") + "</B>" + port + "<BR>";
            if (hasMac)
                body += T("Dirección MAC: ") + mac;
            // The restart question and its Yes button (action 4) appear only when a restart is
            // permitted. Otherwise there is a single close button, whose action keeps the default
            // 0.
            if (RestartPermitted()) {
                body += GetStandardCaption(8) + "<BR>";
                a.Button1Caption = GetStandardCaption(1);
                a.Button1Action = 4;
                a.Button2Caption = GetStandardCaption(2);
            } else {
                a.Button1Caption = GetStandardCaption(3);
            }
            a.Body = body;
            // Belongs to the one link in the body: link 0 reports 37, the same action as the
            // encyclopedia option of the message form.
            a.LinkActions = {37};
            a.IconIndex = 1;
            a.AlertCode = r.type();
            a.OnResult = AlertButtonCallback;
            result = ShowAlertWindow(a);
            return;
        }
        std::string body =
            TF("Se ha detectado y bloqueado un <HINT Text=\"%s\">virus de red</HINT> "
               "que intentaba acceder a tu equipo.",
               {details});
        OptionList options;
        options.Add(GetStandardCaption(6), 37);
        options.Add(GetStandardCaption(5), 1);
        // ProductKind 4 never gets the settings option, whatever its flags say.
        if (c->ProductKind != 4 && SettingsOptionAllowed(c))
            options.Add(GetStandardCaption(7), 38);
        result = ShowAlertMessage(c, 1, T("¡Virus de red bloqueado!"), in.packet, options, body);
    });
}

int32_t BuildBufferOverflow(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        const VAM_ALERT_CONTEXT* c = in.context;
        // A context without a receiver gives an empty text, as a std::string must not be built
        // from a null pointer. Escaped once here, because the body uses it twice.
        const std::string receiver = Escape(c->ReportReceiver ? c->ReportReceiver : "");
        AlertData a;
        a.Context = c;
        a.Packet = in.packet;
        a.Title = T("¡Desbordamiento de buffer detectado!");
        a.Body = T("Se ha detectado un <A HREF=\"\">desbordamiento de buffer</A>.") +
                 "<BR><BR><B>" + T("Nombre del programa:") + "</B><BR>" +
                 Escape(in.reader.text(rp::overflow::kProgram)) + "<BR><BR>" +
                 T("El programa se ha detenido tras el desbordamiento.") + "<BR>" +
                 TF("Te recomendamos que envíes un informe del estado del PC a %s para que sea "
                    "estudiado cuanto antes.",
                    {receiver}) +
                 "<BR><BR>" + TF("¿Deseas enviar el informe a %s ahora?", {receiver});
        a.Button1Caption = GetStandardCaption(1);
        // Not in MapButtonCode's table, so a builder callback receiving 71 goes with a window
        // Result of kResultStart.
        a.Button1Action = 71;
        a.Button2Caption = GetStandardCaption(2);
        a.HelpCaption = GetStandardCaption(5);
        // One entry for the single link in the body; a second link would need its own entry here,
        // in the same order.
        a.LinkActions = {37};
        a.IconIndex = 37;
        a.AlertCode = in.reader.type();
        a.OnResult = AlertButtonCallback;
        result = ShowAlertWindow(a);
    });
}

// Kinds count from 0, unlike the caption ids: 0 is "Contraseña" and 8 is "Teléfono". From 9 up the
// name is empty; kind is unsigned, so the upper bound is the only check needed.
std::string GetConfidentialDataKindName(uint32_t kind) {
    static const char* const names[] = {"Contraseña",
                                        "Cuenta bancaria",
                                        "Dirección de correo electrónico",
                                        "Dirección postal",
                                        "Nombre",
                                        "Número de la Seguridad Social",
                                        "PIN",
                                        "Tarjeta de crédito",
                                        "Teléfono"};
    return kind < 9 ? T(names[kind]) : std::string();
}

// Shows the kind and description of the first item in the packet and asks whether to let it be
// sent. An unknown kind leaves the space under its label blank.
int32_t BuildConfidentialData(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        namespace cd = rp::confidential;
        AlertData a;
        a.Context = in.context;
        a.Packet = in.packet;
        a.Title = T("¡Envío de información confidencial detectado!");
        a.Body = "<B>" + T("Tipo:") + "</B><BR>" +
                 GetConfidentialDataKindName(in.reader.u32(cd::kFirstKind)) + "<BR><BR><B>" +
                 GetStandardCaption(9) + "</B><BR>" +
                 Escape(in.reader.text(cd::kFirstDescription)) + "<BR><BR>" +
                 T("¿Deseas permitir el envío?") + "<BR><BR>";
        a.Button1Caption = GetStandardCaption(1);
        // MapButtonCode turns 62 into 0x20001. The second button keeps the default action 0.
        a.Button1Action = 62;
        a.Button2Caption = GetStandardCaption(2);
        a.HelpCaption = GetStandardCaption(5);
        a.IconIndex = 35;
        a.AlertCode = in.reader.type();
        a.OnResult = AlertButtonCallback;
        result = ShowAlertWindow(a);
    });
}

int32_t BuildQuarantineRestore(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        namespace q = rp::quarantine;
        const std::string path = in.reader.text(q::kPath);
        // Splits at the last separator: "C:\dir\a.txt" gives the file "a.txt" and the folder
        // "C:\dir". A path without any separator is all file name and has an empty folder.
        size_t cut = path.find_last_of("\\/:");
        std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
        std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
        // A drive needs its backslash, as "C:" alone means the drive's current directory to
        // Windows. "C:a.txt" is cut at the colon and "C:\a.txt" at the backslash; both end up with
        // the folder "C:\".
        if (cut != std::string::npos && path[cut] == ':')
            folder = path.substr(0, cut + 1) + "\\";
        else if (folder.size() == 2 && folder[1] == ':')
            folder += "\\";
        const std::string hint = T("Nombre:") + "\r" + Escape(file);
        // Only state 3 is announced. For the others nothing is shown and the caller gets
        // kResultNothing.
        if (in.reader.u32(q::kState) != 3) {
            result = kResultNothing;
            return;
        }
        // The short form of the folder; the folder itself when Windows has none.
        char shortPath[MAX_PATH] = {};
        // The call returns the length without the terminator on success, 0 on failure, and the
        // size needed when the buffer is too small. Only a value from 1 to MAX_PATH - 1 therefore
        // means that shortPath holds the name.
        DWORD n = folder.empty() ? 0 : GetShortPathNameA(folder.c_str(), shortPath, MAX_PATH);
        std::string target = n > 0 && n < MAX_PATH ? std::string(shortPath, n) : folder;
        OptionList options;
        result = ShowAlertMessage(
            in.context, 67, T("¡Elemento restaurado!"), in.packet, options,
            TF("Se ha determinado que el <HINT Text=\"%s\">elemento</HINT> situado en cuarentena "
               "no "
               "es peligroso y ha sido restaurado en la siguiente <A HREF=\"%s\">ruta</A>",
               {hint, Escape(target)}));
    });
}

} // namespace alertdesc
