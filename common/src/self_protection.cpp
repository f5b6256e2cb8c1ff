// Client of the self-protection library.
#include "common/self_protection.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using InitializeFn = int (*)();
using FinalizeFn = int (*)();
using SetExemptedFn = int (*)(DWORD, DWORD);
using NotifyFn = int (*)(SelfProtectionNotify, void*, DWORD);
using ClientFn = int (*)(const GUID*);
using AddFn = int (*)(DWORD, const char*, DWORD, DWORD);
using RemoveFn = int (*)(DWORD, const char*, DWORD);
using InstallFn = int (*)(const char*);
using InfoFn = int (*)(DWORD, DWORD*, DWORD*);

// The process's binding.
struct Binding {
    // Loads the self-protection library on demand and keeps its handle and entry points in one
    // binding for the whole process. Loading either fills the binding or leaves it empty;
    // unloading finalises the library, frees it and clears the binding. Exemption objects share
    // that binding through an instance count: the first one loads the library and the last one
    // unloads it. The thin wrappers call through the same binding and answer 0 while their entry
    // point is missing. Installing, uninstalling and querying information work on a module handle
    // of their own instead.
    HMODULE module = nullptr;
    InitializeFn initialize = nullptr;
    FinalizeFn finalize = nullptr;
    AddFn add = nullptr;
    RemoveFn remove = nullptr;
    SetExemptedFn setExempted = nullptr;
    NotifyFn notify = nullptr;
    ClientFn client1 = nullptr;
    ClientFn client2 = nullptr;
};
Binding g_binding;
int g_instances = 0;

bool ReadInstallDir(char* buffer, DWORD size) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSelfProtectionKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return false;
    // One byte is held back for the terminator, which the registry may not have stored. size must
    // therefore be at least 1; with 260, at most 259 bytes are read.
    DWORD type = 0, got = size - 1;
    LONG r =
        RegQueryValueExA(key, "InstallDir", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &got);
    // The key is closed before the result is judged, so the failure path releases it too.
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    buffer[got < size ? got : size - 1] = '\0';
    return true;
}

// "InstallDir" followed by a backslash (when missing) and the file; the file alone when the
// value cannot be read.
std::string InstallDirPath(const char* file) {
    char dir[MAX_PATH + 1] = "";
    if (!ReadInstallDir(dir, MAX_PATH))
        return file;
    std::string path = dir;
    if (path.empty() || path.back() != '\\')
        path += '\\';
    return path + file;
}

template <class Fn> bool Resolve(Fn& slot, const char* name) {
    // The module must already be set. A missing export leaves null in the slot, which is what the
    // wrappers test later.
    slot = reinterpret_cast<Fn>(GetProcAddress(g_binding.module, name));
    return slot != nullptr;
}

std::string ErrorText(DWORD code) {
    char text[260] = "";
    // Ignoring inserts lets a message that contains placeholders be formatted without arguments
    // for them.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    if (n == 0) {
        std::snprintf(text, sizeof text, "Unknown Error: %lu", static_cast<unsigned long>(code));
        return text;
    }
    return std::string(text, n);
}

// The common answer of the wrappers when the library or an entry point is absent: 0, with
// ERROR_INVALID_PARAMETER as the last error.
int NotBound() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

} // namespace

int LoadSelfProtection(const char* libraryName) {
    try {
        // An earlier binding is finalised and freed first, since overwriting its handle would
        // leave that module loaded.
        if (g_binding.module)
            UnloadSelfProtection();
        g_binding.module = LoadLibraryA(libraryName ? libraryName : kSelfProtectionFile);
        // The second try looks for the default file in the registered install folder, whatever
        // libraryName was.
        if (!g_binding.module)
            g_binding.module = LoadLibraryA(InstallDirPath(kSelfProtectionFile).c_str());
        bool ok = g_binding.module != nullptr;
        if constexpr (common::kManagerBuild) {
            // The chain stops at the first missing export, and initialize stands last so that it
            // runs once every entry point is known. A zero answer from it fails the load.
            ok = ok && Resolve(g_binding.initialize, "KLTSHLD_Initialize") &&
                 Resolve(g_binding.finalize, "KLTSHLD_Finalize") &&
                 Resolve(g_binding.add, "QMFRP_AddProtection") &&
                 Resolve(g_binding.remove, "QMFRP_RemoveProtection") &&
                 Resolve(g_binding.setExempted, "KLTSHLD_SetExempted") &&
                 Resolve(g_binding.notify, "KLTSHLD_SetNotificationCallback") &&
                 Resolve(g_binding.client1, "KLTSHLD_0001") &&
                 Resolve(g_binding.client2, "KLTSHLD_0002") && g_binding.initialize() != 0;
        } else {
            // This build does not look up initialize, so that slot stays null.
            ok = ok && Resolve(g_binding.setExempted, "KLTSHLD_SetExempted") &&
                 Resolve(g_binding.add, "QMFRP_AddProtection") &&
                 Resolve(g_binding.remove, "QMFRP_RemoveProtection") &&
                 Resolve(g_binding.notify, "KLTSHLD_SetNotificationCallback") &&
                 Resolve(g_binding.finalize, "KLTSHLD_Finalize");
            if (ok) {
                // These two results are ignored, so a library without the exports still loads.
                // Code that uses client1 or client2 must test for null.
                Resolve(g_binding.client1, "KLTSHLD_0001"); // optional
                Resolve(g_binding.client2, "KLTSHLD_0002");
            }
        }
        if (!ok) {
            // Unloading comes before SetLastError, because finalising and freeing the library
            // could change the last error.
            UnloadSelfProtection();
            SetLastError(static_cast<DWORD>(E_UNEXPECTED));
            return 0;
        }
        SetLastError(0);
        return 1;
    } catch (...) {
        UnloadSelfProtection();
        SetLastError(static_cast<DWORD>(E_UNEXPECTED));
        return 0;
    }
}

