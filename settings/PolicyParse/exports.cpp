// Exports of PolicyParse.dll. Every export catches everything and answers null or E_FAIL.
#include "PolicyParse.h"
#include "parser_state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace policyparse;

namespace {

// Turns a policy data file or a memory buffer into one process-wide parsed object and hands its
// record out as flat C structures. Parse empties the shared state, loads and builds the new
// object, and returns its generation as the handle. The getters take the same lock, match the
// handle through Current and copy values out, so callers hold no pointers into the state. The date
// exports work on a document of their own and leave the state alone. Arrays from the getters go
// back through one of the two release exports.
void Reset(ParserState& s) {
    s.current = ParsedObject{};
    s.document.reset();
}

// Copies at most width bytes of text into a zero-filled field.
void CopyField(char* field, size_t width, const std::string& text) {
    // No terminator is written. A shorter text ends at the zeroes already in the field, while one
    // of width bytes or more fills it to the last byte, so a reader has to bound its search by
    // width.
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Copies text cut to width - 1 characters and terminated.
void CopyText(char* field, size_t width, const std::string& text) {
    // The width must be at least 1, since 0 would wrap to a huge limit. With a width of 100, a
    // text of 150 characters gives n = 99 and the terminator lands in field[99].
    const size_t n = std::min(width - 1, text.size());
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The output is cleared before anything can fail, so an empty list and a failed allocation both
// leave null and zero; only the return value tells them apart.
template <typename T> bool NewArray(size_t count, PolicyParseItemArray* out) {
    out->items = nullptr;
    out->count = 0;
    if (count == 0)
        return true;
    // The zeroed memory is what CopyField relies on for the end of short texts. It has to come
    // from the C allocator because PolicyParse_DeleteObject gives it back with free.
    out->items = std::calloc(count, sizeof(T));
    if (!out->items)
        return false;
    out->count = static_cast<uint32_t>(count);
    return true;
}

// The comparison is exact and case-sensitive; any other text, "local" included, gives 2.
uint32_t SourceCode(const std::string& s) {
    if (s == "FACTORY")
        return 0;
    if (s == "LOCAL")
        return 3;
    if (s == "EXPANSION")
        return 1;
    return 2;
}

// Unknown or differently cased actions give 0 and are not treated as errors.
uint32_t GroupActionCode(const std::string& s) {
    if (s == "BLOCKED")
        return 1;
    if (s == "KILLED")
        return 2;
    return 0;
}

POLICYPARSE_OBJECT Parse(int kind, const char* path, const void* buffer, DWORD length) {
    // The kind is checked before the state is touched, so an unknown kind leaves the current
    // object and its handle usable.
    if (kind < kEventsKind || kind > kExclusionsKind)
        return nullptr;
    ParserState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // From here on the previous handle no longer matches, even if the load below fails. The
    // generation counter is not reset, so the old number is not handed out again.
    Reset(s);
    s.document = std::make_unique<policyxml::XmlDocument>(policyxml::TextMode::AlwaysAnsi);
    const bool loaded = path ? s.document->LoadFile(path)
                             : s.document->LoadFromMemory(static_cast<const char*>(buffer), length);
    // The path also serves as the file to save to. It is null for a buffer, so only events that
    // came from a file are emptied there.
    if (!loaded || !ParseLoaded(s, kind, path))
        return nullptr;
    // The handle is a number dressed as a pointer and must not be dereferenced. The first
    // successful parse gives 1, so a valid handle differs from null.
    return reinterpret_cast<POLICYPARSE_OBJECT>(s.current.generation);
}

// Needs no lock because the document is local. Exclusions are refused: only the other two kinds
// are read for a date.
HRESULT FileDate(int kind, const char* path, const void* buffer, DWORD length, SYSTEMTIME* date) {
    if (!date || (kind != kEventsKind && kind != kProductsKind))
        return E_FAIL;
    policyxml::XmlDocument doc(policyxml::TextMode::AlwaysAnsi);
    const bool loaded =
        path ? doc.LoadFile(path) : doc.LoadFromMemory(static_cast<const char*>(buffer), length);
    if (!loaded)
        return E_FAIL;
    policyxml::XmlNode start = StartElement(doc, kind);
    // The date is read into a local first, so the caller's structure stays unchanged on failure.
    SYSTEMTIME st{};
    if (start.IsNull() || !ReadDate(start, st))
        return E_FAIL;
    *date = st;
    return S_OK;
}

} // namespace

extern "C" {

POLICYPARSE_OBJECT PolicyParse_ParseFile(int kind, const char* path) {
    try {
        // A null path has to stop here: Parse would take it as a request to read the buffer.
        return path ? Parse(kind, path, nullptr, 0) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

POLICYPARSE_OBJECT PolicyParse_ParseMappedFile(int kind, const void* buffer, DWORD length) {
    try {
        // Refused before Parse resets the state, so a call without data does not cost the caller
        // the current object.
        return buffer && length ? Parse(kind, nullptr, buffer, length) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

HRESULT PolicyParse_GetFileDate(int kind, const char* path, SYSTEMTIME* date) {
    try {
        return path ? FileDate(kind, path, nullptr, 0, date) : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT PolicyParse_GetMappedFileDate(int kind, const void* buffer, DWORD length,
                                      SYSTEMTIME* date) {
    try {
        return buffer && length ? FileDate(kind, nullptr, buffer, length, date) : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT PolicyParse_GetExclusionList(POLICYPARSE_OBJECT object, int selector,
                                     PolicyParseItemArray* out) {
    try {
        if (!out)
            return E_FAIL;
        ParserState& s = State();
        // Held until the copying is done, because p points into the shared state and a parse on
        // another thread would replace the record.
        std::lock_guard<std::mutex> guard(s.lock);
        const ParsedObject* p = Current(s, object);
        if (!p)
            return E_FAIL;
        const Exclusions* x = nullptr;
        // Selectors run 3 to 5 for a products configuration and 6 to 8 for an exclusions document.
        // For events x stays null and the call fails.
        int first = 0;
        if (p->kind == kProductsKind) {
            x = &std::get<ProductsConfig>(p->record).exclusions;
            first = 3;
        } else if (p->kind == kExclusionsKind) {
            x = &std::get<Exclusions>(p->record);
            first = 6;
        }
        if (!x || selector < first || selector > first + 2)
            return E_FAIL;
        // The distance from first picks the list: selector 7 on an exclusions document is first +
        // 1, so the MD5 list.
        const std::vector<std::string>& list = selector == first       ? x->crc
                                               : selector == first + 1 ? x->md5
                                                                       : x->malware;
        if (!NewArray<PolicyParseExclusionEntry>(list.size(), out))
            return E_FAIL;
        auto* entries = static_cast<PolicyParseExclusionEntry*>(out->items);
        for (size_t i = 0; i < list.size(); ++i)
            CopyText(entries[i].text, sizeof entries[i].text, list[i]);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT PolicyParse_GetObject(POLICYPARSE_OBJECT object, int type, PolicyParseItemArray* out) {
    try {
        if (!out || (type != 1 && type != 2))
            return E_FAIL;
        ParserState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        const ParsedObject* p = Current(s, object);
        if (!p || p->kind != kEventsKind)
            return E_FAIL;
        const Events& e = std::get<Events>(p->record);
        if (type == 1) {
            if (!NewArray<PolicyParseDataFileObject>(e.evidences.size(), out))
                return E_FAIL;
            auto* objects = static_cast<PolicyParseDataFileObject*>(out->items);
            for (size_t i = 0; i < e.evidences.size(); ++i) {
                const Evidence& ev = e.evidences[i];
                PolicyParseDataFileObject& o = objects[i];
                o.kind = 9;
                o.crc = ev.crc;
                o.action = ev.blocked ? 1 : 2;
                // Records beyond the fixed capacity are dropped without an error; count tells how
                // many entries are filled.
                const size_t n = std::min<size_t>(ev.records.size(), kPolicyParseMaxEvidences);
                o.count = static_cast<uint32_t>(n);
                for (size_t r = 0; r < n; ++r) {
                    CopyField(o.u.entries[r].evidence, 25, ev.records[r].first);
                    CopyField(o.u.entries[r].value, 25, ev.records[r].second);
                }
            }
        } else {
            if (!NewArray<PolicyParseDataFileObject>(e.groups.size(), out))
                return E_FAIL;
            auto* objects = static_cast<PolicyParseDataFileObject*>(out->items);
            for (size_t i = 0; i < e.groups.size(); ++i) {
                const GroupInfo& g = e.groups[i];
                PolicyParseDataFileObject& o = objects[i];
                o.kind = 7;
                o.crc = 1;
                CopyField(o.group, sizeof o.group, g.group);
                o.action = 1;
                // For a group, count carries the CRC of the group and crc is the constant 1, so
                // count must not be used as a number of entries here.
                o.count = g.crc;
                CopyField(o.u.groupInfo.fileName, sizeof o.u.groupInfo.fileName, g.fileName);
                o.u.groupInfo.source = SourceCode(g.source);
                o.u.groupInfo.action = GroupActionCode(g.action);
            }
        }
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT PolicyParse_GetLocalConfiguration(POLICYPARSE_OBJECT object, const char* name,
                                          PolicyParseProductConfig* out) {
    try {
        if (!out || !name)
            return E_FAIL;
        ParserState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        const ParsedObject* p = Current(s, object);
        if (!p || p->kind != kProductsKind)
            return E_FAIL;
        const ProductsConfig& pc = std::get<ProductsConfig>(p->record);
        for (const ProductConfig& c : pc.configs) {
            // The name must match exactly, and the first match wins when a name occurs twice.
            if (c.avName != name)
                continue;
            // Fields are set one at a time, so reserved bytes in the caller's structure keep their
            // content. The size limit and the SOS texts come from the common part and are the same
            // for each product.
            out->active = c.active;
            CopyText(out->alternativePath, sizeof out->alternativePath, c.alternativePath);
            out->isDistributed = c.isDistributed;
            out->maxFileSize = pc.maxFileSize;
            CopyText(out->sosServer, sizeof out->sosServer, pc.sosServer);
            CopyText(out->sosUrl, sizeof out->sosUrl, pc.sosUrl);
            CopyText(out->userQimra, sizeof out->userQimra, pc.userQimra);
            out->size = c.size;
            out->percentSizeWarning = c.percentSizeWarning;
            out->launchWarning = c.launchWarning;
            out->expiration = c.expiration;
            return S_OK;
        }
        return E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT PolicyParse_DeleteObject(PolicyParseItemArray* array) {
    try {
        if (array) {
            if (array->items && array->count)
                std::free(array->items);
            // Clearing both members makes a second release of the same array find nothing to free.
            array->items = nullptr;
            array->count = 0;
        }
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT PolicyParse_ReleaseExclusionList(PolicyParseItemArray* array) {
    return PolicyParse_DeleteObject(array);
}

// Ends the life of the current handle. Arrays already handed out are separate copies and still
// have to be released.
HRESULT PolicyParse_Finalize() {
    try {
        ParserState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        Reset(s);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

} // extern "C"
