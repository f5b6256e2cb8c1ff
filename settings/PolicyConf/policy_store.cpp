// Store helpers of the conversions.
#include "policy_store.h"

namespace policyconf {

// Adapts the store's C calls to std::string: GetString copies the text out before giving the
// buffer back through FreeString, and SetArray passes a vector as an array of pointers.
bool PolicyStore::GetString(DWORD section, DWORD item, std::string& out) {
    char* text = f_.GetString(h_, section, item);
    if (!text)
        return false;
    out = text;
    f_.FreeString(&text);
    return true;
}

bool PolicyStore::SetArray(DWORD section, DWORD item, const std::vector<std::string>& list) {
    if (list.empty())
        return f_.SetArray(h_, section, item, nullptr) == 0;
    std::vector<char*> p;
    p.reserve(list.size() + 1);
    for (const std::string& s : list)
        p.push_back(const_cast<char*>(s.c_str()));
    // No count is passed, so this null pointer marks the end.
    p.push_back(nullptr);
    return f_.SetArray(h_, section, item, p.data()) == 0;
}

} // namespace policyconf
