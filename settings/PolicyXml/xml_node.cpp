// XmlNode: element navigation by case-insensitive name and text copies.
#include "xml_document.h"

#include <libxml/parser.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace policyxml {

namespace {

// Navigates the elements of a libxml2 tree and hands out copies of their text. Child and sibling
// lookups go through FirstMatch, which skips text and comments and compares names without case. An
// XmlNode borrows its tree pointer from the document but owns its text buffer, and nodes reached
// from it inherit its text mode.
bool NameMatches(xmlNodePtr n, const char* name) {
    return n->type == XML_ELEMENT_NODE &&
           (!name || strcasecmp(reinterpret_cast<const char*>(n->name), name) == 0);
}

xmlNodePtr FirstMatch(xmlNodePtr from, const char* name) {
    for (xmlNodePtr n = from; n; n = n->next)
        if (NameMatches(n, name))
            return n;
    return nullptr;
}

} // namespace

// The text is duplicated because each object frees its own buffer.
XmlNode::XmlNode(const XmlNode& other) : node_(other.node_), mode_(other.mode_) {
    if (other.text_)
        text_ = strdup(other.text_);
}

XmlNode& XmlNode::operator=(const XmlNode& other) {
    if (this != &other) {
        std::free(text_);
        text_ = other.text_ ? strdup(other.text_) : nullptr;
        node_ = other.node_;
        mode_ = other.mode_;
    }
    return *this;
}

XmlNode::~XmlNode() {
    std::free(text_);
}

// The returned pointer lasts until the next Text() or ToInt() call, an assignment to this node or
// its destruction.
const char* XmlNode::Text() {
    std::free(text_);
    text_ = nullptr;
    if (!node_)
        return nullptr;
    xmlChar* content = xmlNodeGetContent(node_);
    if (!content)
        return nullptr;
    const char* raw = reinterpret_cast<const char*>(content);
    text_ = mode_ == TextMode::AlwaysAnsi ? strdup(AnsiFromUtf8(raw).c_str()) : strdup(raw);
    xmlFree(content);
    return text_;
}

// Counts the bytes of the stored UTF-8, not of the converted text, so it can differ from the
// length of Text() in AlwaysAnsi mode.
size_t XmlNode::TextLength() const {
    if (!node_)
        return 0;
    xmlChar* content = xmlNodeGetContent(node_);
    const size_t n = content ? std::strlen(reinterpret_cast<const char*>(content)) : 0;
    xmlFree(content);
    return n;
}

int XmlNode::ToInt() {
    if (!node_)
        throw std::logic_error("XmlNode::ToInt without a node");
    const char* t = Text();
    // "12abc" gives 12 and "abc" gives 0.
    return t ? std::atoi(t) : 0;
}

XmlNode XmlNode::FirstChild(const char* name) const {
    return XmlNode(node_ ? FirstMatch(node_->children, name) : nullptr, mode_);
}

XmlNode XmlNode::NextSibling(const char* name) const {
    return XmlNode(node_ ? FirstMatch(node_->next, name) : nullptr, mode_);
}

int XmlNode::ChildCount(const char* name) const {
    int count = 0;
    for (xmlNodePtr n = node_ ? FirstMatch(node_->children, name) : nullptr; n;
         n = FirstMatch(n->next, name))
        ++count;
    return count;
}

XmlNode XmlNode::ChildAt(int index, const char* name) const {
    if (index < 0)
        return XmlNode(nullptr, mode_);
    xmlNodePtr n = node_ ? FirstMatch(node_->children, name) : nullptr;
    // Only matches use up the index: among children a, b, a, index 1 with name "a" is the third
    // child. Running past the last match gives a null node.
    for (; n && index > 0; --index)
        n = FirstMatch(n->next, name);
    return XmlNode(n, mode_);
}

} // namespace policyxml
