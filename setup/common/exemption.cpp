// Self-protection exemption (see exemption.h).
#include "exemption.h"

#include <string>

namespace setupaid {
namespace {

using SetExemptedFn = int (*)(DWORD kind, DWORD on);
using FinalizeFn = int (*)();

// The process-wide binding the exemption objects share (created and destroyed on the main
// thread only, as the programs do).
struct Binding {
    HMODULE module = nullptr;
    SetExemptedFn set_exempted = nullptr;
    FARPROC add_protection = nullptr;
    FARPROC remove_protection = nullptr;
    FARPROC set_callback = nullptr;
    FinalizeFn finalize = nullptr;
    // Counts live exemption objects, also those whose load failed, so the library is not tried
    // again while one of them lives.
    int instances = 0;
};

// A function-local static is built on first use, so even an object created during static
// initialisation finds it ready.
Binding& State() {
    static Binding b;
    return b;
}

std::string FallbackFolder() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\KltShld", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return {};
    char buffer[MAX_PATH + 1] = {};
    DWORD type = 0, size = MAX_PATH;
    LONG r =
        RegQueryValueExA(key, "InstallDir", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    // The query may fill 260 bytes and the buffer has one more, so the terminator fits even after
    // a value of full length.
    buffer[size < MAX_PATH ? size : MAX_PATH] = 0;
    return buffer;
}

// Returns the library's own answer, or 0 when nothing is bound or the call throws. The
// destructor's loops rely on that 0 to end.
int Grant(DWORD kind, DWORD on) {
    Binding& b = State();
    if (!b.module || !b.set_exempted) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        return b.set_exempted(kind, on);
    } catch (...) {
        return 0;
    }
}

} // namespace

int UnloadSelfProtection() {
    Binding& b = State();
    if (b.module) {
        try {
            // Finalize lies inside the module, so it must run before FreeLibrary; an exception
            // from it is swallowed so that the module is still released.
            if (b.finalize)
                b.finalize();
        } catch (...) {
        }
        FreeLibrary(b.module);
        b.module = nullptr;
    }
    // Cleared even when no module was loaded, so every failed load ends in the same unbound state,
    // in which Grant refuses.
    b.set_exempted = nullptr;
    b.add_protection = b.remove_protection = b.set_callback = nullptr;
    b.finalize = nullptr;
    return 1;
}

int LoadSelfProtection() {
    Binding& b = State();
    b.module = LoadLibraryA(kSelfProtectionLibrary);
    if (!b.module) {
        std::string folder = FallbackFolder();
        std::string path = kSelfProtectionLibrary;
        // The separator is added only where needed: "C:\Shld" gets a backslash, "C:\Shld\" does
        // not.
        if (!folder.empty())
            path = folder + (folder.back() == '\\' ? "" : "\\") + kSelfProtectionLibrary;
        b.module = LoadLibraryA(path.c_str());
    }
    if (!b.module) {
        UnloadSelfProtection();
        // Set after the unload, because the calls made there may change the last error.
        SetLastError(static_cast<DWORD>(E_UNEXPECTED));
        return 0;
    }
    b.set_exempted =
        reinterpret_cast<SetExemptedFn>(GetProcAddress(b.module, "KLTSHLD_SetExempted"));
    b.add_protection = GetProcAddress(b.module, "QMFRP_AddProtection");
    b.remove_protection = GetProcAddress(b.module, "QMFRP_RemoveProtection");
    b.set_callback = GetProcAddress(b.module, "KLTSHLD_SetNotificationCallback");
    b.finalize = reinterpret_cast<FinalizeFn>(GetProcAddress(b.module, "KLTSHLD_Finalize"));
    // All five exports must exist, although only set_exempted and finalize are called here; a
    // partial set is treated as no library.
    if (!b.set_exempted || !b.add_protection || !b.remove_protection || !b.set_callback ||
        !b.finalize) {
        UnloadSelfProtection();
        SetLastError(static_cast<DWORD>(E_UNEXPECTED));
        return 0;
    }
    SetLastError(0);
    return 1;
}

CSelfProtectionExemption::CSelfProtectionExemption() {
    Binding& b = State();
    // Only the object that finds the count at zero asks for grants; later ones keep both fields at
    // 0 and withdraw nothing.
    if (b.instances == 0 && LoadSelfProtection() == 1) {
        if (Grant(0, 1))
            kind0_ = 1;
        if (Grant(1, 1))
            kind1_ = 1;
    }
    ++b.instances;
}

CSelfProtectionExemption::~CSelfProtectionExemption() {
    // Each nonzero answer takes one off the count; a refusal ends the loop with the count still
    // set, so a failing library cannot hang the destructor.
    while (kind1_ && Grant(1, 0))
        --kind1_;
    while (kind0_ && Grant(0, 0))
        --kind0_;
    Binding& b = State();
    // Must follow the withdrawals above, since unloading clears the pointer Grant calls through.
    if (b.instances == 1)
        UnloadSelfProtection();
    --b.instances;
}

} // namespace setupaid
