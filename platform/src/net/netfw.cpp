// The firewall classes (see netfw.h): profile objects over each profile's EnableFirewall value.
#include "ole/com_internal.h"
#include "platform/win32/netfw.h"

#include <new>

// Serves two firewall automation classes whose on/off state lives in the registry alone.
// firewall_class_object picks a class factory; a manager object leads to a policy and the policy
// to a profile, while the second policy class takes the profile type as an argument. Both routes
// end in read_enabled and write_enabled, which open the profile's key on every call, so a change
// made through one object is seen by the others. Object lifetime rests on the reference count in
// FwObject.
WL_API const CLSID CLSID_NetFwMgr = {
    0x304CE942, 0x6E39, 0x40D8, {0x94, 0x3A, 0xB9, 0x13, 0xC4, 0x0C, 0x9C, 0xD4}};
WL_API const CLSID CLSID_NetFwPolicy2 = {
    0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
WL_API const IID IID_INetFwMgr = {
    0xF7898AF5, 0xCAC4, 0x4632, {0xA2, 0xEC, 0xDA, 0x06, 0xE5, 0x11, 0x1A, 0xF2}};
WL_API const IID IID_INetFwPolicy = {
    0xD46D2478, 0x9AC9, 0x4008, {0x9D, 0xC7, 0x55, 0x63, 0xCE, 0x55, 0x36, 0xCC}};
WL_API const IID IID_INetFwProfile = {
    0x174A0DDA, 0xE9F9, 0x449D, {0x99, 0x3B, 0x21, 0xAB, 0x66, 0x7C, 0xA4, 0x56}};
WL_API const IID IID_INetFwPolicy2 = {
    0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};

namespace winlayer {
namespace {

// Ends in a backslash because the name from profile_key is appended to it directly.
const char* const kPolicyKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";

// The profile's subkey; null for anything but one profile.
const char* profile_key(NET_FW_PROFILE_TYPE2 type) {
    switch (type) {
    case NET_FW_PROFILE2_DOMAIN:
        return "DomainProfile";
    case NET_FW_PROFILE2_PRIVATE:
        return "StandardProfile";
    case NET_FW_PROFILE2_PUBLIC:
        return "PublicProfile";
    // The types are bit values, so a combination such as private with public (2 | 4 = 6) matches
    // no case, and the callers answer E_INVALIDARG.
    default:
        return nullptr;
    }
}

// A profile reads as disabled only when its value is a DWORD 0; a missing key or value counts as
// enabled. Other registry errors are returned and leave `*enabled` untouched.
HRESULT read_enabled(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL* enabled) {
    const char* sub = profile_key(type);
    if (!sub)
        return E_INVALIDARG;
    if (!enabled)
        return E_POINTER;
    DWORD value = 1, size = sizeof value, kind = 0;
    HKEY k;
    LSTATUS st =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kPolicyKey) + sub).c_str(), 0, KEY_READ, &k);
    if (st == ERROR_SUCCESS) {
        st = RegQueryValueExA(k, "EnableFirewall", nullptr, &kind, reinterpret_cast<BYTE*>(&value),
                              &size);
        RegCloseKey(k);
        // A string "0" fits the four-byte buffer and is read without error, but its bytes are not
        // a number, so the default of 1 is put back.
        if (st == ERROR_SUCCESS && (kind != REG_DWORD || size != sizeof value))
            value = 1;
    }
    // ERROR_FILE_NOT_FOUND can come from the open or from the query; both mean that nothing was
    // configured.
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
        return HRESULT_FROM_WIN32(st);
    *enabled = (st != ERROR_SUCCESS || value != 0) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT write_enabled(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL enabled) {
    const char* sub = profile_key(type);
    if (!sub)
        return E_INVALIDARG;
    HKEY k;
    // Creates the key when it is missing, so a profile that was never configured can still be
    // written.
    LSTATUS st = RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kPolicyKey) + sub).c_str(), 0,
                                 nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (st != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(st);
    // VARIANT_TRUE is -1, so the flag is reduced to 1 or 0 before it is stored as a DWORD.
    const DWORD value = enabled ? 1 : 0;
    st = RegSetValueExA(k, "EnableFirewall", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
    RegCloseKey(k);
    return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st);
}

