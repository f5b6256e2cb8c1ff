// Client of the self-protection library KLTSHLD.DLL, bound at run time. The first
// CSelfProtectionExemption of a process loads the library and exempts the process (in up to two
// counted kinds); the last one withdraws the exemptions and unloads it. The manager's build
// initialises the library and needs its eight exports; the task program's build skips the
// initialisation, treats KLTSHLD_0001 and KLTSHLD_0002 as optional and carries the install,
// state, client and rule operations. The binding is process-wide and not locked: instances are
// made and destroyed on the thread of the program's main work.
#pragma once

#include "common/variant.h"
#include "platform/win32.h"

inline constexpr const char kSelfProtectionFile[] = "KLTSHLD.DLL";
inline constexpr const char kSelfProtectionKey[] = "Software\\Qimra Software\\KltShld";
// The installation's client code (a GUID text), written by setup; the library accepts only it.
inline constexpr const char kSelfProtectionClientCodeValue[] = "ClientCode";
// What KLTSHLD_MOD_GetInfo answers when the library or its export is missing.
inline constexpr DWORD kSelfProtectionNoInfo = 0xFFFF;

typedef void(WINAPI* SelfProtectionNotify)(DWORD event, void* context);

// Binds the library: the name (null: KLTSHLD.DLL; a bare name is searched in the program's
// folder and System32 only), else "InstallDir"\KLTSHLD.DLL. 1 with last error 0; 0 with
// E_UNEXPECTED and nothing bound.
int LoadSelfProtection(const char* libraryName);
// Finalises (when bound) and frees the library, absorbing its failures; clears the binding.
int UnloadSelfProtection();
// "InstallDir" into the buffer (*size in and out); false with 87 for null arguments.
bool GetSelfProtectionDir(char* buffer, DWORD* size);
// "InstallDir" readable and "Products" holding a value.
bool IsSelfProtectionInstalled();
// LoadLibraryA of the name, else of "InstallDir"\name; null with 87 for a null name.
HMODULE LoadSelfProtectionLibrary(const char* fileName);

class CSelfProtectionExemption {
public:
    // The first instance of the process loads the library and exempts the process in the
    // kinds asked; a load failure throws std::runtime_error (the system's text of the error,
    // or "Unknown Error: <code>") when asked. Later instances only count.
    CSelfProtectionExemption(bool exemptKind0, bool exemptKind1, const char* libraryName,
                             bool throwOnFailure);
#if defined(COMMON_VARIANT_TASK)
    // The same without any exemption.
    CSelfProtectionExemption(const char* libraryName, bool throwOnFailure);
#endif
    ~CSelfProtectionExemption();
    CSelfProtectionExemption(const CSelfProtectionExemption&) = delete;
    CSelfProtectionExemption& operator=(const CSelfProtectionExemption&) = delete;

    // KLTSHLD_SetExempted, counted on success in this instance; 0 with 87 when not bound.
    int SetExempted(DWORD kind, DWORD on);
    DWORD count0() const {
        return count0_;
    }
    DWORD count1() const {
        return count1_;
    }

private:
    void Start(bool exemptKind0, bool exemptKind1, const char* libraryName, bool throwOnFailure);
    DWORD count0_ = 0;
    DWORD count1_ = 0;
};

// Instances alive in the process.
int SelfProtectionInstances();
// Whether the library is bound.
bool SelfProtectionLoaded();

#if defined(COMMON_VARIANT_TASK)
// Forwarders to the bound exports; 0 with 87 when not bound.
int KLTSHLD_MOD_SetExempted(DWORD kind, DWORD on);
int KLTSHLD_MOD_0002(const GUID* client);
int KLTSHLD_MOD_SetNotificationCallback(SelfProtectionNotify callback, void* context);
int KLTSHLD_MOD_SetNotificationCallback(SelfProtectionNotify callback, void* context, DWORD flags);
// 0 without calling when the object is null or the export is not bound.
int QMFRP_MOD_AddProtection(DWORD kind, const char* object);
int QMFRP_MOD_AddProtection(DWORD kind, const char* object, DWORD flags, DWORD reserved);
int QMFRP_MOD_RemoveProtection(DWORD kind, const char* object);
int QMFRP_MOD_RemoveProtection(DWORD kind, const char* object, DWORD flags);
// Removes (kind, object, reserved) and, only when that succeeds, adds all four; the result of
// the last call made; 0 for a null object.
int QMFRP_MOD_ReplaceProtection(DWORD kind, const char* object, DWORD flags, DWORD reserved);
int WINAPI QMFRP_MOD_ReplaceProtectionStd(DWORD kind, const char* object, DWORD flags,
                                          DWORD reserved);
// Registers the process as a client with the installation's client code: the library's result
// with last error 0; 0 with 87 (not bound) or E_UNEXPECTED.
int KLTSHLD_MOD_RegisterClient();
// Installs from the install-data file (null: KLTSHLD.PSI of the program's folder) with the
// library of the folder (null: the program's folder). Texts over 260 characters: 87.
bool KLTSHLD_MOD_Install(const char* installData, const char* folder);
bool KLTSHLD_MOD_Uninstall(const char* argument);
// The library's state word; kSelfProtectionNoInfo when it cannot answer.
DWORD KLTSHLD_MOD_GetInfo();
#endif
