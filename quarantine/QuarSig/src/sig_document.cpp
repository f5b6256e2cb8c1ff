// Writing operations over the document wrapper, and the exclusions edit.
#include "sig_document.h"

#include "quarsig/quarsig.h"

#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace quarsig {

using policyxml::XmlDocument;
using policyxml::XmlNode;

// Turns a zero-terminated string into UTF-8, the form in which libxml2 keeps its text. A null
// input succeeds with an empty result. Once a handler is found, each way out closes it.
bool ConvertInput(const char* in, const char* encoding, std::string& utf8) {
    utf8.clear();
    if (!in)
        return true;
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding);
    if (!handler) {
        std::printf("ConvertInput: no encoding handler found for '%s'\n", encoding ? encoding : "");
        return false;
    }
    const size_t length = std::strlen(in);
    // Each input byte of a single-byte encoding needs at most two bytes of UTF-8; other
    // encodings are given four.
    if (length > INT_MAX / 4) {
        std::printf("ConvertInput: no mem\n");
        xmlCharEncCloseFunc(handler);
        return false;
    }
    // The limit above keeps this sum within an int: at most 536870911 * 4 + 1 = 2147483645. The
    // extra byte also keeps the buffer from being empty for an empty input.
    int inLength = static_cast<int>(length);
    int outLength = inLength * 4 + 1;
    std::string out(static_cast<size_t>(outLength), '\0');
    bool ok = false;
    // Handlers that libxml2 backs with iconv have no input function and end in the failure branch.
    if (handler->input) {
        const int rc = handler->input(reinterpret_cast<unsigned char*>(out.data()), &outLength,
                                      reinterpret_cast<const unsigned char*>(in), &inLength);
        // The call changes both lengths: inLength becomes the bytes consumed and outLength the
        // bytes produced. Fewer consumed than given means that part of the text was left out, so
        // it counts as a failure.
        if (rc < 0 || inLength != static_cast<int>(length)) {
            if (rc < 0)
                std::printf("ConvertInput: conversion wasn't successful.\n");
            else
                std::printf("ConvertInput: conversion wasn't successful. converted: %i octets.\n",
                            inLength);
        } else {
            out.resize(static_cast<size_t>(outLength));
            utf8 = std::move(out);
            ok = true;
        }
    } else {
        std::printf("ConvertInput: conversion wasn't successful.\n");
    }
    xmlCharEncCloseFunc(handler);
    return ok;
}

// Builds the element completely before linking it to the parent, so a failure leaves the parent's
// children as they were. Until xmlAddChild succeeds the new nodes belong to this function and are
// freed here; afterwards the document owns them.
bool AppendChild(const XmlNode& parent, const char* name, const char* text, XmlNode* added,
                 const char* encoding) {
    if (parent.IsNull() || !name)
        return false;
    std::string content;
    if (text && !ConvertInput(text, encoding, content))
        return false;
    // No content is passed because xmlNewDocNode would read entity references in it. The separate
    // text node below takes the characters literally, and an '&' is escaped when the document is
    // written.
    xmlNodePtr element = xmlNewDocNode(parent.Raw()->doc, nullptr, BAD_CAST name, nullptr);
    if (!element)
        return false;
    if (text && !content.empty()) {
        xmlNodePtr t = xmlNewDocTextLen(parent.Raw()->doc, BAD_CAST content.data(),
                                        static_cast<int>(content.size()));
        if (!t || !xmlAddChild(element, t)) {
            xmlFreeNode(t);
            xmlFreeNode(element);
            return false;
        }
    }
    if (!xmlAddChild(parent.Raw(), element)) {
        xmlFreeNode(element);
        return false;
    }
    if (added)
        *added = XmlNode(element);
    return true;
}

bool SetText(const XmlNode& element, const char* text, const char* encoding) {
    if (element.IsNull() || !text)
        return false;
    std::string content;
    if (!ConvertInput(text, encoding, content))
        return false;
    // The first text child is overwritten in place, and being a text node it takes the content
    // literally. An element without one, such as an empty DateFile, gets a new text node below.
    for (xmlNodePtr c = element.Raw()->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE) {
            xmlNodeSetContentLen(c, BAD_CAST content.data(), static_cast<int>(content.size()));
            return true;
        }
    xmlNodePtr t = xmlNewDocTextLen(element.Raw()->doc, BAD_CAST content.data(),
                                    static_cast<int>(content.size()));
    if (!t || !xmlAddChild(element.Raw(), t)) {
        xmlFreeNode(t);
        return false;
    }
    return true;
}

bool Serialise(const XmlDocument& doc, std::string& out) {
    out.clear();
    XmlNode root = doc.Root();
    if (root.IsNull())
        return false;
    xmlChar* text = nullptr;
    int size = 0;
    // libxml2 allocates the buffer, so it must go back through xmlFree on both paths. The size
    // leaves out the terminating zero.
    xmlDocDumpMemory(root.Raw()->doc, &text, &size);
    if (!text || size <= 0) {
        xmlFree(text);
        return false;
    }
    out.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    xmlFree(text);
    return true;
}

// Must accept the same kinds as EntryElement and ParserListKind; the three are matched by kind.
const char* ListElement(int kind) {
    switch (kind) {
    case QUARSIG_LIST_CRC:
        return "MorvikExclusionList";
    case QUARSIG_LIST_MD5:
        return "ZephynExclusionList";
    case QUARSIG_LIST_MALWARE:
        return "AVExclusionList";
    default:
        return nullptr;
    }
}

const char* EntryElement(int kind) {
    switch (kind) {
    case QUARSIG_LIST_CRC:
        return "ElementCRC";
    case QUARSIG_LIST_MD5:
        return "ElementMD5";
    case QUARSIG_LIST_MALWARE:
        return "MalwareName";
    default:
        return nullptr;
    }
}

// Parses the text into its own document, appends one Exclusion per entry, sets the new date and
// writes the whole document to out. The edits touch only this document, so giving up halfway loses
// nothing, and out has content only on success.
uint32_t AddExclusionsToText(const std::string& text, int kind,
                             const std::vector<std::string>& entries, const char* date,
                             std::string& out) {
    out.clear();
    const char* listName = ListElement(kind);
    const char* entryName = EntryElement(kind);
    if (!listName || !entryName || !date)
        return QUARSIG_ERROR_DOCUMENT;
    XmlDocument doc;
    if (!doc.LoadFromMemory(text.data(), text.size()))
        return QUARSIG_ERROR_DOCUMENT;
    XmlNode config = doc.Root().FirstChild("QuarantineProductsConfig");
    XmlNode dateFile = config.FirstChild("DateFile");
    // The steps are tested together below, so FirstChild has to cope with a null node. A missing
    // list is an error; it is not created here.
    XmlNode list = config.FirstChild("Common").FirstChild("ExclusionsList").FirstChild(listName);
    if (config.IsNull() || dateFile.IsNull() || list.IsNull())
        return QUARSIG_ERROR_DOCUMENT;
    for (const std::string& entry : entries) {
        XmlNode exclusion;
        // For an MD5 entry this adds an Exclusion holding an ElementMD5 with the entry's text. The
        // outer element is linked first, because the inner call needs it as its parent.
        if (!AppendChild(list, "Exclusion", nullptr, &exclusion) ||
            !AppendChild(exclusion, entryName, entry.c_str()))
            return QUARSIG_ERROR_DOCUMENT;
    }
    if (!SetText(dateFile, date) || !Serialise(doc, out)) {
        out.clear();
        return QUARSIG_ERROR_DOCUMENT;
    }
    return 0;
}

} // namespace quarsig
