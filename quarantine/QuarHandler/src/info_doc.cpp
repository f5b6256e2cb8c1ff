/*
 * Keeps an element's QEINFO data as a libxml2 tree and maps numeric field codes onto places in it.
 * A number becomes a Path through element_path or sample_path, walk follows it from the root or a
 * File node, and set_text or text_of writes or reads the node reached. The InfoDoc owns the tree,
 * so node pointers handed out are valid only while it lives and the node has not been removed.
 * create, parse and copy are the ways to obtain one, and each returns null on failure.
 */
#include "info_doc.h"

#include <libxml/parser.h>

#include <cstring>

namespace quarhandler {

namespace {

const xmlChar* X(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}

// A path of element names; `counted` is the segment the occurrence selects.
struct Path {
    std::vector<const char*> names;
    size_t counted;
};

// The occurrence applies to the final name, so number 14 with occurrence 2 means the second To in
// the first Mail. The list must not be empty, and its size is taken before the move empties it.
Path last(std::vector<const char*> names) {
    size_t n = names.size() - 1;
    return Path{std::move(names), n};
}
// The occurrence applies to the second name: number 33 with occurrence 2 reads the Type of the
// second Registry inside the first RelatedRegs. This suits records that repeat as a whole rather
// than field by field.
Path middle(std::vector<const char*> names) {
    return Path{std::move(names), 1};
}

// Paths here start at the QEInfo root. An unknown number returns false and leaves out untouched,
// so callers must not walk it then.
bool element_path(int number, Path& out) {
    switch (number) {
    case 1:
        out = last({"ID"});
        return true;
    case 2:
        out = last({"Product", "Ref"});
        return true;
    case 3:
        out = last({"Product", "Version"});
        return true;
    case 4:
        out = last({"Product", "LicenceID"});
        return true;
    case 5:
        out = last({"Product", "Resident"});
        return true;
    case 6:
        out = last({"Sig", "Kltsig", "Date"});
        return true;
    case 7:
        out = last({"Sig", "Kltexp", "Date"});
        return true;
    case 8:
        out = last({"Sig", "Vtsig", "Date"});
        return true;
    case 9:
        out = last({"OS", "Name"});
        return true;
    case 10:
        out = last({"OS", "Version"});
        return true;
    case 11:
        out = last({"OS", "Spack"});
        return true;
    case 12:
        out = last({"Exchange", "Server"});
        return true;
    case 13:
        out = last({"Mail", "From"});
        return true;
    case 14:
        out = last({"Mail", "To"});
        return true;
    case 15:
        out = last({"Mail", "Subject"});
        return true;
    case 16:
        out = last({"Mail", "CC"});
        return true;
    case 17:
        out = last({"Mail", "CCO"});
        return true;
    case 18:
        out = last({"Mail", "Date"});
        return true;
    case 19:
        out = last({"Mail", "ContentType"});
        return true;
    case 20:
        out = last({"Web", "IP"});
        return true;
    case 21:
        out = last({"Web", "Server"});
        return true;
    case 22:
        out = last({"Web", "Url"});
        return true;
    case 23:
        out = last({"MAPI", "LocationType"});
        return true;
    case 24:
        out = last({"MAPI", "Mailbox", "DisplayName"});
        return true;
    case 25:
        out = last({"MAPI", "Mailbox", "EntryID"});
        return true;
    case 26:
        out = last({"MAPI", "Folder", "DisplayName"});
        return true;
    case 27:
        out = last({"MAPI", "Folder", "EntryID"});
        return true;
    case 28:
        out = last({"MAPI", "Profile"});
        return true;
    case 29:
        out = last({"Notes", "Server"});
        return true;
    case 30:
        out = last({"Notes", "Database"});
        return true;
    case 31:
        out = last({"Notes", "Document"});
        return true;
    case 32:
        out = last({"Notes", "Type"});
        return true;
    case 33:
        out = middle({"RelatedRegs", "Registry", "Type"});
        return true;
    case 34:
        out = middle({"RelatedRegs", "Registry", "Content"});
        return true;
    case 35:
        out = middle({"RelatedRegs", "Registry", "Path"});
        return true;
    case 36:
        out = middle({"RelatedRegs", "Registry", "SecDesc"});
        return true;
    case 37:
        out = middle({"RelatedRegs", "Registry", "Value"});
        return true;
    case 38:
        out = middle({"RelatedDirs", "Directory", "Path"});
        return true;
    case 39:
        out = middle({"RelatedDirs", "Directory", "SecDesc"});
        return true;
    case 40:
        out = middle({"RelatedDirs", "Directory", "Error"});
        return true;
    case 41:
        out = middle({"RelatedRegs", "Registry", "Error"});
        return true;
    case 42:
        out = last({"QEVersion"});
        return true;
    case 43:
        out = last({"QER"});
        return true;
    case 44:
        out = last({"MUID"});
        return true;
    case 45:
        out = last({"Product", "Type"});
        return true;
    case 46:
        out = last({"AUID"});
        return true;
    case 47:
        out = last({"Repetition"});
        return true;
    case 48: // the manager's own copy of the element's detection record (hexadecimal)
        out = last({"ElementInfo"});
        return true;
    default:
        return false;
    }
}

// Paths here start at a File element, so the same number means something else than in
// element_path: 2 is Type here and Product/Ref there. Number 8 has no path and is refused like any
// unknown number.
bool sample_path(int number, Path& out) {
    switch (number) {
    case 1:
        out = last({"ID"});
        return true;
    case 2:
        out = last({"Type"});
        return true;
    case 3:
        out = last({"Name"});
        return true;
    case 4:
        out = last({"Detection", "Engine"});
        return true;
    case 5:
        out = last({"Detection", "Version"});
        return true;
    case 6:
        out = last({"Disk", "Path"});
        return true;
    case 7:
        out = last({"Disk", "SecDesc"});
        return true;
    case 9:
        out = last({"MailHeader", "ContentType"});
        return true;
    case 10:
        out = last({"Disk", "Error"});
        return true;
    case 11:
        out = last({"Check", "Status"});
        return true;
    case 12:
        out = last({"Check", "Malware", "Name"});
        return true;
    case 13:
        out = last({"Check", "Malware", "Code"});
        return true;
    case 14:
        out = last({"Check", "Malware", "Type"});
        return true;
    case 15:
        out = last({"Check", "Malware", "Subtype"});
        return true;
    case 16:
        out = last({"Disk", "State", "Process"});
        return true;
    case 17:
        out = last({"Disk", "State", "Encrypted"});
        return true;
    case 18:
        out = last({"Disk", "State", "Blocked"});
        return true;
    case 19:
        out = last({"Disk", "Hidden", "Scan"});
        return true;
    case 20:
        out = last({"Disk", "Hidden", "Open"});
        return true;
    case 21:
        out = last({"Disk", "Hidden", "Redirected"});
        return true;
    case 22:
        out = last({"Disk", "Hidden", "Process"});
        return true;
    case 23:
        out = last({"Detection", "Heuristic", "Mode"});
        return true;
    case 24:
        out = last({"Detection", "Heuristic", "Level"});
        return true;
    case 25:
        out = last({"Detection", "Heuristic", "Version"});
        return true;
    case 26:
        out = last({"Check", "Malware", "IdVirus"});
        return true;
    case 27:
        out = last({"Check", "Malware", "Severity"});
        return true;
    case 28:
        out = last({"Disk", "Attributes"});
        return true;
    default:
        return false;
    }
}

int count_children(xmlNodePtr parent, const char* name) {
    int n = 0;
    for (xmlNodePtr c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, X(name)))
            ++n;
    return n;
}

// The node at the path, making missing ones when `make` (occurrence count + 1 appends).
xmlNodePtr walk(xmlNodePtr node, const Path& path, int occurrence, bool make) {
    // child() counts occurrences down to zero, so a value below 1 has no node to stand for.
    if (occurrence < 1)
        return nullptr;
    for (size_t i = 0; i < path.names.size(); ++i) {
        int want = i == path.counted ? occurrence : 1;
        xmlNodePtr next = InfoDoc::child(node, path.names[i], want);
        if (!next) {
            // Only the next free position may be made, so there are no gaps: with two Registry
            // elements, occurrence 3 appends one and 4 fails. A missing segment other than the
            // counted one wants 1 against a count of 0 and is thus made as well.
            if (!make || want != count_children(node, path.names[i]) + 1)
                return nullptr;
            next = xmlNewChild(node, nullptr, X(path.names[i]), nullptr);
            if (!next)
                return nullptr;
        }
        node = next;
    }
    return node;
}

void set_text(xmlNodePtr node, const std::string& text) {
    // Everything below the node goes, child elements included, not just its old text. Each child
    // is unlinked before it is freed so that the list stays valid for the next turn.
    while (node->children) {
        xmlNodePtr c = node->children;
        xmlUnlinkNode(c);
        xmlFreeNode(c);
    }
    // A text node takes the characters literally, so & and < need no escaping here; libxml2
    // escapes them when the document is written. Empty text leaves the element with no children at
    // all.
    if (!text.empty())
        xmlAddChild(node, xmlNewTextLen(X(text.c_str()), int(text.size())));
}

std::string text_of(xmlNodePtr node) {
    xmlChar* t = xmlNodeGetContent(node);
    std::string s = t ? reinterpret_cast<const char*>(t) : "";
    xmlFree(t);
    return s;
}

// Engines whose version is fixed.
bool fixed_version_engine(const std::string& engine) {
    static const char* const kEngines[] = {
        "Kernel (No Desinfectable)", "Kernel (Makro Heuristic)", "Kernel (Script Heuristic)",
        "Kernel (Zephyn)",           "Kernel (Hidden)",          "Kernel (Genetic Heuristic)",
        "Kernel (1N Signature)",     "Kernel (Trace Heuristic)"};
    for (const char* e : kEngines)
        if (engine == e)
            return true;
    return false;
}

} // namespace

