// The rules module's events (7824: browser hijack attempt or blocked dangerous operation) and
// the blocked script message (7825).
#include "builders.h"
#include "presentation.h"
#include "texts.h"

#include <cctype>

namespace alertdesc {
namespace {

namespace rp = common::request_packet;

// Strips control characters as well as blanks. The unsigned cast matters where char is signed:
// bytes from 0x80 up, such as accented letters, would otherwise be negative and get cut off. A
// text of blanks only becomes empty.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

} // namespace

// The event class picks one of two forms: a hijack attempt opens a window that asks for a
// decision, while any other class shows a message that the operation was blocked.
int32_t BuildBrowserRule(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        namespace br = rp::browser_rule;
        const VAM_ALERT_CONTEXT* c = in.context;
        std::string eventClass = in.reader.text(br::kEventClass);
        // Only ASCII letters are raised, independent of the locale, so "Hijacking" anywhere in the
        // class matches the search below.
        for (char& ch : eventClass)
            if (ch >= 'a' && ch <= 'z')
                ch = char(ch - 'a' + 'A');
        if (eventClass.find("HIJACKING") != std::string::npos) {
            AlertData a;
            a.Context = c;
            a.Packet = in.packet;
            a.Title = T("¡Intento de secuestro de Internet Explorer!");
            a.Body = TF("Intento de modificación de %s.", {Escape(in.reader.text(br::kSetting))}) +
                     "<BR><BR>" + T("Selecciona una de las opciones:");
            a.Options.Add(T("No permitir modificar la configuración"), 58);
            a.Options.Add(T("Permitir modificar la configuración"), 59);
            // Must equal the action code of one of the options above; 58 preselects the refusal.
            a.DefaultOption = 58;
            a.Button1Caption = GetStandardCaption(4);
            a.HelpCaption = GetStandardCaption(5);
            a.OnResult = AlertOptionCallback;
            a.IconIndex = 39;
            // Replaces the default of -1, so HasAutoAction is set and the automatic action reports
            // 0.
            a.AutoAction = 0;
            a.AlertCode = rp::kBrowserRule;
            result = ShowAlertWindow(a);
            return;
        }
        // Escaping comes last, after translation and trimming, because the text ends up inside the
        // quoted Text attribute of a HINT tag, where a raw quote or angle bracket would break the
        // markup.
        const std::string operation = Escape(Trim(TRules(in.reader.text(br::kOperation))));
        const std::string operationHint = T("Operación:") + "\r" + operation;
        const std::string locationHint =
            T("Ubicación:") + "\r" + Escape(in.reader.text(br::kProgram));
        OptionList options;
        options.Add(GetStandardCaption(5), 1);
        if (SettingsOptionAllowed(c))
            options.Add(GetStandardCaption(7), 38);
        result = ShowAlertMessage(
            c, 25, T("¡Operación peligrosa bloqueada!"), in.packet, options,
            TF("Se ha detectado la ejecución de una <HINT Text=\"%s\">operación peligrosa</HINT> "
               "por "
               "parte de un <HINT Text=\"%s\">programa</HINT> y ha sido bloqueada.",
               {operationHint, locationHint}));
    });
}

int32_t BuildScriptBlocked(const BuildInput& in) {
    int32_t result = kResultStart;
    return Guarded(&result, [&] {
        const std::string hint =
            T("Ubicación:") + "\r" + Escape(in.reader.text(rp::script::kLocation));
        OptionList options;
        // The list may stay empty; the message is then shown without options.
        if (SettingsOptionAllowed(in.context))
            options.Add(GetStandardCaption(7), 38);
        result = ShowAlertMessage(in.context, 36, T("¡Script bloqueado!"), in.packet, options,
                                  TF("<HINT Text=\"%s\">Script</HINT> bloqueado.", {hint}));
    });
}

} // namespace alertdesc