int UnloadSelfProtection() {
    if (g_binding.module) {
        try {
            // A load that stopped early may have a module but no finalize yet.
            if (g_binding.finalize)
                g_binding.finalize();
            FreeLibrary(g_binding.module);
        } catch (...) {
        }
    }
    // The old pointers lead into a freed module, so all are cleared together. With nothing loaded
    // this changes nothing, which makes repeated calls harmless.
    g_binding = Binding{};
    return 1;
}

bool SelfProtectionLoaded() {
    return g_binding.module != nullptr;
}

int SelfProtectionInstances() {
    return g_instances;
}

bool GetSelfProtectionDir(char* buffer, DWORD* size) {
    if (!buffer || !size || *size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // *size is the capacity including the terminator on entry and becomes the text length without
    // it on success.
    if (!ReadInstallDir(buffer, *size))
        return false;
    *size = static_cast<DWORD>(std::strlen(buffer));
    return true;
}

bool IsSelfProtectionInstalled() {
    char dir[MAX_PATH + 2];
    if (!ReadInstallDir(dir, MAX_PATH + 1))
        return false;
    HKEY key;
    LONG r =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kSelfProtectionKey) + "\\Products").c_str(),
                      0, KEY_QUERY_VALUE, &key);
    if (r != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(r));
        return false;
    }
    DWORD values = 0;
    r = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    SetLastError(static_cast<DWORD>(r));
    // Installed means that the install folder can be read and the Products key holds at least one
    // value; an empty Products key is not enough.
    return r == ERROR_SUCCESS && values > 0;
}

HMODULE LoadSelfProtectionLibrary(const char* fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HMODULE module = LoadLibraryA(fileName);
    if (!module) {
        char dir[MAX_PATH + 1];
        // InstallDirPath answers the bare file name when the folder cannot be read. Checking first
        // avoids repeating the load that has just failed.
        if (ReadInstallDir(dir, MAX_PATH))
            module = LoadLibraryA(InstallDirPath(fileName).c_str());
    }
    // The handle does not enter the shared binding, so the caller has to free it.
    return module;
}

CSelfProtectionExemption::CSelfProtectionExemption(bool exemptKind0, bool exemptKind1,
                                                   const char* libraryName, bool throwOnFailure) {
    Start(exemptKind0, exemptKind1, libraryName, throwOnFailure);
}

#if defined(COMMON_VARIANT_TASK)
CSelfProtectionExemption::CSelfProtectionExemption(const char* libraryName, bool throwOnFailure) {
    Start(false, false, libraryName, throwOnFailure);
}
#endif

void CSelfProtectionExemption::Start(bool exemptKind0, bool exemptKind1, const char* libraryName,
                                     bool throwOnFailure) {
    // The first living instance loads the library and asks for the exemptions. Later ones are just
    // counted, so their own counts start at 0 whatever they were asked for.
    if (g_instances == 0) {
        if (LoadSelfProtection(libraryName)) {
            // A successful load guarantees setExempted, so it needs no null test. The count rises
            // when the library accepts, so the destructor undoes exactly what was granted.
            if (exemptKind0 && g_binding.setExempted(0, 1))
                count0_ = 1;
            if (exemptKind1 && g_binding.setExempted(1, 1))
                count1_ = 1;
        } else if (throwOnFailure) {
            // Thrown before the instance is counted, because the destructor of an object whose
            // constructor failed does not run.
            throw std::runtime_error(ErrorText(GetLastError()));
        }
    }
    // An instance whose load failed without an exception is counted too, which balances the
    // decrement in the destructor.
    ++g_instances;
}

