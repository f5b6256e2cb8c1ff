// Building the current parsed object; an object is known by the generation of its parse, never
// by an address, so a stale handle never matches a later object.
#include "parser_state.h"

namespace policyparse {

ParserState& State() {
    static ParserState state;
    return state;
}

bool ParseLoaded(ParserState& s, int kind, const char* saveTo) {
    policyxml::XmlNode start = StartElement(*s.document, kind);
    if (start.IsNull())
        return false;
    ParsedObject parsed;
    parsed.kind = kind;
    bool ok = false;
    if (kind == kEventsKind) {
        Events e;
        ok = ReadEvents(start, e);
        parsed.record = std::move(e);
    } else if (kind == kProductsKind) {
        ProductsConfig c;
        ok = ReadProductsConfig(start, c);
        parsed.record = std::move(c);
    } else {
        Exclusions x;
        ok = ReadExclusions(start, x);
        parsed.record = std::move(x);
    }
    if (!ok)
        return false;
    parsed.generation = ++s.lastGeneration;
    s.current = std::move(parsed);
    if (kind == kEventsKind && saveTo) {
        // The events are read once: the lists are emptied in the file. The parse stands even
        // when the file cannot be replaced.
        s.document->RemoveChildren(start.FirstChild("MorvikEvidences"));
        s.document->RemoveChildren(start.FirstChild("GroupsInfo"));
        s.document->SaveFile(saveTo);
    }
    return true;
}

const ParsedObject* Current(ParserState& s, const void* handle) {
    if (!handle || s.current.generation == 0 ||
        reinterpret_cast<uintptr_t>(handle) != s.current.generation)
        return nullptr;
    return &s.current;
}

} // namespace policyparse
