// The generic packet (7839): one alert per generic kind, most of them a yes/no window.
#include "builders.h"
#include "catalogue_state.h"
#include "presentation.h"
#include "system_checks.h"
#include "texts.h"

namespace alertdesc {

// Fills one AlertData with common defaults, then lets the generic kind set title, body, icon and
// buttons. The window kinds leave the switch with break and are shown by the single call at the
// end. Kind 17 shows a message instead and returns from inside the switch, and unknown kinds
// answer kResultNothing.
int32_t BuildGeneric(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        namespace g = common::request_packet::generic;
        const VAM_ALERT_CONTEXT* c = in.context;
        // Asked once, so that the closing text and the buttons of a restart alert agree with each
        // other.
        const bool permitted = RestartPermitted();
        const uint32_t kind = in.reader.u32(g::kKind);
        const uint32_t variant = in.reader.u32(g::kVariant);
        const std::string first = Escape(c->ProductName ? c->ProductName : "");
        const std::string second = Escape(c->ProductNameText ? c->ProductNameText : "");
        const std::string receiver = Escape(c->ReportReceiver ? c->ReportReceiver : "");
        AlertData a;
        a.Context = c;
        a.Packet = in.packet;
        a.AlertSubcode = 0;
        a.AutoAction = 0;
        a.OnResult = AlertButtonCallback;
        // Packs the packet type into the low 16 bits and the kind above them: type 7839 with kind
        // 4 gives 7839 + 262144 = 269983. The cast to uint16_t stops a negative type from
        // spreading into the upper half, and the unsigned arithmetic avoids signed overflow.
        a.AlertCode = int32_t(uint32_t(uint16_t(in.reader.type())) + kind * 65536u);
        // Sets up two buttons with the standard captions 1 and 2; the arguments are the actions
        // stored for them. It works on a by reference, so it must be called before the window is
        // shown.
        auto yesNo = [&](int32_t yes, int32_t no) {
            a.Button1Caption = GetStandardCaption(1);
            a.Button1Action = yes;
            a.Button2Caption = GetStandardCaption(2);
            a.Button2Action = no;
        };
        // Used by kinds 6 and 12. Where a restart is permitted the user gets a yes/no pair with 4
        // as the yes action. Otherwise there is one button with standard caption 4, and the bodies
        // leave out standard caption 8.
        auto restartButtons = [&] {
            if (permitted) {
                yesNo(4, 0);
                a.ButtonOption = 1;
            } else {
                a.Button1Caption = GetStandardCaption(4);
            }
        };
        switch (kind) {
        case 4: {
            static const char* const adapters[] = {"Desconocido", "Ethernet", "Wi-Fi", "RAS",
                                                   "Otros"};
            // Runs parallel to adapters, so both arrays and the bound of 5 used below must change
            // together. Adapter 2 gives "Wi-Fi" with icon 62; an adapter of 5 or more gives an
            // empty name and icon -1.
            static const int32_t icons[] = {63, 63, 62, 64, 63};
            const uint32_t adapter = in.reader.u32(g::kAdapter);
            a.Title = T("¡Nueva ubicación detectada!");
            a.IconIndex = adapter < 5 ? icons[adapter] : -1;
            a.Body = "<BR>    " + T("Tipo de Adaptador:") + "   " +
                     (adapter < 5 ? T(adapters[adapter]) : std::string()) + "<BR><BR>" +
                     T("Se trata de una nueva ubicación que debes clasificar.");
            a.Button1Caption = T("Clasificar...");
            a.Button1Action = 83;
            // Replaces the 0 set for all kinds at the top.
            a.AutoAction = -1;
            a.HelpCaption = GetStandardCaption(5);
            break;
        }
        case 6:
            // Variant 9999 selects the update wording here and in the body; other variants
            // announce an installation.
            a.Title =
                variant == 9999 ? T("Actualización en proceso") : T("¡Instalación en proceso!");
            a.IconIndex = 65;
            a.Body =
                (variant == 9999
                     ? T("Es necesario reiniciar el equipo para completar la actualización de la "
                         "protección.")
                     : T("El administrador ha decidido instalar nuevas protecciones en el "
                         "equipo. Es necesario reiniciar el equipo para completar la "
                         "instalación.")) +
                "<BR><BR>" + (permitted ? GetStandardCaption(8) : std::string());
            restartButtons();
            break;
        case 9: {
            const int32_t language = CurrentLanguage();
            // These four languages join the two sentences of the body without a blank. Launch
            // applies the product language before it calls the builder, so the value read here is
            // the one the texts are translated with.
            const bool noBlank =
                language == 12 || language == 13 || language == 20 || language == 24;
            a.Title = T("¡Conflicto de Firewalls!");
            a.IconIndex = 53;
            a.Body =
                TF("Se ha detectado la activación del firewall de Windows, que es incompatible "
                   "con el de %s.",
                   {receiver}) +
                (noBlank ? std::string() : T(" ")) +
                TF("Se recomienda el firewall de %s.", {receiver}) + "<BR><BR>" +
                TF("¿Deseas activar el firewall de %s y desactivar el de Windows?", {second});
            yesNo(28, 29);
            // The same action as the no button.
            a.AutoAction = 29;
            a.HelpCaption = GetStandardCaption(5);
            break;
        }
        case 10:
            a.Title = T("¡Archivos desinfectables en cuarentena!");
            a.IconIndex = 26;
            a.Body = TF("Hay archivos en cuarentena cuya desinfección es posible tras la "
                        "actualización de %s.",
                        {first}) +
                     "<BR><BR>" + T("¿Desea desinfectar y restaurar los archivos desinfectables?");
            yesNo(43, 0);
            break;
        case 12:
            a.Title = T("¡Desinstalación en proceso!");
            a.IconIndex = 66;
            a.Body = T("El administrador ha decidido desinstalar alguna de las protecciones. Es "
                       "necesario reiniciar el equipo para completar la desinstalación.") +
                     "<BR><BR>" + (permitted ? GetStandardCaption(8) : std::string());
            restartButtons();
            break;
        case 13:
            // For ProductKind 0 with the main window flag set, this kind shows nothing.
            if (c->ProductKind == 0 && (c->Flags & alerts::kFlagMainWindow)) {
                result = kResultNothing;
                return;
            }
            // Variant 1 is about the Internet connection, other variants about missing proxy data.
            // Both share the icon, the alert code and the buttons set below.
            if (variant == 1) {
                a.Title = T("Activa tu conexión a Internet");
                a.Body =
                    T("Para una capacidad máxima de detección y desinfección activa tu conexión "
                      "a Internet") +
                    "<BR><BR>" +
                    T("Si utiliza un proxy para conectarse a Internet, revise la configuración.") +
                    "<BR><BR>" + T("¿Deseas revisar la configuración de la conexión a Internet?");
            } else {
                a.Title = T("¡No has configurado los datos del proxy!");
                a.Body =
                    TF("Configurar los datos del proxy es necesario para actualizar %s.", {first}) +
                    "<BR><BR>" + T("¿Deseas configurar el Proxy ahora?");
            }
            a.IconIndex = 61;
            // Overwrites the packed code from the top, so this alert carries the plain update type
            // without its generic kind.
            a.AlertCode = common::request_packet::kUpdate;
            yesNo(32, 0);
            break;
        case 15:
            a.Title = T("¡Copia de seguridad de IE desactualizada!");
            a.IconIndex = 41;
            a.Body =
                T("Se ha detectado un cambio en los valores de configuración de Internet "
                  "Explorer.") +
                "<BR>" +
                T("Te recomendamos que revises los valores almacenados en la copia de seguridad "
                  "para verificar que son correctos.") +
                "<BR><BR>" + T("¿Deseas revisar la copia de seguridad de IE ahora?");
            yesNo(61, 0);
            break;
        case 16:
            a.Title = T("¡Activación de la funcionalidad completa!");
            a.IconIndex = 52;
            a.Body = T("Se ha detectado un aumento de memoria en tu PC que te permite activar el "
                       "nivel de protección completo.") +
                     "<BR><BR>" + T("¿Deseas iniciar el asistente de activación de protecciones?");
            yesNo(5, 0);
            break;
        // A message with options takes its title, body and icon as arguments, so the AlertData is
        // not used. Returning here keeps the window call at the end from running too.
        case 17: {
            OptionList options;
            options.Add(GetStandardCaption(6), 37);
            options.Add(GetStandardCaption(5), 1);
            if (SettingsOptionAllowed(c))
                options.Add(GetStandardCaption(7), 38);
            result = ShowAlertMessage(
                c, 43, TF("¡Bienvenido a %s!", {second}), in.packet, options,
                TF("Te recordamos que eres un usuario Invitado y que para configurar %s necesitas "
                   "permisos de administrador.",
                   {second}));
            return;
        }
        default:
            // Has to be set before returning, since result still holds kResultStart at this point.
            result = kResultNothing;
            return;
        }
        result = ShowAlertWindow(a);
    });
}

} // namespace alertdesc
