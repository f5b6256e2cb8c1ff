// XmlDocument: loading under the safe parser settings, path queries, saving.
#include "xml_document.h"

#include "xml_files.h"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace policyxml {

namespace {

// No network, no entity substitution, no DTD loading or default attributes, no XInclude, no
// lifted limits; messages stay in the parser context instead of standard error.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// A DOCTYPE stops the parser at once: none is legitimate in these documents, and entities
// declared in one would be expanded when a node's content is read.
void RefuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    // libxml2 passes the parser context itself as the handlers' user data, which is what makes
    // this cast valid.
    auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
    xmlStopParser(parser);
    // Clearing the flag marks the document as bad, so Parse rejects it even if the parser hands
    // back a tree.
    parser->wellFormed = 0;
}

void RefuseEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    RefuseDoctype(ctx, nullptr, nullptr, nullptr);
}

// Null without a document and also for one that has no root element yet, such as the blank one the
// constructor makes.
xmlNodePtr RootElement(xmlDocPtr doc) {
    return doc ? xmlDocGetRootElement(doc) : nullptr;
}

} // namespace

// Starts with a blank document and no path context, so Loaded() is false and path queries give
// nothing until a load succeeds.
XmlDocument::XmlDocument(TextMode mode) : mode_(mode) {
    xmlInitParser();
    doc_ = xmlNewDoc(BAD_CAST "1.0");
}

XmlDocument::~XmlDocument() {
    Close();
}

// Runs before every parse and on destruction; the nulls at the end make a repeated call harmless.
// XmlNode values hold plain pointers into this tree, so none may be used for its nodes afterwards.
void XmlDocument::Close() {
    if (context_)
        xmlXPathFreeContext(context_);
    if (doc_)
        xmlFreeDoc(doc_);
    context_ = nullptr;
    doc_ = nullptr;
}

// Drops the current document before checking the input, so a failed parse leaves the object
// without the old one. Input length may be 1 to kXmlMaxDocumentBytes, inclusive.
bool XmlDocument::Parse(const char* buffer, size_t length) {
    Close();
    error_.clear();
    if (!buffer || length == 0) {
        error_ = "empty document";
        return false;
    }
    if (length > kXmlMaxDocumentBytes) {
        error_ = "document over the size limit";
        return false;
    }
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    if (!parser) {
        error_ = "no memory for the parser";
        return false;
    }
    // The handlers fire during the read, so they have to be in place before xmlCtxtReadMemory
    // starts.
    parser->sax->internalSubset = RefuseDoctype;
    parser->sax->externalSubset = RefuseDoctype;
    parser->sax->entityDecl = RefuseEntityDecl;
    // The narrowing to int cannot overflow: the check above caps length at 4,194,304.
    xmlDocPtr doc = xmlCtxtReadMemory(parser, buffer, static_cast<int>(length), nullptr, nullptr,
                                      kParseOptions);
    const bool refused = doc && (doc->intSubset || doc->extSubset || !parser->wellFormed);
    if (!doc || refused) {
        // The error record belongs to the parser context, so its message is copied into error_
        // before the context is freed.
        const xmlError* err = xmlCtxtGetLastError(parser);
        error_ = (refused && (!err || err->code == 0)) ? "document with a DOCTYPE refused"
                 : err && err->message                 ? err->message
                                                       : "document does not parse";
        // libxml2 ends its messages with a line break; it is trimmed so the text fits on one trace
        // line.
        while (!error_.empty() && (error_.back() == '\n' || error_.back() == '\r'))
            error_.pop_back();
        if (doc)
            xmlFreeDoc(doc);
        xmlFreeParserCtxt(parser);
        return false;
    }
    xmlFreeParserCtxt(parser);
    doc_ = doc;
    context_ = xmlXPathNewContext(doc_);
    // Loaded() needs both pointers, so it stays false here although doc_ is already set.
    if (!context_) {
        error_ = "no path context";
        return false;
    }
    return true;
}

bool XmlDocument::LoadFile(const char* path) {
    std::vector<char> bytes;
    // Only CannotOpen keeps the current document; the other failures close it first. A null path
    // counts as CannotOpen.
    switch (ReadWholeFile(path, kXmlMaxDocumentBytes, bytes)) {
    case FileRead::CannotOpen:
        error_ = "file cannot be opened";
        return false;
    case FileRead::TooLarge:
        Close();
        error_ = "document over the size limit";
        return false;
    case FileRead::ReadFailed:
        Close();
        error_ = "file cannot be read";
        return false;
    case FileRead::Ok:
        break;
    }
    // A file of zero bytes reads as Ok and is then turned down by Parse as "empty document".
    return Parse(bytes.data(), bytes.size());
}

bool XmlDocument::LoadFromMemory(const char* buffer, size_t length) {
    return Parse(buffer, length);
}

bool XmlDocument::LoadFromNode(const XmlNode& node) {
    if (node.IsNull())
        return false;
    xmlBufferPtr buf = xmlBufferCreate();
    if (!buf)
        return false;
    // The node is turned into text before Parse closes the current document, so it may come from
    // this very document. Format 0 adds no indentation to the copy.
    bool ok = xmlNodeDump(buf, node.Raw()->doc, node.Raw(), 0, 0) >= 0;
    if (ok)
        ok = Parse(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                   static_cast<size_t>(xmlBufferLength(buf)));
    xmlBufferFree(buf);
    return ok;
}

