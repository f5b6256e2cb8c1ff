// Type libraries: ITypeLib and ITypeInfo over the parsed model, loading and registration,
// the interface table of the marshaler, and DispInvoke.
#include "com_internal.h"
#include "kernel/paths.h"
#include "core/textconv.h"
#include "typelib.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

// Gives COM type information and late-bound calls over a parsed, immutable library model. Loading
// a file parses it, publishes its interfaces in a process-wide table and wraps the model in an
// ITypeLib; type info objects are small views that share the model. The table, guarded by one
// mutex, answers interface lookups and falls back on the registry, loading the registered library
// to fill itself. Invoke converts VARIANT arguments to machine words, which the call helpers lay
// out as registers and stack for a vtable call. Registration writes the keys that the later
// lookups by library id and interface id read back.
WL_API const IID IID_IDispatch = {0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_ITypeInfo = {0x00020401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_ITypeLib = {0x00020402, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
WL_API const IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
WL_API const IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

namespace winlayer {
namespace {

// The automation marshaler's class: what RegisterTypeLib writes as ProxyStubClsid32.
const char* const kOleAutomationPs = "{00020424-0000-0000-C000-000000000046}";

// Allocated once and not destroyed, so it stays usable while static destructors run at exit. It
// guards table() and the flag in ensure_builtins_locked.
std::mutex& table_lock() {
    static auto* m = new std::mutex;
    return *m;
}
// Keyed by guid_text of the interface id; hold table_lock around each access. The entries are
// shared pointers, so a description already handed out survives its replacement in the map.
std::map<std::string, std::shared_ptr<const InterfaceDescr>>& table() {
    static auto* t = new std::map<std::string, std::shared_ptr<const InterfaceDescr>>;
    return *t;
}

// A parameter made here is either in or out, not both. iid_is is the index of the GUID parameter
// that names the interface at run time; -1 means that iid alone tells.
ParamDesc param(ParamType t, bool out, GUID iid = GUID{}, int iid_is = -1) {
    ParamDesc p;
    p.type = t;
    p.in = !out;
    p.out = out;
    p.iid = iid;
    p.iid_is = iid_is;
    return p;
}

// The built-in methods marked custom carry an empty parameter list, which here does not mean that
// they take no arguments.
MethodDesc method(const char* name, int slot, std::vector<ParamDesc> params, bool custom = false) {
    MethodDesc m;
    m.name = name;
    m.slot = slot;
    m.params = std::move(params);
    m.custom = custom;
    return m;
}

// The interfaces every process knows: IUnknown, IClassFactory, IDispatch and the two of
// connection points.
void ensure_builtins_locked() {
    // A plain flag is enough because the caller must already hold table_lock.
    static bool done = false;
    if (done)
        return;
    done = true;
    auto add = [](const GUID& iid, const char* name, bool dispatch, std::vector<MethodDesc> ms) {
        auto d = std::make_shared<InterfaceDescr>();
        d->iid = iid;
        d->name = name;
        d->dispatch = dispatch;
        d->methods = std::move(ms);
        table()[guid_text(iid)] = d;
    };
    add(IID_IUnknown, "IUnknown", false, {});
    // Slots 0 to 2 belong to IUnknown, so own methods start at 3. The last parameter of
    // CreateInstance has iid_is 1: the GUID in parameter 1 says which interface comes back.
    add(IID_IClassFactory, "IClassFactory", false,
        {method("CreateInstance", 3,
                {param(ParamType::Iface, false, IID_IUnknown), param(ParamType::GuidRef, false),
                 param(ParamType::Iface, true, IID_IUnknown, 1)}),
         method("LockServer", 4, {param(ParamType::I4, false)})});
    add(IID_IDispatch, "IDispatch", true,
        {method("GetTypeInfoCount", 3, {param(ParamType::UI4, true)}),
         method("GetTypeInfo", 4, {}, true), method("GetIDsOfNames", 5, {}, true),
         method("Invoke", 6, {}, true)});
    add(IID_IConnectionPointContainer, "IConnectionPointContainer", false,
        {method("EnumConnectionPoints", 3, {}, true),
         method("FindConnectionPoint", 4,
                {param(ParamType::GuidRef, false),
                 param(ParamType::Iface, true, IID_IConnectionPoint)})});
    add(IID_IConnectionPoint, "IConnectionPoint", false,
        {method("GetConnectionInterface", 3, {param(ParamType::GuidRef, true)}),
         method("GetConnectionPointContainer", 4,
                {param(ParamType::Iface, true, IID_IConnectionPointContainer)}),
         method("Advise", 5,
                {param(ParamType::Iface, false, IID_IUnknown), param(ParamType::UI4, true)}),
         method("Unadvise", 6, {param(ParamType::UI4, false)}),
         method("EnumConnections", 7, {}, true)});
}

std::string wide_to_utf8(LPCOLESTR s) {
    return s ? utf16_to_utf8(s) : std::string();
}

// GetDocumentation's answer: the element's name; no documentation, help context or help file.
HRESULT answer_documentation(const std::string& n, BSTR* name, BSTR* doc, DWORD* ctx, BSTR* file) {
    // Each output is optional. The name is a fresh BSTR that the caller must free.
    if (name) {
        std::u16string w = utf8_to_utf16(n);
        *name = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()),
                                  static_cast<UINT>(w.size()));
    }
    if (doc)
        *doc = nullptr;
    if (ctx)
        *ctx = 0;
    if (file)
        *file = nullptr;
    return S_OK;
}

// A view of one type: the shared library plus an index into its types. Holding the library keeps
// the pointers returned by desc, by_id and all_methods valid while this object lives.
class TypeInfoImpl final : public SingleInterfaceObject<ITypeInfo, IID_ITypeInfo> {
public:
    TypeInfoImpl(std::shared_ptr<const TypeLibrary> lib, size_t index)
        : lib_(std::move(lib)), index_(index) {}

    // index_ is not checked here; the code that creates these objects makes sure that it lies
    // within types.
    const TypeDescr& desc() const { return lib_->types[index_]; }

    STDMETHODIMP GetTypeAttr(TYPEATTR** attr) override {
        if (!attr)
            return E_INVALIDARG;
        // The caller gives this back through ReleaseTypeAttr, whose delete matches this new.
        auto* a = new (std::nothrow) TYPEATTR{};
        if (!a)
            return E_OUTOFMEMORY;
        a->guid = desc().guid;
        a->typekind = desc().kind;
        a->cFuncs = static_cast<WORD>(desc().methods.size());
        // A type other than a coclass reports one implemented type, its base, which matches
        // GetRefTypeOfImplType accepting just index 0 for it.
        a->cImplTypes = static_cast<WORD>(desc().kind == TKIND_COCLASS ? desc().impls.size() : 1);
        a->wTypeFlags =
            static_cast<WORD>((desc().dual ? TYPEFLAG_FDUAL : 0) |
                              (desc().kind == TKIND_DISPATCH ? TYPEFLAG_FDISPATCHABLE : 0));
        a->wMajorVerNum = lib_->major;
        a->wMinorVerNum = lib_->minor;
        a->memidConstructor = a->memidDestructor = DISPID_UNKNOWN;
        a->cbSizeVft = static_cast<WORD>(sizeof(void*) * (7 + desc().methods.size()));
        *attr = a;
        return S_OK;
    }
    STDMETHODIMP GetTypeComp(void**) override { return E_NOTIMPL; }
    STDMETHODIMP GetFuncDesc(UINT, void**) override { return E_NOTIMPL; }
    STDMETHODIMP GetVarDesc(UINT, void**) override { return E_NOTIMPL; }
    STDMETHODIMP GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) override {
        if (!names || !count)
            return E_INVALIDARG;
        *count = 0;
        const MethodDesc* m = by_id(id);
        if (!m)
            return TYPE_E_ELEMENTNOTFOUND;
        // Stops storing at max without an error. The method's name comes first, then its
        // parameters in order: for a method with three parameters and max 2, the caller gets the
        // method name and the first parameter.
        auto put = [&](const std::string& s) {
            if (*count < max) {
                std::u16string w = utf8_to_utf16(s);
                names[(*count)++] = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()),
                                                      static_cast<UINT>(w.size()));
            }
        };
        put(m->name);
        for (auto& p : m->params)
            put(p.name);
        return S_OK;
    }
    STDMETHODIMP GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
        if (!ref)
            return E_INVALIDARG;
        // The base is not looked up yet. The marker is returned even if the base lies outside this
        // library, and GetRefTypeInfo is where that shows as TYPE_E_ELEMENTNOTFOUND.
        if (desc().kind != TKIND_COCLASS)
            return index == 0 ? (*ref = kBaseRef, S_OK) : TYPE_E_ELEMENTNOTFOUND;
        if (index >= desc().impls.size())
            return TYPE_E_ELEMENTNOTFOUND;
        // Implemented interfaces are stored by name. The reference handed out is the type's index,
        // computed from its address, which needs find to return a pointer into the types vector.
        const TypeDescr* t = lib_->find(desc().impls[index].first);
        if (!t)
            return TYPE_E_ELEMENTNOTFOUND;
        *ref = static_cast<HREFTYPE>(t - lib_->types.data());
        return S_OK;
    }
    STDMETHODIMP GetImplTypeFlags(UINT index, INT* flags) override {
        if (!flags)
            return E_INVALIDARG;
        if (desc().kind != TKIND_COCLASS || index >= desc().impls.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *flags = desc().impls[index].second;
        return S_OK;
    }
    // names[0] is the method and the rest are its parameters, compared without regard to ASCII
    // case. A parameter's id is its position: for Add(a, b), the names "add" and "B" give the
    // method's id and 1.
    STDMETHODIMP GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        if (!names || !ids || count == 0)
            return E_INVALIDARG;
        std::string want = ascii_lower(wide_to_utf8(names[0]));
        const MethodDesc* found = nullptr;
        for (auto* m : all_methods())
            if (ascii_lower(m->name) == want)
                found = m;
        HRESULT hr = S_OK;
        ids[0] = found ? found->id : DISPID_UNKNOWN;
        if (!found)
            hr = DISP_E_UNKNOWNNAME;
        // The loop goes on after a miss so that each id gets written. Names that were not found
        // read DISPID_UNKNOWN, and the result is DISP_E_UNKNOWNNAME.
        for (UINT i = 1; i < count; ++i) {
            ids[i] = DISPID_UNKNOWN;
            if (!found)
                continue;
            std::string pn = ascii_lower(wide_to_utf8(names[i]));
            for (size_t k = 0; k < found->params.size(); ++k)
                if (ascii_lower(found->params[k].name) == pn)
                    ids[i] = static_cast<MEMBERID>(k);
            if (ids[i] == DISPID_UNKNOWN)
                hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    STDMETHODIMP Invoke(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excep, UINT* argErr) override;
    STDMETHODIMP GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* ctx,
                                  BSTR* file) override {
        std::string n;
        // The id -1 asks about the type itself rather than one of its members.
        if (id == -1) {
            n = desc().name;
        } else {
            const MethodDesc* m = by_id(id);
            if (!m)
                return TYPE_E_ELEMENTNOTFOUND;
            n = m->name;
        }
        return answer_documentation(n, name, doc, ctx, file);
    }
    STDMETHODIMP GetDllEntry(MEMBERID, int, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override;
    STDMETHODIMP AddressOfMember(MEMBERID, int, PVOID*) override { return E_NOTIMPL; }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID, PVOID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetMops(MEMBERID, BSTR* mops) override {
        if (mops)
            *mops = nullptr;
        return S_OK;
    }
    STDMETHODIMP GetContainingTypeLib(ITypeLib** lib, UINT* index) override;
    STDMETHODIMP_(void) ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }
    // Nothing to free: GetFuncDesc and GetVarDesc do not hand out descriptors.
    STDMETHODIMP_(void) ReleaseFuncDesc(void*) override {}
    STDMETHODIMP_(void) ReleaseVarDesc(void*) override {}

private:
    // A marker for "the base of this type" among references that are otherwise indices into types.
    // It must stay larger than any real index.
    static constexpr HREFTYPE kBaseRef = 0xFFFF0000u;

    // Own methods and the methods of interface bases declared in the same library.
    std::vector<const MethodDesc*> all_methods() const {
        std::vector<const MethodDesc*> out;
        const TypeDescr* t = &desc();
        // The depth limit ends the walk when base names form a cycle. Normally it ends when the
        // base is not declared in this library, as with IDispatch.
        for (int depth = 0; t && depth < 8; ++depth) {
            for (auto& m : t->methods)
                out.push_back(&m);
            t = lib_->find(t->base);
        }
        return out;
    }
    // Own methods are listed before inherited ones, so when an id occurs twice the most derived
    // method wins. Null means no such member.
    const MethodDesc* by_id(MEMBERID id) const {
        for (auto* m : all_methods())
            if (m->id == id)
                return m;
        return nullptr;
    }

    std::shared_ptr<const TypeLibrary> lib_;
    size_t index_;
};