CSelfProtectionExemption::~CSelfProtectionExemption() {
    try {
        // Each accepted call lowers the count by one, and a refused call ends the loop. This must
        // happen before the unload, while the entry point is still bound.
        while (count1_ > 0 && SetExempted(1, 0))
            ;
        while (count0_ > 0 && SetExempted(0, 0))
            ;
    } catch (...) {
        --g_instances;
        return;
    }
    // The count still includes this object, so 1 means it is the last.
    if (g_instances == 1)
        UnloadSelfProtection();
    --g_instances;
}

int CSelfProtectionExemption::SetExempted(DWORD kind, DWORD on) {
    if (!g_binding.setExempted)
        return NotBound();
    int result = g_binding.setExempted(kind, on);
    if (result) {
        // Any nonzero kind uses count1_. The counts follow accepted calls, and the test for 0
        // below keeps the unsigned count from wrapping.
        DWORD& count = kind ? count1_ : count0_;
        if (on)
            ++count;
        else if (count > 0)
            --count;
    }
    return result;
}

#if defined(COMMON_VARIANT_TASK)
int KLTSHLD_MOD_SetExempted(DWORD kind, DWORD on) {
    // Goes straight to the library and past the counts of the exemption objects, so a caller that
    // switches an exemption on must switch it off itself.
    return g_binding.setExempted ? g_binding.setExempted(kind, on) : NotBound();
}

int KLTSHLD_MOD_0002(const GUID* client) {
    return g_binding.client2 ? g_binding.client2(client) : NotBound();
}

int KLTSHLD_MOD_SetNotificationCallback(SelfProtectionNotify callback, void* context) {
    return KLTSHLD_MOD_SetNotificationCallback(callback, context, 0);
}

int KLTSHLD_MOD_SetNotificationCallback(SelfProtectionNotify callback, void* context, DWORD flags) {
    return g_binding.notify ? g_binding.notify(callback, context, flags) : NotBound();
}

int QMFRP_MOD_AddProtection(DWORD kind, const char* object) {
    return QMFRP_MOD_AddProtection(kind, object, 0, 0);
}

int QMFRP_MOD_AddProtection(DWORD kind, const char* object, DWORD flags, DWORD reserved) {
    // A null object or a missing entry point gives 0 without setting the last error, unlike the
    // wrappers that use NotBound.
    if (!object || !g_binding.add)
        return 0;
    return g_binding.add(kind, object, flags, reserved);
}

int QMFRP_MOD_RemoveProtection(DWORD kind, const char* object) {
    return QMFRP_MOD_RemoveProtection(kind, object, 0);
}

int QMFRP_MOD_RemoveProtection(DWORD kind, const char* object, DWORD flags) {
    if (!object || !g_binding.remove)
        return 0;
    return g_binding.remove(kind, object, flags);
}

int QMFRP_MOD_ReplaceProtection(DWORD kind, const char* object, DWORD flags, DWORD reserved) {
    if (!object)
        return 0;
    int removed = QMFRP_MOD_RemoveProtection(kind, object, reserved);
    // If the removal is refused, nothing is added and the 0 is passed on.
    if (!removed)
        return removed;
    return QMFRP_MOD_AddProtection(kind, object, flags, reserved);
}

int WINAPI QMFRP_MOD_ReplaceProtectionStd(DWORD kind, const char* object, DWORD flags,
                                          DWORD reserved) {
    return QMFRP_MOD_ReplaceProtection(kind, object, flags, reserved);
}

// Reads the client code from the registry, turns it into a GUID and passes it to client1. The
// binding must already be loaded.
int KLTSHLD_MOD_RegisterClient() {
    if (!g_binding.module || !g_binding.client1)
        return NotBound();
    try {
        char code[64] = "";
        HKEY key;
        DWORD type = 0, size = sizeof code - 1;
        bool read = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSelfProtectionKey, 0, KEY_QUERY_VALUE,
                                  &key) == ERROR_SUCCESS;
        if (read) {
            read = RegQueryValueExA(key, kSelfProtectionClientCodeValue, nullptr, &type,
                                    reinterpret_cast<BYTE*>(code), &size) == ERROR_SUCCESS &&
                   type == REG_SZ;
            RegCloseKey(key);
        }
        // After a failed read, size may be larger than the buffer. This terminator keeps strnlen
        // inside the array even then.
        code[sizeof code - 1] = '\0';
        std::string text(code, strnlen(code, size));
        // The text may be stored with or without braces, while UuidFromStringA expects none: 38
        // characters with braces become the 36 required below.
        if (!text.empty() && text.front() == '{' && text.back() == '}')
            text = text.substr(1, text.size() - 2);
        if (!read || text.size() != 36) {
            SetLastError(static_cast<DWORD>(E_UNEXPECTED));
            return 0;
        }
        HMODULE rpc = LoadLibraryA("RpcRt4.dll");
        using UuidFn = RPC_STATUS(WINAPI*)(RPC_CSTR, UUID*);
        UuidFn fromString =
            rpc ? reinterpret_cast<UuidFn>(GetProcAddress(rpc, "UuidFromStringA")) : nullptr;
        if (!fromString) {
            // The error is kept before FreeLibrary can replace it.
            DWORD error = GetLastError();
            if (rpc)
                FreeLibrary(rpc);
            SetLastError(error);
            return 0;
        }
        GUID client{};
        RPC_STATUS status =
            fromString(reinterpret_cast<RPC_CSTR>(const_cast<char*>(text.c_str())), &client);
        int result = status == RPC_S_OK ? g_binding.client1(&client) : 0;
        FreeLibrary(rpc);
        SetLastError(result ? 0 : static_cast<DWORD>(E_UNEXPECTED));
        return result;
    } catch (...) {
        SetLastError(static_cast<DWORD>(E_UNEXPECTED));
        return 0;
    }
}

