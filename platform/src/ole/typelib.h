// Type libraries of the layer: the parsed model of our text form of the IDL subset, the
// process-wide table of interface descriptions the marshaler and DispInvoke read, and the
// generic vtable call.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace winlayer {

enum class ParamType {
    UI1,
    UI4,
    I4,
    Bool, // VARIANT_BOOL
    Bstr,
    Lpstr,   // char*, in only
    Variant, // VARIANT* (in or out)
    Iface,   // interface pointer: in IFoo*, out IFoo**
    GuidRef, // REFIID in, GUID* out
};

struct ParamDesc {
    std::string name;
    ParamType type = ParamType::I4;
    bool in = true;
    bool out = false;
    bool retval = false;
    bool by_value = false; // [in] VARIANT passed by value rather than as VARIANT*
    GUID iid{};            // Iface: the interface
    int iid_is = -1;       // Iface out: index of the parameter that names the interface
};

struct MethodDesc {
    std::string name;
    DISPID id = 0;
    int slot = -1; // vtable slot; -1 for dispinterface members
    WORD invkind = DISPATCH_METHOD;
    std::vector<ParamDesc> params;
    bool custom = false; // marshalled by hand (IDispatch's own methods)
};

struct TypeDescr {
    std::string name;
    GUID guid{};
    TYPEKIND kind = TKIND_INTERFACE;
    bool dual = false;
    std::string base;                               // "IDispatch", "IUnknown" or another interface
    std::vector<MethodDesc> methods;                // own methods, slots after the base's
    std::vector<std::pair<std::string, int>> impls; // coclass: interface name, IMPLTYPEFLAG_*
};

struct TypeLibrary {
    std::string name;
    GUID libid{};
    WORD major = 1, minor = 0;
    std::string windows_path;
    std::vector<TypeDescr> types;
    const TypeDescr* find(const std::string& name) const;
    const TypeDescr* find(const GUID& guid) const;
};

// Parses the text form; false with a message for text that is not one.
bool parse_type_library(const std::string& text, TypeLibrary& out, std::string& error);

// Every method an interface answers through its vtable, slot 3 onwards, bases included
// (IDispatch's four for a dual interface). Null when the interface is unknown: the built-in
// ones, the interfaces of loaded libraries, then HKCR\Interface\{iid}\TypeLib is tried.
struct InterfaceDescr {
    GUID iid{};
    std::string name;
    bool dispatch = false;           // derives from IDispatch
    std::vector<MethodDesc> methods; // index = slot - 3
    std::shared_ptr<const TypeLibrary> lib;
};
std::shared_ptr<const InterfaceDescr> find_interface(const GUID& iid);
// Adds the interfaces of a library to the table (LoadTypeLib does it).
void add_library_interfaces(const std::shared_ptr<const TypeLibrary>& lib);
// The type information of `guid` in a loaded library (the proxies' GetTypeInfo).
HRESULT type_info_of(const std::shared_ptr<const TypeLibrary>& lib, const GUID& guid,
                     ITypeInfo** info);

// Calls vtable slot `slot` of `obj` with up to 12 integer-class arguments.
HRESULT call_slot(void* obj, int slot, const uint64_t* args, size_t count);

// The x86-64 calling convention of the methods: integer-class arguments take the five
// registers left after `this`, then stack eightbytes; a VARIANT by value (memory class) takes
// three stack eightbytes. "Raw" is what a 12-argument vtable function sees (five registers,
// seven stack eightbytes); "logical" has one entry per parameter, a by-value VARIANT as a
// pointer to it. False when the parameters do not fit.
bool unpack_args(const MethodDesc& m, const uint64_t* raw, uint64_t* logical, VARIANT* vars);
// Calls method `m` (its slot) of `obj` with logical arguments; E_INVALIDARG when they do
// not fit.
HRESULT call_method(void* obj, const MethodDesc& m, int slot, const uint64_t* logical);

} // namespace winlayer