// Besides serving ITypeLib, it exposes the model through lib(), which RegisterTypeLib and
// UnRegisterTypeLib reach by dynamic_cast.
class TypeLibImpl final : public SingleInterfaceObject<ITypeLib, IID_ITypeLib> {
public:
    explicit TypeLibImpl(std::shared_ptr<const TypeLibrary> lib) : lib_(std::move(lib)) {}
    const std::shared_ptr<const TypeLibrary>& lib() const { return lib_; }

    STDMETHODIMP_(UINT) GetTypeInfoCount() override {
        return static_cast<UINT>(lib_->types.size());
    }
    STDMETHODIMP GetTypeInfo(UINT index, ITypeInfo** info) override {
        if (!info)
            return E_INVALIDARG;
        *info = nullptr;
        if (index >= lib_->types.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *info = new (std::nothrow) TypeInfoImpl(lib_, index);
        return *info ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP GetTypeInfoType(UINT index, TYPEKIND* kind) override {
        if (!kind)
            return E_INVALIDARG;
        if (index >= lib_->types.size())
            return TYPE_E_ELEMENTNOTFOUND;
        *kind = lib_->types[index].kind;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
        if (!info)
            return E_INVALIDARG;
        *info = nullptr;
        const TypeDescr* t = lib_->find(guid);
        if (!t)
            return TYPE_E_ELEMENTNOTFOUND;
        // The pointer difference turns the found entry back into its index, and GetTypeInfo does
        // the rest.
        return GetTypeInfo(static_cast<UINT>(t - lib_->types.data()), info);
    }
    STDMETHODIMP GetLibAttr(TLIBATTR** attr) override {
        if (!attr)
            return E_INVALIDARG;
        *attr = new (std::nothrow) TLIBATTR{};
        if (!*attr)
            return E_OUTOFMEMORY;
        (*attr)->guid = lib_->libid;
        (*attr)->syskind = SYS_WIN32;
        (*attr)->wMajorVerNum = lib_->major;
        (*attr)->wMinorVerNum = lib_->minor;
        return S_OK;
    }
    STDMETHODIMP GetTypeComp(void**) override { return E_NOTIMPL; }
    STDMETHODIMP GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* ctx,
                                  BSTR* file) override {
        std::string n;
        // Index -1 means the library itself; other negative values are refused.
        if (index == -1)
            n = lib_->name;
        else if (index >= 0 && static_cast<size_t>(index) < lib_->types.size())
            n = lib_->types[index].name;
        else
            return TYPE_E_ELEMENTNOTFOUND;
        return answer_documentation(n, name, doc, ctx, file);
    }
    // Searches type names and method names but not parameter names. The hash argument is ignored,
    // and a name that is absent is S_OK with FALSE, not an error.
    STDMETHODIMP IsName(LPOLESTR name, ULONG, BOOL* found) override {
        if (!name || !found)
            return E_INVALIDARG;
        std::string n = ascii_lower(wide_to_utf8(name));
        *found = FALSE;
        for (auto& t : lib_->types) {
            if (ascii_lower(t.name) == n)
                *found = TRUE;
            for (auto& m : t.methods)
                if (ascii_lower(m.name) == n)
                    *found = TRUE;
        }
        return S_OK;
    }
    STDMETHODIMP FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }

private:
    std::shared_ptr<const TypeLibrary> lib_;
};