InfoDoc::~InfoDoc() {
    xmlFreeDoc(doc_);
}

std::unique_ptr<InfoDoc> InfoDoc::create(const std::string& id) {
    xmlDocPtr doc = xmlNewDoc(X("1.0"));
    if (!doc)
        return nullptr;
    // Ownership passes to the InfoDoc at once, so the early returns below free the document.
    std::unique_ptr<InfoDoc> d(new InfoDoc(doc));
    xmlNodePtr pi =
        xmlNewDocPI(doc, X("xml-stylesheet"), X("type=\"text/xsl\" href=\"QHS_1.0.xsl\""));
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, X("QEInfo"), nullptr);
    if (!pi || !root)
        return nullptr;
    // The instruction is attached before the root so that it comes first in the output, where a
    // style-sheet instruction has to stand.
    xmlAddChild(reinterpret_cast<xmlNodePtr>(doc), pi);
    xmlDocSetRootElement(doc, root);
    set_child(root, "QEVersion", "1.2");
    set_child(root, "ID", id);
    return d;
}

std::unique_ptr<InfoDoc> InfoDoc::parse(std::string_view bytes) {
    // The limit of 256 MiB, 268435456 bytes, keeps the size within the int that xmlReadMemory
    // takes.
    if (bytes.empty() || bytes.size() > (256u << 20))
        return nullptr;
    // No network, no entity substitution, no DTD loading; a document type is refused whole.
    xmlDocPtr doc = xmlReadMemory(bytes.data(), int(bytes.size()), "QEINFO", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        return nullptr;
    std::unique_ptr<InfoDoc> d(new InfoDoc(doc));
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // libxml2 accepts a DOCTYPE and records it as a subset of the document, so the refusal has to
    // be made here, after parsing. Returning null destroys d and with it the tree.
    if (doc->intSubset || doc->extSubset || !root || !xmlStrEqual(root->name, X("QEInfo")))
        return nullptr;
    return d;
}

// The copy is deep: its nodes are separate, and pointers into this document do not refer to it.
// Reports are reduced on such a copy so that the source element's document stays as it was.
std::unique_ptr<InfoDoc> InfoDoc::copy() const {
    xmlDocPtr c = xmlCopyDoc(doc_, 1);
    return c ? std::unique_ptr<InfoDoc>(new InfoDoc(c)) : nullptr;
}

bool InfoDoc::serialize(std::string& out) const {
    xmlChar* buffer = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc_, &buffer, &size, "UTF-8", 0);
    if (!buffer || size <= 0) {
        xmlFree(buffer);
        return false;
    }
    out.assign(reinterpret_cast<const char*>(buffer), size_t(size));
    xmlFree(buffer);
    return true;
}

