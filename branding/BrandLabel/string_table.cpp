// The white-label string table (see string_table.h).
#include "string_table.h"

#include "languages.h"

#include "platform/win32.h"

#include <libxml/parser.h>

#include <dlfcn.h>

#include <cstring>

namespace brandlabel {
namespace {

enum Level { kExact = 0, kFallback = 1, kAnyLanguage = 2, kUnused = 3 };

// The reader state of one lookup and the selection rules over its events.
struct Selection {
    std::string code;   // requested language code
    int fallback = -1;  // its fallback language index
    std::string number; // requested entry number, decimal
    std::string entry;
    int level = kUnused;
    bool company = false;
    bool in_entry = false;
    bool stop = false;

    void StartDocument() { level = kUnused; }
    void StartElement(const std::string& name, const std::string& value) {
        in_entry = false;
        if (name == "empresa") {
            level = kUnused;
            company = value != "x-b";
        } else if (name == "cadenas") {
            if (value == code)
                level = kExact;
            else if (value == "x-b")
                level = kAnyLanguage;
            else if (fallback >= 0 && RecognizeLanguage(value) == fallback)
                level = kFallback;
            else
                level = kUnused;
        } else if (name == "cadena") {
            if (level != kUnused && value == number) {
                in_entry = true;
                entry.clear();
            }
        }
    }
    void Text(const std::string& text) {
        if (in_entry)
            entry += text;
    }
    void EndElement() {
        if (company && in_entry && level == kExact && !entry.empty())
            stop = true;
    }
};

// The SAX side: turns libxml2's callbacks into the events above, with the text rules of the
// table (text only after a start tag with an attribute, up to the next tag, without leading
// white space).
struct Reader {
    Selection selection;
    xmlParserCtxtPtr parser = nullptr;
    int depth = 0;
    bool collecting = false;
    std::string text;

    void FlushText() {
        if (collecting && !text.empty())
            selection.Text(text);
        collecting = false;
        text.clear();
    }
    void Stop() {
        if (parser)
            xmlStopParser(parser);
    }
};

void OnStart(void* ctx, const xmlChar* name, const xmlChar** attributes) {
    auto* r = static_cast<Reader*>(ctx);
    r->FlushText();
    const bool has_attribute = attributes && attributes[0];
    const std::string value =
        has_attribute && attributes[1] ? reinterpret_cast<const char*>(attributes[1]) : "";
    if (r->depth++ == 0) {
        r->selection.StartDocument();
        return;
    }
    r->selection.StartElement(reinterpret_cast<const char*>(name), value);
    r->collecting = has_attribute;
}

void OnText(void* ctx, const xmlChar* chars, int length) {
    auto* r = static_cast<Reader*>(ctx);
    if (!r->collecting)
        return;
    for (int i = 0; i < length; ++i) {
        char c = char(chars[i]);
        if (r->text.empty() && std::strchr(" \t\n\v\f\r", c))
            continue;
        r->text += c;
    }
}

void OnEnd(void* ctx, const xmlChar*) {
    auto* r = static_cast<Reader*>(ctx);
    r->FlushText();
    if (--r->depth <= 0) {
        r->selection.level = kUnused; // the root's end tag ends the reading
        r->Stop();
        return;
    }
    r->selection.EndElement();
    if (r->selection.stop)
        r->Stop();
}

void Quiet(void*, const char*, ...) {}

} // namespace

namespace {

// libxml2 keeps state of its own (per process and per thread) that it frees only when the
// process ends. Loaded only for BrandLabel, it would go at each unload of BrandLabel and take
// that state with it unfreed; so once a document is read here, libxml2 stays in the process.
void KeepParserLibraryLoaded() {
    static const bool kept = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&xmlCreatePushParserCtxt), &info) && info.dli_fname)
            return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
        return false;
    }();
    (void)kept;
}

} // namespace

std::string SelectEntry(const char* document, size_t size, uint32_t id, unsigned language) {
    const char* code = LanguageCode(language);
    if (!code || !document)
        return {};
    size = strnlen(document, size);
    Reader reader;
    reader.selection.code = code;
    reader.selection.fallback = FallbackLanguage(language);
    reader.selection.number = std::to_string(id);
    KeepParserLibraryLoaded();
    xmlSAXHandler handler{};
    handler.startElement = OnStart;
    handler.endElement = OnEnd;
    handler.characters = OnText;
    handler.warning = Quiet;
    handler.error = Quiet;
    reader.parser = xmlCreatePushParserCtxt(&handler, &reader, nullptr, 0, nullptr);
    if (!reader.parser)
        return {};
    xmlCtxtUseOptions(reader.parser, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Whole document in one chunk (bounded by int), parsed until it ends, fails or is stopped.
    const int chunk = size > size_t(INT32_MAX) ? INT32_MAX : int(size);
    xmlParseChunk(reader.parser, document, chunk, 1);
    // The parser keeps declarations of an internal subset in a document of its own.
    if (reader.parser->myDoc) {
        xmlFreeDoc(reader.parser->myDoc);
        reader.parser->myDoc = nullptr;
    }
    xmlFreeParserCtxt(reader.parser);
    return reader.selection.entry;
}

std::string ToAnsi(const std::string& utf8) {
    if (utf8.empty())
        return {};
    int wide = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::u16string w(wide > 0 ? wide : 0, u'\0');
    if (wide > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), w.data(), wide);
    int n = w.empty() ? 0
                      : WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), nullptr, 0, nullptr,
                                            nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out.empty() ? utf8 : out;
}

} // namespace brandlabel
