// On-demand scan choices and their item list.
#include "ods_items.h"

#include "xml_document.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace policyconf {

namespace {

// Reads the what-to-analyse choices of an on-demand scan from a policy document and builds the
// heap list that carries its folders. ReadOdsChoices lower-cases each folder and bounds its
// length, and NewOdsItemList relies on that bound when it copies the strings into fixed-size
// buffers. FreeOdsItemList ends the life of a list and also cleans up one that was only partly
// built.
bool BoolAt(policyxml::XmlDocument& doc, const char* path) {
    xmlXPathObjectPtr r = doc.Evaluate(path);
    int type = 0, index = 0;
    char* text = nullptr;
    bool value = false;
    if (r && r->type == XPATH_NODESET && doc.NextText(r, &type, &text, &index)) {
        // Text other than "0" or "false" in either case counts as true, so "no" gives true and
        // "False" gives false; an empty text gives false.
        value = text[0] && !(std::strcmp(text, "0") == 0 || strcasecmp(text, "false") == 0);
        std::free(text);
    }
    xmlXPathFreeObject(r);
    return value;
}

} // namespace

bool ReadOdsChoices(const char* path, DWORD productId, bool serverOs, OdsChoices& out) {
    policyxml::XmlDocument doc;
    if (!path || !doc.LoadFile(path))
        return false;
    xmlXPathObjectPtr r = doc.Evaluate("boolean(//Scanner)");
    const bool scanner = r && r->type == XPATH_BOOLEAN && r->boolval;
    xmlXPathFreeObject(r);
    if (!scanner)
        return false;
    out.system = BoolAt(doc, "//Scanner/WhatToAnalyze/System");
    out.allDisks = BoolAt(doc, "//Scanner/WhatToAnalyze/AllHDs");
    // For other products, and for product 8 on a server, out.mail keeps the value the caller
    // passed in.
    if (productId == 1 || (productId == 8 && !serverOs))
        out.mail = BoolAt(doc, "//Scanner/WhatToAnalyze/Mail");
    if (productId == 6 || productId == 8) {
        r = doc.Evaluate("//Scanner/WhatToAnalyze/FolderToAnalyze/Folders/Folder");
        int type = 0, index = 0;
        char* text = nullptr;
        while (r && r->type == XPATH_NODESET && doc.NextText(r, &type, &text, &index)) {
            std::string t = text;
            std::free(text);
            for (char& ch : t)
                ch = char(std::tolower(static_cast<unsigned char>(ch)));
            // A single character must be a drive letter: "D" arrives here as "d" and becomes "d:",
            // while "7" is dropped.
            if (t.size() == 1) {
                if (t[0] < 'a' || t[0] > 'z')
                    continue;
                t += ':';
            }
            // Cuts to one byte less than the buffer, which leaves room for the terminating zero
            // that NewOdsItemList copies too.
            if (t.size() >= kODSItemPathSize)
                t.resize(kODSItemPathSize - 1);
            out.folders.push_back(t);
        }
        xmlXPathFreeObject(r);
    }
    return true;
}

ODSItemList* NewOdsItemList(const std::vector<std::string>& folders) {
    auto* list = static_cast<ODSItemList*>(std::calloc(1, sizeof(ODSItemList)));
    if (!list)
        return nullptr;
    // At least one slot is requested, because calloc of zero bytes may return null and would look
    // like a failure.
    auto** items =
        static_cast<ODSItem**>(std::calloc(folders.size() ? folders.size() : 1, sizeof(ODSItem*)));
    if (!items) {
        std::free(list);
        return nullptr;
    }
    // last points one past the last filled slot and limit one past the last usable one; with no
    // folders all three pointers are equal.
    list->first = list->last = items;
    list->limit = items + folders.size();
    for (const std::string& f : folders) {
        auto* item = static_cast<ODSItem*>(std::calloc(1, sizeof(ODSItem)));
        char* path = item ? static_cast<char*>(std::calloc(1, kODSItemPathSize)) : nullptr;
        // The current item is not in the list yet, so it is freed here, while FreeOdsItemList
        // releases the finished ones before last.
        if (!path) {
            std::free(item);
            FreeOdsItemList(list);
            return nullptr;
        }
        item->kind = 3;
        std::memcpy(path, f.c_str(), f.size() + 1);
        item->path = path;
        *list->last++ = item;
    }
    return list;
}

void FreeOdsItemList(ODSItemList* list) {
    if (!list)
        return;
    for (ODSItem** p = list->first; p && p != list->last; ++p) {
        std::free((*p)->path);
        std::free(*p);
    }
    std::free(list->first);
    std::free(list);
}

} // namespace policyconf