bool KLTSHLD_MOD_Install(const char* installData, const char* folder) {
    if ((installData && std::strlen(installData) > MAX_PATH) ||
        (folder && std::strlen(folder) > MAX_PATH)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    char program[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, program, sizeof program);
    // A result equal to the buffer size means that the path was cut.
    if (n == 0 || n >= sizeof program)
        return false;
    std::string own(program);
    // Keeps the last backslash, so C:\App\run.exe gives C:\App\. A path without one gives an empty
    // text.
    own = own.substr(0, own.find_last_of('\\') + 1);
    std::string data = installData ? installData : own + "KLTSHLD.PSI";
    std::string dir = folder ? folder : own;
    // Both paths must exist before the library is loaded, so a wrong argument is reported as
    // ERROR_FILE_NOT_FOUND and not as a load failure.
    if (GetFileAttributesA(data.c_str()) == INVALID_FILE_ATTRIBUTES ||
        GetFileAttributesA(dir.c_str()) == INVALID_FILE_ATTRIBUTES) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (dir.empty() || dir.back() != '\\')
        dir += '\\';
    HMODULE library = LoadSelfProtectionLibrary((dir + kSelfProtectionFile).c_str());
    if (!library) {
        SetLastError(static_cast<DWORD>(E_UNEXPECTED));
        return false;
    }
    auto install = reinterpret_cast<InstallFn>(GetProcAddress(library, "KLTSHLD_Install"));
    int result = install ? install(installData) : 0;
    // The library's own error is taken before FreeLibrary and set again after it. A missing export
    // has no error of its own and becomes E_UNEXPECTED.
    DWORD error = result ? 0 : (install ? GetLastError() : static_cast<DWORD>(E_UNEXPECTED));
    FreeLibrary(library);
    SetLastError(error);
    return result != 0;
}

bool KLTSHLD_MOD_Uninstall(const char* argument) {
    if (!argument) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    HMODULE library = LoadSelfProtectionLibrary(kSelfProtectionFile);
    if (!library) {
        SetLastError(static_cast<DWORD>(E_UNEXPECTED));
        return false;
    }
    auto uninstall = reinterpret_cast<InstallFn>(GetProcAddress(library, "KLTSHLD_Uninstall"));
    int result = uninstall ? uninstall(argument) : 0;
    // As in the install function, the error is saved across FreeLibrary, and success sets it to 0.
    DWORD error = result ? 0 : (uninstall ? GetLastError() : static_cast<DWORD>(E_UNEXPECTED));
    FreeLibrary(library);
    SetLastError(error);
    return result != 0;
}

DWORD KLTSHLD_MOD_GetInfo() {
    DWORD value = kSelfProtectionNoInfo;
    // GetModuleHandleA adds no reference, so a library found this way must not be freed. loaded is
    // set just when this function loaded the library itself.
    HMODULE library = GetModuleHandleA(kSelfProtectionFile);
    HMODULE loaded = nullptr;
    if (!library)
        library = loaded = LoadSelfProtectionLibrary(kSelfProtectionFile);
    if (library) {
        auto info = reinterpret_cast<InfoFn>(GetProcAddress(library, "KLTSHLD_GetInfo"));
        DWORD answer = kSelfProtectionNoInfo, size = sizeof answer;
        // The answer is taken over when the call succeeds; a missing library, a missing export or
        // a refused call leaves kSelfProtectionNoInfo.
        if (info && info(0, &answer, &size))
            value = answer;
    }
    if (loaded)
        FreeLibrary(loaded);
    return value;
}
#endif
