// Virus detection alert (7819, detector kinds 0 and 8): what happened to the infected object.
#include "builders.h"
#include "catalogue_state.h"
#include "presentation.h"
#include "system_checks.h"
#include "texts.h"

#include "platform/win32.h"

#include <cctype>

namespace alertdesc {
namespace {

namespace d = common::request_packet::detection;

// Languages whose boot-sector sentence names the drive before the virus.
bool DriveFirst(int32_t language) {
    // A translation is filled strictly in argument order, so for these languages the caller has to
    // pass the drive first; FormatS cannot tell one "%s" from another.
    switch (language) {
    case 4:
    case 7:
    case 8:
    case 12:
    case 13:
    case 14:
    case 17:
    case 20:
    case 24:
    case 25:
        return true;
    default:
        return false;
    }
}

// Picks the advice that follows the boot sector sentence by the kind of drive. A type other than
// removable or CD-ROM, including one Windows cannot determine, gets the general text about write
// protection.
std::string BootSectorAdvice(const std::string& drive) {
    // GetDriveType wants a root path with its trailing backslash, so "A:" becomes "A:\".
    std::string root = drive + "\\";
    UINT type = GetDriveTypeA(root.c_str());
    if (type == DRIVE_REMOVABLE)
        return T(
            "Por favor, comprueba que el disquete no esté protegido contra escritura e intenta "
            "desinfectarlo de nuevo.");
    if (type == DRIVE_CDROM)
        return T("Se trata de una unidad de CDROM. No se puede neutralizar el virus por estar "
                 "contenido en una unidad de sólo lectura.");
    return T("Por favor, comprueba que la unidad de disco no esté protegida contra escritura e "
             "intenta desinfectarla de nuevo.");
}

} // namespace

// Describes what became of an infected object. A pending restart is handled first and depends on
// the configured action; otherwise the result code picks the text. Either path ends in a window,
// when `window` is set, or in a message with an option list. Combinations without a text return
// kResultNothing and show nothing.
int32_t BuildVirusFile(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        const VAM_ALERT_CONTEXT* c = in.context;
        const RequestPacketReader& r = in.reader;
        const std::string name = Escape(r.text(d::kName));
        const std::string rawLocation = r.text(d::kLocation);
        const std::string location = Escape(rawLocation);
        const uint32_t kind = r.u32(d::kDetectorKind);
        const uint32_t action = r.u32(d::kConfiguredAction);
        const uint32_t done = r.u32(d::kResult);
        const bool restartPending = r.u32(d::kRestartPending) != 0;
        const bool bootSector = r.u32(d::kObjectKind) == 1;
        // Only the pending restart branch uses this, to choose between the restart question and a
        // plain button.
        const bool permitted = RestartPermitted();

        // The two hints go into the quoted Text attribute of HINT tags, which is why name and
        // location were escaped above. "\r" separates the label from its value.
        const std::string virusHint = T("Nombre de virus:") + "\r" + name;
        const std::string locationHint = T("Ubicación:") + "\r" + location;
        // Appended only to bodies shown as windows; the message texts carry the location in a hint
        // instead.
        const std::string fileBlock = "<BR><BR><B>" + T("Nombre de archivo:") + "</B><BR>" + name +
                                      "<BR><B>" + T("Ubicación:") + "</B><BR>" + location +
                                      "<BR><BR>";
        // The first two characters of the raw location, so "c:\boot" gives "c:" and then "C:".
        // Cutting before escaping avoids splitting an entity; an empty location gives an empty
        // drive.
        std::string drive = Escape(rawLocation.substr(0, 2));
        // The cast to unsigned char is required: toupper is undefined for negative values, which
        // ANSI letters above 127 would be where char is signed.
        for (char& ch : drive)
            ch = char(toupper(static_cast<unsigned char>(ch)));

        AlertData a;
        a.Context = c;
        a.Packet = in.packet;
        // Defaults for the cases where the object was dealt with; branches with another outcome
        // replace the title, the icon or both.
        a.Title = T("¡Virus neutralizado!");
        a.IconIndex = 1;
        a.HelpCaption = GetStandardCaption(5);
        a.AlertCode = r.type();
        bool window = false;
        std::string body;

        // While a restart is pending the result code is not looked at. The configured action names
        // the operation that the restart will finish: 1 and 5 disinfect, 2 quarantines and 3
        // deletes.
        if (restartPending) {
            if (action == 1 || action == 5) {
                a.Title = T("¡Desinfección de programa en progreso!");
                body =
                    T("Se ha detectado un <A HREF=\"\">virus</A> en un archivo que actualmente "
                      "está en uso, para completar la desinfección es necesario que reinicies tu "
                      "equipo.");
            } else if (action == 2) {
                a.Title = T("¡Envío a cuarentena en progreso!");
                body = T("Se ha detectado un <A HREF=\"\">virus</A> en un archivo que actualmente "
                         "está en uso, para poder enviar el archivo a cuarentena es necesario que "
                         "reinicies tu equipo.");
            } else if (action == 3) {
                a.Title = T("¡Eliminación de virus en progreso!");
                body = T("Se ha detectado un <A HREF=\"\">virus</A> en un archivo que actualmente "
                         "está en uso, para completar la eliminación es necesario que reinicies tu "
                         "equipo.");
            } else {
                result = kResultNothing;
                return;
            }
            body += fileBlock;
            // The body marks the word "virus" as a link with an empty HREF, so the action comes
            // from this list. It is the same 37 that the message form offers as an option.
            a.LinkActions = {37};
            // The question and the Yes button with action 4 appear together. Without permission to
            // restart, the text still says that a restart is needed, but only one plain button is
            // shown.
            if (permitted) {
                body += GetStandardCaption(8) + "<BR>";
                a.Button1Caption = GetStandardCaption(1);
                a.Button1Action = 4;
                a.Button2Caption = GetStandardCaption(2);
            } else {
                a.Button1Caption = GetStandardCaption(4);
            }
            a.OnResult = AlertButtonCallback;
            window = true;
        } else {
            switch (done) {
            case 0:
                // Result 0 is reported only for a boot sector; for other objects it produces no
                // alert.
                if (!bootSector) {
                    result = kResultNothing;
                    return;
                }
                a.Title = T("¡Virus detectado!");
                // Both branches use the same source text, and only the argument order differs. For
                // language 4 the drive fills the first "%s" of the translation and the virus hint
                // the second.
                body = DriveFirst(CurrentLanguage())
                           ? TF("Se ha detectado un <HINT Text=\"%s\">virus</HINT> en el sector de "
                                "arranque de la unidad %s.",
                                {drive, virusHint})
                           : TF("Se ha detectado un <HINT Text=\"%s\">virus</HINT> en el sector de "
                                "arranque de la unidad %s.",
                                {virusHint, drive});
                body += T(" ") + BootSectorAdvice(drive);
                break;
            case 1:
                // A boot sector is named by its drive, a file by a hint with its location. Both
                // formats have two "%s", matching the two arguments.
                body = bootSector
                           ? TF("Se ha detectado un <HINT Text=\"%s\">virus</HINT> y el sector "
                                "de arranque %s ha sido desinfectado.",
                                {virusHint, drive})
                           : TF("Se ha detectado un <HINT Text=\"%s\">virus</HINT> y el <HINT "
                                "Text=\"%s\">archivo</HINT> ha sido desinfectado.",
                                {virusHint, locationHint});
                break;
            case 2:
            case 3:
            case 5: {
                // The rows of both tables stand for quarantined, deleted and renamed, in that
                // order, and must stay in step because one index serves both.
                static const char* const suspicious[] = {
                    "El análisis heurístico ha detectado un <HINT Text=\"%s\">archivo "
                    "sospechoso</HINT> y ha sido movido a cuarentena.",
                    "El análisis heurístico ha detectado un <HINT Text=\"%s\">archivo "
                    "sospechoso</HINT> y ha sido eliminado.",
                    "El análisis heurístico ha detectado un <HINT Text=\"%s\">archivo "
                    "sospechoso</HINT> y ha sido renombrado."};
                static const char* const virus[] = {
                    "Se ha detectado un <HINT Text=\"%s\">virus</HINT> y el <HINT "
                    "Text=\"%s\">archivo</HINT> ha sido movido a cuarentena.",
                    "Se ha detectado un <HINT Text=\"%s\">virus</HINT> y el <HINT "
                    "Text=\"%s\">archivo</HINT> ha sido eliminado.",
                    "Se ha detectado un <HINT Text=\"%s\">virus</HINT> y el <HINT "
                    "Text=\"%s\">archivo</HINT> ha sido renombrado."};
                // Results 2, 3 and 5 are not consecutive, so they are mapped by hand to rows 0, 1
                // and 2.
                int row = done == 2 ? 0 : done == 3 ? 1 : 2;
                // The suspicious texts have one "%s", for the location, and the virus texts two.
                // Passing the wrong number would leave the sentence with its placeholders
                // unfilled.
                if (kind == 8) {
                    a.Title = T("¡Archivo sospechoso neutralizado!");
                    body = TF(suspicious[row], {locationHint});
                } else {
                    body = TF(virus[row], {virusHint, locationHint});
                }
                break;
            }
            case 7:
                // Access to the object was blocked. What is shown depends on whether blocking was
                // the configured action (action equal to done, both 7) and on the product kind.
                // With action 1 and done 7, something else was configured, and the user learns why
                // it may have failed; with both 7, product kind 1 is offered a change of settings.
                a.IconIndex = 2;
                a.LinkActions = {37};
                // Product kind 4 gets a short message here, so `window` stays false and
                // LinkActions is not used.
                if (action != done && c->ProductKind == 4) {
                    if (kind == 8) {
                        a.Title = T("¡Archivo sospechoso bloqueado!");
                        body =
                            TF("Se ha encontrado un <HINT Text=\"%s\">archivo sospechoso</HINT> y "
                               "se ha impedido el acceso.",
                               {locationHint});
                    } else {
                        body =
                            TF("Se ha encontrado un <HINT Text=\"%s\">virus</HINT> y se ha "
                               "impedido el acceso al <HINT Text=\"%s\">archivo</HINT> infectado.",
                               {virusHint, locationHint});
                    }
                } else if (action != done) {
                    // The advice names the operations to retry, and these differ by product: kind
                    // 1 is told about deleting and quarantine, the others about disinfecting or
                    // renaming.
                    body =
                        c->ProductKind == 1
                            ? T("Se ha encontrado un <A HREF=\"\">virus</A> y se ha impedido el "
                                "acceso al archivo infectado. Comprueba que el archivo no esté en "
                                "un disco de sólo lectura o en un archivo comprimido para poder "
                                "desinfectarlo, eliminarlo o moverlo a cuarentena.")
                            : T("Se ha encontrado un <A HREF=\"\">virus</A> y se ha impedido el "
                                "acceso al archivo infectado. Comprueba que el archivo no esté en "
                                "un disco de sólo lectura o en un archivo comprimido para poder "
                                "desinfectarlo o renombrarlo.");
                    body += fileBlock;
                    a.Button1Caption = GetStandardCaption(3);
                    a.OnResult = AlertAckCallback;
                    window = true;
                } else if (c->ProductKind == 1) {
                    // Blocking was the user's own setting, so the window offers to switch to
                    // automatic disinfection (44, preselected) or to exclude this virus (40).
                    body =
                        T("Se ha encontrado un <A HREF=\"\">virus</A> y se ha impedido el acceso "
                          "al archivo infectado, se podría eliminar si no estuviera seleccionada "
                          "la acción \"Impedir acceso al archivo\".") +
                        fileBlock + T("Selecciona una de las opciones:");
                    a.Options.Add(T("Activar \"Desinfectar automáticamente\""), 44);
                    a.Options.Add(T("Excluir este virus del análisis"), 40);
                    a.DefaultOption = 44;
                    a.Button1Caption = GetStandardCaption(4);
                    a.OnResult = AlertOptionCallback;
                    window = true;
                } else {
                    // The configured action was carried out and this product has no choice to
                    // offer, so no alert is raised.
                    result = kResultNothing;
                    return;
                }
                break;
            case 9:
                // Unlike result 7, this keeps the default title and icon and is a plain message
                // for all product kinds.
                body = TF("Se ha encontrado un <HINT Text=\"%s\">virus</HINT> y se ha impedido el "
                          "acceso al <HINT Text=\"%s\">archivo</HINT> infectado.",
                          {virusHint, locationHint});
                break;
            default:
                result = kResultNothing;
                return;
            }
        }

        // From here on only the form differs. The window takes its buttons, links and callback
        // from `a`; the message takes only the icon and title from it, plus its own option list.
        if (window) {
            a.Body = body;
            // Only the window with a single acknowledge button gets the flag 1; those with the
            // button or option callback get 0.
            a.WindowFlag = a.OnResult == AlertAckCallback ? 1 : 0;
            result = ShowAlertWindow(a);
            return;
        }
        OptionList options;
        // Heuristic finds (kind 8) have no virus name in their texts, and the option with action
        // 37 is left out for them as well.
        if (kind != 8)
            options.Add(GetStandardCaption(6), 37);
        options.Add(GetStandardCaption(5), 1);
        if (c->ProductKind != 4) {
            // Sending the file is offered only for a heuristic find of packet subtype 2, and not
            // to product kinds 1 or 4. A null destination leaves the caption without a name.
            if (kind == 8 && r.subtype() == 2 && c->ProductKind != 1)
                options.Add(TF("Enviar a %s", {c->SupportDestination ? c->SupportDestination : ""}),
                            47);
            if (SettingsOptionAllowed(c))
                options.Add(GetStandardCaption(7), 38);
        }
        result = ShowAlertMessage(c, a.IconIndex, a.Title, in.packet, options, body);
    });
}

} // namespace alertdesc
