// The exports of ShellScan.dll: the in-process server of the Explorer extension and its
// registration. No export throws.
#include "extension.h"

#include "platform/win32.h"

#include <string>

using namespace shellscan;

#ifndef SELFREG_E_CLASS
#define SELFREG_E_CLASS ((HRESULT)0x80040201L)
#endif

namespace {

constexpr const char kApproved[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
// Registration and unregistration both walk this list, so a type dropped here is no longer cleaned
// up by DllUnregisterServer either.
constexpr const char* kHandlerKeys[] = {"*", "lnkfile", "folder", "drive"};

// Creates the key when it is missing and writes one REG_SZ value; a null name means the key's
// default value. The size counts the terminating NUL, as REG_SZ data requires: "Apartment" is
// stored as 10 bytes.
bool SetDefault(HKEY root, const std::string& key, const char* value, const char* name = nullptr) {
    HKEY k = nullptr;
    if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LONG rc = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             DWORD(std::char_traits<char>::length(value) + 1));
    RegCloseKey(k);
    return rc == ERROR_SUCCESS;
}

std::string ClassKey() {
    return std::string("CLSID\\") + kClassText;
}

std::string HandlerKey(const char* type) {
    return std::string(type) + "\\shellex\\ContextMenuHandlers\\" + kHandlerName;
}

} // namespace

#define SS_EXPORT extern "C" __attribute__((visibility("default")))

// The instance handle is kept because the registration needs this DLL's own path and the menu text
// comes from its string table.
SS_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        g_objects = 0;
    }
    return TRUE;
}

// S_OK lets COM unload the DLL, so it is given only while no factory and no extension object is
// alive.
SS_EXPORT HRESULT WINAPI DllCanUnloadNow() {
    return g_objects == 0 ? S_OK : S_FALSE;
}

SS_EXPORT HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    try {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Only IID_IClassFactory is served here; a request for IUnknown gets the same refusal as a
        // foreign class.
        if (clsid != kClsidShellScan || riid != IID_IClassFactory)
            return CLASS_E_CLASSNOTAVAILABLE;
        return CreateClassFactory(riid, ppv);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

SS_EXPORT HRESULT WINAPI DllRegisterServer() {
    try {
        HKEY approved = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kApproved, 0, nullptr, 0, KEY_WRITE, nullptr,
                            &approved, nullptr) != ERROR_SUCCESS)
            return SELFREG_E_CLASS;
        RegSetValueExA(approved, kClassText, 0, REG_SZ, reinterpret_cast<const BYTE*>(kHandlerName),
                       DWORD(sizeof kHandlerName));
        RegCloseKey(approved);
        char path[MAX_PATH + 1] = "";
        DWORD n = GetModuleFileNameA(g_module, path, MAX_PATH);
        // A path that does not fit is cut and reported with the buffer size, so n == MAX_PATH
        // means truncation. Stopping here keeps a cut path out of InprocServer32.
        if (n == 0 || n >= MAX_PATH)
            return SELFREG_E_CLASS;
        SetDefault(HKEY_CLASSES_ROOT, ClassKey(), kHandlerName);
        SetDefault(HKEY_CLASSES_ROOT, ClassKey() + "\\InprocServer32", path);
        // Explorer then calls the object on the apartment thread that created it, which matters
        // because the members of the extension other than its reference count have no
        // synchronisation.
        SetDefault(HKEY_CLASSES_ROOT, ClassKey() + "\\InprocServer32", "Apartment",
                   "ThreadingModel");
        for (const char* type : kHandlerKeys)
            SetDefault(HKEY_CLASSES_ROOT, HandlerKey(type), kClassText);
        return S_OK;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

SS_EXPORT HRESULT WINAPI DllUnregisterServer() {
    try {
        HKEY approved = nullptr;
        // The key is created rather than opened, so its absence is no error on a second
        // unregistration.
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kApproved, 0, nullptr, 0, KEY_WRITE, nullptr,
                            &approved, nullptr) != ERROR_SUCCESS)
            return SELFREG_E_CLASS;
        RegDeleteValueA(approved, kClassText);
        RegCloseKey(approved);
        // What is already gone is fine: unregistering twice succeeds.
        RegDeleteKeyA(HKEY_CLASSES_ROOT, (ClassKey() + "\\InprocServer32").c_str());
        // RegDeleteKeyA refuses a key that still has subkeys, which is why InprocServer32 is
        // deleted before its parent.
        RegDeleteKeyA(HKEY_CLASSES_ROOT, ClassKey().c_str());
        // Only the handler's own leaf key goes; the ContextMenuHandlers parents are shared with
        // other programs.
        for (const char* type : kHandlerKeys)
            RegDeleteKeyA(HKEY_CLASSES_ROOT, HandlerKey(type).c_str());
        return S_OK;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}