HRESULT TypeInfoImpl::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) {
    if (!info)
        return E_INVALIDARG;
    *info = nullptr;
    // The marker must be resolved before the range check below, which would otherwise reject it.
    if (ref == kBaseRef) {
        const TypeDescr* b = lib_->find(desc().base);
        if (!b)
            return TYPE_E_ELEMENTNOTFOUND;
        ref = static_cast<HREFTYPE>(b - lib_->types.data());
    }
    if (ref >= lib_->types.size())
        return TYPE_E_ELEMENTNOTFOUND;
    *info = new (std::nothrow) TypeInfoImpl(lib_, ref);
    return *info ? S_OK : E_OUTOFMEMORY;
}

// Both outputs are optional. The library object is a new wrapper around the same model, not the
// one this type info was obtained from.
HRESULT TypeInfoImpl::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
    if (index)
        *index = static_cast<UINT>(index_);
    if (lib) {
        *lib = new (std::nothrow) TypeLibImpl(lib_);
        if (!*lib)
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The VARIANT type an automation caller uses for a parameter. LPSTR maps to BSTR because scripts
// pass strings that way and Invoke converts them; GuidRef has no VARIANT form and falls to
// VT_EMPTY.
VARTYPE vt_of(ParamType t) {
    switch (t) {
    case ParamType::UI1:
        return VT_UI1;
    case ParamType::UI4:
        return VT_UI4;
    case ParamType::I4:
        return VT_I4;
    case ParamType::Bool:
        return VT_BOOL;
    case ParamType::Bstr:
    case ParamType::Lpstr:
        return VT_BSTR;
    case ParamType::Variant:
        return VT_VARIANT;
    case ParamType::Iface:
        return VT_UNKNOWN;
    default:
        return VT_EMPTY;
    }
}

// Storage of one argument of an Invoke through the type information.
struct ArgSlot {
    VARIANT conv{};         // converted in value
    std::string text;       // LPSTR in
    uint64_t out_value = 0; // retval / out storage (scalars, BSTR, interface)
    VARIANT out_var{};
    // The reference gained from QueryInterface; the cleanup in Invoke releases it.
    IUnknown* iface_in = nullptr;
};

HRESULT TypeInfoImpl::Invoke(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
    try {
        if (!instance)
            return E_INVALIDARG;
        const MethodDesc* m = by_id(id);
        // The caller's flags need to share just one bit with the member's kind, so a caller that
        // passes method and property-get together reaches either. A negative slot means there is
        // no vtable entry to call.
        if (!m || m->slot < 0 || !(m->invkind & flags))
            return DISP_E_MEMBERNOTFOUND;
        DISPPARAMS empty{};
        if (!params)
            params = &empty;
        // The one named argument accepted is the new value of a property put, which automation
        // callers label DISPID_PROPERTYPUT.
        if (params->cNamedArgs > 0 &&
            !(m->invkind == DISPATCH_PROPERTYPUT && params->cNamedArgs == 1 &&
              params->rgdispidNamedArgs && params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT))
            return DISP_E_NONAMEDARGS;
        // A retval parameter does not come from the caller; its value goes to result. The
        // remaining ones must be matched exactly: a method with two inputs and a retval needs
        // cArgs 2.
        size_t want = 0;
        for (auto& p : m->params)
            want += p.retval ? 0 : 1;
        if (params->cArgs != want || (want > 0 && !params->rgvarg))
            return DISP_E_BADPARAMCOUNT;
        if (m->params.size() > 12)
            return DISP_E_BADPARAMCOUNT;
        // Sized once and not grown afterwards, because args receives addresses of members of these
        // slots.
        std::vector<ArgSlot> slots(m->params.size());
        uint64_t args[12] = {};
        HRESULT hr = S_OK;
        UINT pos = 0;
        // Frees the converted inputs only. out_value and out_var are left alone, since what they
        // hold passes to the result after the call.
        auto cleanup = [&] {
            for (auto& s : slots) {
                VariantClear(&s.conv);
                if (s.iface_in)
                    s.iface_in->Release();
            }
        };
        for (size_t i = 0; i < m->params.size() && SUCCEEDED(hr); ++i) {
            const ParamDesc& p = m->params[i];
            ArgSlot& s = slots[i];
            if (p.retval) {
                args[i] = reinterpret_cast<uint64_t>(p.type == ParamType::Variant
                                                         ? static_cast<void*>(&s.out_var)
                                                         : static_cast<void*>(&s.out_value));
                continue;
            }
            // rgvarg holds the arguments last to first: with three of them, the first parameter
            // reads rgvarg[2]. argErr reports an index into this same reversed array.
            VARIANT& v = params->rgvarg[params->cArgs - 1 - pos];
            UINT this_arg = params->cArgs - 1 - pos;
            ++pos;
            if (p.out) {
                // An out argument must be a by-reference VARIANT of the exact type, such as
                // VT_BYREF | VT_I4, because the callee writes straight into the caller's variable
                // and nothing is converted afterwards.
                VARTYPE want_vt = static_cast<VARTYPE>(vt_of(p.type) | VT_BYREF);
                // The caller's variable may be declared as either kind of interface pointer; both
                // have the same storage.
                if (p.type == ParamType::Iface &&
                    (v.vt == (VT_BYREF | VT_DISPATCH) || v.vt == (VT_BYREF | VT_UNKNOWN)))
                    want_vt = v.vt;
                if (v.vt != want_vt || !v.byref) {
                    hr = DISP_E_TYPEMISMATCH;
                    if (argErr)
                        *argErr = this_arg;
                    break;
                }
                args[i] = reinterpret_cast<uint64_t>(v.byref);
                continue;
            }
            switch (p.type) {
            case ParamType::Variant:
                // Passes the address of the caller's own VARIANT; if the parameter is by value,
                // call_method makes the copy.
                args[i] = reinterpret_cast<uint64_t>(&v);
                break;
            case ParamType::Iface: {
                // VT_EMPTY and a null pointer are accepted and leave the argument word at zero, so
                // the callee receives a null interface.
                if (v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH && v.vt != VT_EMPTY) {
                    hr = DISP_E_TYPEMISMATCH;
                } else if (v.vt != VT_EMPTY && v.punkVal) {
                    void* q = nullptr;
                    // The callee will call through the declared interface's vtable, so the
                    // caller's pointer has to be exchanged for that interface first.
                    hr = v.punkVal->QueryInterface(p.iid, &q);
                    if (FAILED(hr))
                        hr = DISP_E_TYPEMISMATCH;
                    s.iface_in = static_cast<IUnknown*>(q);
                    args[i] = reinterpret_cast<uint64_t>(q);
                }
                break;
            }
            case ParamType::GuidRef:
                hr = DISP_E_TYPEMISMATCH;
                break;
            default: {
                // A shallow copy that owns nothing, so it is not cleared. One level of reference
                // to another VARIANT is followed before the conversion.
                VARIANT src = v;
                if (src.vt == (VT_BYREF | VT_VARIANT) && src.pvarVal)
                    src = *src.pvarVal;
                hr = VariantChangeType(&s.conv, &src, 0, vt_of(p.type));
                if (FAILED(hr))
                    break;
                if (p.type == ParamType::Lpstr) {
                    // The converted text lives in the slot, because the callee gets only a pointer
                    // to its characters.
                    s.text =
                        utf8_to_acp(utf16_to_utf8(s.conv.bstrVal, SysStringLen(s.conv.bstrVal)));
                    args[i] = reinterpret_cast<uint64_t>(s.text.c_str());
                } else if (p.type == ParamType::Bstr) {
                    args[i] = reinterpret_cast<uint64_t>(s.conv.bstrVal);
                } else if (p.type == ParamType::UI1) {
                    args[i] = s.conv.bVal;
                } else if (p.type == ParamType::Bool) {
                    // The cast stops sign extension: VARIANT_TRUE, which is -1, becomes 0xFFFF
                    // instead of filling all 64 bits.
                    args[i] = static_cast<uint16_t>(s.conv.boolVal);
                } else {
                    // Covers the remaining 32-bit types; I4 shares its storage with ulVal, so -1
                    // is passed as 0xFFFFFFFF.
                    args[i] = s.conv.ulVal;
                }
            }
            }
            if (FAILED(hr) && argErr)
                *argErr = this_arg;
        }
        if (FAILED(hr)) {
            cleanup();
            return hr;
        }
        HRESULT call = call_method(instance, *m, m->slot, args);
        // Must come after the call, since the arguments point into the slots, and it runs whether
        // the call succeeded or not.
        cleanup();
        for (size_t i = 0; i < m->params.size(); ++i) {
            const ParamDesc& p = m->params[i];
            if (!p.retval)
                continue;
            // Wraps the raw storage in a VARIANT that takes over the string or interface it holds.
            // If the caller gave no result, clearing r frees it.
            VARIANT r;
            VariantInit(&r);
            ArgSlot& s = slots[i];
            switch (p.type) {
            case ParamType::UI1:
                r.vt = VT_UI1, r.bVal = static_cast<BYTE>(s.out_value);
                break;
            case ParamType::UI4:
                r.vt = VT_UI4, r.ulVal = static_cast<ULONG>(s.out_value);
                break;
            case ParamType::I4:
                r.vt = VT_I4, r.lVal = static_cast<LONG>(s.out_value);
                break;
            case ParamType::Bool:
                r.vt = VT_BOOL, r.boolVal = static_cast<VARIANT_BOOL>(s.out_value);
                break;
            case ParamType::Bstr:
                r.vt = VT_BSTR, r.bstrVal = reinterpret_cast<BSTR>(s.out_value);
                break;
            case ParamType::Iface:
                r.vt = p.iid == IID_IDispatch ? VT_DISPATCH : VT_UNKNOWN;
                r.punkVal = reinterpret_cast<IUnknown*>(s.out_value);
                break;
            case ParamType::Variant:
                r = s.out_var;
                break;
            default:
                break;
            }
            // Overwrites result without clearing it, so the caller must not pass a VARIANT that
            // still owns something.
            if (result)
                *result = r;
            else
                VariantClear(&r);
        }
        // The method's own error code does not come back as the return value: the caller sees
        // DISP_E_EXCEPTION and finds the original in scode.
        if (FAILED(call)) {
            if (excep) {
                std::memset(excep, 0, sizeof *excep);
                excep->scode = call;
            }
            return DISP_E_EXCEPTION;
        }
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Interface descriptions built from a library: own methods after the base's.
std::shared_ptr<InterfaceDescr> describe(const std::shared_ptr<const TypeLibrary>& lib,
                                         const TypeDescr& t) {
    // Takes table_lock itself for dispatch interfaces, and std::mutex is not recursive, so the
    // caller must not hold that lock.
    auto d = std::make_shared<InterfaceDescr>();
    d->iid = t.guid;
    d->name = t.name;
    d->lib = lib;
    std::vector<const TypeDescr*> chain;
    const TypeDescr* cur = &t;
    std::string root;
    for (int depth = 0; cur && depth < 8; ++depth) {
        // Inserting at the front puts the outermost base first. For C derived from B derived from
        // A the chain is A, B, C, which is the order of the vtable; root ends as the last base
        // name followed.
        chain.insert(chain.begin(), cur);
        root = cur->base;
        cur = lib->find(cur->base);
    }
    d->dispatch = root == "IDispatch" || t.kind == TKIND_DISPATCH;
    if (d->dispatch) {
        std::shared_ptr<const InterfaceDescr> disp;
        {
            std::lock_guard<std::mutex> g(table_lock());
            ensure_builtins_locked();
            auto it = table().find(guid_text(IID_IDispatch));
            if (it != table().end())
                disp = it->second;
        }
        // The methods of IDispatch are placed first because a dispatch interface's vtable begins
        // with them after IUnknown.
        if (disp)
            d->methods = disp->methods;
    }
    // The members of a pure dispatch interface are reached through Invoke and have no vtable
    // entries of their own, so just the IDispatch methods are described.
    if (t.kind == TKIND_DISPATCH && !t.dual)
        return d;
    for (auto* c : chain)
        for (auto& m : c->methods)
            d->methods.push_back(m);
    return d;
}

// out is set only on success. A module supplies the text from a resource and other files are read
// whole, after which both take the same checks and the same parser.
HRESULT load_file(const std::string& windows_path, std::shared_ptr<TypeLibrary>& out) {
    std::string host;
    if (!host_path(windows_path, host))
        return TYPE_E_CANTLOADLIBRARY;
    std::string text;
    if (is_module_file(host)) {
        // A module carries its library as TYPELIB resource 1.
        if (FAILED(module_resource_bytes(windows_path, u"TYPELIB", MAKEINTRESOURCEW(1), text)))
            return TYPE_E_CANTLOADLIBRARY;
        while (!text.empty() && text.back() == '\0') // resource compilers may pad with zeros
            text.pop_back();
    } else {
        std::ifstream f(host, std::ios::binary);
        if (!f)
            return TYPE_E_CANTLOADLIBRARY;
        std::stringstream ss;
        ss << f.rdbuf();
        text = ss.str();
    }
    // Has to follow the trimming above, since a zero byte still present marks the data as
    // something other than library text. The size limit is 4 MiB, 4194304 bytes.
    if (text.size() > (4u << 20) || text.find('\0') != std::string::npos)
        return TYPE_E_CANTLOADLIBRARY;
    auto lib = std::make_shared<TypeLibrary>();
    std::string err;
    if (!parse_type_library(text, *lib, err))
        return TYPE_E_CANTLOADLIBRARY;
    std::string full;
    // Kept so that LoadTypeLibEx can register the full path, which does not depend on the current
    // directory. If it cannot be resolved, the path is kept as given.
    lib->windows_path = full_windows_path(windows_path, full) ? full : windows_path;
    out = lib;
    return S_OK;
}

// Creates the key together with missing parents. A null name sets the default value, and the size
// counts the terminating zero.
bool set_string(HKEY root, const std::string& path, const char* name, const std::string& value) {
    HKEY k;
    if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LSTATUS st = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>(value.size() + 1));
    RegCloseKey(k);
    return st == ERROR_SUCCESS;
}

// Both parts are hexadecimal, so version 1.10 reads "1.a". Registering, loading and unregistering
// all build their key with this, and find_interface parses the text back in base 16.
std::string version_text(WORD major, WORD minor) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%x.%x", major, minor);
    return buf;
}

} // namespace

