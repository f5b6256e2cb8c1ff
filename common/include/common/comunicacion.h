// The manager's control channel: class Comunicacion of GuardSvc.exe, its dual interface
// IComunicacion and event interface _IComunicacionEvents, with the text type library that both
// the service and its clients register. Shared by the service and every COM client.
#pragma once

#include "platform/win32.h"

// {1D13E84F-91EE-45C7-9656-A05E3417B4D5}
inline const CLSID CLSID_Comunicacion = {
    0x1D13E84F, 0x91EE, 0x45C7, {0x96, 0x56, 0xA0, 0x5E, 0x34, 0x17, 0xB4, 0xD5}};
// {B08794DF-DDC7-48EC-A401-D40E717C4A92}
inline const IID IID_IComunicacion = {
    0xB08794DF, 0xDDC7, 0x48EC, {0xA4, 0x01, 0xD4, 0x0E, 0x71, 0x7C, 0x4A, 0x92}};
// {FC33392E-439A-41AA-8B37-19F58346C956}
inline const IID DIID__IComunicacionEvents = {
    0xFC33392E, 0x439A, 0x41AA, {0x8B, 0x37, 0x19, 0xF5, 0x83, 0x46, 0xC9, 0x56}};
// {D76788C8-21A8-4F3C-91D8-E0FF91316F07}
inline const GUID LIBID_GuardSvcLib = {
    0xD76788C8, 0x21A8, 0x4F3C, {0x91, 0xD8, 0xE0, 0xFF, 0x91, 0x31, 0x6F, 0x07}};
// Text with braces, the spelling COM uses for AppID registry keys, unlike the binary GUID
// constants above. The IDL text below does not contain this id, so a change here has no
// counterpart there.
inline constexpr const char kGuardSvcAppId[] = "{97A89061-3FFD-47C5-9FB5-3311FA8F629F}";
// A bare file name without a folder; code that needs a full path has to add the folder itself.
inline constexpr const char kGuardSvcTypeLibFile[] = "GuardSvc.tlb";

// Protection states answered by CogerEstado.
enum EEstadoProteccion : ULONG { eCorrecto = 1, eNoCorrecto = 2, eServicioParado = 3 };

// Slots 7 to 17, DISPIDs 1 to 11.
struct IComunicacion : public IDispatch {
    // Declaration order fixes the vtable: IUnknown and IDispatch take slots 0 to 6, so this method
    // gets slot 7 and each later one its DISPID plus 6 (CogerEstado: 3 + 6 = 9). Reordering or
    // inserting a method would make already compiled clients call the wrong slot.
    STDMETHOD(CambiarEstado)(ULONG estado) PURE;
    STDMETHOD(RecargarConfiguracion)(ULONG modulos) PURE;
    // The state travels as a plain ULONG; EEstadoProteccion is not in the type library, so clients
    // built from that see only the numbers 1 to 3.
    STDMETHOD(CogerEstado)(ULONG* estado, ULONG* idioma) PURE;
    // The first three results are one byte wide and the last is 32 bits, so the caller's variables
    // must have exactly these widths.
    STDMETHOD(CogerEstadoProteccion)
    (BYTE* eFlagProtecciones, BYTE* eFlagOtros, BYTE* Reservado, ULONG* NumProcBloqMorvik) PURE;
    // As [in] BSTRs both strings stay the caller's to free. bLanzado is the [retval], separate
    // from the HRESULT, so a caller has two results to look at.
    STDMETHOD(LanzarTareaComoLocalSystem)
    (BSTR LineaDeComandosCodificada, BSTR ParametrosCodificados, ULONG Sesion, BYTE* bLanzado) PURE;
    STDMETHOD(LanzarReparacionExchange)(BYTE* bLanzado) PURE;
    STDMETHOD(RecargarModulosInstalados)(ULONG modulos, BYTE SePermiteReiniciar) PURE;
    STDMETHOD(CogerEstadoAntiSpam)(BYTE* bInstalado, BYTE* bActivado) PURE;
    // The name is a narrow, null-terminated string, not a BSTR as in the launch methods, and
    // carries neither length nor code page.
    STDMETHOD(EnviarDatosSesion)(LPSTR NombreUsuario, BYTE EsAdministrador, ULONG Sesion) PURE;
    STDMETHOD(RecargarIdioma)() PURE;
    // Same parameters as LanzarTareaComoLocalSystem but its own DISPID 11 and slot 17; standing
    // last, it leaves the earlier slots unmoved.
    STDMETHOD(LanzarTareaComoLocalSystem2)
    (BSTR LineaDeComandosCodificada, BSTR ParametrosCodificados, ULONG Sesion, BYTE* bLanzado) PURE;
};

// Repeats the ids, method order and parameter types of the C++ declarations above by hand; the C++
// compiler does not compare them, so change both together. The event interface is a pure
// dispinterface: a client's sink gets OnCambiarEstado through IDispatch::Invoke with DISPID 1, and
// its state is a signed LONG, whereas CambiarEstado takes a ULONG.
inline const char kGuardSvcIdl[] = R"IDL(
// GuardSvc 1.0 type library.
import "oaidl.idl";
[uuid(D76788C8-21A8-4F3C-91D8-E0FF91316F07), version(1.0), helpstring("Biblioteca de tipos GuardSvc 1.0")]
library GuardSvcLib {
    importlib("stdole2.tlb");
    [object, uuid(B08794DF-DDC7-48EC-A401-D40E717C4A92), dual, oleautomation]
    interface IComunicacion : IDispatch {
        [id(1)] HRESULT CambiarEstado([in] ULONG estado);
        [id(2)] HRESULT RecargarConfiguracion([in] ULONG modulos);
        [id(3)] HRESULT CogerEstado([out] ULONG* estado, [out] ULONG* idioma);
        [id(4)] HRESULT CogerEstadoProteccion([out] BYTE* eFlagProtecciones, [out] BYTE* eFlagOtros, [out] BYTE* Reservado, [out] ULONG* NumProcBloqMorvik);
        [id(5)] HRESULT LanzarTareaComoLocalSystem([in] BSTR LineaDeComandosCodificada, [in] BSTR ParametrosCodificados, [in] ULONG Sesion, [out, retval] BYTE* bLanzado);
        [id(6)] HRESULT LanzarReparacionExchange([out, retval] BYTE* bLanzado);
        [id(7)] HRESULT RecargarModulosInstalados([in] ULONG modulos, [in] BYTE SePermiteReiniciar);
        [id(8)] HRESULT CogerEstadoAntiSpam([out] BYTE* bInstalado, [out] BYTE* bActivado);
        [id(9)] HRESULT EnviarDatosSesion([in] LPSTR NombreUsuario, [in] BYTE EsAdministrador, [in] ULONG Sesion);
        [id(10)] HRESULT RecargarIdioma();
        [id(11)] HRESULT LanzarTareaComoLocalSystem2([in] BSTR LineaDeComandosCodificada, [in] BSTR ParametrosCodificados, [in] ULONG Sesion, [out, retval] BYTE* bLanzado);
    };
    [uuid(FC33392E-439A-41AA-8B37-19F58346C956)]
    dispinterface _IComunicacionEvents {
        properties:
        methods:
        [id(1)] HRESULT OnCambiarEstado([in] LONG estado);
    };
    [uuid(1D13E84F-91EE-45C7-9656-A05E3417B4D5)]
    coclass Comunicacion {
        [default] interface IComunicacion;
        [default, source] dispinterface _IComunicacionEvents;
    };
};
)IDL";
