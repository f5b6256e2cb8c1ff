// The notice text the client writes into a message: one block per object acted on.
#include "mailstorescan/analyzer.h"

#include "mailstorescan/translation.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace mailscan {

namespace {

// A text of ours through the translation client.
std::string Tr(const char* text) {
    return TraducirAnsi(text);
}

// Fills the fixed format `format` (which holds at most two %s) with the texts.
std::string Format(const std::string& format, const std::string& a, const std::string& b) {
    std::string out;
    int used = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
            out += used == 0 ? a : used == 1 ? b : std::string();
            ++used;
            ++i;
        } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += format[i];
        }
    }
    return out.size() > 1023 ? out.substr(0, 1023) : out;
}

std::string EscapeHtml(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

constexpr const char kVirusInfo[] =
    "El archivo %s es un virus. Nombre del virus: %s.\nLos virus son programas que se reproducen "
    "infectando otros archivos o aplicaciones, realizando acciones perjudiciales para tu PC";
constexpr const char kVirusDisinfected[] =
    "El archivo %s estaba infectado por el virus %s y ha sido desinfectado.";
constexpr const char kVirusDeleted[] =
    "El archivo %s estaba infectado por el virus %s y ha sido borrado";
constexpr const char kVirusQuarantined[] =
    "El archivo %s estaba infectado por el virus %s y ha sido movido al área de cuarentena";

struct ObjectTexts {
    const char* informational;
    const char* acted;
    bool lineBreak; // a line break is appended to the text before formatting
    bool nameOnly;  // formatted with the object name only
};

const ObjectTexts* TextsOf(uint32_t type) {
    static const ObjectTexts kDialerT{
        "El archivo %s es un Dialer.\nLos Dialers son programas de marcado telefónico, "
        "normalmente usados para llamar a números con tarificación especial (803, 806, 807, ...) ",
        "El archivo %s era un Dialer y ha sido borrado. Los Dialers son programas de marcado "
        "telefónico, normalmente usados para llamar a números con tarificación especial (803, "
        "806, 807...)",
        true, true};
    static const ObjectTexts kSpy{
        "El archivo %s es un programa espía. Nombre del Spyware: %s.\nLos programas espía pueden "
        "acceder a tu información personal y comprometer tu privacidad.",
        "El archivo %s era un programa espía y ha sido borrado. Nombre del spyware: %s. Los "
        "programas espía pueden acceder a tu información personal y comprometer tu privacidad.",
        true, false};
    static const ObjectTexts kJokeT{
        "El archivo %s es un Joke (broma). Nombre del Joke: %s\nLos Jokes o bromas son programas "
        "inofensivos que simulan tener un comportamiento dañino.",
        "El archivo %s era un Joke (broma) y ha sido borrado. Nombre del joke: %s. Los Jokes o "
        "bromas son programas inofensivos que simulan tener un comportamiento dañino.",
        true, false};
    static const ObjectTexts kRisk{
        "El archivo %s es un riesgo de seguridad. Nombre: %s\nSe trataba de una aplicación que "
        "podía afectar a la seguridad de tu PC.",
        "El archivo %s era un riesgo de seguridad y ha sido borrado. Nombre: %s. Se trataba de "
        "una aplicación que podía afectar a la seguridad de tu PC.",
        true, false};
    static const ObjectTexts kHack{
        "El archivo %s es una herramienta de Hacking. Nombre: %s\nEstas herramientas permiten a "
        "los Hackers atacar ordenadores de forma remota.",
        "El archivo %s era una herramienta de Hacking y ha sido borrada. Nombre: %s. Estas "
        "herramientas permiten a los Hackers atacar ordenadores de forma remota.",
        true, false};
    static const ObjectTexts kTrack{
        "El archivo %s es un programa de seguimiento. Nombre del programa de seguimiento: %s",
        "El archivo %s era un programa de seguimiento y ha sido borrado. Nombre del programa de "
        "seguimiento: %s.",
        true, false};
    switch (type) {
    case kDialer:
        return &kDialerT;
    case kSpyware:
        return &kSpy;
    case kJoke:
        return &kJokeT;
    case kSecurityRisk:
        return &kRisk;
    case kHackingTool:
        return &kHack;
    case kTracking:
        return &kTrack;
    default:
        return nullptr;
    }
}

} // namespace

void CAnalizador::AddToNotificacion(bool container, int) {
    int action = actionForNotice_;
    if (action == 7 && suppress_)
        return;
    const std::string br = htmlBody_ ? "<BR>" : "\r\n";
    const std::string separator = std::string(76, '#') + "\r\n";
    std::string heading = separator + Format(Tr("Notificación de %s:"), productName_, {}) + br + br;
    std::string object(record_.object, strnlen(record_.object, sizeof record_.object));
    std::string malware(record_.malwareName,
                        strnlen(record_.malwareName, sizeof record_.malwareName));
    if (htmlBody_) {
        // Names chosen by the sender never reach an HTML body as markup.
        object = EscapeHtml(object);
        malware = EscapeHtml(malware);
    }
    std::string text;
    auto virusText = [&](int a) -> const char* {
        switch (a) {
        case 1:
            return kVirusDisinfected;
        case 2:
            return kVirusDeleted;
        case 3:
            return kVirusQuarantined;
        case 7:
            return kVirusInfo;
        default:
            return nullptr;
        }
    };
    if (container) {
        if (const char* t = virusText(action))
            text = Format(Tr(t), object, malware);
    } else {
        uint32_t type = record_.malwareType;
        if (type == kVirus) {
            if (const char* t = virusText(action))
                text = Format(Tr(t), object, malware);
        } else if (type == kAdware) {
            if (action == 7)
                text = Format(Tr("El archivo %s es Adware. Nombre del Adware: %s.\nEl Adware es "
                                 "software que muestra publicidad en tu PC.") +
                                  br,
                              object, malware);
            else
                text = Format(
                    Tr("El archivo %s era Adware y ha sido borrado. Nombre del Adware: %s.") + " " +
                        Tr("El Adware es software que muestra publicidad  en tu PC.") + br,
                    object, malware);
        } else if (type == kSuspicious) {
            if (action == 7)
                text = Format(Tr("El archivo %s es sospechoso de tener virus.\nEstos archivos "
                                 "presentan características que indican que pueden contener algún "
                                 "tipo de amenaza para tu PC."),
                              object, {});
            else if (action == 2)
                text = Format(
                    Tr("El archivo %s era sospechoso de contener virus %s y ha sido borrado"),
                    object, malware);
            else if (action == 3)
                text = Format(Tr("El archivo %s era sospechoso de contener virus %s y ha sido "
                                 "movido al área de cuarentena"),
                              object, malware);
        } else if (const ObjectTexts* t = TextsOf(type)) {
            std::string format = Tr(action == 7 ? t->informational : t->acted);
            if (t->lineBreak)
                format += br;
            text = Format(format, object, t->nameOnly ? std::string() : malware);
        }
    }
    std::string block = heading;
    if (!text.empty()) {
        block += text + br + separator;
        if (!container && htmlBody_)
            block += br;
    }
    notice_ += block;
}

} // namespace mailscan