// Descriptions are built before the lock is taken because describe locks too. An interface id
// already in the table is replaced, and each entry keeps its library alive.
void add_library_interfaces(const std::shared_ptr<const TypeLibrary>& lib) {
    std::vector<std::shared_ptr<InterfaceDescr>> made;
    for (auto& t : lib->types)
        if (t.kind == TKIND_INTERFACE || t.kind == TKIND_DISPATCH)
            made.push_back(describe(lib, t));
    std::lock_guard<std::mutex> g(table_lock());
    for (auto& d : made)
        table()[guid_text(d->iid)] = d;
}

HRESULT type_info_of(const std::shared_ptr<const TypeLibrary>& lib, const GUID& guid,
                     ITypeInfo** info) {
    if (!info)
        return E_INVALIDARG;
    *info = nullptr;
    // A null library is allowed and is reported like an unknown GUID.
    const TypeDescr* t = lib ? lib->find(guid) : nullptr;
    if (!t)
        return TYPE_E_ELEMENTNOTFOUND;
    *info = new (std::nothrow) TypeInfoImpl(lib, static_cast<size_t>(t - lib->types.data()));
    return *info ? S_OK : E_OUTOFMEMORY;
}

std::shared_ptr<const InterfaceDescr> find_interface(const GUID& iid) {
    std::string key = guid_text(iid);
    {
        // The lock covers only this first lookup. It must be free again before the library is
        // loaded, as add_library_interfaces takes it.
        std::lock_guard<std::mutex> g(table_lock());
        ensure_builtins_locked();
        auto it = table().find(key);
        if (it != table().end())
            return it->second;
    }
    // "1.0" serves when the interface's key has no Version value, which is why the result of the
    // second lookup is not checked.
    std::string libid_text, ver = "1.0";
    if (!classes_value("Interface\\" + key + "\\TypeLib", nullptr, libid_text))
        return nullptr;
    classes_value("Interface\\" + key + "\\TypeLib", "Version", ver);
    GUID libid{};
    std::u16string w = utf8_to_utf16(libid_text);
    if (FAILED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(w.c_str()), &libid)))
        return nullptr;
    // strtoul stops at the dot: "1.a" gives major 1 here and minor 10 below. A version without a
    // dot has minor 0.
    WORD major = static_cast<WORD>(std::strtoul(ver.c_str(), nullptr, 16));
    size_t dot = ver.find('.');
    WORD minor = dot == std::string::npos
                     ? 0
                     : static_cast<WORD>(std::strtoul(ver.c_str() + dot + 1, nullptr, 16));
    ITypeLib* lib = nullptr;
    if (FAILED(LoadRegTypeLib(libid, major, minor, 0, &lib)))
        return nullptr;
    // The library was loaded for its side effect of filling the table. The entries share ownership
    // of the model, so the wrapper can go at once.
    lib->Release();
    std::lock_guard<std::mutex> g(table_lock());
    // The registered library may turn out not to declare this interface, so the second lookup can
    // still end in null.
    auto it = table().find(key);
    return it == table().end() ? nullptr : it->second;
}

