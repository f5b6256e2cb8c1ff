// The firewall classes of the layer, in process: the manager (CLSID_NetFwMgr: local policy,
// current profile) and the policy of the later systems (CLSID_NetFwPolicy2, per profile type).
// Both read and write each profile's DWORD EnableFirewall under HKLM
// SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\<Domain|Standard|
// Public>Profile; a missing value reads as on. The machine is in no domain: the current
// profile is the standard (private) one. Interfaces declare the members up to those the
// product calls; IDispatch's Invoke is not served (E_NOTIMPL).
#pragma once

#include "platform/win32/oleauto.h"

typedef enum NET_FW_PROFILE_TYPE_ {
    NET_FW_PROFILE_DOMAIN = 0,
    NET_FW_PROFILE_STANDARD = 1,
    NET_FW_PROFILE_CURRENT = 2,
    NET_FW_PROFILE_TYPE_MAX = 3
} NET_FW_PROFILE_TYPE;

typedef enum NET_FW_PROFILE_TYPE2_ {
    NET_FW_PROFILE2_DOMAIN = 1,
    NET_FW_PROFILE2_PRIVATE = 2,
    NET_FW_PROFILE2_PUBLIC = 4,
    NET_FW_PROFILE2_ALL = 0x7FFFFFFF
} NET_FW_PROFILE_TYPE2;

WL_API const CLSID CLSID_NetFwMgr;     // {304CE942-6E39-40D8-943A-B913C40C9CD4}
WL_API const CLSID CLSID_NetFwPolicy2; // {E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}
WL_API const IID IID_INetFwMgr;        // {F7898AF5-CAC4-4632-A2EC-DA06E5111AF2}
WL_API const IID IID_INetFwPolicy;     // {D46D2478-9AC9-4008-9DC7-5563CE5536CC}
WL_API const IID IID_INetFwProfile;    // {174A0DDA-E9F9-449D-993B-21AB667CA456}
WL_API const IID IID_INetFwPolicy2;    // {98325047-C671-4174-8D81-DEFCD3F03186}

interface INetFwProfile : public IDispatch {
    STDMETHOD(get_Type)(NET_FW_PROFILE_TYPE* type) PURE;
    STDMETHOD(get_FirewallEnabled)(VARIANT_BOOL* enabled) PURE;
    STDMETHOD(put_FirewallEnabled)(VARIANT_BOOL enabled) PURE;
};

interface INetFwPolicy : public IDispatch {
    STDMETHOD(get_CurrentProfile)(INetFwProfile** profile) PURE;
    // E_INVALIDARG for NET_FW_PROFILE_CURRENT and beyond.
    STDMETHOD(GetProfileByType)(NET_FW_PROFILE_TYPE type, INetFwProfile** profile) PURE;
};

interface INetFwMgr : public IDispatch {
    STDMETHOD(get_LocalPolicy)(INetFwPolicy** policy) PURE;
    STDMETHOD(get_CurrentProfileType)(NET_FW_PROFILE_TYPE* type) PURE;
};

interface INetFwPolicy2 : public IDispatch {
    STDMETHOD(get_CurrentProfileTypes)(long* types) PURE; // NET_FW_PROFILE_TYPE2 bits
    // One profile type at a time (domain, private or public): else E_INVALIDARG.
    STDMETHOD(get_FirewallEnabled)(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL* enabled) PURE;
    STDMETHOD(put_FirewallEnabled)(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL enabled) PURE;
};
