// The open settings store a conversion writes to: the bound store functions and the handle.
// The library binds CfgStore.dll through the common library's client; the fuzz target and
// tests give the store's own functions linked in.
#pragma once

#include "common/cfgstore_mod.h"

#include <string>
#include <vector>

namespace policyconf {

class PolicyStore {
public:
    PolicyStore(const CfgStoreFunctions& f, CFGSTORE_HANDLE h) : f_(f), h_(h) {}

    const CfgStoreFunctions& Functions() const { return f_; }
    CFGSTORE_HANDLE Handle() const { return h_; }

    DWORD GetDWORD(DWORD section, DWORD item) { return f_.GetDWORD(h_, section, item); }
    // False when the item's string cannot be read.
    bool GetString(DWORD section, DWORD item, std::string& out);
    bool SetDWORD(DWORD section, DWORD item, DWORD value) {
        return f_.SetDWORD(h_, section, item, value) == 0;
    }
    bool SetString(DWORD section, DWORD item, const char* text) {
        return f_.SetString(h_, section, item, text) == 0;
    }
    // An empty list writes the empty (null) array.
    bool SetArray(DWORD section, DWORD item, const std::vector<std::string>& list);
    bool SetStructArray(DWORD section, DWORD item, const void* elements, DWORD count, DWORD size) {
        return f_.SetStructArray(h_, section, item, elements, count, size) == 1;
    }
    void* GetData(DWORD section, DWORD item) { return f_.GetData(h_, section, item); }
    // A flagged list given back (the store answers 1 when it took it).
    bool SetData(DWORD section, DWORD item, void* data) {
        return f_.SetData(h_, section, item, data) == 1;
    }
    // The extension defaults list (section 2, item 0x2C001): the store answers nothing about it.
    void SetExtensionDefaults(const void* blob) {
        f_.SetData(h_, 2, 0x2C001, const_cast<void*>(blob));
    }
    void FreeData(void** data) { f_.FreeData(data); }
    bool AddStringData(void* data, DWORD selector, const char* text) {
        return f_.AddStringData && f_.AddStringData(data, selector, text) == 0;
    }
    bool DeleteStringData(void* data, DWORD selector, const char* text) {
        return f_.DeleteStringData && f_.DeleteStringData(data, selector, text) == 0;
    }
    bool DeleteSomeStringsData(void* data, DWORD selector) {
        return f_.DeleteSomeStringsData && f_.DeleteSomeStringsData(data, selector) == 0;
    }

private:
    CfgStoreFunctions f_;
    CFGSTORE_HANDLE h_;
};

// The store functions of CfgStore.dll as linked into this program (tests, fuzz target).
CfgStoreFunctions LinkedStoreFunctions();

} // namespace policyconf
