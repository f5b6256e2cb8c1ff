// The test interface of the COM process tests: a dual interface with the control channel's
// signature (slots 7-17 = DISPIDs 1-11) and two test members, its event interface and class,
// as C++ declarations and as the text type library both sides load.
#pragma once

#include "platform/win32.h"

#include <string>

// {B08794DF-DDC7-48EC-A401-D40E717C4A92}
inline const IID IID_ITestCom = {
    0xB08794DF, 0xDDC7, 0x48EC, {0xA4, 0x01, 0xD4, 0x0E, 0x71, 0x7C, 0x4A, 0x92}};
// {FC33392E-439A-41AA-8B37-19F58346C956}
inline const IID DIID_ITestComEvents = {
    0xFC33392E, 0x439A, 0x41AA, {0x8B, 0x37, 0x19, 0xF5, 0x83, 0x46, 0xC9, 0x56}};
// {1D13E84F-91EE-45C7-9656-A05E3417B4D5}
inline const CLSID CLSID_TestCom = {
    0x1D13E84F, 0x91EE, 0x45C7, {0x96, 0x56, 0xA0, 0x5E, 0x34, 0x17, 0xB4, 0xD5}};
// {6A7C1F10-2B3D-4E5F-8091-A2B3C4D5E6F7}
inline const GUID LIBID_TestCom = {
    0x6A7C1F10, 0x2B3D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};

// IUnknown and IDispatch fill vtable slots 0 to 6, so a method's slot is its DISPID plus 6:
// CambiarEstado is 1 and sits in slot 7, Describir is 14 and sits in slot 20. Declaration order is
// therefore part of the contract. A method added in the middle or moved shifts the slots after it,
// and the interface in kTestComIdl has to change in the same way.
struct ITestCom : public IDispatch {
    STDMETHOD(CambiarEstado)(ULONG estado) PURE;            // 1: fires events
    STDMETHOD(RecargarConfiguracion)(ULONG sleepMs) PURE;   // 2: sleeps
    STDMETHOD(CogerEstado)(ULONG* estado, ULONG* pid) PURE; // 3: S_FALSE at 7
    STDMETHOD(CogerEstadoProteccion)(BYTE* a, BYTE* b, BYTE* c, ULONG* untouched) PURE; // 4
    STDMETHOD(LanzarTareaComoLocalSystem)(BSTR a, BSTR b, ULONG n, BYTE* ok) PURE;      // 5
    STDMETHOD(LanzarReparacionExchange)(BYTE* admin) PURE;            // 6: membership
    STDMETHOD(RecargarModulosInstalados)(ULONG a, BYTE b) PURE;       // 7
    STDMETHOD(CogerEstadoAntiSpam)(BYTE* objects, BYTE* sinks) PURE;  // 8
    STDMETHOD(EnviarDatosSesion)(LPSTR text, BYTE b, ULONG len) PURE; // 9
    STDMETHOD(RecargarIdioma)() PURE;                                 // 10
    STDMETHOD(LanzarTareaComoLocalSystem2)(BSTR a, BSTR b, ULONG n, ULONG m, BYTE* ok) PURE; // 11
    // The library text marks this result plain [out], so a caller through Invoke passes a
    // by-reference argument for it. QuienLlama's is [out, retval] and comes back as the call's
    // result instead.
    STDMETHOD(Eco)(BSTR in, BSTR* out) PURE;                                                 // 12
    STDMETHOD(QuienLlama)(BSTR* who) PURE;                                                   // 13
    // 14: VARIANTs by value around an integer: "<v>|<n>|<w>" (see describe_variant)
    STDMETHOD(Describir)(VARIANT v, ULONG n, VARIANT w, BSTR* text) PURE;
};