xmlNodePtr InfoDoc::root() const {
    return xmlDocGetRootElement(doc_);
}

// The countdown runs only for elements whose name matches, as && stops earlier for the rest: in A,
// B, A, occurrence 2 of A goes from 2 to 1, skips B and ends at the last A. A null parent gives
// null, which lets callers chain lookups without testing each step.
xmlNodePtr InfoDoc::child(xmlNodePtr parent, const char* name, int occurrence) {
    if (!parent)
        return nullptr;
    for (xmlNodePtr c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, X(name)) && --occurrence == 0)
            return c;
    return nullptr;
}

std::string InfoDoc::child_text(xmlNodePtr parent, const char* name) {
    xmlNodePtr c = child(parent, name);
    return c ? text_of(c) : std::string();
}

// Relies on child() for the steps, so a missing segment gives false. Then out is not written, and
// a caller reusing the same string must test the result to avoid taking up an old value.
bool InfoDoc::path_text(xmlNodePtr node, const std::vector<const char*>& path, std::string& out) {
    for (const char* name : path)
        if (!(node = child(node, name)))
            return false;
    out = text_of(node);
    return true;
}

void InfoDoc::set_child(xmlNodePtr parent, const char* name, const std::string& text) {
    xmlNodePtr c = child(parent, name);
    if (!c)
        c = xmlNewChild(parent, nullptr, X(name), nullptr);
    if (c)
        set_text(c, text);
}

