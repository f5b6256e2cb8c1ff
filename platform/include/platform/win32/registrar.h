// The registrar of registry scripts: a class of the layer (CLSID_Registrar, in process) that
// applies or removes a script of keys and values, with %NAME% replacements:
//   HKCR { NoRemove CLSID { ForceRemove {clsid} = s 'Name' { InprocServer32 = s '%MODULE%'
//          { val ThreadingModel = s 'Apartment' } val AppID = s '%APPID%' } } }
// Register creates keys and values (ForceRemove: the key is deleted first; Delete: the key is
// deleted); unregister removes values and every key not marked NoRemove. A script that does
// not parse: DISP_E_EXCEPTION with nothing written.
#pragma once

#include "platform/win32/com.h"

WL_API const CLSID CLSID_Registrar; // {44EC053A-400F-11D0-9DCD-00A0C90391D3}
WL_API const IID IID_IRegistrar;    // {44EC053B-400F-11D0-9DCD-00A0C90391D3}

interface IRegistrar : public IUnknown {
    STDMETHOD(AddReplacement)(LPCOLESTR key, LPCOLESTR item) PURE;
    STDMETHOD(ClearReplacements)() PURE;
    STDMETHOD(ResourceRegisterSz)(LPCOLESTR resFileName, LPCOLESTR id, LPCOLESTR type) PURE;
    STDMETHOD(ResourceUnregisterSz)(LPCOLESTR resFileName, LPCOLESTR id, LPCOLESTR type) PURE;
    STDMETHOD(FileRegister)(LPCOLESTR fileName) PURE;
    STDMETHOD(FileUnregister)(LPCOLESTR fileName) PURE;
    STDMETHOD(StringRegister)(LPCOLESTR data) PURE;
    STDMETHOD(StringUnregister)(LPCOLESTR data) PURE;
    STDMETHOD(ResourceRegister)(LPCOLESTR resFileName, UINT id, LPCOLESTR type) PURE;
    STDMETHOD(ResourceUnregister)(LPCOLESTR resFileName, UINT id, LPCOLESTR type) PURE;
};
