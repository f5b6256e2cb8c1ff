// The MIME text of a message for the spam engine, built through the message builder.
#include "mailstorescan/mime_text.h"

#include "mailstorescan/bindings.h"
#include "mailstorescan/rtf_text.h"

#include "platform/win32.h"

#include <cstring>
#include <new>
#include <vector>

namespace mailscan {

namespace {

// Builds the MIME text of a message from its headers and up to two bodies, one plain and one HTML,
// and hands them to an external builder that produces the final string. Headers come from the
// transport or, failing that, from single properties. Bodies are taken as UTF-16 where available
// and otherwise converted, with compressed RTF as the last source of HTML. The builder has to
// receive its parts in order: headers at creation, then each body's type and text, and only then
// the length and the result.
intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

bool Widen(const std::string& text, int codePage, std::u16string& out) {
    // MultiByteToWideChar returns 0 for zero-length input, which would look like a failure, so
    // empty text succeeds here.
    if (text.empty()) {
        out.clear();
        return true;
    }
    int n = MultiByteToWideChar(UINT(codePage), 0, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0)
        return false;
    out.assign(size_t(n), u'\0');
    // The explicit source length means no terminator is counted or written, so n is exactly the
    // size of out.
    MultiByteToWideChar(UINT(codePage), 0, text.data(), int(text.size()), out.data(), n);
    return true;
}

// Drops a leading "Microsoft Mail Internet Headers" line and the line breaks after it.
std::string SinLineaMarcador(const std::string& headers) {
    static const char kMarker[] = "Microsoft Mail Internet Headers";
    if (headers.compare(0, sizeof kMarker - 1, kMarker) != 0)
        return headers;
    size_t end = headers.find('\r');
    if (end == std::string::npos)
        end = headers.find('\n');
    // A marker with no line break after it leaves nothing to cut to, so the headers are returned
    // whole.
    if (end == std::string::npos)
        return headers;
    while (end < headers.size() && (headers[end] == '\r' || headers[end] == '\n'))
        ++end;
    return headers.substr(end);
}

struct Body {
    const char* type;
    std::u16string text;
};

} // namespace

// Absent properties are skipped, and the closing blank line is added only when at least one header
// was written. A subject "Hi" alone gives "Subject: Hi", a line break and an empty line.
int CabecerasDesdePropiedades(const MensajeFuente& m, std::string& headers) {
    headers.clear();
    if (m.subject)
        headers += "Subject: " + *m.subject + "\r\n";
    if (m.senderName)
        headers += "From: \"" + *m.senderName + "\"\r\n";
    if (m.displayTo)
        headers += "To: " + *m.displayTo + "\r\n";
    if (m.displayCc)
        headers += "Cc: " + *m.displayCc + "\r\n";
    if (headers.empty())
        return kMimeNoText;
    headers += "\r\n";
    return kMimeOk;
}

int HtmlDeRtfComprimido(const std::string& compressed, std::u16string& html) {
    std::string rtf;
    int r = DescomprimirRtf(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size(),
                            rtf);
    if (r != kMimeOk)
        return r;
    if (rtf.empty() || !EsRtfConHtml(rtf.data(), rtf.size()))
        return kMimeNoText;
    uint32_t codePage = 0;
    // Must run before the extraction, which overwrites the RTF header that holds the code page.
    ObtenerPaginaCodigosRtf(rtf.c_str(), &codePage);
    // The length is taken before the extra zero is appended, so the terminator written by the
    // extraction has room inside the string.
    size_t length = rtf.size();
    rtf.push_back('\0');
    if (!ExtraerHtmlDeRtf(rtf.data(), &length))
        return kMimeNoText;
    rtf.resize(length - 1);
    // An RTF that names no code page, or names 0, is read in the system's ANSI code page.
    if (!Widen(rtf, codePage ? int(codePage) : int(GetACP()), html))
        return kMimeNoText;
    return kMimeOk;
}

int MAPIToMIME(const MensajeFuente* m, std::string* text) {
    if (!m || !text)
        return kMimeBadArgument;
    try {
        text->clear();
        std::string headers;
        if (m->transportHeaders && !m->transportHeaders->empty())
            headers = SinLineaMarcador(*m->transportHeaders);
        else if (CabecerasDesdePropiedades(*m, headers) != kMimeOk)
            return kMimeNoText;

        std::vector<Body> bodies;
        std::u16string wide;
        // The ANSI body is tried only when there is no wide one, and a failed conversion just
        // leaves the part out.
        if (m->bodyW)
            bodies.push_back({"text/plain", *m->bodyW});
        else if (m->bodyA && Widen(*m->bodyA, m->ansiCodePage, wide))
            bodies.push_back({"text/plain", wide});
        // A failed ANSI conversion falls through to the RTF, and an unusable RTF means no HTML
        // part; neither fails the message.
        if (m->htmlW)
            bodies.push_back({"text/html", *m->htmlW});
        else if (m->htmlA && Widen(*m->htmlA, m->ansiCodePage, wide))
            bodies.push_back({"text/html", wide});
        else if (m->rtfCompressed && HtmlDeRtfComprimido(*m->rtfCompressed, wide) == kMimeOk)
            bodies.push_back({"text/html", wide});

        intptr_t builder =
            mailbind::MBLDR_CreateMessage(W(headers.c_str()), intptr_t(headers.size() + 1));
        if (!builder)
            return kMimeUnexpected;
        int result = kMimeOk;
        // The type is passed without its terminator, the text with it and counted in UTF-16 units.
        for (const Body& b : bodies) {
            if (mailbind::MBLDR_SetConfigString(builder, 3, W(b.type),
                                                intptr_t(std::strlen(b.type))) != 0 ||
                mailbind::MBLDR_SetConfigString(builder, 4, W(b.text.c_str()),
                                                intptr_t(b.text.size() + 1)) != 0) {
                result = kMimeUnexpected;
                break;
            }
        }
        int length = 0;
        // A negative length is rejected here because the cast to size_t below would turn it into a
        // huge allocation.
        if (result == kMimeOk &&
            (mailbind::MBLDR_SetConfigString(builder, 5, 0, 0) != 0 ||
             mailbind::MBLDR_GetConfigInt(builder, 2, W(&length)) != 0 || length < 0))
            result = kMimeUnexpected;
        if (result == kMimeOk) {
            // The builder is told length while the string holds one byte more, so a zero follows
            // the text even when it fills the whole length.
            std::string built(size_t(length) + 1, '\0');
            if (mailbind::MBLDR_GetConfigString(builder, 1, W(built.data()), length) != 0)
                result = kMimeUnexpected;
            else
                text->assign(built.c_str(), strnlen(built.c_str(), size_t(length)));
        }
        // Failed builder calls only set result instead of returning, so the builder is closed
        // after them too.
        mailbind::MBLDR_CloseMessage(builder);
        return result;
    } catch (const std::bad_alloc&) {
        return kMimeNoMemory;
    } catch (...) {
        return kMimeUnexpected;
    }
}

} // namespace mailscan