namespace {
// Layout of the raw words under the System V x86-64 convention: the object pointer takes the first
// of six integer registers, leaving raw[0] to raw[4] for registers and raw[5] to raw[11] for the
// stack.
constexpr size_t kRegArgs = 5, kRawArgs = 12;
}

// The reverse of call_method, and the two must change together. For an integer, a by-value VARIANT
// and another integer, the logical values come from raw[0], raw[5] to raw[7], and raw[1]. vars
// needs an element for each parameter and must outlive logical, which points into it.
bool unpack_args(const MethodDesc& m, const uint64_t* raw, uint64_t* logical, VARIANT* vars) {
    size_t reg = 0, stack = kRegArgs;
    for (size_t i = 0; i < m.params.size(); ++i) {
        if (i >= kRawArgs)
            return false;
        if (m.params[i].by_value) {
            // A by-value VARIANT lies wholly on the stack and fills three words; the register
            // count does not move, so later scalars still use free registers.
            if (stack + 3 > kRawArgs)
                return false;
            // A bitwise copy: strings and interfaces inside are shared with the original VARIANT,
            // not duplicated.
            std::memcpy(&vars[i], &raw[stack], sizeof(VARIANT));
            logical[i] = reinterpret_cast<uint64_t>(&vars[i]);
            stack += 3;
        } else if (reg < kRegArgs) {
            logical[i] = raw[reg++];
        } else {
            if (stack >= kRawArgs)
                return false;
            logical[i] = raw[stack++];
        }
    }
    return true;
}