// "i4:5", "s:<text>" or "vt:<n>": what Describir answers for one of its VARIANTs.
inline std::string describe_variant(const VARIANT& v) {
    // The type has to match exactly. Other integer types, and VT_I4 combined with VT_BYREF, fall
    // through to the "vt:" form, so the answer shows whether the type survived the call.
    if (v.vt == VT_I4)
        return "i4:" + std::to_string(v.lVal);
    if (v.vt == VT_BSTR) {
        std::string s = "s:";
        // The pointer test makes a null BSTR read as empty text, giving just "s:". The length
        // comes from the BSTR's own prefix, so embedded zeros are kept. Each UTF-16 unit is cut to
        // one char, which preserves ASCII text only.
        for (UINT i = 0; v.bstrVal && i < SysStringLen(v.bstrVal); ++i)
            s.push_back(static_cast<char>(v.bstrVal[i]));
        return s;
    }
    // The number is decimal: an empty VARIANT gives "vt:0" and a by-reference VT_I4 (0x4003) gives
    // "vt:16387".
    return "vt:" + std::to_string(v.vt);
}
// Joins the three parts with bars: a VT_I4 of 5, n = 7 and the BSTR "ab" give "i4:5|7|s:ab". The
// text is a new BSTR that the caller frees with SysFreeString. A null text pointer fails before
// anything is built or allocated.
inline HRESULT describe_call(const VARIANT& v, ULONG n, const VARIANT& w, BSTR* text) {
    if (!text)
        return E_POINTER;
    std::string s = describe_variant(v) + "|" + std::to_string(n) + "|" + describe_variant(w);
    // Widens char by char with no decoding, which is exact for ASCII.
    std::u16string u(s.begin(), s.end());
    *text = SysAllocStringLen(u.data(), static_cast<UINT>(u.size()));
    return S_OK;
}

// Kept in step with the C++ declarations above by hand: the GUIDs, the order of the methods and
// their parameter types must agree, or the two sides lay out a call differently. The ids match the
// numbers beside the methods of ITestCom. The IDL delimiter lets quotes and brackets appear freely
// in the text.
inline const char kTestComIdl[] = R"IDL(
// Test library of the COM process tests.
import "oaidl.idl";
[uuid(6A7C1F10-2B3D-4E5F-8091-A2B3C4D5E6F7), version(1.0), helpstring("test")]
library TestComLib {
    importlib("stdole2.tlb");
    [object, uuid(B08794DF-DDC7-48EC-A401-D40E717C4A92), dual, oleautomation]
    interface ITestCom : IDispatch {
        [id(1)] HRESULT CambiarEstado([in] ULONG estado);
        [id(2)] HRESULT RecargarConfiguracion([in] ULONG sleepMs);
        [id(3)] HRESULT CogerEstado([out] ULONG* estado, [out] ULONG* pid);
        [id(4)] HRESULT CogerEstadoProteccion([out] BYTE* a, [out] BYTE* b, [out] BYTE* c, [out] ULONG* untouched);
        [id(5)] HRESULT LanzarTareaComoLocalSystem([in] BSTR a, [in] BSTR b, [in] ULONG n, [out, retval] BYTE* ok);
        [id(6)] HRESULT LanzarReparacionExchange([out, retval] BYTE* admin);
        [id(7)] HRESULT RecargarModulosInstalados([in] ULONG a, [in] BYTE b);
        [id(8)] HRESULT CogerEstadoAntiSpam([out] BYTE* objects, [out] BYTE* sinks);
        [id(9)] HRESULT EnviarDatosSesion([in] LPSTR text, [in] BYTE b, [in] ULONG len);
        [id(10)] HRESULT RecargarIdioma();
        [id(11)] HRESULT LanzarTareaComoLocalSystem2([in] BSTR a, [in] BSTR b, [in] ULONG n, [in] ULONG m, [out, retval] BYTE* ok);
        [id(12)] HRESULT Eco([in] BSTR in, [out] BSTR* out);
        [id(13)] HRESULT QuienLlama([out, retval] BSTR* who);
        [id(14)] HRESULT Describir([in] VARIANT v, [in] ULONG n, [in] VARIANT w, [out, retval] BSTR* text);
    };
    [uuid(FC33392E-439A-41AA-8B37-19F58346C956)]
    dispinterface _ITestComEvents {
        properties:
        methods:
        [id(1)] HRESULT Cambio([in] LONG estado);
    };
    [uuid(1D13E84F-91EE-45C7-9656-A05E3417B4D5)]
    coclass TestCom {
        [default] interface ITestCom;
        [default, source] dispinterface _ITestComEvents;
    };
};
)IDL";
