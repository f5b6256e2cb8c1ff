/*
 * Translates the catalogue's source texts and fills values into them. TF translates a format first
 * and hands it to FormatS, which compares the placeholder count with the arguments before
 * inserting anything. Arguments go in as they are, so a value bound for markup must pass through
 * Escape first.
 */
#include "texts.h"

#include "alerts/ansi_text.h"
#include "alerts/translation.h"
#include "catalogue_state.h"

namespace alertdesc {

std::string T(const char* utf8Source) {
    return alerts::TraducirTexto(alerts::Ansi(utf8Source));
}

std::string TRules(const std::string& ansiKey) {
    return alerts::TraducirTextoModulo(RulesHandle(), ansiKey);
}

int CountPlaceholders(const std::string& text) {
    int n = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        if (text[i + 1] == 's')
            ++n;
        ++i; // "%%" and "%x" are two characters
    }
    return n;
}

bool FormatS(const std::string& format, std::initializer_list<std::string> args, std::string* out) {
    // Equal counts keep `*next++` below from running past the last argument. Both loops must read
    // "%%" alike: "%%s" holds no placeholder and comes out as "%s".
    if (CountPlaceholders(format) != int(args.size())) {
        *out = format;
        return false;
    }
    std::string r;
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 's') {
                r += *next++;
                ++i;
                continue;
            }
            if (format[i + 1] == '%') {
                r += '%';
                ++i;
                continue;
            }
        }
        r += format[i];
    }
    *out = std::move(r);
    return true;
}

std::string TF(const char* utf8Source, std::initializer_list<std::string> args) {
    std::string source = alerts::Ansi(utf8Source);
    std::string translated = alerts::TraducirTexto(source);
    std::string out;
    if (FormatS(translated, args, &out))
        return out;
    // If the source's own count does not fit either, out still receives the unfilled source, so
    // the caller gets a text.
    FormatS(source, args, &out);
    return out;
}

std::string Escape(const std::string& value) {
    std::string r;
    r.reserve(value.size());
    // A single pass over the input, so the '&' of an entity just written is not escaped again.
    // Escaping a value twice does change it: "<" becomes "&lt;" and then "&amp;lt;".
    for (char c : value) {
        switch (c) {
        case '&':
            r += "&amp;";
            break;
        case '<':
            r += "&lt;";
            break;
        case '>':
            r += "&gt;";
            break;
        case '"':
            r += "&quot;";
            break;
        default:
            r += c;
        }
    }
    return r;
}

} // namespace alertdesc