// Expects one word for each parameter, with a by-value VARIANT given as a pointer. Arguments that
// do not fit into twelve words yield E_INVALIDARG before anything is called.
HRESULT call_method(void* obj, const MethodDesc& m, int slot, const uint64_t* logical) {
    static_assert(sizeof(VARIANT) == 24, "a VARIANT by value takes three eightbytes");
    uint64_t raw[kRawArgs] = {};
    size_t reg = 0, stack = kRegArgs;
    for (size_t i = 0; i < m.params.size(); ++i) {
        if (i >= kRawArgs)
            return E_INVALIDARG;
        if (m.params[i].by_value) {
            if (stack + 3 > kRawArgs)
                return E_INVALIDARG;
            VARIANT empty;
            VariantInit(&empty);
            const auto* v = reinterpret_cast<const VARIANT*>(logical[i]);
            // A null pointer stands for an empty VARIANT, so the callee still finds a valid one on
            // its stack.
            std::memcpy(&raw[stack], v ? v : &empty, sizeof(VARIANT));
            stack += 3;
        } else if (reg < kRegArgs) {
            raw[reg++] = logical[i];
        } else {
            if (stack >= kRawArgs)
                return E_INVALIDARG;
            raw[stack++] = logical[i];
        }
    }
    return call_slot(obj, slot, raw, kRawArgs);
}

