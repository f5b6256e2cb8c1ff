// The QEINFO document of an element, through libxml2: built, parsed (no network, no entity
// substitution, no document type), serialised without indentation, and read or written by the
// element- and sample-information numbers.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarhandler {

class InfoDoc {
public:
    ~InfoDoc();
    InfoDoc(const InfoDoc&) = delete;
    InfoDoc& operator=(const InfoDoc&) = delete;

    // A new document: the style-sheet instruction, root QEInfo, QEVersion "1.2" and ID.
    static std::unique_ptr<InfoDoc> create(const std::string& id);
    // Null for text that does not parse or whose root is not QEInfo.
    static std::unique_ptr<InfoDoc> parse(std::string_view bytes);
    std::unique_ptr<InfoDoc> copy() const;
    bool serialize(std::string& out) const;

    // Element information by number and occurrence (1 = first; on set, one past the last
    // appends). Numbers 1, 42 and 43 are read only.
    bool set_info(int number, int occurrence, const std::string& text);
    bool get_info(int number, int occurrence, std::string& out) const;
    // Sample information below a File element.
    bool set_sample_info(xmlNodePtr file, int number, int occurrence, const std::string& text);
    bool get_sample_info(xmlNodePtr file, int number, int occurrence, std::string& out) const;

    xmlNodePtr root() const;
    std::vector<xmlNodePtr> files() const;
    // The first File whose ID is `id`, or null.
    xmlNodePtr find_file(std::string_view id) const;
    xmlNodePtr add_file(const std::string& id);

    // Text of the first child element `name` of `parent` (empty when absent).
    static std::string child_text(xmlNodePtr parent, const char* name);
    // Text of the path below `node` (first occurrences), and whether it exists.
    static bool path_text(xmlNodePtr node, const std::vector<const char*>& path, std::string& out);
    // Sets the text of the first child `name`, making it when absent.
    static void set_child(xmlNodePtr parent, const char* name, const std::string& text);
    static void remove_children(xmlNodePtr parent, const char* name);
    static xmlNodePtr child(xmlNodePtr parent, const char* name, int occurrence = 1);

private:
    explicit InfoDoc(xmlDocPtr doc) : doc_(doc) {}
    xmlDocPtr doc_;
};

} // namespace quarhandler
