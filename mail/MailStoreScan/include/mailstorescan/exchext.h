// The mail client's extension interfaces as the client calls them (slot order is the
// interface), the callback the client hands to every method, and the extension's entry
// ExchEntryPoint. A message the callback gives is a message object of the messaging library
// (KltexMessageRef* is IMessage*); the session is the store's root folder text.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>

// Contexts of Install.
enum : ULONG {
    EECONTEXT_SESSION = 1,
    EECONTEXT_VIEWER = 2,
    EECONTEXT_REMOTEVIEWER = 3,
    EECONTEXT_SEARCHVIEWER = 4,
    EECONTEXT_ADDRBOOK = 5,
    EECONTEXT_SENDNOTEMESSAGE = 6,
    EECONTEXT_READNOTEMESSAGE = 7,
    EECONTEXT_PROPERTYSHEETS = 12,
};
#define EECBGV_GETBUILDVERSION 1u
#define EEME_FAILED 1u
#define EEME_COMPLETE_FAILED 2u
#define MAPI_E_USER_CANCEL ((HRESULT)0x80040113L)
#define EETBID_STANDARD 1u

// Toolbar messages and records of the common controls.
#define TB_ENABLEBUTTON (WM_USER + 1)
#define TB_ADDBITMAP (WM_USER + 19)
struct TBADDBITMAP {
    HINSTANCE hInst;
    UINT_PTR nID;
};
struct TBBUTTON {
    int iBitmap;
    int idCommand;
    BYTE fsState;
    BYTE fsStyle;
    BYTE bReserved[2];
    DWORD_PTR dwData;
    INT_PTR iString;
};
#define TBSTATE_ENABLED 0x04
#define TBSTYLE_BUTTON 0x00
struct TBENTRY {
    HWND hwnd;
    ULONG tbid;
    ULONG ulFlags;
    UINT itbbBase;
};

// The published interface identifiers {00020D1x-0000-0000-C000-000000000046}.
constexpr IID MailExtensionIid(unsigned short n) {
    return IID{0x00020D10u + n, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}
inline constexpr IID IID_IExchExtCallback = MailExtensionIid(0);
inline constexpr IID IID_IExchExt = MailExtensionIid(1);
inline constexpr IID IID_IExchExtCommands = MailExtensionIid(2);
inline constexpr IID IID_IExchExtSessionEvents = MailExtensionIid(4);
inline constexpr IID IID_IExchExtMessageEvents = MailExtensionIid(5);
inline constexpr IID IID_IExchExtPropertySheets = MailExtensionIid(7);

interface IExchExtCallback : public IUnknown {
    STDMETHOD(GetVersion)(ULONG* version, ULONG flags) PURE;
    STDMETHOD(GetWindow)(HWND* window) PURE;
    STDMETHOD(GetMenu)(HMENU* menu) PURE;
    STDMETHOD(GetToolbar)(ULONG toolbarId, HWND* window) PURE;
    // The session (the store's root folder text) and the address book (null).
    STDMETHOD(GetSession)(void** session, void** addressBook) PURE;
    // The store (its name text) and the object shown or handled (a message object, or the
    // folder path text in a viewer).
    STDMETHOD(GetObject)(void** store, void** object) PURE;
    STDMETHOD(GetSelectionCount)(ULONG* count) PURE;
    STDMETHOD(GetSelectionItem)
    (ULONG index, ULONG* entryIdSize, void** entryId, ULONG* type, char* messageClass,
     ULONG classSize, ULONG* messageFlags, ULONG flags) PURE;
    STDMETHOD(GetMenuPos)(ULONG command, HMENU* menu, ULONG* first, ULONG* last, ULONG flags) PURE;
    STDMETHOD(GetSharedExtsDir)(char* folder, ULONG size, ULONG flags) PURE;
    STDMETHOD(GetRecipients)(void** list) PURE;
    STDMETHOD(SetRecipients)(void* list) PURE;
    STDMETHOD(GetNewMessageSite)
    (ULONG readOnly, void* folder, void* persist, void** message, void** site, void** view,
     ULONG flags) PURE;
    STDMETHOD(RegisterModeless)(void* sink, ULONG* connection) PURE;
    STDMETHOD(ChooseFolder)
    (void** store, void** folder, ULONG* type, char* name, ULONG size, ULONG flags) PURE;
};

interface IExchExt : public IUnknown {
    STDMETHOD(Install)(IExchExtCallback* callback, ULONG context, ULONG flags) PURE;
};

interface IExchExtCommands : public IUnknown {
    STDMETHOD(InstallCommands)
    (IExchExtCallback* callback, HWND window, HMENU menu, UINT* firstCommand, TBENTRY* toolbars,
     UINT toolbarCount, ULONG flags) PURE;
    STDMETHOD_(void, InitMenu)(IExchExtCallback* callback) PURE;
    STDMETHOD(DoCommand)(IExchExtCallback* callback, UINT command) PURE;
    STDMETHOD(Help)(IExchExtCallback* callback, UINT command) PURE;
    STDMETHOD(QueryHelpText)(UINT command, ULONG flags, char* text, UINT size) PURE;
    STDMETHOD(QueryButtonInfo)
    (ULONG toolbarId, UINT button, TBBUTTON* record, char* text, UINT size, ULONG flags) PURE;
    STDMETHOD(ResetToolbar)(ULONG toolbarId, ULONG flags) PURE;
};

interface IExchExtSessionEvents : public IUnknown {
    STDMETHOD(OnDelivery)(IExchExtCallback* callback) PURE;
};

interface IExchExtMessageEvents : public IUnknown {
    STDMETHOD(OnRead)(IExchExtCallback* callback) PURE;
    STDMETHOD(OnReadComplete)(IExchExtCallback* callback, ULONG flags) PURE;
    STDMETHOD(OnWrite)(IExchExtCallback* callback) PURE;
    STDMETHOD(OnWriteComplete)(IExchExtCallback* callback, ULONG flags) PURE;
    STDMETHOD(OnCheckNames)(IExchExtCallback* callback) PURE;
    STDMETHOD(OnCheckNamesComplete)(IExchExtCallback* callback, ULONG flags) PURE;
    STDMETHOD(OnSubmit)(IExchExtCallback* callback) PURE;
    STDMETHOD_(void, OnSubmitComplete)(IExchExtCallback* callback, ULONG flags) PURE;
};

// One extension object per call (null when it cannot be allocated).
extern "C" IExchExt* ExchEntryPoint();

// The process-wide load: 1 ready (loaded now or before), 0 stopped (what the stopped load
// bound is unbound again, newest first). Every successful load is balanced by one unload.
int CargarLibrerias();
void DescargarLibrerias();
// Number of successful loads outstanding; the process's analysis system (null while unloaded).
unsigned CuentaCargas();
void* SistemaAnalisis();
// Mail-client version code (0..7) of the host program's product version.
int ObtenerVersionOutlook();
int VersionDesdeProducto(DWORD productVersionMS, DWORD productVersionLS);
// The registered file extensions ("." subkeys of HKEY_CLASSES_ROOT), NUL-separated, a final
// NUL; empty until the anomaly-detection subsystem started.
const std::string& ExtensionesRegistradas();
// The library's own module (its toolbar bitmaps), set at library attach.
void EstablecerModuloExtension(HMODULE module);
