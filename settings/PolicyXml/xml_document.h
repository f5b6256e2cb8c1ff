// XML documents from outside the product (policies, quarantine data files), read over libxml2
// with every network, entity and DTD feature off: a document with a DOCTYPE is refused while
// parsing, a file above kXmlMaxDocumentBytes is refused before it, libxml2's depth and text
// limits stay in force, and parse errors are kept for the caller's trace (never standard
// error). Texts are handed out in the ANSI code page of the machine root.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstddef>
#include <string>

namespace policyxml {

// Largest document read, from a file or from memory.
inline constexpr size_t kXmlMaxDocumentBytes = 4u << 20;

// How node texts are handed out: the policy module converts only texts with non-ASCII bytes
// through NextText and copies node texts unchanged; the data-file parser converts every node
// text.
enum class TextMode { Stored, AlwaysAnsi };

class XmlNode {
public:
    XmlNode() = default;
    explicit XmlNode(xmlNodePtr node, TextMode mode = TextMode::Stored)
        : node_(node), mode_(mode) {}
    XmlNode(const XmlNode& other);
    XmlNode& operator=(const XmlNode& other);
    virtual ~XmlNode();

    bool IsNull() const { return node_ == nullptr; }
    xmlNodePtr Raw() const { return node_; }
    // Copy of the content owned by this node (replaced on each call); null without a node.
    const char* Text();
    size_t TextLength() const;
    // Decimal value of the leading number of the text, 0 when none; throws without a node.
    int ToInt();
    // Child and sibling elements whose name equals name without regard to case (any element
    // for a null name); a null node when there is none.
    XmlNode FirstChild(const char* name) const;
    XmlNode NextSibling(const char* name) const;
    int ChildCount(const char* name) const;
    XmlNode ChildAt(int index, const char* name) const;
    bool HasChildren() const { return ChildCount(nullptr) != 0; }

private:
    xmlNodePtr node_ = nullptr;
    TextMode mode_ = TextMode::Stored;
    char* text_ = nullptr;
};

class XmlDocument {
public:
    explicit XmlDocument(TextMode mode = TextMode::Stored);
    virtual ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // False, keeping the current document, when the file cannot be opened for reading;
    // otherwise the current document is dropped and the file parsed.
    bool LoadFile(const char* path);
    bool LoadFromMemory(const char* buffer, size_t length);
    // This document becomes a copy of the node (serialised and parsed again).
    bool LoadFromNode(const XmlNode& node);
    void Close();
    bool Loaded() const { return doc_ != nullptr && context_ != nullptr; }

    // XPath with the root element as context node; the caller frees the result
    // (xmlXPathFreeObject). Null without a document or for an expression that fails.
    xmlXPathObjectPtr Evaluate(const char* path);
    bool Exists(const char* path);
    // Walks a result: node sets give a new copy (free with std::free) of the node's content,
    // booleans and numbers their value and no text. False once the nodes are exhausted or a
    // node has no content.
    bool NextText(xmlXPathObjectPtr result, int* type, char** text, int* index,
                  int* boolean = nullptr, double* number = nullptr);
    // First node of the path, evaluated from the context node (root element when null).
    XmlNode SelectNode(const char* path, const XmlNode* context = nullptr);
    XmlNode Root() const;
    // Unlinks and frees every child element of the path's first node; false without one.
    bool RemoveChildren(const char* path);
    bool RemoveChildren(const XmlNode& node);
    // Writes the document through a temporary file renamed over the target, which keeps the
    // target's access list.
    bool SaveFile(const char* path);

    // What the last failed load or save said, for the caller's trace.
    const std::string& LastError() const { return error_; }
    TextMode Mode() const { return mode_; }

private:
    bool Parse(const char* buffer, size_t length);

    TextMode mode_;
    xmlDocPtr doc_ = nullptr;
    xmlXPathContextPtr context_ = nullptr;
    std::string error_;
};

// UTF-8 to the ANSI code page through UTF-16. With a null buffer and length 0 *needed gets the
// size with the terminator; true when something was converted.
bool Utf8ToAnsi(const char* text, char* buffer, int length, int* needed);
// The text in the ANSI code page, or the text unchanged when it is not valid UTF-8.
std::string AnsiFromUtf8(const char* text);

} // namespace policyxml