// IUnknown and IDispatch of an automation interface `I` served only through its vtable.
template <class I, const IID& Iid> class FwObject : public I {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        // One pointer answers for all three ids, since `I` extends IDispatch, which extends
        // IUnknown. The reference added here belongs to the caller.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == Iid) {
            *ppv = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is kept in a local because `refs_` no longer exists after the delete.
        ULONG r = --refs_;
        if (r == 0)
            delete this;
        return r;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info)
            *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return E_NOTIMPL;
    }

protected:
    // Virtual so that `delete this` in Release runs the derived destructor.
    virtual ~FwObject() = default;

private:
    // Starts at 1 for the creator: after one QueryInterface it is 2, and the second Release brings
    // it to 0 and deletes the object.
    std::atomic<ULONG> refs_{1};
};

// Hands a new object out as `*out`, or E_OUTOFMEMORY.
template <class T, class I, class... A> HRESULT make(I** out, A... args) {
    if (!out)
        return E_POINTER;
    *out = new (std::nothrow) T(args...);
    // A failed nothrow allocation leaves `*out` null. No AddRef is needed, as the object is born
    // with the caller's reference.
    return *out ? S_OK : E_OUTOFMEMORY;
}

class Profile final : public FwObject<INetFwProfile, IID_INetFwProfile> {
public:
    explicit Profile(NET_FW_PROFILE_TYPE type) : type_(type) {}
    STDMETHODIMP get_Type(NET_FW_PROFILE_TYPE* type) override {
        if (!type)
            return E_POINTER;
        *type = type_;
        return S_OK;
    }
    STDMETHODIMP get_FirewallEnabled(VARIANT_BOOL* enabled) override {
        return read_enabled(type2(), enabled);
    }
    STDMETHODIMP put_FirewallEnabled(VARIANT_BOOL enabled) override {
        return write_enabled(type2(), enabled);
    }

private:
    // The older standard profile maps to the private one, so both interfaces share the
    // StandardProfile subkey.
    NET_FW_PROFILE_TYPE2 type2() const {
        return type_ == NET_FW_PROFILE_DOMAIN ? NET_FW_PROFILE2_DOMAIN : NET_FW_PROFILE2_PRIVATE;
    }
    NET_FW_PROFILE_TYPE type_;
};

class Policy final : public FwObject<INetFwPolicy, IID_INetFwPolicy> {
public:
    STDMETHODIMP get_CurrentProfile(INetFwProfile** profile) override {
        return make<Profile>(profile, NET_FW_PROFILE_STANDARD);
    }
    STDMETHODIMP GetProfileByType(NET_FW_PROFILE_TYPE type, INetFwProfile** profile) override {
        // Profile::type2 treats whatever is not the domain profile as private, so other values
        // have to be stopped here.
        if (type != NET_FW_PROFILE_DOMAIN && type != NET_FW_PROFILE_STANDARD)
            return E_INVALIDARG;
        return make<Profile>(profile, type);
    }
};

class Manager final : public FwObject<INetFwMgr, IID_INetFwMgr> {
public:
    STDMETHODIMP get_LocalPolicy(INetFwPolicy** policy) override { return make<Policy>(policy); }
    STDMETHODIMP get_CurrentProfileType(NET_FW_PROFILE_TYPE* type) override {
        if (!type)
            return E_POINTER;
        *type = NET_FW_PROFILE_STANDARD;
        return S_OK;
    }
};

class Policy2 final : public FwObject<INetFwPolicy2, IID_INetFwPolicy2> {
public:
    // Reports a single profile bit, so a caller can pass the result straight to
    // get_FirewallEnabled.
    STDMETHODIMP get_CurrentProfileTypes(long* types) override {
        if (!types)
            return E_POINTER;
        *types = NET_FW_PROFILE2_PRIVATE;
        return S_OK;
    }
    STDMETHODIMP get_FirewallEnabled(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL* enabled) override {
        return read_enabled(type, enabled);
    }
    STDMETHODIMP put_FirewallEnabled(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL enabled) override {
        return write_enabled(type, enabled);
    }
};

} // namespace

HRESULT firewall_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
    // The factories are function statics, built on the first call and shared by later ones.
    static BuiltinClassFactory<Manager> manager;
    static BuiltinClassFactory<Policy2> policy2;
    if (clsid == CLSID_NetFwMgr)
        return manager.QueryInterface(riid, ppv);
    if (clsid == CLSID_NetFwPolicy2)
        return policy2.QueryInterface(riid, ppv);
    return REGDB_E_CLASSNOTREG;
}

} // namespace winlayer