// The search restarts from the parent each time because the node just freed can no longer lead to
// its next sibling. A null parent ends the loop at once.
void InfoDoc::remove_children(xmlNodePtr parent, const char* name) {
    while (xmlNodePtr c = child(parent, name)) {
        xmlUnlinkNode(c);
        xmlFreeNode(c);
    }
}

bool InfoDoc::set_info(int number, int occurrence, const std::string& text) {
    Path path;
    // ID, QEVersion and QER are refused here, so code that has to write them goes through
    // set_child instead.
    if (number == 1 || number == 42 || number == 43 || !element_path(number, path))
        return false;
    xmlNodePtr n = walk(root(), path, occurrence, true);
    if (!n)
        return false;
    set_text(n, text);
    return true;
}

bool InfoDoc::get_info(int number, int occurrence, std::string& out) const {
    Path path;
    if (!element_path(number, path))
        return false;
    xmlNodePtr n = walk(root(), path, occurrence, false);
    if (!n)
        return false;
    out = text_of(n);
    return true;
}

bool InfoDoc::set_sample_info(xmlNodePtr file, int number, int occurrence,
                              const std::string& text) {
    Path path;
    if (!file || number == 1 || !sample_path(number, path))
        return false;
    xmlNodePtr n = walk(file, path, occurrence, true);
    if (!n)
        return false;
    set_text(n, text);
    // Naming one of the fixed-version engines also overwrites Detection/Version. The Detection
    // element is sure to exist because walk has just passed through it; a later call with number 5
    // can still replace the version.
    if (number == 4 && fixed_version_engine(text)) {
        xmlNodePtr detection = child(file, "Detection");
        set_child(detection, "Version", "1.4.7.x");
    }
    return true;
}

bool InfoDoc::get_sample_info(xmlNodePtr file, int number, int occurrence, std::string& out) const {
    Path path;
    if (!file || !sample_path(number, path))
        return false;
    xmlNodePtr n = walk(file, path, occurrence, false);
    if (!n)
        return false;
    out = text_of(n);
    return true;
}

// The pointers are collected before the caller starts, so a caller may unlink and free the File it
// is visiting without breaking its loop.
std::vector<xmlNodePtr> InfoDoc::files() const {
    std::vector<xmlNodePtr> out;
    for (xmlNodePtr c = root() ? root()->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, X("File")))
            out.push_back(c);
    return out;
}

xmlNodePtr InfoDoc::find_file(std::string_view id) const {
    for (xmlNodePtr f : files())
        if (child_text(f, "ID") == id)
            return f;
    return nullptr;
}

// Appends without looking for the same id; with duplicates, find_file returns the earlier one.
xmlNodePtr InfoDoc::add_file(const std::string& id) {
    xmlNodePtr f = xmlNewChild(root(), nullptr, X("File"), nullptr);
    if (f)
        set_child(f, "ID", id);
    return f;
}

} // namespace quarhandler