// Passes twelve words whatever the method declares; a callee with fewer parameters leaves the rest
// unread. The count is ignored, so the array must hold twelve elements.
HRESULT call_slot(void* obj, int slot, const uint64_t* a, size_t) {
    using Fn = HRESULT (*)(void*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
    // A COM object starts with the pointer to its vtable.
    void** vtbl = *static_cast<void***>(obj);
    auto fn = reinterpret_cast<Fn>(vtbl[slot]);
    return fn(obj, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
}

} // namespace winlayer

using namespace winlayer;

WL_API HRESULT WINAPI LoadTypeLibEx(LPCOLESTR file, REGKIND kind, ITypeLib** out) {
    try {
        if (!file || !out)
            return E_INVALIDARG;
        *out = nullptr;
        std::shared_ptr<TypeLibrary> lib;
        HRESULT hr = load_file(utf16_to_utf8(file), lib);
        if (FAILED(hr))
            return hr;
        std::shared_ptr<const TypeLibrary> shared = lib;
        // Happens before registration, so the interfaces remain known to this process even if
        // writing the registry fails below.
        add_library_interfaces(shared);
        auto* impl = new TypeLibImpl(shared);
        // Other kinds, REGKIND_DEFAULT included, load the library without touching the registry.
        if (kind == REGKIND_REGISTER) {
            std::u16string path = utf8_to_utf16(lib->windows_path);
            hr = RegisterTypeLib(impl, reinterpret_cast<LPCOLESTR>(path.c_str()), nullptr);
            if (FAILED(hr)) {
                impl->Release();
                return hr;
            }
        }
        *out = impl;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI LoadTypeLib(LPCOLESTR file, ITypeLib** lib) {
    return LoadTypeLibEx(file, REGKIND_NONE, lib);
}

WL_API HRESULT WINAPI LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID, ITypeLib** lib) {
    try {
        if (!lib)
            return E_INVALIDARG;
        *lib = nullptr;
        std::string path;
        // Looks for exactly this version, not a newer compatible one. The language is fixed at 0
        // in the key, and the LCID argument is ignored.
        if (!classes_value("TypeLib\\" + guid_text(libid) + "\\" + version_text(major, minor) +
                               "\\0\\win32",
                           nullptr, path))
            return TYPE_E_LIBNOTREGISTERED;
        std::u16string w = utf8_to_utf16(path);
        return LoadTypeLibEx(reinterpret_cast<LPCOLESTR>(w.c_str()), REGKIND_NONE, lib);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR fullPath, LPCOLESTR) {
    try {
        // Accepts just libraries created here, because the model behind the interface is needed;
        // another ITypeLib implementation gets E_INVALIDARG.
        auto* impl = dynamic_cast<TypeLibImpl*>(ptlib);
        if (!impl || !fullPath)
            return E_INVALIDARG;
        const TypeLibrary& lib = *impl->lib();
        std::string libkey =
            "TypeLib\\" + guid_text(lib.libid) + "\\" + version_text(lib.major, lib.minor);
        // The chain stops at the first write that fails, and the loop below then does nothing.
        // Keys written up to that point are left in place.
        bool ok = set_string(HKEY_CLASSES_ROOT, libkey, nullptr, lib.name) &&
                  set_string(HKEY_CLASSES_ROOT, libkey + "\\0\\win32", nullptr,
                             utf16_to_utf8(fullPath)) &&
                  set_string(HKEY_CLASSES_ROOT, libkey + "\\FLAGS", nullptr, "0");
        for (auto& t : lib.types) {
            if (!ok)
                break;
            if (t.kind != TKIND_INTERFACE && t.kind != TKIND_DISPATCH)
                continue;
            // These entries are what find_interface follows for an interface it does not know:
            // from the interface id to the library id and version, and from there to the file.
            std::string k = "Interface\\" + guid_text(t.guid);
            ok = set_string(HKEY_CLASSES_ROOT, k, nullptr, t.name) &&
                 set_string(HKEY_CLASSES_ROOT, k + "\\ProxyStubClsid32", nullptr,
                            kOleAutomationPs) &&
                 set_string(HKEY_CLASSES_ROOT, k + "\\TypeLib", nullptr, guid_text(lib.libid)) &&
                 set_string(HKEY_CLASSES_ROOT, k + "\\TypeLib", "Version",
                            version_text(lib.major, lib.minor));
        }
        return ok ? S_OK : TYPE_E_REGISTRYACCESS;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND) {
    try {
        ITypeLib* lib = nullptr;
        HRESULT hr = LoadRegTypeLib(libid, major, minor, lcid, &lib);
        // Only a missing registration ends the work here. If the library is registered but its
        // file cannot be loaded, the version's key is still removed; its interface keys stay, as
        // their ids are unknown.
        if (hr == TYPE_E_LIBNOTREGISTERED)
            return hr;
        if (SUCCEEDED(hr)) {
            // The load goes through LoadTypeLibEx, which creates a TypeLibImpl, so this cast
            // succeeds.
            auto* impl = dynamic_cast<TypeLibImpl*>(lib);
            for (auto& t : impl->lib()->types)
                if (t.kind == TKIND_INTERFACE || t.kind == TKIND_DISPATCH)
                    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("Interface\\" + guid_text(t.guid)).c_str());
            lib->Release();
        }
        std::string base = "TypeLib\\" + guid_text(libid);
        RegDeleteTreeA(HKEY_CLASSES_ROOT, (base + "\\" + version_text(major, minor)).c_str());
        HKEY k;
        // The library's own key goes only when no version is left under it: with 1.0 and 2.0
        // registered, removing 1.0 keeps the key and removing 2.0 afterwards deletes it.
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
            char name[64];
            bool empty = RegEnumKeyA(k, 0, name, sizeof name) != ERROR_SUCCESS;
            RegCloseKey(k);
            if (empty)
                RegDeleteKeyA(HKEY_CLASSES_ROOT, base.c_str());
        }
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

WL_API HRESULT WINAPI DispInvoke(void* instance, ITypeInfo* info, DISPID id, WORD flags,
                                 DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                                 UINT* argErr) {
    // The work is done by whichever ITypeInfo is passed in, so its rules for flags, named
    // arguments and errors apply.
    if (!info)
        return E_INVALIDARG;
    return info->Invoke(instance, id, flags, params, result, excep, argErr);
}

WL_API HRESULT WINAPI DispGetIDsOfNames(ITypeInfo* info, LPOLESTR* names, UINT count, DISPID* ids) {
    if (!info)
        return E_INVALIDARG;
    return info->GetIDsOfNames(names, count, ids);
}