xmlXPathObjectPtr XmlDocument::Evaluate(const char* path) {
    xmlNodePtr root = RootElement(doc_);
    if (!context_ || !root || !path)
        return nullptr;
    // Set on each call because SelectNode shares context_ and leaves its own starting node there.
    context_->node = root;
    return xmlXPathEvalExpression(BAD_CAST path, context_);
}

bool XmlDocument::Exists(const char* path) {
    xmlXPathObjectPtr r = Evaluate(path);
    // Only a non-empty node set counts. An expression such as "count(a) > 0" yields a boolean, so
    // the answer is false whatever its value.
    const bool found = r && r->type == XPATH_NODESET && r->nodesetval && r->nodesetval->nodeNr > 0;
    xmlXPathFreeObject(r);
    return found;
}

// *index is the caller's cursor, started at 0 and moved on by one for each text returned. For a
// set of three nodes, calls at 0, 1 and 2 give texts and the call at 3 returns false. Boolean and
// number results return true every time without moving it, so a loop over them must stop by type.
bool XmlDocument::NextText(xmlXPathObjectPtr result, int* type, char** text, int* index,
                           int* boolean, double* number) {
    // Cleared before any return, so the caller never sees a stale pointer from the previous round.
    if (text)
        *text = nullptr;
    if (!result)
        return false;
    if (type)
        *type = result->type;
    if (result->type == XPATH_BOOLEAN) {
        if (boolean)
            *boolean = result->boolval;
        return true;
    }
    if (result->type == XPATH_NUMBER) {
        if (number)
            *number = result->floatval;
        return true;
    }
    // String results end here too: *type is filled in, but no text is given.
    if (result->type != XPATH_NODESET || !result->nodesetval || !index || !text)
        return false;
    xmlNodeSetPtr set = result->nodesetval;
    if (*index < 0 || *index >= set->nodeNr || !set->nodeTab[*index])
        return false;
    xmlChar* content = xmlNodeGetContent(set->nodeTab[*index]);
    if (!content)
        return false;
    const char* raw = reinterpret_cast<const char*>(content);
    bool high = false;
    // One byte of 0x80 or above is enough to need conversion; plain ASCII is copied as it is.
    // mode_ plays no part here.
    for (const char* p = raw; *p && !high; ++p)
        high = static_cast<unsigned char>(*p) >= 0x80;
    std::string out = high ? AnsiFromUtf8(raw) : std::string(raw);
    xmlFree(content);
    *text = static_cast<char*>(std::malloc(out.size() + 1));
    if (!*text)
        return false;
    std::memcpy(*text, out.c_str(), out.size() + 1);
    // Advanced only after the copy exists, so a failed allocation leaves the cursor on the same
    // node.
    ++*index;
    return true;
}

XmlNode XmlDocument::SelectNode(const char* path, const XmlNode* contextNode) {
    // A null XmlNode is treated like no context at all. Passing on the empty result of an earlier
    // lookup therefore searches from the root element instead of finding nothing.
    xmlNodePtr ctx = contextNode && !contextNode->IsNull() ? contextNode->Raw() : RootElement(doc_);
    if (!context_ || !ctx || !path)
        return XmlNode(nullptr, mode_);
    context_->node = ctx;
    xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST path, context_);
    xmlNodePtr found = nullptr;
    if (r && r->type == XPATH_NODESET && r->nodesetval && r->nodesetval->nodeNr > 0)
        found = r->nodesetval->nodeTab[0];
    // This frees the result's list, not the document's nodes, so found stays usable.
    xmlXPathFreeObject(r);
    return XmlNode(found, mode_);
}

XmlNode XmlDocument::Root() const {
    return XmlNode(RootElement(doc_), mode_);
}

bool XmlDocument::RemoveChildren(const char* path) {
    return RemoveChildren(SelectNode(path));
}

bool XmlDocument::RemoveChildren(const XmlNode& node) {
    // Only nodes of this document are accepted, so a call cannot change a tree that another
    // XmlDocument owns.
    if (node.IsNull() || !doc_ || node.Raw()->doc != doc_)
        return false;
    xmlNodePtr child = node.Raw()->children;
    while (child) {
        // Read before the child goes, because unlinking and freeing it destroys its sibling link.
        xmlNodePtr next = child->next;
        // Text and comments between the elements stay in place.
        if (child->type == XML_ELEMENT_NODE) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        }
        child = next;
    }
    // Having no child elements to remove is also a success.
    return true;
}

bool XmlDocument::SaveFile(const char* path) {
    error_.clear();
    if (!doc_ || !path) {
        error_ = "nothing to save";
        return false;
    }
    xmlChar* text = nullptr;
    int size = 0;
    // libxml2 allocates text, so it is released with xmlFree, and only after ReplaceFile has used
    // it.
    xmlDocDumpMemory(doc_, &text, &size);
    if (!text) {
        error_ = "document cannot be written";
        return false;
    }
    const bool ok =
        ReplaceFile(path, reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    xmlFree(text);
    if (!ok)
        error_ = "file cannot be replaced";
    return ok;
}

} // namespace policyxml
