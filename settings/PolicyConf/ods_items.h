// The what-to-analyse choices of an on-demand scan policy.
#pragma once

#include "PolicyConf.h"

#include <string>
#include <vector>

namespace policyconf {

struct OdsChoices {
    bool system = false, allDisks = false, mail = false;
    std::vector<std::string> folders; // lower-cased; a drive letter gets ":"
};

// False when the file does not load as plain XML or is no scan policy.
bool ReadOdsChoices(const char* path, DWORD productId, bool serverOs, OdsChoices& out);
// The library's list of the folders; null when there are none or memory runs out.
ODSItemList* NewOdsItemList(const std::vector<std::string>& folders);
void FreeOdsItemList(ODSItemList* list);

} // namespace policyconf
